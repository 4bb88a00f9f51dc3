// The message parser with the annotation reader behind it, over arbitrary packet bytes:
// every input ends with a status, never a crash, a hang or unbounded memory, whatever
// command the reader answers with, and the outcome does not depend on how the input is
// cut into writes. With the top bit of the first byte set, the rest is framed into
// packets first (each byte pair names a tag and a length form), so that the fuzzer
// reaches signatures, compressed data and partial lengths quickly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "collect_sink.h"
#include "env/env.h"
#include "env/ui_callbacks.h"
#include "pipeline/annotation.h"
#include "pipeline/annotation_reader.h"
#include "pipeline/message_parser.h"
#include "pipeline/packet_list.h"

namespace {

using owl::fuzz::Collect;

struct Outcome {
  int32_t status = 0;
  std::vector<uint8_t> out;
  std::vector<std::vector<uint8_t>> digests;
  bool operator==(const Outcome&) const = default;
};

struct Context {
  Outcome* outcome;
  int32_t command;
};

int32_t decide(owl::UiContext* ctx, int32_t) { return static_cast<Context*>(ctx->user)->command; }
int32_t open_output(owl::UiContext* ctx, std::unique_ptr<owl::PipeModule>* slot, int32_t, const char*) {
  *slot = std::make_unique<Collect>(static_cast<Context*>(ctx->user)->outcome->out);
  return 0;
}
int32_t check(owl::UiContext* ctx, const owl::PacketListEntry*, std::span<const uint8_t> digest) {
  static_cast<Context*>(ctx->user)->outcome->digests.emplace_back(digest.begin(), digest.end());
  return 0;
}
int32_t report(owl::UiContext*, int32_t, int32_t, std::span<const owl::ArgDescriptor>) { return 0; }
int32_t request_input(owl::UiContext*, owl::PipeModule* head) {
  int32_t e = 0;
  const uint8_t data[] = {'s', 'i', 'g', 'n', 'e', 'd', '\n'};
  owl::write_all(*head, data, e);
  return e;
}
int32_t decrypt(owl::UiContext*, const owl::PacketListEntry*, uint8_t* key, size_t* length, owl::UiTryKeyFn try_key,
                void* arg) {
  // One wrong guess, then give up: the parser must keep waiting and then pass.
  if (*length < 17) return owl::COMMIT_SKIP;
  key[0] = 3;
  for (size_t i = 1; i < 17; ++i) key[i] = static_cast<uint8_t>(i);
  if (try_key(arg, std::span<const uint8_t>(key, 17)) == 0) return 0;
  return owl::COMMIT_PASS;
}

Outcome run(std::span<const uint8_t> input, size_t piece, int32_t command) {
  Outcome o;
  Context c{&o, command};
  owl::UiContext ctx;
  ctx.user = &c;
  owl::UiCallbacks callbacks;
  callbacks.report = report;
  callbacks.decide = decide;
  callbacks.open_output = open_output;
  callbacks.check_signature = check;
  callbacks.request_input = request_input;
  callbacks.decrypt_session_key = decrypt;
  owl::EnvHandle env(owl::env_create());
  std::unique_ptr<owl::PipeModule> head;
  if (owl::create_annotation_reader(&head, env.get(), &callbacks, &ctx) == nullptr) std::abort();
  if (owl::create_message_parser(&head, env.get()) == nullptr) std::abort();
  for (size_t pos = 0; pos < input.size(); pos += piece) {
    int32_t e = 0;
    size_t n = std::min(piece, input.size() - pos);
    head->write(input.subspan(pos, n), e);
    if (e != 0) {
      o.status = e;
      return o;
    }
  }
  o.status = head->sizeAdvise(0);
  return o;
}

/// Frames `rest` into packets: per packet a tag byte, a length byte and that many body
/// bytes (fewer at the end); the tag byte's top bits choose old, new or partial framing.
std::vector<uint8_t> frame(std::span<const uint8_t> rest) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos + 2 <= rest.size()) {
    uint8_t t = rest[pos];
    size_t n = std::min<size_t>(rest[pos + 1] * 3u, rest.size() - pos - 2);
    std::span<const uint8_t> body = rest.subspan(pos + 2, n);
    pos += 2 + n;
    unsigned tag = t & 0x0F;
    switch (t >> 6) {
      case 0:
        out.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | 1));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        break;
      case 1:
        out.push_back(static_cast<uint8_t>(0xC0 | tag));
        out.insert(out.end(), {0xFF, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        break;
      case 2: {
        // Partial pieces of 1 byte, then the rest.
        out.push_back(static_cast<uint8_t>(0xC0 | tag));
        size_t first = std::min<size_t>(n, 3);
        for (size_t i = 0; i < first; ++i) {
          out.push_back(0xE0);
          out.push_back(body[i]);
        }
        body = body.subspan(first);
        out.push_back(static_cast<uint8_t>(std::min<size_t>(body.size(), 191)));
        body = body.first(std::min<size_t>(body.size(), 191));
        break;
      }
      default:
        out.push_back(static_cast<uint8_t>(0x80 | (tag << 2)));
        out.push_back(static_cast<uint8_t>(std::min<size_t>(n, 255)));
        body = body.first(std::min<size_t>(n, 255));
        break;
    }
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const int32_t commands[] = {owl::COMMIT_OPEN, owl::COMMIT_NEST, owl::COMMIT_PASS, owl::COMMIT_SKIP, 0x7777};
  int32_t command = commands[(data[0] & 0x7F) % 5];
  size_t piece = 1 + data[1] % 61;
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::vector<uint8_t> framed;
  if (data[0] & 0x80) {
    framed = frame(rest);
    rest = framed;
  }
  Outcome whole = run(rest, SIZE_MAX, command);
  Outcome cut = run(rest, piece, command);
  if (!(whole == cut)) std::abort();
  return 0;
}

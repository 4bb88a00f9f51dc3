// The armor parser with the annotation reader behind it, over arbitrary input: every
// input ends with a status, never a crash, a hang or unbounded memory, and the outcome
// (status, every output's bytes and mode) does not depend on how the input is cut into
// writes. With the top bit of the first byte set, the rest is taken as packet data and
// armored first by the armor writer (in parts when bit 6 is set, the parts in reverse
// order when bit 5 is set), surrounded by text; a part's loss is the only way the
// result can then fail.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collect_sink.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/ui_callbacks.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/armor_writer.h"
#include "pipeline/packet_list.h"

namespace {

using owl::fuzz::Collect;

struct Outcome {
  int32_t status = 0;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<int32_t> modes;
  bool operator==(const Outcome&) const = default;
};

struct Context {
  Outcome* outcome;
  int32_t command;
};

int32_t decide(owl::UiContext* ctx, int32_t) { return static_cast<Context*>(ctx->user)->command; }
int32_t open_output(owl::UiContext* ctx, std::unique_ptr<owl::PipeModule>* slot, int32_t mode, const char*) {
  Outcome* o = static_cast<Context*>(ctx->user)->outcome;
  o->outputs.emplace_back();
  o->modes.push_back(mode);
  *slot = std::make_unique<Collect>(o->outputs.back());
  return 0;
}
int32_t check(owl::UiContext*, const owl::PacketListEntry*, std::span<const uint8_t>) { return 0; }
int32_t report(owl::UiContext*, int32_t, int32_t, std::span<const owl::ArgDescriptor>) { return 0; }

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
  owl::EnvHandle env(owl::env_create());
  std::unique_ptr<owl::PipeModule> head;
  // Output vectors are reserved so that the collectors' references stay valid.
  o.outputs.reserve(input.size() + 16);
  if (owl::create_armor_reader(&head, env.get(), nullptr, &callbacks, &ctx) == nullptr) std::abort();
  for (size_t pos = 0; pos < input.size(); pos += piece) {
    int32_t e = 0;
    size_t n = std::min(piece, input.size() - pos);
    if (head->write(input.subspan(pos, n), e) != n && e == 0) std::abort();  // everything is taken
    if (e != 0) {
      o.status = e;
      return o;
    }
  }
  o.status = head->sizeAdvise(0);
  return o;
}

std::string armor(std::span<const uint8_t> packets, unsigned lines, int level) {
  std::string text;
  std::vector<uint8_t> out;
  std::unique_ptr<owl::PipeModule> head = std::make_unique<Collect>(out);
  if (owl::create_armor_writer(&head, nullptr, level, nullptr, nullptr, lines, owl::kArmorAuto) == nullptr)
    std::abort();
  int32_t e = 0;
  owl::write_all(*head, packets, e);
  (void)head->sizeAdvise(0);
  head.reset();
  return std::string(out.begin(), out.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  uint8_t mode = data[0];
  size_t piece = 1 + data[1] % 97;
  const int32_t commands[] = {owl::COMMIT_OPEN, owl::COMMIT_NEST, owl::COMMIT_PASS, owl::COMMIT_SKIP};
  int32_t command = commands[mode & 3];
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::string text;
  if (mode & 0x80) {
    std::string armored = armor(rest, (mode & 0x40) ? 2 + (mode & 7) : 0, (mode & 0x08) ? 4 : 3);
    // Parts, optionally reversed, with text between them.
    std::vector<std::string> parts;
    for (size_t pos = 0; (pos = armored.find("-----BEGIN", pos)) != std::string::npos;) {
      size_t end = armored.find("-----END", pos);
      end = armored.find('\n', end);
      end = end == std::string::npos ? armored.size() : end + 1;
      parts.push_back(armored.substr(pos, end - pos));
      pos = end;
    }
    if (mode & 0x20) std::reverse(parts.begin(), parts.end());
    text = "Subject: keys\n\n";
    for (const std::string& p : parts) text += p + "> text between\n";
    rest = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  Outcome whole = run(rest, SIZE_MAX, command);
  Outcome cut = run(rest, piece, command);
  if (!(whole == cut)) std::abort();
  if ((mode & 0x80) && whole.status == owl::OWLERR_PARSEASC_INCOMPLETE) std::abort();
  return 0;
}

/*
 * Makes armor by sending bytes through the armor writer into a recording sink, and reads input
 * back through the armor reader with callbacks that record instead of asking anyone. The callbacks
 * reach their state through ctx->user, which points to a ReadState local to read_through_armor.
 * Most findings go straight into the ReadResult, but output bytes stay in shared sink logs and are
 * copied once the pipeline is gone.
 */
#include "pipeline/armor_read_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "env/env.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/armor_writer.h"
#include "pipeline/packet_list.h"

namespace owl::test {

// A missing file fails the test but still returns, with an empty vector, so callers that depend on
// the data check for that.
std::vector<uint8_t> pipeline_data(const std::string& name) {
  std::ifstream in(std::string(OWL_TEST_DATA_DIR) + "/pipeline/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string armor_of(std::span<const uint8_t> data, unsigned lines_per_part, int level) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  EXPECT_NE(create_armor_writer(&head, nullptr, level, nullptr, nullptr, lines_per_part, kArmorAuto), nullptr);
  int32_t e = 0;
  write_all(*head, data, e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  head.reset();
  return sink.log->text();
}

std::vector<std::string> armor_parts(const std::string& text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while ((pos = text.find("-----BEGIN", pos)) != std::string::npos) {
    size_t end = text.find("-----END", pos);
    // A part without an END line stops the search. If the END line lacks a newline, the part runs
    // to the end of the text.
    if (end == std::string::npos) break;
    end = text.find('\n', end);
    end = end == std::string::npos ? text.size() : end + 1;
    parts.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

std::vector<uint8_t> ReadResult::key_data() const {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // outputs[i] and modes[i] describe the same output, because on_open records a log and a mode
    // together and the logs are copied in that order.
    if (modes[i] == ANN_KEYDATA_BEGIN) out.insert(out.end(), outputs[i].begin(), outputs[i].end());
  }
  return out;
}

namespace {

struct ReadState {
  ReadResult* result;
  int32_t command;
  // Shared, because the sinks are destroyed with the pipeline while their bytes are still needed.
  std::vector<std::shared_ptr<SinkLog>> logs;
};

ReadState* state_of(UiContext* ctx) { return static_cast<ReadState*>(ctx->user); }

int32_t on_report(UiContext* ctx, int32_t level, int32_t code, std::span<const ArgDescriptor>) {
  state_of(ctx)->result->reports.emplace_back(level, code);
  return 0;
}
int32_t on_decide(UiContext* ctx, int32_t) { return state_of(ctx)->command; }
int32_t on_open(UiContext* ctx, std::unique_ptr<PipeModule>* slot, int32_t mode, const char*) {
  ReadState* s = state_of(ctx);
  Sink sink;
  sink.install(slot);
  s->logs.push_back(sink.log);
  s->result->modes.push_back(mode);
  return 0;
}
int32_t on_check(UiContext* ctx, const PacketListEntry* sig, std::span<const uint8_t> digest) {
  ReadState* s = state_of(ctx);
  s->result->digests.emplace_back(digest.begin(), digest.end());
  s->result->signatures.emplace_back(sig->body.begin(), sig->body.end());
  return 0;
}
int32_t on_observe(UiContext* ctx, const void*, int32_t type, const uint8_t*, size_t) {
  char text[16];
  // Gives the same form as annotation_types, so 0x1200 reads "0x1200" on both routes.
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(type));
  state_of(ctx)->result->annotations.push_back(text);
  return 0;
}

}  // namespace

ReadResult read_through_armor(std::span<const uint8_t> input, size_t chunk, int32_t command) {
  ReadResult result;
  ReadState state{&result, command, {}};
  UiContext ctx;
  ctx.user = &state;
  UiCallbacks callbacks;
  callbacks.report = on_report;
  callbacks.decide = on_decide;
  callbacks.open_output = on_open;
  callbacks.check_signature = on_check;
  callbacks.observe = on_observe;
  EnvHandle env(env_create());
  {
    // The inner scope destroys the pipeline while the callbacks, context and environment it was
    // given still exist, and before the logs are read.
    std::unique_ptr<PipeModule> head;
    EXPECT_NE(create_armor_reader(&head, env.get(), nullptr, &callbacks, &ctx), nullptr);
    for (size_t pos = 0; pos < input.size() && result.status == 0;) {
      size_t n = std::min(chunk, input.size() - pos);
      int32_t e = 0;
      size_t taken = head->write(input.subspan(pos, n), e);
      if (e != 0) result.status = e;
      // A write without an error must take the whole piece. After an error any count passes, and
      // the loop ends.
      EXPECT_EQ(taken, e == 0 ? n : taken);
      pos += n;
    }
    if (result.status == 0) result.status = head->sizeAdvise(0);
  }
  for (auto& log : state.logs) result.outputs.push_back(log->bytes);
  return result;
}

std::vector<std::string> annotation_types(const SinkLog& log) {
  std::vector<std::string> out;
  for (const std::string& e : log.events_with("ann ")) out.push_back(e.substr(4));
  return out;
}

}  // namespace owl::test

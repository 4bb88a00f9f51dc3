#include "pipeline/annotation_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "env/errors.h"
#include "pipeline/annotation.h"
#include "pipeline/packet_list.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;

/// Stands in for the parser: records the commands it is sent; refuses keys but the last.
class FakeParser final : public PipeModule {
 public:
  FakeParser() : PipeModule(0x7E577E59, "fake parser") {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(PipeModule*, int type, std::span<const uint8_t> data) override {
    commands.push_back(type);
    keys.emplace_back(data.begin(), data.end());
    return keys.back() == good_key ? 0 : OWLERR_CANNOT_DECRYPT;
  }
  int32_t sizeAdvise(uint64_t) override { return 0; }
  std::vector<int> commands;
  std::vector<Bytes> keys;
  Bytes good_key;
};

struct Log {
  std::vector<std::pair<int32_t, int32_t>> reports;
  std::vector<int32_t> modes;
  std::vector<size_t> esk_counts;
  std::vector<std::shared_ptr<test::SinkLog>> outputs;
  int32_t command = COMMIT_OPEN;
};

Log* log_of(UiContext* ctx) { return static_cast<Log*>(ctx->user); }

UiCallbacks callbacks() {
  UiCallbacks cb;
  cb.report = [](UiContext* ctx, int32_t level, int32_t code, std::span<const ArgDescriptor>) {
    log_of(ctx)->reports.emplace_back(level, code);
    return 0;
  };
  cb.decide = [](UiContext* ctx, int32_t) { return log_of(ctx)->command; };
  cb.open_output = [](UiContext* ctx, std::unique_ptr<PipeModule>* slot, int32_t mode, const char*) {
    test::Sink sink;
    sink.install(slot);
    log_of(ctx)->outputs.push_back(sink.log);
    log_of(ctx)->modes.push_back(mode);
    return 0;
  };
  cb.decrypt_session_key = [](UiContext* ctx, const PacketListEntry* list, uint8_t* key, size_t* length,
                              UiTryKeyFn try_key, void* arg) -> int32_t {
    size_t n = 0;
    for (const PacketListEntry* e = list; e != nullptr; e = e->next) ++n;
    log_of(ctx)->esk_counts.push_back(n);
    // Two candidates: the first is wrong, the second right.
    for (uint8_t first : {uint8_t{9}, uint8_t{3}}) {
      key[0] = first;
      *length = 1;
      if (try_key(arg, std::span<const uint8_t>(key, 1)) == 0) return 0;
    }
    return COMMIT_SKIP;
  };
  return cb;
}

/// A reader with the recording callbacks, in front of nothing (outputs come from open_output).
struct Reader {
  Log log;
  UiContext ctx;
  UiCallbacks cb = callbacks();
  EnvHandle env{env_create()};
  FakeParser parser;
  std::unique_ptr<PipeModule> reader;
  Reader() {
    ctx.user = &log;
    if (create_annotation_reader(&reader, env.get(), &cb, &ctx) == nullptr) reader.reset();
  }
};

TEST(AnnotationReader, SessionKeysAreFoundThroughTheParser) {
  Reader r;
  ASSERT_TRUE(r.reader);
  Log& log = r.log;
  PipeModule* reader = r.reader.get();
  FakeParser& parser = r.parser;
  parser.good_key = {3};
  // Two public-key session-key packets (RSA, 8-bit integers) and the encrypted data.
  Bytes esk = {3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 8, 0x80};
  EXPECT_EQ(reader->annotate(&parser, ANN_ENCRYPTED_BEGIN, {}), 0);
  EXPECT_EQ(reader->annotate(&parser, ANN_ESK_PUBKEY, esk), 0);
  EXPECT_EQ(reader->annotate(&parser, ANN_ESK_PUBKEY, esk), 0);
  EXPECT_EQ(reader->annotate(&parser, ANN_COMMIT, {}), 0);
  EXPECT_EQ(log.esk_counts, std::vector<size_t>({2}));
  EXPECT_EQ(parser.keys, std::vector<Bytes>({{9}, {3}}));
  EXPECT_EQ(parser.commands, std::vector<int>({COMMIT_OPEN, COMMIT_OPEN}));
  // A malformed session-key packet is reported and left out.
  EXPECT_EQ(reader->annotate(&parser, ANN_ESK_PUBKEY, Bytes{3, 1}), 0);
  ASSERT_EQ(log.reports.size(), 1u);
  EXPECT_EQ(log.reports[0], std::make_pair(int32_t{OWLERR_ESK_TOOSHORT}, int32_t{1301}));
  EXPECT_EQ(reader->annotate(&parser, ANN_ENCRYPTED_END, {}), 0);
}

// One output per scope, opened at the first byte and ended when its scope closes;
// unbalanced and too deep scopes are reported, never fatal.
TEST(AnnotationReader, OutputsFollowScopesAndBadNestingIsReported) {
  Reader r;
  ASSERT_TRUE(r.reader);
  Log& log = r.log;
  PipeModule* reader = r.reader.get();
  FakeParser& parser = r.parser;
  int32_t e = 0;
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(reader->annotate(&parser, ANN_KEYDATA_BEGIN, {}), 0);
    EXPECT_EQ(reader->annotate(&parser, ANN_COMMIT, {}), 0);
    reader->write(Bytes{1, 2, 3}, e);
    EXPECT_EQ(reader->annotate(&parser, ANN_KEYDATA_END, {}), 0);
  }
  ASSERT_EQ(log.outputs.size(), 2u);
  EXPECT_EQ(log.modes, std::vector<int32_t>({ANN_KEYDATA_BEGIN, ANN_KEYDATA_BEGIN}));
  EXPECT_EQ(log.outputs[0]->bytes, Bytes({1, 2, 3}));
  EXPECT_EQ(log.outputs[0]->events_with("advise 0").size(), 1u);
  EXPECT_TRUE(log.reports.empty());

  EXPECT_EQ(reader->annotate(&parser, ANN_LITERAL_END, {}), 0);  // no literal scope is open
  for (int i = 0; i < kMaxReaderScopes + 3; ++i) EXPECT_EQ(reader->annotate(&parser, ANN_COMPRESSED_BEGIN, {}), 0);
  for (int i = 0; i < kMaxReaderScopes + 3; ++i) EXPECT_EQ(reader->annotate(&parser, ANN_COMPRESSED_END, {}), 0);
  EXPECT_EQ(log.reports.size(), 4u);  // the stray end and the three begins too deep
  for (auto& r : log.reports) EXPECT_EQ(r, std::make_pair(int32_t{OWLERR_UNBALANCED_SCOPE}, int32_t{1150}));
  // The stack is balanced again.
  EXPECT_EQ(reader->annotate(&parser, ANN_KEYDATA_BEGIN, {}), 0);
  EXPECT_EQ(reader->annotate(&parser, ANN_KEYDATA_END, {}), 0);
  EXPECT_EQ(log.reports.size(), 4u);

  // A decision that is not a command is reported and nothing is sent.
  log.command = 7;
  size_t sent = parser.commands.size();
  EXPECT_EQ(reader->annotate(&parser, ANN_COMMIT, {}), 0);
  EXPECT_EQ(parser.commands.size(), sent);
  EXPECT_EQ(log.reports.back(), std::make_pair(int32_t{OWLERR_COMMIT_INVALID}, int32_t{1250}));
}

}  // namespace
}  // namespace owl

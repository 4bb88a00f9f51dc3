// Deflation Module: what it writes is read back by zlib at every level, over incompressible,
// text-like and repetitive input; matches never reach back further than 7930 bytes; the
// module's framing (levels, single instance, flush, scopes, end of stream).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pipeline/annotation.h"
#include "pipeline/deflate.h"
#include "pipeline/deflate_util.h"
#include "pipeline/inflate.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::Sink;

struct Corpus {
  const char* name;
  std::function<std::vector<uint8_t>(size_t, uint32_t)> make;
};

const Corpus kCorpora[] = {
    {"random", test::random_corpus},
    {"text", test::text_corpus},
    {"repetitive", test::repetitive_corpus},
};

// Sizes around the window (8192), the slide point (16122) and the block buffer.
const size_t kSizes[] = {0, 1, 2, 3, 261, 262, 8191, 8193, 16122, 16385, 70001};

void expect_zlib_reads(const std::vector<uint8_t>& data, int level, size_t piece, const std::string& what) {
  std::vector<uint8_t> packed = test::run_deflate(data, level, piece);
  ASSERT_FALSE(packed.empty()) << what;
  auto back = test::zlib_inflate(packed);
  ASSERT_TRUE(back.has_value()) << what << ": zlib refuses the stream";
  ASSERT_EQ(*back, data) << what;
  auto dist = test::max_distance(packed);
  ASSERT_TRUE(dist.has_value()) << what;
  EXPECT_LE(*dist, 7930u) << what;
}

TEST(Deflate, ZlibReadsEveryLevelOverEveryCorpus) {
  for (const Corpus& c : kCorpora)
    for (size_t size : kSizes)
      for (int level = 1; level <= 9; ++level)
        expect_zlib_reads(c.make(size, static_cast<uint32_t>(size)), level, 4093,
                          std::string(c.name) + " " + std::to_string(size) + " level " + std::to_string(level));
}

TEST(Deflate, ZlibReadsMegabytes) {
  // Long inputs slide the window hundreds of times: text at the extremes of the levels,
  // repeats at the default, incompressible data in stored blocks.
  const size_t kLarge = 2 << 20;
  auto text = test::text_corpus(kLarge, 7);
  for (int level : {1, 9}) expect_zlib_reads(text, level, 65536, "text level " + std::to_string(level));
  expect_zlib_reads(test::repetitive_corpus(kLarge, 8), 6, 100000, "repetitive level 6");
  expect_zlib_reads(test::random_corpus(kLarge, 9), 6, 1 << 20, "random level 6");
}

TEST(Deflate, LongestDistancesAreUsed) {
  // A block repeated at a period just inside and just outside the reach: the first is
  // found as matches of the full distance, the second cannot be.
  for (size_t period : {7930u, 7931u}) {
    auto unit = test::random_corpus(period, 3);
    std::vector<uint8_t> data;
    for (int i = 0; i < 4; ++i) data.insert(data.end(), unit.begin(), unit.end());
    auto packed = test::run_deflate(data, 9);
    auto dist = test::max_distance(packed);
    ASSERT_TRUE(dist.has_value());
    EXPECT_LE(*dist, 7930u);
    if (period == 7930) {
      EXPECT_LT(packed.size(), data.size() / 3) << "repeats within reach were not found";
    }
    ASSERT_EQ(test::zlib_inflate(packed), data);
  }
}

TEST(Deflate, CompressesAndOursReadsItBack) {
  auto text = test::text_corpus(200000, 11);
  auto packed = test::run_deflate(text, 6, 777);
  EXPECT_LT(packed.size(), text.size() / 2);
  EXPECT_EQ(test::run_inflate(packed, 1000).out, text);
  // Zero bytes give one final empty block, which zlib and we read as nothing.
  auto empty = test::run_deflate({}, 6);
  EXPECT_EQ(test::zlib_inflate(empty), std::vector<uint8_t>{});
  EXPECT_TRUE(test::run_inflate(empty).out.empty());
}

TEST(DeflateModule, LevelsOutsideOneToNineAndASecondInstanceAreRefused) {
  for (int level : {0, 10, -1}) {
    std::unique_ptr<PipeModule> head;
    Sink sink;
    sink.install(&head);
    EXPECT_EQ(create_deflate(&head, level), nullptr) << level;
    EXPECT_EQ(head.get(), sink.module);
  }
  std::unique_ptr<PipeModule> first;
  Sink sink;
  sink.install(&first);
  ASSERT_NE(create_deflate(&first, 6), nullptr);
  EXPECT_EQ(first->magic(), 0x0DEF1A1Eu);
  EXPECT_STREQ(first->name(), "Deflation Module");
  std::unique_ptr<PipeModule> second;
  Sink sink2;
  sink2.install(&second);
  EXPECT_EQ(create_deflate(&second, 6), nullptr);
  first.reset();
  EXPECT_TRUE(sink.log->torn_down);
  EXPECT_NE(create_deflate(&second, 6), nullptr) << "teardown releases the single instance";
}

TEST(DeflateModule, FlushAndScopesDoNotEndTheStream) {
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  ASSERT_NE(create_deflate(&head, 6), nullptr);
  auto text = test::text_corpus(50000, 5);
  int32_t e = 0;
  ASSERT_EQ(head->write(text, e), text.size());
  ASSERT_EQ(e, 0);
  ASSERT_EQ(head->flush(), 0);
  ASSERT_EQ(head->annotate(head.get(), ANN_LITERAL_BEGIN, {}), 0);
  EXPECT_EQ(head->sizeAdvise(12345), 0);
  ASSERT_EQ(head->sizeAdvise(0), 0);  // inside the scope: passed on, the stream goes on
  ASSERT_EQ(head->write(text, e), text.size());
  ASSERT_EQ(head->annotate(head.get(), ANN_LITERAL_END, {}), 0);
  EXPECT_FALSE(test::zlib_inflate(sink.log->bytes).has_value()) << "ended before the advice";
  ASSERT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(head->write(text, e), 0u);
  EXPECT_EQ(e, OWLERR_SIZEADVISE);

  std::vector<uint8_t> twice = text;
  twice.insert(twice.end(), text.begin(), text.end());
  EXPECT_EQ(test::zlib_inflate(sink.log->bytes), twice);
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 0", "advise 0"}));
  EXPECT_EQ(sink.log->events_with("ann"), (std::vector<std::string>{"ann 0x0300", "ann 0x0301"}));
  EXPECT_EQ(sink.log->origins, (std::vector<PipeModule*>{head.get(), head.get()}));
}

TEST(DeflateModule, ATailThatHoldsBackGetsEverythingInOrder) {
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  sink.script->max_per_write = 5;
  ASSERT_NE(create_deflate(&head, 9), nullptr);
  auto data = test::repetitive_corpus(100000, 2);
  for (size_t done = 0; done < data.size(); done += 1000) {
    int32_t e = 0;
    ASSERT_EQ(head->write(std::span(data).subspan(done, 1000), e), 1000u);
    ASSERT_EQ(e, 0);
  }
  ASSERT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(test::zlib_inflate(sink.log->bytes), data);

  // A tail error comes back through write, and the bytes stay for a later try.
  std::unique_ptr<PipeModule> h2;
  head.reset();
  Sink failing;
  failing.install(&h2);
  failing.script->fail_at = 10;
  failing.script->error = OWLERR_NO_FILE;
  ASSERT_NE(create_deflate(&h2, 1), nullptr);
  auto rnd = test::random_corpus(40000, 1);
  int32_t e = 0;
  EXPECT_EQ(h2->write(rnd, e), rnd.size());
  EXPECT_EQ(e, OWLERR_NO_FILE);
}

}  // namespace
}  // namespace owl

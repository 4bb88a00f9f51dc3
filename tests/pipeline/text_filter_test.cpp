/*
 * Pushes bytes through a text filter into a recording sink and checks what comes out after byte
 * mapping, blank stripping and line-end conversion. Each chain is built back to front: the sink
 * goes into the head slot first, then the filter is created on that same slot and sits in front of
 * it. The sink's script decides how much the tail accepts and when it fails, which makes the
 * filter hold bytes back. Table cases go through one helper that also ends the data; the other
 * tests drive the chain by hand to see counts, errors and event order.
 */
#include "pipeline/text_filter.h"

#include <gtest/gtest.h>

#include <numeric>

#include "env/charmap.h"
#include "pipeline/annotation.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::bytes_of;
using test::Sink;

// Each slot holds its own index, so any difference between input and output comes from stripping
// or line-end handling, not from mapping.
CharMap identity() {
  CharMap map;
  std::iota(map.begin(), map.end(), 0);
  return map;
}

// The label becomes part of the gtest name, so in the table it must be unique and alphanumeric.
// Tests that call the helper directly leave it empty.
struct FilterCase {
  const char* label;
  std::string input;
  bool strip;
  int mode;
  std::string expected;
};

// Runs the input through a fresh filter in pieces of `piece` bytes and ends the data.
std::string filter(const FilterCase& c, size_t piece, size_t tail_per_write = SIZE_MAX) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  CharMap map = identity();
  EXPECT_NE(create_text_filter(&head, map, c.strip, c.mode), nullptr);
  sink.script->max_per_write = tail_per_write;
  std::span<const uint8_t> in = bytes_of(c.input);
  size_t done = 0;
  // A write may take fewer bytes than offered, so the loop resumes at the count returned. The min
  // keeps a piece of SIZE_MAX inside the input.
  while (done < in.size()) {
    int32_t error = 0;
    done += head->write(in.subspan(done, std::min(piece, in.size() - done)), error);
    EXPECT_EQ(error, 0);
  }
  // The log is complete only after this call: bytes held behind a slow tail are pushed out here,
  // and blanks still pending at the end are dropped.
  EXPECT_EQ(head->sizeAdvise(0), 0);
  return sink.log->text();
}

class TextFilterConversions : public ::testing::TestWithParam<FilterCase> {};

TEST_P(TextFilterConversions, OneShotAndByteByByte) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(filter(c, SIZE_MAX), c.expected);
  // Single bytes split CR from LF and blanks from their line end, so the filter must carry that
  // state from one write to the next.
  EXPECT_EQ(filter(c, 1), c.expected);
  EXPECT_EQ(filter(c, 3, 1), c.expected);
}

// A CR pairs only with an LF directly after it. In "x\r\r\ny" the first CR stands alone and the
// second pairs, giving two line ends. In "a\r \nb" the blank breaks the pair, so there are two
// ends again, and the blank itself is stripped.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextFilterConversions,
    ::testing::Values(
        FilterCase{"StripCrLf", "ab  \r\ncd \n", true, kLineEndCRLF, "ab\r\ncd\r\n"},
        FilterCase{"StripAsIs", "ab  \r\ncd \n", true, kLineEndAsIs, "ab\r\ncd\n"},
        FilterCase{"CrThenCrLfPair", "x\r\r\ny", false, kLineEndLF, "x\n\ny"},
        FilterCase{"ToCr", "a\nb\r\nc\rd", false, kLineEndCR, "a\rb\rc\rd"},
        FilterCase{"LfCrIsTwoLineEnds", "a\n\rb", false, kLineEndCRLF, "a\r\n\r\nb"},
        FilterCase{"CrBlankLfIsTwo", "a\r \nb", true, kLineEndLF, "a\n\nb"},
        FilterCase{"TabsAreNotBlanks", "a\t \nb", true, kLineEndLF, "a\t\nb"},
        FilterCase{"InnerBlanksStay", "a  b \n", true, kLineEndAsIs, "a  b\n"},
        FilterCase{"TrailingBlanksAtEndDropped", "ab  ", true, kLineEndAsIs, "ab"},
        FilterCase{"NoStripKeepsBlanks", "ab  \n", false, kLineEndCRLF, "ab  \r\n"},
        FilterCase{"AsIsPairsUntouched", "a\r\nb\n\rc", false, kLineEndAsIs, "a\r\nb\n\rc"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.label; });

TEST(TextFilter, MapsBytesAndNamesItself) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_text_filter(&head, charmap_noconv(), false, kLineEndAsIs), nullptr);
  EXPECT_EQ(head->magic(), 0x1E81F111u);
  EXPECT_STREQ(head->name(), "Text Filter Module");
  // This map is not a pure identity: 0xD5 becomes 0x7B, while 'a' and 0xC7 pass unchanged.
  const uint8_t in[] = {'a', 0xD5, 0xC7};
  int32_t error = 0;
  EXPECT_EQ(head->write(in, error), 3u);
  EXPECT_EQ(sink.log->bytes, (std::vector<uint8_t>{'a', 0x7B, 0xC7}));
}

TEST(TextFilter, IncomingCodePageMap) {
  Result<const CharsetDesc*> cp850 = charset_lookup("CP850");
  ASSERT_TRUE(cp850.ok());
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_text_filter(&head, *(*cp850)->incoming, false, kLineEndCRLF), nullptr);
  // Latin-1 codes go in and CP850 codes come out, for example 0xFC to 0x81. The return value
  // counts input bytes, so it is 4 although the added CR makes the output 5 bytes long.
  const uint8_t in[] = {0xC7, 0xFC, '\n', 0xDF};
  int32_t error = 0;
  EXPECT_EQ(head->write(in, error), 4u);
  EXPECT_EQ(sink.log->bytes, (std::vector<uint8_t>{0x80, 0x81, '\r', '\n', 0xE1}));
}

// Whether a blank is kept is known only when the next other byte arrives, and 40000 blanks exceed
// the 16384-byte buffer. The run before "b" must come out whole and the run before the line end
// must vanish: 80003 bytes in, 40004 out.
TEST(TextFilter, LongRunOfBlanksIsReleasedInFull) {
  std::string blanks(40000, ' ');
  FilterCase c{"", "a" + blanks + "b" + blanks + "\n", true, kLineEndCRLF, "a" + blanks + "b\r\n"};
  EXPECT_EQ(filter(c, SIZE_MAX), c.expected);
  EXPECT_EQ(filter(c, 5000, 777), c.expected);
}

TEST(TextFilter, LineEndsAtTheBufferBoundary) {
  // 16383 bytes then a line end: CR LF needs two bytes of room and waits for a drain.
  std::string line(16383, 'q');
  FilterCase c{"", line + "\n" + line + "\r\n", false, kLineEndCRLF, line + "\r\n" + line + "\r\n"};
  EXPECT_EQ(filter(c, SIZE_MAX), c.expected);
  EXPECT_EQ(filter(c, SIZE_MAX, 1000), c.expected);
}

TEST(TextFilter, SizeAdviceIsPassedOnOnlyWhenTheSizeCannotChange) {
  struct Row {
    bool strip;
    int mode;
    bool forwarded;
  };
  for (Row row : {Row{false, kLineEndAsIs, true}, Row{true, kLineEndAsIs, false}, Row{false, kLineEndLF, false}}) {
    Sink sink;
    std::unique_ptr<PipeModule> head;
    sink.install(&head);
    ASSERT_NE(create_text_filter(&head, identity(), row.strip, row.mode), nullptr);
    EXPECT_EQ(head->sizeAdvise(12), 0);
    EXPECT_EQ(head->sizeAdvise(0), 0);
    std::vector<std::string> expected;
    // Stripping or converting line ends can change the length, so a size of 12 would mislead the
    // tail. Zero marks the end of data rather than a size, so it is passed on in all three rows.
    if (row.forwarded) expected.push_back("advise 12");
    expected.push_back("advise 0");
    EXPECT_EQ(sink.log->events_with("advise"), expected);
  }
}

// A filter with the identity map, no stripping and no line-end conversion, in front of
// `sink`.
std::unique_ptr<PipeModule> plain_filter(Sink& sink) {
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_NE(create_text_filter(&head, identity(), false, kLineEndAsIs), nullptr);
  return head;
}

TEST(TextFilter, TailErrorsAndHoldingBack) {
  Sink sink;
  std::unique_ptr<PipeModule> head = plain_filter(sink);
  sink.script->max_per_write = 0;
  int32_t error = 0;
  std::string big(20000, 'z');
  // The buffer takes 16384 bytes; then the tail holding back stops the write.
  EXPECT_EQ(head->write(bytes_of(big), error), 16384u);
  EXPECT_EQ(error, 0);
  sink.script->max_per_write = SIZE_MAX;
  sink.script->fail_at = 100;
  sink.script->error = OWLERR_NO_FILE;
  // The buffer is still full, so the filter has to drain before it can take more. The tail's error
  // comes back and none of the remaining 3616 bytes are consumed.
  EXPECT_EQ(head->write(bytes_of(big.substr(16384)), error), 0u);
  EXPECT_EQ(error, OWLERR_NO_FILE);
  sink.script->fail_at = SIZE_MAX;
  EXPECT_EQ(head->flush(), 0);
  // Exactly the 16384 accepted bytes arrive, so the failed drain neither lost nor repeated any.
  EXPECT_EQ(sink.log->bytes.size(), 16384u);
  EXPECT_EQ(head->annotate(nullptr, 0x0300, {}), 0);
  EXPECT_EQ(sink.log->events_with("ann"), (std::vector<std::string>{"ann 0x0300"}));
}

TEST(TextFilter, ControlMessagesWaitForTheBytesInFrontOfThem) {
  struct Row {
    const char* what;
    std::string event;
  };
  for (const Row& row : {Row{"annotate", "ann 0x0300"}, Row{"flush", "flush"}, Row{"advise", "advise 0"}}) {
    Sink sink;
    std::unique_ptr<PipeModule> head = plain_filter(sink);
    sink.script->max_per_write = 0;
    int32_t error = 0;
    // All four bytes count as written although the tail took none; they wait in the filter.
    EXPECT_EQ(head->write(bytes_of("held"), error), 4u);
    ASSERT_EQ(error, 0);
    auto send = [&]() -> int32_t {
      std::string what = row.what;
      if (what == "annotate") return head->annotate(nullptr, ANN_LITERAL_BEGIN, {});
      if (what == "flush") return head->flush();
      return head->sizeAdvise(0);
    };
    // A tail that keeps holding back: the message fails rather than overtake the bytes.
    EXPECT_EQ(send(), OWLERR_GENERIC) << row.what;
    EXPECT_TRUE(sink.log->events.empty()) << row.what;
    // A tail that takes a byte at a time gets the bytes first, then the message.
    sink.script->max_per_write = 1;
    // A failed message is not queued, so it is sent again. The log must then hold it exactly once.
    EXPECT_EQ(send(), 0) << row.what;
    EXPECT_EQ(sink.log->text(), "held") << row.what;
    EXPECT_EQ(sink.log->events, std::vector<std::string>{row.event}) << row.what;
  }
}

}  // namespace
}  // namespace owl

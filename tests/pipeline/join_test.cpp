/*
 * Drives the inputs of a join by hand and compares what comes out with what a recording sink saw.
 * The fixture puts a join in front of the sink and appends a second input; bytes of the active
 * input pass straight through, while those of a later input are held until the earlier one ends
 * with sizeAdvise(0). A non-zero sizeAdvise is a promise of bytes still to come, and the sink's
 * log shows when the sum and the end of data are passed on. The sink's script limits or fails its
 * writes, so the tests can also check short writes, errors and flushes.
 */
#include "pipeline/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pipeline/annotation.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::bytes_of;
using test::pattern;
using test::Sink;

// A join of two inputs in front of a recording sink.
struct TwoInputJoin : ::testing::Test {
  // The order matters: create_join wraps whatever `first` holds, so the sink has to be installed
  // before it, and join_append needs a join module to append to.
  void SetUp() override {
    sink.install(&first);
    PipeSlot out = create_join(&first, nullptr);
    ASSERT_NE(out, nullptr);
    // `first` now holds the join, and the returned slot holds the module that was there before.
    ASSERT_EQ(out->get(), sink.module);
    second = join_append(*first);
    ASSERT_NE(second, nullptr);
  }
  // `error` starts at 99 so that a write that leaves it unset fails the check. The count is
  // returned even when an error is expected, because a refused write may have taken part of the
  // bytes.
  size_t write(std::unique_ptr<PipeModule>& input, const std::string& text, int32_t expect_error = 0) {
    int32_t error = 99;
    size_t n = input->write(bytes_of(text), error);
    EXPECT_EQ(error, expect_error);
    return n;
  }

  // Declared first and therefore destroyed last, after both inputs that lead to it.
  Sink sink;
  std::unique_ptr<PipeModule> first;
  std::unique_ptr<PipeModule> second;
};

TEST_F(TwoInputJoin, NamesAndMagic) {
  EXPECT_EQ(first->magic(), 0x00112233u);
  EXPECT_EQ(second->magic(), 0x00112233u);
  EXPECT_STREQ(first->name(), "Join Module");
  EXPECT_STREQ(second->name(), "Join Module Appendage");
  // Appending through the appendage joins the same output.
  std::unique_ptr<PipeModule> third = join_append(*second);
  ASSERT_NE(third, nullptr);
  // Written first but held, since two inputs come before it. Ending `first` lets "2" pass
  // directly, and ending `second` releases the "3", so the writes 3, 1, 2 come out as "123".
  EXPECT_EQ(write(third, "3"), 1u);
  EXPECT_EQ(write(first, "1"), 1u);
  EXPECT_EQ(first->sizeAdvise(0), 0);
  EXPECT_EQ(write(second, "2"), 1u);
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), "123");
}

TEST_F(TwoInputJoin, SecondInputWaitsForTheFirst) {
  // All of the second input arrives before the first has ended.
  EXPECT_EQ(write(second, "world"), 5u);
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), "");
  EXPECT_EQ(write(first, "hello, "), 7u);
  EXPECT_EQ(sink.log->text(), "hello, ");
  // The second input has ended, but the first has not given a size, so there is no sum to advise
  // yet.
  EXPECT_TRUE(sink.log->events_with("advise").empty());
  // This one call gives the first size, hands over to the second input and, as that has already
  // ended, finishes the output as well.
  EXPECT_EQ(first->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), "hello, world");
  // Once both sizes are known the output is told the sum (here the 0 remaining of the
  // first plus the 5 held by the second), then end of data.
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 5", "advise 0"}));
}

TEST_F(TwoInputJoin, SumAdvisedOnceAndEndOnlyAfterBothEnded) {
  EXPECT_EQ(first->sizeAdvise(3), 0);
  EXPECT_TRUE(sink.log->events_with("advise").empty());
  EXPECT_EQ(second->sizeAdvise(4), 0);
  // The sum goes out as soon as the last size is known, before a single byte is written: 3 + 4 =
  // 7.
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 7"}));
  EXPECT_EQ(write(second, "defg"), 4u);
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(write(first, "abc"), 3u);
  // The second input has ended by now, yet no "advise 0" may appear while the first is still open.
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 7"}));
  EXPECT_EQ(first->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), "abcdefg");
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 7", "advise 0"}));
}

TEST_F(TwoInputJoin, LaterAdviceMustMatchWhatIsStillExpected) {
  EXPECT_EQ(first->sizeAdvise(100), 0);
  // The promise was 100 and nothing has been written, so 90 does not match. The refused advice
  // leaves the promise of 100 in force, which is why 90 is accepted after ten bytes.
  EXPECT_EQ(first->sizeAdvise(90), OWLERR_SIZEADVISE);
  // After 10 bytes have passed, 90 is right.
  EXPECT_EQ(write(first, std::string(10, 'x')), 10u);
  EXPECT_EQ(first->sizeAdvise(90), 0);

  // A passive input counts what its fifo holds against the promise.
  EXPECT_EQ(second->sizeAdvise(6), 0);
  EXPECT_EQ(write(second, "ab"), 2u);
  EXPECT_EQ(second->sizeAdvise(6), OWLERR_SIZEADVISE);
  // Six promised less the two held leaves four.
  EXPECT_EQ(second->sizeAdvise(4), 0);
  // Ending with bytes still promised is an error too.
  EXPECT_EQ(second->sizeAdvise(0), OWLERR_SIZEADVISE);
}

TEST_F(TwoInputJoin, BytesBeyondThePromiseAreRefused) {
  EXPECT_EQ(first->sizeAdvise(3), 0);
  // The bytes within the promise are taken and the rest refused in the same call: "abc" goes
  // through, the count is 3 and the error is set.
  EXPECT_EQ(write(first, "abcdef", OWLERR_SIZEADVISE), 3u);
  EXPECT_EQ(second->sizeAdvise(2), 0);
  EXPECT_EQ(write(second, "xyz", OWLERR_SIZEADVISE), 2u);
  // Ending is allowed after a refusal, because exactly the promised bytes were taken and nothing
  // is outstanding.
  EXPECT_EQ(first->sizeAdvise(0), 0);
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), "abcxy");
}

TEST_F(TwoInputJoin, AcceptsOnlyBinaryAndFileReadAnnotations) {
  for (int type : {ANN_BINARY_BEGIN, ANN_BINARY_END, ANN_FILEREAD_BEGIN, ANN_FILEREAD_END}) {
    EXPECT_EQ(first->annotate(nullptr, type, {}), 0) << type;
    EXPECT_EQ(second->annotate(nullptr, type, {}), 0) << type;
  }
  EXPECT_EQ(first->annotate(nullptr, ANN_LITERAL_BEGIN, {}), OWLERR_JOIN_BADANN);
  EXPECT_EQ(second->annotate(nullptr, ANN_TEXT_BEGIN, {}), OWLERR_JOIN_BADANN);
  // Accepted annotations are swallowed by the join; none of them reaches the output.
  EXPECT_TRUE(sink.log->events_with("ann").empty());
}

TEST_F(TwoInputJoin, DrainsWhenTheOutputHoldsBack) {
  sink.script->max_per_write = 0;
  // A passive input takes everything even though the output takes nothing, since its bytes go to a
  // fifo.
  EXPECT_EQ(write(second, "second"), 6u);
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(write(first, "first"), 0u);  // the output takes nothing yet
  sink.script->max_per_write = 2;
  // The active input takes only what the output takes, so the caller has to offer the remainder
  // again: "first", then "rst", then "t".
  EXPECT_EQ(write(first, "first"), 2u);
  EXPECT_EQ(write(first, "rst"), 2u);
  EXPECT_EQ(write(first, "t"), 1u);
  EXPECT_EQ(first->sizeAdvise(0), 0);  // hands over: the second's fifo drains 2 at a time
  EXPECT_EQ(sink.log->text(), "firstsecond");
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 6", "advise 0"}));
}

TEST_F(TwoInputJoin, OutputErrorsArePassedUp) {
  sink.script->fail_at = 2;
  sink.script->error = OWLERR_NO_FILE;
  EXPECT_EQ(write(first, "abc", OWLERR_NO_FILE), 2u);
  // Held bytes do not touch the output, so its scripted failure does not show here.
  EXPECT_EQ(write(second, "def"), 3u);
  sink.script->fail_at = SIZE_MAX;
  // The error does not stick: writing resumes with the first byte that was not taken, "c" after
  // "ab".
  EXPECT_EQ(write(first, "c"), 1u);
  EXPECT_EQ(first->sizeAdvise(0), 0);
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), "abcdef");
}

TEST_F(TwoInputJoin, FlushDrainsTheActiveInput) {
  EXPECT_EQ(write(second, "later"), 5u);
  EXPECT_EQ(second->flush(), 0);  // passive: nothing to push
  EXPECT_TRUE(sink.log->events_with("flush").empty());
  EXPECT_EQ(first->flush(), 0);
  EXPECT_EQ(sink.log->events_with("flush").size(), 1u);
}

TEST_F(TwoInputJoin, FlushWaitsUntilTheOutputHasTheHeldBytes) {
  sink.script->max_per_write = 0;
  EXPECT_EQ(write(second, "second"), 6u);
  EXPECT_EQ(first->sizeAdvise(0), 0);  // hands over; the output takes nothing yet
  // The flush reports an error while held bytes cannot be moved, and the output is not flushed
  // ahead of them.
  EXPECT_EQ(second->flush(), OWLERR_GENERIC);
  EXPECT_TRUE(sink.log->events_with("flush").empty());
  sink.script->max_per_write = 1;
  // At one byte per write, this single call has to write six times before it passes the flush on.
  EXPECT_EQ(second->flush(), 0);
  EXPECT_EQ(sink.log->text(), "second");
  EXPECT_EQ(sink.log->events_with("flush").size(), 1u);
}

TEST_F(TwoInputJoin, OutputLivesUntilTheLastInputIsTornDown) {
  EXPECT_EQ(write(second, "tail"), 4u);
  // Neither input has ended; the output is kept alive by the remaining input alone.
  first.reset();
  EXPECT_FALSE(sink.log->torn_down);
  second.reset();
  EXPECT_TRUE(sink.log->torn_down);
}

TEST(Join, LargeInputsPassInOrder) {
  Sink sink;
  std::unique_ptr<PipeModule> first;
  sink.install(&first);
  ASSERT_NE(create_join(&first, nullptr), nullptr);
  std::unique_ptr<PipeModule> second = join_append(*first);
  ASSERT_NE(second, nullptr);
  std::vector<uint8_t> a = pattern(50000, 0), b = pattern(70000, 3);
  int32_t error = 0;
  // All 70000 bytes are taken in one write while the first input is still open, so the fifo has to
  // hold them all.
  EXPECT_EQ(second->write(b, error), b.size());
  EXPECT_EQ(second->sizeAdvise(0), 0);
  EXPECT_EQ(first->write(a, error), a.size());
  EXPECT_EQ(first->sizeAdvise(0), 0);
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(sink.log->bytes, expected);
}

TEST(Join, RandomInterleavingsKeepTheOrderOfInputs) {
  // Three inputs written in random turns, ended in random order, with an output that
  // takes a random amount per write: the output is always the inputs in creation order.
  std::mt19937 rng(2026);
  for (int round = 0; round < 200; ++round) {
    Sink sink;
    std::unique_ptr<PipeModule> inputs[3];
    sink.install(&inputs[0]);
    ASSERT_NE(create_join(&inputs[0], nullptr), nullptr);
    inputs[1] = join_append(*inputs[0]);
    inputs[2] = join_append(*inputs[1]);
    std::vector<uint8_t> data[3];
    size_t sent[3] = {0, 0, 0};
    bool ended[3] = {false, false, false};
    // A length of 0 is possible; such an input is ended on its first turn without a write.
    for (size_t i = 0; i < 3; ++i) data[i] = pattern(rng() % 3000, i * 7);
    int turns = 0;
    // The turn limit keeps a join that stops taking bytes from hanging the test; the comparison
    // below then fails instead.
    while (!(ended[0] && ended[1] && ended[2]) && ++turns < 100000) {
      size_t i = rng() % 3;
      // This may be 0, in which case an active input takes nothing and the same bytes are offered
      // again on a later turn.
      sink.script->max_per_write = rng() % 400;
      if (ended[i]) continue;
      if (sent[i] == data[i].size()) {
        ASSERT_EQ(inputs[i]->sizeAdvise(0), 0);
        ended[i] = true;
        continue;
      }
      // Between 1 and 500 bytes, cut to what is left, so a write is never empty.
      size_t n = std::min<size_t>(rng() % 500 + 1, data[i].size() - sent[i]);
      int32_t error = 0;
      // Advances by the bytes taken rather than those offered; otherwise a short write would lose
      // data.
      sent[i] += inputs[i]->write(std::span(data[i]).subspan(sent[i], n), error);
      ASSERT_EQ(error, 0);
    }
    // The last input to end may have been held back by the output: flush it out.
    sink.script->max_per_write = SIZE_MAX;
    for (auto& input : inputs) ASSERT_EQ(input->flush(), 0);
    std::vector<uint8_t> expected;
    for (const auto& d : data) expected.insert(expected.end(), d.begin(), d.end());
    ASSERT_EQ(sink.log->bytes, expected) << "round " << round;
    std::vector<std::string> advice = sink.log->events_with("advise");
    ASSERT_FALSE(advice.empty());
    EXPECT_EQ(advice.back(), "advise 0");
    // End of data has to come last and exactly once, even if the final bytes only left during the
    // flush above.
    EXPECT_EQ(std::count(advice.begin(), advice.end(), "advise 0"), 1);
  }
}

TEST(Join, AppendRefusesOtherModules) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  // The head is the sink itself with no join in front, so there is nothing to append to and the
  // result is null.
  EXPECT_EQ(join_append(*head), nullptr);
}

}  // namespace
}  // namespace owl

/*
 * Tests the split module, which copies one stream to two outputs. Output 1 is the module that
 * already stood in the slot, and output 2 is added afterwards. Both are recording sinks whose
 * scripts make them fail or hold back, and whose logs are then compared. The count a write returns
 * is what output 1 took. Bytes that output 2 has not taken yet are held and must reach it before
 * new data, a flush or advice.
 */
#include "pipeline/split.h"

#include <gtest/gtest.h>

#include "pipeline/annotation.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::bytes_of;
using test::pattern;
using test::Sink;

// The set-up order matters: create_split needs output 1 in the slot already. It puts the split in
// `head` and returns the slot that now holds the old module, while split_add_output returns an
// empty slot for the second sink.
struct TwoOutputSplit : ::testing::Test {
  void SetUp() override {
    out1.install(&head);
    PipeSlot slot1 = create_split(&head);
    ASSERT_NE(slot1, nullptr);
    EXPECT_EQ(slot1->get(), out1.module);
    PipeSlot slot2 = split_add_output(*head);
    ASSERT_NE(slot2, nullptr);
    EXPECT_EQ(*slot2, nullptr);
    out2.install(slot2);
  }
  size_t write(const std::string& text, int32_t expect_error = 0) {
    // Starting from 99 shows up a write that leaves `error` unset, since success must store 0.
    int32_t error = 99;
    size_t n = head->write(bytes_of(text), error);
    EXPECT_EQ(error, expect_error);
    return n;
  }

  Sink out1, out2;
  std::unique_ptr<PipeModule> head;
};

TEST_F(TwoOutputSplit, CopiesToBothAndRefusesAThirdOutput) {
  EXPECT_EQ(head->magic(), 0x11223344u);
  EXPECT_STREQ(head->name(), "Split module");
  EXPECT_EQ(split_add_output(*head), nullptr);
  // A module that is not a split gives null as well.
  EXPECT_EQ(split_add_output(*out1.module), nullptr);
  EXPECT_EQ(write("both"), 4u);
  EXPECT_EQ(out1.log->text(), "both");
  EXPECT_EQ(out2.log->text(), "both");
}

TEST_F(TwoOutputSplit, SecondOutputFailingGetsTheMissingBytesBeforeNewData) {
  out2.script->fail_at = 3;
  out2.script->error = OWLERR_NO_FILE;
  // The whole chunk counts as taken: output 1 has it all, output 2 owes "def".
  EXPECT_EQ(write("abcdef", OWLERR_NO_FILE), 6u);
  EXPECT_EQ(out1.log->text(), "abcdef");
  EXPECT_EQ(out2.log->text(), "abc");
  out2.script->fail_at = SIZE_MAX;
  // The count covers only the new bytes, although output 2 receives "def" and "gh" in this call.
  EXPECT_EQ(write("gh"), 2u);
  EXPECT_EQ(out1.log->text(), "abcdefgh");
  EXPECT_EQ(out2.log->text(), "abcdefgh");
}

TEST_F(TwoOutputSplit, FirstOutputFailingCountsOnlyWhatItTook) {
  out1.script->fail_at = 2;
  out1.script->error = OWLERR_NO_FILE;
  EXPECT_EQ(write("abcdef", OWLERR_NO_FILE), 2u);
  EXPECT_EQ(out1.log->text(), "ab");
  // Output 2 is owed exactly what output 1 took; the producer offers the rest again.
  out1.script->fail_at = SIZE_MAX;
  EXPECT_EQ(write("cdef"), 4u);
  EXPECT_EQ(out1.log->text(), "abcdef");
  EXPECT_EQ(out2.log->text(), "abcdef");
}

TEST_F(TwoOutputSplit, AnErrorWithTheWholeChunkTakenIsStillReported) {
  // Output 1 failing: the count is what it took and output 2 is owed that. Output 2
  // failing: the chunk is taken and nothing more is owed. Either way no byte is lost.
  std::string expected;
  // Output 1 appears twice so that its failure is also tried after one of output 2.
  for (Sink* failing : {&out1, &out2, &out1}) {
    failing->script->error_on_write = OWLERR_NO_FILE;
    // The failing sink takes all three bytes and reports an error beside them. Sending them again
    // would show up as a second "abc" in the log.
    EXPECT_EQ(write("abc", OWLERR_NO_FILE), 3u);
    failing->script->error_on_write = 0;
    EXPECT_EQ(write("d"), 1u);
    expected += "abcd";
    EXPECT_EQ(out1.log->text(), expected);
    EXPECT_EQ(out2.log->text(), expected);
  }
}

TEST_F(TwoOutputSplit, HeldBytesComeBeforeFlushAnnotationAndAdvice) {
  // Output 2 takes "x" and is owed "yz", which the advice below must deliver first. The error is
  // -1, the script's default.
  out2.script->fail_at = 1;
  EXPECT_EQ(write("xyz", -1), 3u);
  out2.script->fail_at = SIZE_MAX;
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(out2.log->text(), "xyz");
  EXPECT_EQ(out2.log->events, (std::vector<std::string>{"advise 0"}));

  // A failing delivery stops the operation and reports the error.
  out2.script->fail_at = 4;
  out2.script->error = OWLERR_NO_FILE;
  // Output 2 has three bytes, so a limit of 4 lets in "u" and leaves "vw" owed.
  EXPECT_EQ(write("uvw", OWLERR_NO_FILE), 3u);
  // The flush first offers "vw" again and fails there, before either output sees a flush.
  EXPECT_EQ(head->flush(), OWLERR_NO_FILE);
  EXPECT_TRUE(out1.log->events_with("flush").empty());
  out2.script->fail_at = SIZE_MAX;
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(out2.log->text(), "xyzuvw");
  EXPECT_EQ(out1.log->events_with("flush").size(), 1u);
  EXPECT_EQ(out2.log->events_with("flush").size(), 1u);
}

TEST(Split, FlushAndAdviceWaitUntilOutputTwoHasTheHeldBytes) {
  for (bool advise : {false, true}) {
    Sink a, b;
    std::unique_ptr<PipeModule> split;
    a.install(&split);
    ASSERT_NE(create_split(&split), nullptr);
    b.install(split_add_output(*split));
    // Taking 0 bytes with no error is a stall, not a failure. The write still succeeds, because
    // output 1 took all of "abc".
    b.script->max_per_write = 0;
    int32_t error = 0;
    EXPECT_EQ(split->write(bytes_of("abc"), error), 3u);
    ASSERT_EQ(error, 0);
    auto send = [&] { return advise ? split->sizeAdvise(0) : split->flush(); };
    // Output 2 keeps holding back: the operation fails and passes nothing on.
    EXPECT_EQ(send(), OWLERR_GENERIC) << advise;
    EXPECT_TRUE(a.log->events.empty()) << advise;
    EXPECT_TRUE(b.log->events.empty()) << advise;
    // Output 2 taking a byte at a time gets them all, then the flush or advice.
    b.script->max_per_write = 1;
    EXPECT_EQ(send(), 0) << advise;
    EXPECT_EQ(b.log->text(), "abc") << advise;
    const std::vector<std::string> expected{advise ? "advise 0" : "flush"};
    EXPECT_EQ(a.log->events, expected) << advise;
    EXPECT_EQ(b.log->events, expected) << advise;
  }
}

// Between the begin and end annotations the advice of 10 goes to output 1 only. After the end the
// depth is back at zero, and the advice of 0 reaches both outputs.
TEST_F(TwoOutputSplit, AnnotationsGoToOutputOneAndAdviceWaitsForDepthZero) {
  // Any module pointer would serve; the check below only needs to see it arrive unchanged.
  PipeModule* origin = out2.module;
  EXPECT_EQ(head->annotate(origin, ANN_LITERAL_BEGIN, {}), 0);
  EXPECT_EQ(head->sizeAdvise(10), 0);
  EXPECT_EQ(head->annotate(origin, ANN_LITERAL_END, {}), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(out1.log->events,
            (std::vector<std::string>{"ann 0x0300", "advise 10", "ann 0x0301", "advise 0"}));
  EXPECT_EQ(out1.log->origins[0], origin);
  EXPECT_EQ(out2.log->events, (std::vector<std::string>{"advise 0"}));

  // An error from output 1 stops the forwarding.
  out1.script->advise_error = OWLERR_SIZEADVISE;
  EXPECT_EQ(head->sizeAdvise(0), OWLERR_SIZEADVISE);
  // Still the one entry from before: output 2 was not told.
  EXPECT_EQ(out2.log->events.size(), 1u);
}

TEST_F(TwoOutputSplit, EveryOutputGetsEveryByteOnceWhateverFails) {
  // A producer that stops at each error, clears the fault and offers the rest again.
  std::vector<uint8_t> data = pattern(3 * 16384 + 777);
  // The failure points lie at the very start, around 16384 and inside later data of the 49929
  // bytes; SIZE_MAX means that output does not fail. Each value is paired with each of the other
  // output.
  for (size_t fail1 : {size_t(0), size_t(1), size_t(16384), size_t(20000), SIZE_MAX}) {
    for (size_t fail2 : {size_t(0), size_t(5), size_t(16383), size_t(40000), SIZE_MAX}) {
      Sink a, b;
      std::unique_ptr<PipeModule> split;
      a.install(&split);
      ASSERT_NE(create_split(&split), nullptr);
      b.install(split_add_output(*split));
      a.script->fail_at = fail1;
      b.script->fail_at = fail2;
      size_t done = 0;
      // The cap of 100 turns ends the test with a mismatch, instead of hanging, if the split stops
      // making progress.
      for (int turn = 0; done < data.size() && turn < 100; ++turn) {
        int32_t error = 0;
        // The next offer starts behind what was counted as taken, so a wrong count shows up as
        // lost or doubled bytes.
        done += split->write(std::span(data).subspan(done), error);
        if (error != 0) {
          a.script->fail_at = SIZE_MAX;
          b.script->fail_at = SIZE_MAX;
        }
      }
      // Output 2 may still be owed bytes when the loop ends, so the flush must come before the
      // comparison.
      ASSERT_EQ(split->flush(), 0);
      EXPECT_EQ(a.log->bytes, data) << fail1 << " " << fail2;
      EXPECT_EQ(b.log->bytes, data) << fail1 << " " << fail2;
    }
  }
}

// A split works with output 1 alone, and the second output can be added after data has passed.
// Tearing down the head must release both sinks; their logs stay readable because the test shares
// them.
TEST(Split, OneOutputOnlyAndTeardownReleasesOutputs) {
  Sink a, b;
  std::unique_ptr<PipeModule> head;
  a.install(&head);
  ASSERT_NE(create_split(&head), nullptr);
  int32_t error = 0;
  EXPECT_EQ(head->write(bytes_of("solo"), error), 4u);
  EXPECT_EQ(a.log->text(), "solo");
  b.install(split_add_output(*head));
  teardown(head);
  EXPECT_TRUE(a.log->torn_down);
  EXPECT_TRUE(b.log->torn_down);
}

}  // namespace
}  // namespace owl

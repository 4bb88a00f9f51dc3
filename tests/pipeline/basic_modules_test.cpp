// Write memory, Dev Null, Copy, and how chains are built through slots and torn down.
#include <gtest/gtest.h>

#include <cstring>

#include "pipeline/annotation.h"
#include "pipeline/copy_module.h"
#include "pipeline/dev_null.h"
#include "pipeline/pipeline_util.h"
#include "pipeline/write_memory.h"

namespace owl {
namespace {

using test::bytes_of;
using test::Sink;

// Returns the 32-bit value a module gives for a query annotation. The odd starting value means a
// query that reports success without writing its output cannot pass for one of the small totals
// the tests expect.
uint32_t query(PipeModule& m, int type) {
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(annotate_query_u32(m, nullptr, type, value), 0);
  return value;
}

TEST(WriteMemory, StoresWhatFitsAndCountsEverything) {
  uint8_t buffer[12];
  std::memset(buffer, '.', sizeof buffer);
  std::unique_ptr<PipeModule> head;
  // The module is given only 10 of the 12 bytes, so the last two dots would change if it wrote
  // past its span.
  PipeModule* mem = create_write_memory(&head, std::span(buffer, 10));
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem, head.get());
  EXPECT_EQ(mem->magic(), 0xFEEDBABEu);
  EXPECT_STREQ(mem->name(), "Write memory");

  // Starting from a nonzero error shows that a successful write resets it to 0 and does not merely
  // leave it alone.
  int32_t error = 1;
  // The return value is the count accepted, not the count stored: all 25 letters are taken though
  // only 10 fit. A short count here would make a caller offer the rest again.
  EXPECT_EQ(head->write(bytes_of("abcdefghijklmnopqrstuvwxy"), error), 25u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 12), "abcdefghij..");
  EXPECT_EQ(query(*head, ANN_MEM_TOTAL), 25u);
  EXPECT_EQ(query(*head, ANN_MEM_CAPACITY), 10u);
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(head->annotate(nullptr, ANN_LITERAL_BEGIN, {}), 0);
}

TEST(WriteMemory, DisabledNeitherStoresNorCounts) {
  uint8_t buffer[8] = {};
  std::unique_ptr<PipeModule> head;
  ASSERT_NE(create_write_memory(&head, buffer), nullptr);
  int32_t error = 0;
  EXPECT_EQ(head->write(bytes_of("ab"), error), 2u);
  const uint8_t off = 0, on = 1;
  EXPECT_EQ(head->annotate(nullptr, ANN_MEM_ENABLE, std::span(&off, 1)), 0);
  // A disabled module still reports both bytes as accepted, so the writer carries on as usual
  // while the total stays at 2.
  EXPECT_EQ(head->write(bytes_of("cd"), error), 2u);
  EXPECT_EQ(query(*head, ANN_MEM_TOTAL), 2u);
  EXPECT_EQ(head->annotate(nullptr, ANN_MEM_ENABLE, std::span(&on, 1)), 0);
  EXPECT_EQ(head->write(bytes_of("ef"), error), 2u);
  EXPECT_EQ(query(*head, ANN_MEM_TOTAL), 4u);
  // The bytes "ef" land directly behind "ab", so the skipped "cd" moved neither the total nor the
  // storing position.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abef");
}

TEST(WriteMemory, SizingRunThenStoringRun) {
  auto run = [](std::span<uint8_t> buffer) {
    std::unique_ptr<PipeModule> head;
    EXPECT_NE(create_write_memory(&head, buffer), nullptr);
    int32_t error = 0;
    (void)head->write(bytes_of("hello, "), error);
    (void)head->write(bytes_of("world"), error);
    return query(*head, ANN_MEM_TOTAL);
  };
  // With an empty span nothing can be stored, yet the total still grows by 7 and then 5. That
  // gives the 12 bytes the second run needs, and a buffer of exactly that size holds the whole
  // text.
  uint32_t total = run({});
  ASSERT_EQ(total, 12u);
  std::vector<uint8_t> buffer(total);
  EXPECT_EQ(run(buffer), 12u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hello, world");
}

// An end module has no tail, so it could not keep a module already in the slot. Creation returns
// null instead and the first occupant stays in place; a null slot is refused in the same way.
TEST(EndModules, RefuseAnOccupiedSlot) {
  std::unique_ptr<PipeModule> head;
  ASSERT_NE(create_dev_null(&head), nullptr);
  PipeModule* first = head.get();
  EXPECT_EQ(create_dev_null(&head), nullptr);
  EXPECT_EQ(create_write_memory(&head, {}), nullptr);
  EXPECT_EQ(head.get(), first);
  EXPECT_EQ(create_dev_null(nullptr), nullptr);
}

TEST(DevNull, AcceptsEverything) {
  std::unique_ptr<PipeModule> head;
  PipeModule* m = create_dev_null(&head);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->magic(), 0xDE557711u);
  int32_t error = 5;
  std::vector<uint8_t> big(100000, 1);
  EXPECT_EQ(head->write(big, error), big.size());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(head->annotate(nullptr, 0x1234, {}), 0);
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(head->sizeAdvise(7), 0);
}

TEST(Copy, ForwardsEverythingWithItsOrigin) {
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  // The copy module takes the slot and moves the sink behind itself. The returned slot is the
  // copy's own tail, which is why it now holds the sink.
  PipeSlot tail = create_copy(&head);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->get(), sink.module);
  EXPECT_EQ(head->magic(), 0x0C09430Du);
  EXPECT_STREQ(head->name(), "Copy Module");

  sink.script->max_per_write = 3;
  int32_t error = 0;
  // The copy hands back the tail's short count instead of retrying: 3 of 6 bytes are accepted and
  // only "abc" arrives. Offering the rest again is up to the caller.
  EXPECT_EQ(head->write(bytes_of("abcdef"), error), 3u);
  PipeModule* origin = sink.module;  // any module will do as an origin
  const uint8_t data[2] = {9, 8};
  EXPECT_EQ(head->annotate(origin, ANN_PACKET_BEGIN, data), 0);
  EXPECT_EQ(head->sizeAdvise(42), 0);
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(sink.log->text(), "abc");
  EXPECT_EQ(sink.log->events, (std::vector<std::string>{"ann 0x0200", "advise 42", "flush"}));
  EXPECT_EQ(sink.log->origins[0], origin);
  EXPECT_EQ(sink.log->ann_data[0], (std::vector<uint8_t>{9, 8}));
  // The tail's error code must come back unchanged through the copy, not turned into a general
  // failure.
  sink.script->annotate_result = OWLERR_JOIN_BADANN;
  EXPECT_EQ(head->annotate(nullptr, ANN_PACKET_END, {}), OWLERR_JOIN_BADANN);
}

TEST(Copy, WithoutATailFailsCleanly) {
  std::unique_ptr<PipeModule> head;
  // Creation succeeds on an empty slot; the missing tail only shows up when the module is used, as
  // a negative code from each call and a write count of 0.
  ASSERT_NE(create_copy(&head), nullptr);
  int32_t error = 0;
  EXPECT_EQ(head->write(bytes_of("x"), error), 0u);
  EXPECT_LT(error, 0);
  EXPECT_LT(head->flush(), 0);
  EXPECT_LT(head->sizeAdvise(0), 0);
}

TEST(Chain, ConstructorsInsertBetweenAModuleAndItsTail) {
  // Built from the output end: sink, then a copy in front, then another copy inserted
  // between the first copy and the sink through the returned tail slot.
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  PipeSlot first_tail = create_copy(&head);
  ASSERT_NE(first_tail, nullptr);
  PipeModule* first = head.get();
  // Passing the first copy's tail slot puts the new module behind that copy, so the head stays the
  // same and the order becomes first copy, second copy, sink.
  PipeSlot second_tail = create_copy(first_tail);
  ASSERT_NE(second_tail, nullptr);
  EXPECT_EQ(head.get(), first);
  EXPECT_NE(first_tail->get(), sink.module);
  EXPECT_EQ(second_tail->get(), sink.module);

  int32_t error = 0;
  EXPECT_EQ(head->write(bytes_of("through"), error), 7u);
  EXPECT_EQ(sink.log->text(), "through");

  // One teardown of the head releases the whole chain.
  teardown(head);
  EXPECT_EQ(head, nullptr);
  // The log is read after the modules are gone, so it has to live outside the sink module it
  // describes.
  EXPECT_TRUE(sink.log->torn_down);
}

}  // namespace
}  // namespace owl

/*
 * Tests a first-in, first-out byte queue that stores its data in fixed-size blocks. Bytes go in
 * through write and come out either by read, which copies, or by peek followed by consume, which
 * exposes the stored bytes directly. The tests follow the block count as data crosses block edges,
 * and finally compare the queue with a std::deque under a random mix of reads and writes.
 */
#include "pipeline/byte_fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::pattern;

TEST(ByteFifo, BlockBoundary) {
  ByteFifo fifo;
  EXPECT_EQ(fifo.blocks(), 0u);
  EXPECT_TRUE(fifo.peek().empty());

  // One byte more than a block holds: the first write fills a block exactly without starting
  // another, and the last byte then forces a second one.
  std::vector<uint8_t> data = pattern(ByteFifo::kBlockData + 1);
  EXPECT_EQ(fifo.write(std::span(data).first(ByteFifo::kBlockData)), ByteFifo::kBlockData);
  EXPECT_EQ(fifo.blocks(), 1u);
  EXPECT_EQ(fifo.size(), ByteFifo::kBlockData);

  EXPECT_EQ(fifo.write(std::span(data).last(1)), 1u);
  EXPECT_EQ(fifo.blocks(), 2u);
  EXPECT_EQ(fifo.size(), ByteFifo::kBlockData + 1);

  // The first block is freed as soon as it is read to its end.
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(fifo.read(std::span(out).first(ByteFifo::kBlockData)), ByteFifo::kBlockData);
  EXPECT_EQ(fifo.blocks(), 1u);
  EXPECT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo.read(std::span(out).last(1)), 1u);
  EXPECT_EQ(fifo.blocks(), 0u);
  EXPECT_EQ(fifo.size(), 0u);
  EXPECT_EQ(out, data);
  // Reading an empty queue is no error; it returns 0.
  EXPECT_EQ(fifo.read(out), 0u);
}

TEST(ByteFifo, PeekGivesContiguousRunsUpToTheBlockEnd) {
  ByteFifo fifo;
  std::vector<uint8_t> data = pattern(ByteFifo::kBlockData * 2 + 100);
  ASSERT_EQ(fifo.write(data), data.size());
  fifo.consume(10);
  std::span<const uint8_t> run = fifo.peek();
  // The run starts at the read position and stops at the block edge, so after consuming 10 bytes
  // the first block has 10 fewer to show.
  ASSERT_EQ(run.size(), ByteFifo::kBlockData - 10);
  EXPECT_EQ(run[0], data[10]);

  // Consuming across runs in one call is not allowed by the contract, so go run by run.
  std::vector<uint8_t> got(data.begin(), data.begin() + 10);
  while (!(run = fifo.peek()).empty()) {
    // Copy the run before consuming it, since consuming a block to its end frees the memory the
    // span points to.
    got.insert(got.end(), run.begin(), run.end());
    fifo.consume(run.size());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(fifo.blocks(), 0u);
}

TEST(ByteFifo, ClearAndReuse) {
  ByteFifo fifo;
  std::vector<uint8_t> data = pattern(40000);
  ASSERT_EQ(fifo.write(data), data.size());
  // Three blocks for 40000 bytes means that two are not enough to hold them.
  EXPECT_EQ(fifo.blocks(), 3u);
  fifo.clear();
  EXPECT_EQ(fifo.blocks(), 0u);
  EXPECT_EQ(fifo.size(), 0u);
  ASSERT_EQ(fifo.write(std::span(data).first(5)), 5u);
  uint8_t out[8];
  // Asking for 8 bytes when 5 are queued gives a short read of 5, with nothing left over from
  // before the clear.
  EXPECT_EQ(fifo.read(out), 5u);
  EXPECT_EQ(out[4], data[4]);
}

TEST(ByteFifo, MatchesADequeUnderRandomTraffic) {
  std::unique_ptr<Fifo> fifo = kByteFifoDesc.create();
  ASSERT_TRUE(fifo);
  EXPECT_STREQ(kByteFifoDesc.name, "Byte Fifo");
  std::deque<uint8_t> reference;
  // The fixed seed repeats the same traffic on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  size_t next = 0;
  for (int round = 0; round < 400; ++round) {
    // Sizes run from 0 to 8999, so empty transfers and ones that cross a block edge both occur.
    size_t n = rng() % 9000;
    if (rng() % 2 == 0) {
      std::vector<uint8_t> data = pattern(n, next);
      next += n;
      ASSERT_EQ(fifo->write(data), n);
      reference.insert(reference.end(), data.begin(), data.end());
    } else {
      std::vector<uint8_t> out(n);
      size_t got = fifo->read(out);
      // A read returns what was asked for or what is queued, whichever is smaller, so reads larger
      // than the contents are covered too.
      ASSERT_EQ(got, std::min(n, reference.size()));
      for (size_t i = 0; i < got; ++i) {
        ASSERT_EQ(out[i], reference.front());
        reference.pop_front();
      }
    }
    ASSERT_EQ(fifo->size(), reference.size());
  }
}

}  // namespace
}  // namespace owl

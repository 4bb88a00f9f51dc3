#include "keydb/chunk_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace owl {
namespace {

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(ChunkArena, BlocksAreAlignedDistinctAndStartZeroed) {
  ChunkArena a;
  std::vector<std::pair<uint8_t*, size_t>> blocks;
  // Sizes that straddle chunk ends, and one block larger than the base chunk.
  const size_t sizes[] = {1, 7, 16, 24, 1000, 3, 5000, 64, 1023, 2};
  const size_t aligns[] = {1, 2, 4, 8, 16};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const size_t align = aligns[i % std::size(aligns)];
    auto* p = static_cast<uint8_t*>(a.allocate(sizes[i], align));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    EXPECT_TRUE(all_zero(p, sizes[i]));
    std::memset(p, 0xA5, sizes[i]);
    blocks.emplace_back(p, sizes[i]);
  }
  // No block overlaps another: every byte still holds what its own block wrote.
  for (auto& [p, n] : blocks) {
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0xA5);
  }
  EXPECT_GE(a.bytes_held(), 5000u + 1000u);
  a.release();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.bytes_held(), 0u);
  EXPECT_NE(a.allocate(10), nullptr);  // usable again
}

TEST(ChunkArena, RejectsBadAlignment) {
  ChunkArena a;
  EXPECT_EQ(a.allocate(8, 3), nullptr);
  EXPECT_EQ(a.allocate(8, 32), nullptr);
}

TEST(ChunkArena, RollBackWipesAndFreesWhatCameAfterTheMark) {
  ChunkArena a;
  auto* keep = static_cast<uint8_t*>(a.allocate(100, 1));
  std::memset(keep, 0x11, 100);
  const size_t held = a.bytes_held();
  const ChunkArena::Mark m = a.mark();

  auto* later = static_cast<uint8_t*>(a.allocate(200, 1));
  std::memset(later, 0x22, 200);
  auto* big = static_cast<uint8_t*>(a.allocate(10000, 1));  // a chunk of its own
  ASSERT_NE(big, nullptr);
  EXPECT_GT(a.bytes_held(), held);

  a.roll_back(m);
  EXPECT_EQ(a.bytes_held(), held);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(keep[i], 0x11);  // before the mark: untouched
  // The next block reuses the rolled-back space, and it comes back zeroed.
  auto* again = static_cast<uint8_t*>(a.allocate(200, 1));
  EXPECT_EQ(again, later);
  EXPECT_TRUE(all_zero(again, 200));
}

TEST(ChunkArena, RollBackToAnEmptyArenaReleasesEverything) {
  ChunkArena a;
  const ChunkArena::Mark m = a.mark();
  ASSERT_NE(a.allocate(3000), nullptr);
  a.roll_back(m);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.bytes_used(), 0u);
}

TEST(ChunkArena, RollBackAfterAReleaseGivesBackEverythingSince) {
  ChunkArena a;
  ASSERT_NE(a.allocate(100), nullptr);
  const ChunkArena::Mark m = a.mark();
  a.release();  // as a purge would
  ASSERT_NE(a.allocate(2000), nullptr);
  a.roll_back(m);
  EXPECT_TRUE(a.empty());
}

struct PurgeState {
  ChunkArena* arena = nullptr;
  size_t calls = 0;
  size_t lift_to = 0;  // limit to set on the first call (0: free nothing)
};

bool purge(void* arg) {
  auto* s = static_cast<PurgeState*>(arg);
  ++s->calls;
  if (s->lift_to != 0 && s->calls == 1) {
    s->arena->set_limit(s->lift_to);
    return true;
  }
  return false;
}

TEST(ChunkArena, PurgeHookIsAskedAndTheAllocationRetried) {
  ChunkArena a;
  PurgeState st{&a, 0, 1u << 20};
  a.set_purge_hook(&purge, &st);
  a.set_limit(512);  // not even the base chunk fits
  EXPECT_NE(a.allocate(100), nullptr);
  EXPECT_EQ(st.calls, 1u);
}

TEST(ChunkArena, ShortOfMemoryTheChunkShrinksToWhatIsNeeded) {
  ChunkArena a;
  PurgeState st{&a, 0, 0};
  a.set_purge_hook(&purge, &st);
  a.set_limit(700);  // the 1024-byte base chunk fails, the exact size fits
  auto* p = a.allocate(600, 1);
  EXPECT_NE(p, nullptr);
  EXPECT_LE(a.bytes_held(), 700u);
  EXPECT_GE(st.calls, 1u);
  // Nothing more fits now: the allocation fails cleanly.
  EXPECT_EQ(a.allocate(600, 1), nullptr);
}

}  // namespace
}  // namespace owl

// MD5_Transform is the independent MD5 block function of the reference model below.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/random_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "env/errors.h"

namespace owl {
namespace {

TEST(RandomPool, CreditFollowsTheLogRuleAndCaps) {
  RandomPool pool;
  const struct { uint64_t v; unsigned bits; } cases[] = {
      {0, 0}, {3, 0}, {4, 0}, {7, 0}, {8, 1}, {15, 1}, {1000, 7}, {65536, 14}};
  for (const auto& c : cases) {
    pool.reset_estimate();
    EXPECT_EQ(pool.credit(c.v), c.bits) << c.v;
    EXPECT_EQ(pool.estimate(), c.bits);
  }
  pool.reset_estimate(kRandomPoolCapacityBits - 3);
  EXPECT_EQ(pool.credit(1000), 7u);
  EXPECT_EQ(pool.estimate(), kRandomPoolCapacityBits);
}

TEST(RandomPool, InputWeightDrivesChunkMixes) {
  RandomPool pool;
  std::vector<uint8_t> bytes(1024, 0x5a);
  pool.add(bytes);
  // 40 units per byte, one mix per 64 units: 16 full passes over the 40 chunks.
  EXPECT_EQ(pool.chunk_mixes(), 640u);
}

TEST(RandomPool, OutputRefillsAndAddInvalidatesIt) {
  RandomPool pool;
  const uint8_t seed[] = {1, 2, 3, 4, 5};
  pool.add(seed);
  std::array<uint8_t, 16> a{}, b{}, c{}, d{};
  pool.get(a, 0);
  pool.get(b, 0);
  EXPECT_NE(a, b);

  // Same state, but bytes added between two gets force a refill although the output
  // block was not used up.
  RandomPool p1, p2;
  p1.add(seed);
  p2.add(seed);
  std::array<uint8_t, 4> head1{}, head2{};
  p1.get(head1, 0);
  p2.get(head2, 0);
  EXPECT_EQ(head1, head2);
  const uint8_t more[] = {9};
  p2.add(more);
  p1.get(c, 0);
  p2.get(d, 0);
  EXPECT_NE(c, d);
}

TEST(RandomPool, GetDebitsTheEstimateButNeverFails) {
  RandomPool pool;
  pool.reset_estimate(100);
  std::array<uint8_t, 8> out{};
  pool.get(out, 64);
  EXPECT_EQ(pool.estimate(), 36u);
  pool.get(out, 64);
  EXPECT_EQ(pool.estimate(), 0u);
}

TEST(RandomPool, StirChangesTheOutput) {
  RandomPool a, b;
  const uint8_t seed[] = {7, 7, 7};
  a.add(seed);
  b.add(seed);
  b.stir();
  std::array<uint8_t, 16> x{}, y{};
  a.get(x, 0);
  b.get(y, 0);
  EXPECT_NE(x, y);
}

// A plain model of the pool over OpenSSL's MD5 block function: 40 chunks of 16 bytes, a
// 64-byte key block, the output block as a chaining value, all bytes little-endian words.
struct ReferencePool {
  uint8_t pool[640] = {};
  uint8_t key[64] = {};
  uint8_t out_bytes[16] = {};  // the output block, as an MD5 chaining value
  unsigned key_pos = 0, chunk = 0, counter = 0, out_pos = 16;

  static void transform(uint8_t* chain16, const uint8_t* block) {
    MD5_CTX c{};
    std::memcpy(&c.A, chain16, 4);
    std::memcpy(&c.B, chain16 + 4, 4);
    std::memcpy(&c.C, chain16 + 8, 4);
    std::memcpy(&c.D, chain16 + 12, 4);
    MD5_Transform(&c, block);
    std::memcpy(chain16, &c.A, 4);
    std::memcpy(chain16 + 4, &c.B, 4);
    std::memcpy(chain16 + 8, &c.C, 4);
    std::memcpy(chain16 + 12, &c.D, 4);
  }
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      key[key_pos] ^= p[i];
      key_pos = (key_pos + 1) % 64;
      if (key_pos % 4 == 0)
        for (int j = 0; j < 4; ++j) key[key_pos + j] ^= pool[16 * chunk + j];
      for (counter += 40; counter >= 64; counter -= 64) {
        transform(pool + 16 * chunk, key);
        const unsigned done = chunk;
        chunk = (chunk + 1) % 40;
        for (int j = 0; j < 16; ++j) pool[16 * chunk + j] ^= pool[16 * done + j];
      }
    }
    out_pos = 16;
  }
  void refill() {
    transform(out_bytes, key);
    for (int b = 0; b < 10; ++b) transform(out_bytes, pool + 64 * b);
    out_pos = 0;
  }
  void get(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (out_pos == 16) refill();
      p[i] = out_bytes[out_pos++];
    }
  }
  void stir() {
    for (int r = 0; r < 20; ++r) {
      uint8_t copy[16];
      std::memcpy(copy, out_bytes, 16);
      add(copy, 16);
      refill();
    }
  }
};

TEST(RandomPool, MatchesAPlainModelOverAnIndependentMd5) {
  RandomPool pool;
  ReferencePool ref;
  std::vector<uint8_t> input(203);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 37 + 11);
  std::vector<uint8_t> a(45), b(45);
  // Fresh pool, then input that wraps the key block and walks the chunks, gets across
  // refills, an add in the middle of an output block, and a stir.
  pool.get(std::span<uint8_t>(a.data(), 16), 0);
  ref.get(b.data(), 16);
  EXPECT_EQ(a, b);
  pool.add(input);
  ref.add(input.data(), input.size());
  pool.get(a, 0);
  ref.get(b.data(), b.size());
  EXPECT_EQ(a, b);
  pool.add(std::span<const uint8_t>(input.data(), 5));
  ref.add(input.data(), 5);
  pool.stir();
  ref.stir();
  pool.get(a, 0);
  ref.get(b.data(), b.size());
  EXPECT_EQ(a, b);
}

// Keystroke events credit nothing for the first three, then credit unless the key
// repeats more than once within the last four.
TEST(RandomPool, KeystrokeCreditRules) {
  random_reset_event_state_for_tests();
  RandomPool& pool = global_random_pool();
  pool.reset_estimate(0);
  for (uint32_t k : {1u, 2u, 3u}) EXPECT_EQ(random_keystroke_event(k), 0u);
  EXPECT_EQ(pool.estimate(), 0u);
  // Three presses of the same key: the third matches it twice and earns nothing. What the
  // first two earn depends on their timing, but the estimate holds exactly their credit.
  unsigned credited = random_keystroke_event('a');
  credited += random_keystroke_event('a');
  EXPECT_EQ(pool.estimate(), credited);
  EXPECT_EQ(random_keystroke_event('a'), 0u);
  EXPECT_EQ(pool.estimate(), credited);
  // Input that is not a terminal is never credited.
  EXPECT_EQ(random_keystroke_event('z', /*creditable=*/false), 0u);
  EXPECT_EQ(pool.estimate(), credited);
  // Keys that do not repeat earn credit whenever their masked timing difference is 8 or
  // more, which nearly every nanosecond reading gives: within a few presses one does.
  unsigned earned = 0;
  for (uint32_t k = 'b'; k < 'b' + 16 && earned == 0; ++k) earned = random_keystroke_event(k);
  EXPECT_GT(earned, 0u);
  EXPECT_EQ(pool.estimate(), credited + earned);
}

class CountingSource final : public RandomSource {
 public:
  explicit CountingSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const char* name() const override { return "test"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override {
    for (auto& b : out) b = bytes_[pos_++ % bytes_.size()];
    ++calls_;
  }
  void stir() override {}
  void wipe() override {}
  int calls_ = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

TEST(RandomBelow, RejectsOutOfRangeDrawsAndSkipsSmallN) {
  CountingSource src({255, 254, 5, 200});
  // 256 / 6 = 42: 255 -> 6 and 254 -> 6 are rejected, 5 -> 0 is taken.
  EXPECT_EQ(random_below(src, 6), 0u);
  EXPECT_EQ(src.calls_, 3);
  CountingSource none({1});
  EXPECT_EQ(random_below(none, 1), 0u);
  EXPECT_EQ(random_below(none, 0), 0u);
  EXPECT_EQ(none.calls_, 0);
  CountingSource wide({0xff, 0xff, 0x12, 0x34});
  // 65536 / 1000 = 65: 0xffff / 65 = 1008 is rejected, 0x1234 / 65 = 71 is taken.
  EXPECT_EQ(random_below(wide, 1000), 71u);
  // Beyond two bytes' range the draw is still two bytes, never a division by zero.
  CountingSource beyond({0xab, 0xcd});
  EXPECT_EQ(random_below(beyond, 70000), 0xabcdu);
}

TEST(SeedFile, NeedsTwentyFourBytesAndWritesFiveTwelve) {
  EXPECT_EQ(random_read_seed_file(-1), OWLERR_NO_FILE);
  for (size_t n : {size_t(23), size_t(24)}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(n, 0x11);
    ASSERT_EQ(::write(fileno(f), bytes.data(), n), ssize_t(n));
    ASSERT_EQ(::lseek(fileno(f), 0, SEEK_SET), 0);
    EXPECT_EQ(random_read_seed_file(fileno(f)), n < 24 ? OWLERR_RANDSEED_TOOSMALL : 0) << n;
    std::fclose(f);
  }
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(random_write_seed_file(fileno(out)), kSeedFileBytes);
  EXPECT_EQ(::lseek(fileno(out), 0, SEEK_CUR), off_t(kSeedFileBytes));
  std::fclose(out);
}

TEST(SeedFile, AnEndlessStreamIsReadOnlyUpToItsBound) {
  const int fd = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(random_read_seed_file(fd), 0);  // returns at all
  ::close(fd);
  // The chunk mixes show exactly the bound taken in: 40 units per byte, 64 per mix.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::vector<uint8_t> many(kSeedFileMaxReadBytes + 1000, 0x22);
  ASSERT_EQ(::write(pipefd[1], many.data(), many.size()), ssize_t(many.size()));
  const uint64_t before = global_random_pool().chunk_mixes();
  EXPECT_EQ(random_read_seed_file(pipefd[0]), 0);
  EXPECT_EQ(global_random_pool().chunk_mixes() - before, kSeedFileMaxReadBytes * 40 / 64);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST(KernelBytes, MixedInWithoutCredit) {
  RandomPool plain, mixed;
  EXPECT_EQ(random_add_kernel_bytes(mixed), kKernelSeedBytes);
  EXPECT_EQ(mixed.estimate(), 0u);
  std::array<uint8_t, 16> a{}, b{};
  plain.get(a, 0);
  mixed.get(b, 0);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace owl

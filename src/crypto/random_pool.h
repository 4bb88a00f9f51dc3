// The true random pool: 640 bytes that absorb keystroke timings, timer readings, device
// bytes and the seed file, mixed with the MD5 block transform, with an estimate of the
// entropy they hold. One process-wide instance; single-threaded, no locking.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/random_source.h"

namespace owl {

constexpr unsigned kRandomPoolBytes = 640;
constexpr unsigned kRandomPoolCapacityBits = kRandomPoolBytes * 8;  // 5120
constexpr size_t kSeedFileMinBytes = 24;
constexpr size_t kSeedFileBytes = 512;
/// A seed file is read up to this many bytes.
constexpr size_t kSeedFileMaxReadBytes = 8 * kSeedFileBytes;
/// Bytes of kernel randomness mixed into the pool at start-up.
constexpr size_t kKernelSeedBytes = 32;

class RandomPool final : public RandomSource {
 public:
  RandomPool() = default;
  ~RandomPool() override { wipe(); }
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  const char* name() const override { return "Global true random-number pool"; }
  void add(std::span<const uint8_t> bytes) override;
  void get(std::span<uint8_t> out, unsigned entropy_bits) override;
  void stir() override;
  /// Zeros the pool, key and output blocks; does not change the estimate.
  void wipe() override;

  unsigned estimate() const { return estimate_; }
  /// Adds the bits credited for a timing value (floor(log2 v) - 2, none below 4) to the
  /// estimate, capped at the capacity; returns the bits credited.
  unsigned credit(uint64_t value);
  /// Count of MD5 chunk mixes run by add() since construction (for tests).
  uint64_t chunk_mixes() const { return chunk_mixes_; }
  /// Sets the estimate (tests, and a fresh start).
  void reset_estimate(unsigned bits = 0) { estimate_ = bits < kRandomPoolCapacityBits ? bits : kRandomPoolCapacityBits; }

 private:
  void refill_output();

  uint32_t pool_[kRandomPoolBytes / 4] = {};
  uint8_t key_[64] = {};
  uint32_t output_[4] = {};
  unsigned key_pos_ = 0;
  unsigned chunk_index_ = 0;  // word index 0, 4, ..., 156
  unsigned input_counter_ = 0;
  unsigned output_pos_ = 16;  // 16: empty
  unsigned estimate_ = 0;
  uint64_t chunk_mixes_ = 0;
};

/// The dummy pool: get writes zeros, the other operations do nothing. It seeds generators
/// that are driven by explicitly added data only.
class DummyPool final : public RandomSource {
 public:
  const char* name() const override { return "Dummy random-number pool"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override;
  void stir() override {}
  void wipe() override {}
};

/// The two process-wide pools.
RandomPool& global_random_pool();
DummyPool& global_dummy_pool();

/// Bits of the 5120-bit capacity of the true pool.
constexpr unsigned random_pool_capacity() { return kRandomPoolCapacityBits; }
unsigned random_pool_estimate();

/// Samples the fast timer and the clocks into `source` and returns the difference of the
/// fast timer since the previous sample. The fast timer is the monotonic nanosecond clock
/// and its difference keeps its full 64-bit width.
uint64_t random_timer_sample(RandomSource& source);

/// A keystroke (or other input event): samples the timer into the true pool, adds the key
/// code and credits the timing unless the key repeats. The credit takes the timing
/// difference masked to 16 bits, since a nanosecond counter is far wider than its real
/// unpredictability; `creditable` false (input that is not a terminal) credits nothing.
/// Returns the bits credited.
unsigned random_keystroke_event(uint32_t key_code, bool creditable = true);

/// Uniform integer in 0 .. n - 1 drawn with accounting (n at most 65536: a larger n is
/// taken as 65536); 0 without drawing when n < 2.
unsigned random_below(RandomSource& source, unsigned n);

/// Reads a seed file (an open descriptor) into the true pool in chunks of up to 128 bytes,
/// crediting nothing, with read(2) into wiped storage and no stdio buffer. At most
/// kSeedFileMaxReadBytes are taken, so a seed file name that leads to an endless stream
/// cannot hold the start-up. Returns 0, OWLERR_NO_FILE for a negative descriptor, or
/// OWLERR_RANDSEED_TOOSMALL below 24 bytes (whose bytes are still added).
[[nodiscard]] int random_read_seed_file(int fd);

/// Stirs the true pool and writes 512 fresh bytes to the descriptor with write(2) (an
/// interrupted write is retried); returns the bytes written (stops early when a write
/// fails).
size_t random_write_seed_file(int fd);

/// Mixes kKernelSeedBytes from the kernel (getrandom(2), not waiting) into `source` and
/// returns how many it got; nothing is credited to the estimate. The buffer is wiped.
size_t random_add_kernel_bytes(RandomSource& source);

/// Restores the keystroke histories and timer state to their start (tests only).
void random_reset_event_state_for_tests();

}  // namespace owl

// The X9.17-style generator: a block cipher (CAST5 here) in CFB context form, taking its
// fresh input from another RandomSource. V lives in the CFB register, R in the context's
// other block, and the count of R bytes not yet handed out in its count.
#pragma once

#include <memory>

#include "crypto/cfb.h"
#include "crypto/random_source.h"

namespace owl {

class X917Generator final : public RandomSource {
 public:
  /// A generator over `cipher` (block at most 20 bytes) fed from `source`: a zero-keyed CFB
  /// context washed with 32 bytes drawn from the source without accounting. Null when the
  /// cipher is unusable or memory runs out. The source must outlive the generator.
  static std::unique_ptr<X917Generator> create(const CipherDesc* cipher, RandomSource& source);

  ~X917Generator() override;
  X917Generator(const X917Generator&) = delete;
  X917Generator& operator=(const X917Generator&) = delete;

  const char* name() const override { return "X9.17-based cryptographic PRNG"; }
  /// Washes the bytes into the context.
  void add(std::span<const uint8_t> bytes) override;
  /// Debits entropy_bits from the source first, then hands out R and steps as needed,
  /// each step drawing one block from the source without accounting.
  void get(std::span<uint8_t> out, unsigned entropy_bits) override;
  /// A wash of no data (which still encrypts V once), then a stir of the source.
  void stir() override;
  /// Zeros the blocks, the count and the schedule; the cipher stays.
  void wipe() override;

  /// Steps taken so far (tests).
  unsigned long steps() const { return steps_; }
  /// Bytes of R not yet handed out.
  unsigned available() const { return cfb_->remaining(); }

 private:
  X917Generator(std::unique_ptr<CfbContext> cfb, RandomSource& source)
      : cfb_(std::move(cfb)), source_(source) {}
  void step(const uint8_t* t);

  std::unique_ptr<CfbContext> cfb_;
  RandomSource& source_;
  unsigned long steps_ = 0;
};

/// The main generator: CAST5 over the global true pool.
std::unique_ptr<X917Generator> create_main_generator();
/// A detached generator: CAST5 over the dummy pool, so its randomness comes only from what
/// the caller adds.
std::unique_ptr<X917Generator> create_detached_generator();

/// The process-wide main generator that every consumer draws from, once the library
/// start-up has installed it (null before).
RandomSource* main_random_source();
void set_main_random_source(RandomSource* source);

}  // namespace owl

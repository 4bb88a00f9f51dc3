// Arbitrary-precision unsigned integers for the public-key algorithms, prime and key
// generation and secret-key handling.
//
// A BigNum owns its words (least significant first) in wiping storage: growing, freeing
// and every temporary the arithmetic allocates are overwritten with zeros before release.
// Numbers are never negative; a subtraction that would go below zero gives the magnitude
// and reports the sign.
//
// The word size behind this interface is an implementation matter (64-bit words on
// x86-64). What callers see does not depend on it:
//  - bytes are addressed from the least significant byte: byte 0 is the low byte;
//  - low_word() is the low 32 bits of the value;
//  - the small operands (set_small, add_small, ...) are 32-bit values.
//
// Return codes: unless a function says otherwise it returns 0 on success and
// kBigNumNoMem (-1) when memory runs out, and a failed operation leaves the destination
// unchanged. Callers that report errors translate -1 to OWLERR_NOMEM. The destination
// may be the same BigNum as any source, except where a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "env/secure_mem.h"

namespace owl {

/// Returned by every BigNum operation that runs out of memory (and by the modular
/// operations for a modulus they cannot use, as documented there).
inline constexpr int kBigNumNoMem = -1;

class BigNum {
 public:
  /// The storage word of the implementation.
  using Word = uint64_t;
  static constexpr unsigned kWordBits = 64;
  /// No number grows beyond this many bits (512 MiB); an operation whose result would
  /// fails as if memory had run out.
  static constexpr size_t kMaxBits = size_t{1} << 32;

  /// A new number is empty: no storage, value 0.
  BigNum() noexcept = default;
  /// Wipes and releases the words.
  ~BigNum() = default;
  /// Moving hands the storage over; the source is left empty.
  BigNum(BigNum&& other) noexcept;
  BigNum& operator=(BigNum&& other) noexcept;
  /// Copies can fail for want of memory: use copy().
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;

  /// Wipes all allocated words, releases them and leaves the number empty (value 0).
  void free() noexcept;
  /// Exchanges the two numbers (storage, length and allocation).
  void swap(BigNum& other) noexcept;
  /// Makes room for a value of `bits` bits. The value is unchanged.
  [[nodiscard]] int prealloc(size_t bits);

  /// The value becomes w (length 0 when w is 0).
  [[nodiscard]] int set_small(uint32_t w);
  /// This number becomes a copy of src.
  [[nodiscard]] int copy(const BigNum& src);

  /// Big-endian import: the last byte of `bytes` becomes byte `offset` of the number,
  /// the first becomes byte offset + bytes.size() - 1. Bytes outside that range keep
  /// their values; the number grows as needed and is normalized.
  [[nodiscard]] int import_be(std::span<const uint8_t> bytes, size_t offset = 0);
  /// Little-endian import: the first byte of `bytes` becomes byte `offset`.
  [[nodiscard]] int import_le(std::span<const uint8_t> bytes, size_t offset = 0);
  /// Big-endian export: writes bytes offset + out.size() - 1 down to offset of the number
  /// into out (so out[0] is the most significant); bytes above the number's length are 0.
  void export_be(std::span<uint8_t> out, size_t offset = 0) const noexcept;
  /// Little-endian export: writes bytes offset up to offset + out.size() - 1 into out.
  void export_le(std::span<uint8_t> out, size_t offset = 0) const noexcept;

  /// Bits up to and including the top set bit; 0 for the value 0.
  size_t bit_length() const noexcept;
  /// (bit_length() + 7) / 8: the bytes an MPI body of this value takes.
  size_t byte_length() const noexcept { return (bit_length() + 7) / 8; }
  /// The least significant 32 bits; 0 for the value 0.
  uint32_t low_word() const noexcept;
  bool is_zero() const noexcept { return size_ == 0; }
  bool is_odd() const noexcept { return size_ != 0 && (words_[0] & 1) != 0; }
  /// Bit n of the value (0 beyond the top).
  bool test_bit(size_t n) const noexcept;
  /// Sets bit n, growing the number as needed.
  [[nodiscard]] int set_bit(size_t n);
  /// Clears bit n (nothing to do beyond the top); the number stays normalized.
  void clear_bit(size_t n) noexcept;

  /// -1, 0 or 1 as this number is below, equal to or above b.
  int compare(const BigNum& b) const noexcept;
  /// -1, 0 or 1 as this number is below, equal to or above w.
  int compare_small(uint32_t w) const noexcept;

  /// This number becomes this + b.
  [[nodiscard]] int add(const BigNum& b);
  /// This number becomes |this - b|. Returns 1 when b was larger, 0 when not, -1 on memory.
  [[nodiscard]] int subtract(const BigNum& b);
  /// This number becomes this + w.
  [[nodiscard]] int add_small(uint32_t w);
  /// This number becomes |this - w|. Returns 1 when w was larger, 0 when not, -1 on memory.
  [[nodiscard]] int subtract_small(uint32_t w);

  /// Shifts left by n bits.
  [[nodiscard]] int shift_left(size_t n);
  /// Shifts right by n bits (cannot fail).
  void shift_right(size_t n) noexcept;
  /// Divides by the largest power of two that divides the number and returns that power's
  /// exponent; 0 for the value 0.
  size_t make_odd() noexcept;
  /// Returns this mod w. w must not be 0 (w = 0 returns 0).
  uint32_t remainder_small(uint32_t w) const noexcept;

  /// Raw view of the words in use (least significant first), for the arithmetic below.
  std::span<const Word> words() const noexcept { return {words_.data(), size_}; }

 private:
  friend class BigNumAccess;
  SecureVector<Word> words_;  // words_.size() is the allocation; words above size_ are 0
  size_t size_ = 0;           // words in use; the top word in use is non-zero
};

inline void swap(BigNum& a, BigNum& b) noexcept { a.swap(b); }

/// r = a * b. Squares when a and b are the same number.
[[nodiscard]] int bn_multiply(BigNum& r, const BigNum& a, const BigNum& b);
/// r = a * a.
[[nodiscard]] int bn_square(BigNum& r, const BigNum& a);
/// r = a * w.
[[nodiscard]] int bn_multiply_small(BigNum& r, const BigNum& a, uint32_t w);
/// q = a / d and r = a mod d. q and r must be different numbers; either may be a or d.
/// A zero divisor returns -1 and changes nothing.
[[nodiscard]] int bn_divide(BigNum& q, BigNum& r, const BigNum& a, const BigNum& d);
/// r = a mod d. A zero divisor returns -1 and changes nothing.
[[nodiscard]] int bn_remainder(BigNum& r, const BigNum& a, const BigNum& d);

/// r = base^e mod m, with Montgomery arithmetic and a sliding window sized from the
/// exponent's length. m must be odd (hence non-zero), else -1. The result is always
/// reduced (below m): an exponent of 0 gives 1 (0 when m is 1), a base not below m is
/// reduced first.
/// CT: not constant time. The order of squarings and multiplications follows the
/// exponent's bits, and so do the table entries read.
[[nodiscard]] int bn_mod_exp(BigNum& r, const BigNum& base, const BigNum& e, const BigNum& m);
/// r = base^e mod m for a secret exponent: the same result as bn_mod_exp (m odd, else -1;
/// always reduced), by a fixed window over every bit of the exponent's words.
/// CT: the squarings and multiplications, their operands' addresses and every branch
/// depend only on the word lengths of e and m; each table entry is read in full at every
/// window (constant-time select), and the Montgomery reduction subtracts under a mask.
/// Reducing a base not below m and moving it into Montgomery form divide by m, which is
/// not constant time in the base.
[[nodiscard]] int bn_mod_exp_secret(BigNum& r, const BigNum& base, const BigNum& e, const BigNum& m);
/// bn_mod_exp_secret worked through `bits` bits of the exponent, a public bound such as the
/// length of the group order, so that not even e's word length shows; e must be below
/// 2^bits (bits >= 1), else -1 (the check looks at the words under masks).
[[nodiscard]] int bn_mod_exp_secret_bits(BigNum& r, const BigNum& base, const BigNum& e, const BigNum& m,
                                         size_t bits);
/// The fixed window width bn_mod_exp_secret uses for an exponent worked through as
/// `bits` bits: 3 up to 128 bits, 4 up to 512, else 5.
unsigned bn_fixed_window_width(size_t bits) noexcept;
/// Montgomery products and squares made by the exponentiations of the calling thread since
/// it started (for tests: the count shows whether the work follows an exponent's bits).
uint64_t bn_montgomery_products() noexcept;
/// Montgomery arithmetic modulo one odd m kept ready for many operations: a copy of m,
/// -m^-1 mod 2^64 and R^2, R^3, R mod m (R = 2^(64 w), w the words of m), so that moving a
/// number into Montgomery form is one Montgomery product instead of a long division. Holds
/// scratch for the operations below, which are wiped after each one; a context serves one
/// operation at a time. Everything it holds is in wiping storage.
class BnMont {
 public:
  /// Makes the context for m (m odd, else -1; one long division).
  [[nodiscard]] int init(const BigNum& m);
  /// Wipes and releases everything; ready() is then false.
  void clear() noexcept;
  bool ready() const noexcept { return minv_ != 0; }
  const BigNum& modulus() const noexcept { return mod_; }
  /// True when the context was made for this modulus.
  bool serves(const BigNum& m) const noexcept { return ready() && m.compare(mod_) == 0; }

 private:
  friend class BnMontAccess;
  BigNum mod_;
  SecureVector<BigNum::Word> powers_;   // R^2, R^3 and R mod m
  SecureVector<BigNum::Word> scratch_;  // per operation, wiped after it
  /// 2^(104 L) mod m for the 52-bit-limb kernel (L limbs), where the processor has it
  /// and m has 16 or 32 words; empty otherwise.
  SecureVector<BigNum::Word> limb_rr_;
  BigNum::Word minv_ = 0;
};
/// r = a b / R mod m, the Montgomery product; a and b must be below m, else -1. With one
/// factor in Montgomery form (x R mod m) this is the plain product a x mod m.
[[nodiscard]] int bn_mont_product(BigNum& r, const BigNum& a, const BigNum& b, BnMont& m);
/// r = a R mod m, the Montgomery form of a (a of any size).
[[nodiscard]] int bn_mont_to(BigNum& r, const BigNum& a, BnMont& m);
/// r = a mod m; by Montgomery reduction (no division) when a < m R, as for any product of
/// two numbers below m.
[[nodiscard]] int bn_mont_reduce(BigNum& r, const BigNum& a, BnMont& m);
/// bn_mod_exp with the context: the same result and the same CT properties.
[[nodiscard]] int bn_mont_exp(BigNum& r, const BigNum& base, const BigNum& e, BnMont& m);
/// bn_mod_exp_secret_bits with the context: the same result and CT properties, except that
/// a base below m R goes into Montgomery form by a Montgomery reduction (when not below m)
/// and a product, with no division; only whether the base is below m shows.
[[nodiscard]] int bn_mont_exp_secret_bits(BigNum& r, const BigNum& base, const BigNum& e, BnMont& m, size_t bits);
/// Both exponentiations of a private operation split by the Chinese remainder theorem:
/// r0 = base^e0 mod m0 and r1 = base^e1 mod m1, each as bn_mont_exp_secret_bits gives it
/// (bits0, bits1 the public bounds; base below m0 R and m1 R). Where the processor has
/// AVX-512 IFMA and both moduli have 16 or 32 words, the two run together on its 52-bit
/// limbs, each exponent worked through max(bits0, bits1) bits; elsewhere one after the
/// other. r0 and r1 must not be base. 0, or -1 as the single exponentiation fails.
[[nodiscard]] int bn_mont_exp_secret_pair(BigNum& r0, const BigNum& e0, BnMont& m0, size_t bits0, BigNum& r1,
                                          const BigNum& e1, BnMont& m1, size_t bits1, const BigNum& base);
/// Test hook: false makes bn_mont_exp_secret_pair take the one-after-the-other path on
/// every processor (the portable code the kernel is checked against).
void bn_use_limb_kernel(bool use) noexcept;
/// r = 2^e mod m; m odd, else -1.
[[nodiscard]] int bn_two_exp(BigNum& r, const BigNum& e, const BigNum& m);
/// r = a^x * b^y mod m in one chain of squarings; m odd, else -1.
[[nodiscard]] int bn_double_mod_exp(BigNum& r, const BigNum& a, const BigNum& x, const BigNum& b,
                                    const BigNum& y, const BigNum& m);
/// Powers of one base g modulo an odd m for exponents of up to `bits` bits, by a comb:
/// the table holds the 2^kTeeth products of g^(2^(t d)), t < kTeeth, d = ceil(bits /
/// kTeeth), so that an exponentiation takes d squarings and d multiplications, about a
/// fifth of a windowed one. Worth it where one base serves many exponentiations (a key's
/// generator and public value); making the table costs about as much as one windowed
/// exponentiation. Holds copies of g and m.
class BnFixedBase {
 public:
  static constexpr unsigned kTeeth = 5;
  /// Builds the table (m odd, else -1; g is reduced mod m first).
  [[nodiscard]] int init(const BigNum& g, const BigNum& m, size_t bits);
  /// Wipes and releases the table; ready() is then false.
  void clear() noexcept;
  bool ready() const noexcept { return bits_ != 0; }
  /// The exponent bits the table serves (0 when not ready).
  size_t bits() const noexcept { return bits_; }
  /// True when the table was built for this base and modulus.
  bool serves(const BigNum& g, const BigNum& m) const noexcept {
    return ready() && g.compare(base_) == 0 && m.compare(mod_) == 0;
  }

 private:
  friend int fixed_base_chain(BigNum&, const BnFixedBase* const*, const BigNum* const*, size_t);
  BigNum base_;
  BigNum mod_;
  SecureVector<BigNum::Word> table_;  // 2^kTeeth entries of the modulus's words
  size_t bits_ = 0;
  size_t spacing_ = 0;  // d
};
/// r = g^e mod m with the table of g. e must have at most the table's bits, else -1 (the
/// check looks at the words under masks, so that it does not show e's bit length).
/// CT: every column makes one squaring and one multiplication by a table entry read in full
/// (constant-time select); the work depends only on the table's size, not on e.
[[nodiscard]] int bn_fixed_base_exp(BigNum& r, const BnFixedBase& g, const BigNum& e);
/// r = g1^e1 * g2^e2 mod m in one chain of squarings, with two tables of the same modulus
/// and bits (else -1); the same CT properties as bn_fixed_base_exp.
[[nodiscard]] int bn_fixed_base_exp2(BigNum& r, const BnFixedBase& g1, const BigNum& e1, const BnFixedBase& g2,
                                     const BigNum& e2);
/// r = gcd(a, b) (gcd(0, 0) = 0).
[[nodiscard]] int bn_gcd(BigNum& r, const BigNum& a, const BigNum& b);
/// r = a^-1 mod m. Returns 0 when found, 1 when there is none (gcd(a, m) is not 1, a = 0
/// or m = 0; r is then unspecified), -1 on memory.
[[nodiscard]] int bn_inverse(BigNum& r, const BigNum& a, const BigNum& m);

/// The window width the exponentiation uses for an exponent of `bits` bits: the number of
/// the thresholds 5, 23, 80, 240, 672, 1792 that the length exceeds (0..6); the table
/// holds 2^w odd powers.
unsigned bn_window_width(size_t bits) noexcept;

}  // namespace owl

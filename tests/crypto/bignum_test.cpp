// BigNum against GMP on random operands of many sizes (fixed seeds, so a failure repeats),
// plus the edge cases of the number layer.
#include "crypto/bignum.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace owl {
namespace {

// ---- conversion and generation helpers -------------------------------------------------

class Mpz {
 public:
  // Each constructor initialises v_ and the destructor clears it, so an ASSERT that leaves a test
  // early does not leak GMP memory.
  Mpz() { mpz_init(v_); }
  explicit Mpz(unsigned long x) { mpz_init_set_ui(v_, x); }
  ~Mpz() { mpz_clear(v_); }
  // An mpz_t holds a pointer to its limbs; a member-wise copy would share them and free them
  // twice. The vectors and initializer lists of Mpz in the tests depend on this copy.
  Mpz(const Mpz& o) { mpz_init_set(v_, o.v_); }
  Mpz& operator=(const Mpz& o) {
    mpz_set(v_, o.v_);
    return *this;
  }
  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  std::string hex() const {
    // Room for the digits plus a sign and the terminating zero, as mpz_get_str requires: 255 has 2
    // digits and gets 4 characters.
    std::vector<char> buf(mpz_sizeinbase(v_, 16) + 2);
    mpz_get_str(buf.data(), 16, v_);
    return buf.data();
  }

 private:
  mpz_t v_;
};

BigNum to_bn(const Mpz& x) {
  // Bits rounded up to bytes, plus one spare: 9 bits give (9 + 7) / 8 + 1 = 3. For zero mpz_export
  // sets count to 0, so an empty span is imported and the result is zero.
  std::vector<uint8_t> bytes((mpz_sizeinbase(x.get(), 2) + 7) / 8 + 1);
  size_t count = 0;
  mpz_export(bytes.data(), &count, 1, 1, 1, 0, x.get());
  BigNum b;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(b.import_be(std::span<const uint8_t>(bytes.data(), count)), 0);
  return b;
}

Mpz to_mpz(const BigNum& b) {
  std::vector<uint8_t> bytes(b.byte_length());
  b.export_be(bytes);
  Mpz x;
  mpz_import(x.get(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return x;
}

// Goes through export_be and GMP's own text, so a check made with it does not lean on BigNum's
// comparison.
std::string hex(const BigNum& b) { return to_mpz(b).hex(); }

// Random numbers of exactly `bits` bits whose 64-bit words are often 0, all ones, a lone
// top or bottom bit: the values that reach the carry, borrow and quotient-correction
// paths that uniform words rarely do.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t word() {
    // Five of the eight cases give a special word and three a uniform one. Case 4 gives a run of 1
    // to 64 low ones: a shift by 60 leaves 15.
    switch (rng_() % 8) {
      case 0: return 0;
      case 1: return ~uint64_t{0};
      case 2: return uint64_t{1} << 63;
      case 3: return 1;
      case 4: return ~uint64_t{0} >> (rng_() % 64);
      default: return rng_();
    }
  }

  Mpz number(size_t bits) {
    Mpz x;
    if (bits == 0) return x;
    const size_t words = (bits + 63) / 64;
    std::vector<uint64_t> w(words);
    for (auto& v : w) v = word();
    // For 65 bits there are 2 words and top is 1: the mask keeps bit 0 of the upper word and the
    // next line sets it. For 64 bits top is 0 and the mask must be skipped, since (1 << 0) - 1
    // would wipe the word.
    const unsigned top = static_cast<unsigned>(bits % 64);
    if (top != 0) w[words - 1] &= (uint64_t{1} << top) - 1;
    w[words - 1] |= uint64_t{1} << ((bits - 1) % 64);
    // The words go in least significant first, each in the machine's own byte order.
    mpz_import(x.get(), words, -1, sizeof(uint64_t), 0, 0, w.data());
    return x;
  }

  // Sets bit 0 only, so the bit length stays as asked for any size from 1 up. Moduli for the
  // Montgomery functions are drawn here because these refuse even ones.
  Mpz odd(size_t bits) {
    Mpz x = number(bits);
    mpz_setbit(x.get(), 0);
    return x;
  }

  // n must not be 0, as it is the divisor.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  uint32_t u32() { return static_cast<uint32_t>(rng_()); }

 private:
  std::mt19937_64 rng_;
};

// Bit sizes around word boundaries and the exponentiation's window thresholds.
const std::vector<size_t> kSizes = {1,   2,   31,  32,  33,  63,  64,  65,  127,  128,  129,
                                    191, 192, 193, 255, 256, 257, 511, 512, 1023, 1024, 1025,
                                    1536, 2047, 2048, 2049, 3072, 4096};

// A macro, so that a failure is reported at the line of the caller and a message can still be
// added with <<. Both sides print as hexadecimal.
#define EXPECT_BN_EQ(bn, mpz) EXPECT_EQ(hex(bn), (mpz).hex())

// ---- edge cases ------------------------------------------------------------------------

TEST(BigNumEdge, SubtractReportsTheSign) {
  BigNum a;
  BigNum b;
  ASSERT_EQ(a.set_small(3), 0);
  ASSERT_EQ(b.set_small(5), 0);
  // The number has no sign of its own: 3 - 5 leaves the magnitude 2 and returns 1 for "negative".
  EXPECT_EQ(a.subtract(b), 1);
  EXPECT_EQ(a.compare_small(2), 0);

  ASSERT_EQ(a.set_small(4), 0);
  EXPECT_EQ(a.subtract_small(7), 1);
  EXPECT_EQ(a.compare_small(3), 0);

  ASSERT_EQ(a.set_small(9), 0);
  ASSERT_EQ(b.set_small(9), 0);
  // Equal operands count as not negative, and the leading zero words must be dropped so that the
  // bit length is 0.
  EXPECT_EQ(a.subtract(b), 0);
  EXPECT_TRUE(a.is_zero());
  EXPECT_EQ(a.bit_length(), 0u);

  // A multi-word subtrahend larger than a one-word minuend.
  Gen g(1);
  Mpz big = g.number(300);
  BigNum c = to_bn(big);
  ASSERT_EQ(a.set_small(12345), 0);
  EXPECT_EQ(a.subtract(c), 1);
  Mpz want;
  mpz_sub_ui(want.get(), big.get(), 12345);
  EXPECT_BN_EQ(a, want);
  // Subtracting a number from itself: the source is overwritten while it is being read.
  EXPECT_EQ(c.subtract(c), 0);
  EXPECT_TRUE(c.is_zero());
}

TEST(BigNumEdge, BitLengthAndLowWord) {
  BigNum a;
  EXPECT_EQ(a.bit_length(), 0u);
  EXPECT_EQ(a.low_word(), 0u);
  ASSERT_EQ(a.set_small(1), 0);
  EXPECT_EQ(a.bit_length(), 1u);
  // 2^32 still fits one 64-bit word but lies just above the 32 bits that low_word returns.
  ASSERT_EQ(a.shift_left(32), 0);
  EXPECT_EQ(a.bit_length(), 33u);
  EXPECT_EQ(a.low_word(), 0u);  // 2^32: the low 32 bits are zero
  ASSERT_EQ(a.add_small(0xdeadbeef), 0);
  EXPECT_EQ(a.low_word(), 0xdeadbeefu);
  ASSERT_EQ(a.set_small(0), 0);
  EXPECT_TRUE(a.is_zero());
}

TEST(BigNumEdge, MakeOdd) {
  BigNum a;
  ASSERT_EQ(a.set_small(48), 0);
  // 48 is 3 * 2^4, so four factors of two are removed and 3 stays.
  EXPECT_EQ(a.make_odd(), 4u);
  EXPECT_EQ(a.compare_small(3), 0);
  ASSERT_EQ(a.set_small(0), 0);
  // Zero has no set bit to look for; the answer is 0 and the search has to end.
  EXPECT_EQ(a.make_odd(), 0u);
  ASSERT_EQ(a.set_small(5), 0);
  // 200 is three whole 64-bit words and 8 bits, so make_odd has to drop words as well as shift.
  ASSERT_EQ(a.shift_left(200), 0);
  EXPECT_EQ(a.make_odd(), 200u);
  EXPECT_EQ(a.compare_small(5), 0);
}

TEST(BigNumEdge, ModExpRulesAndTwoExp) {
  BigNum r;
  BigNum base;
  BigNum e;
  BigNum m;
  ASSERT_EQ(base.set_small(7), 0);
  ASSERT_EQ(e.set_small(10), 0);
  ASSERT_EQ(m.set_small(100), 0);
  // Montgomery reduction needs a modulus prime to a power of two, so an even modulus is refused
  // with -1, and zero likewise, by the public and the secret form alike.
  EXPECT_EQ(bn_mod_exp(r, base, e, m), -1);  // even modulus
  EXPECT_EQ(bn_two_exp(r, e, m), -1);
  EXPECT_EQ(bn_double_mod_exp(r, base, e, base, e, m), -1);
  BigNum zero;
  EXPECT_EQ(bn_mod_exp(r, base, e, zero), -1);
  EXPECT_EQ(bn_mod_exp_secret(r, base, e, m), -1);
  EXPECT_EQ(bn_mod_exp_secret(r, base, e, zero), -1);

  ASSERT_EQ(m.set_small(101), 0);
  ASSERT_EQ(e.set_small(0), 0);
  for (auto* mod_exp : {&bn_mod_exp, &bn_mod_exp_secret}) {
    // The previous turn of the loop left the modulus at 1, so it has to be set back to 101 first.
    ASSERT_EQ(m.set_small(101), 0);
    ASSERT_EQ(mod_exp(r, base, e, m), 0);
    EXPECT_EQ(r.compare_small(1), 0);
    ASSERT_EQ(m.set_small(1), 0);
    ASSERT_EQ(mod_exp(r, base, e, m), 0);
    EXPECT_TRUE(r.is_zero());  // everything is 0 modulo 1
  }

  // 2^e through mod-exp (which takes the two-exp path for base 2) and through a base
  // that is 2 only modulo m (the general path) agree with two-exp.
  Gen g(2);
  for (size_t bits : {64u, 65u, 1000u, 2048u}) {
    BigNum mod = to_bn(g.odd(bits));
    BigNum ex = to_bn(g.number(bits));
    BigNum two;
    ASSERT_EQ(two.set_small(2), 0);
    BigNum two_plus_m;
    ASSERT_EQ(two_plus_m.copy(mod), 0);
    ASSERT_EQ(two_plus_m.add_small(2), 0);
    BigNum r1;
    BigNum r2;
    BigNum r3;
    ASSERT_EQ(bn_two_exp(r1, ex, mod), 0);
    ASSERT_EQ(bn_mod_exp(r2, two, ex, mod), 0);
    ASSERT_EQ(bn_mod_exp(r3, two_plus_m, ex, mod), 0);
    EXPECT_EQ(r1.compare(r2), 0) << bits;
    EXPECT_EQ(r1.compare(r3), 0) << bits;
  }
}

// The secret-exponent path does the same work for every exponent of a word length: the
// same count of Montgomery products for a lone top bit as for all ones (the sliding
// window, for comparison, does not), and for every base.
TEST(BigNumEdge, SecretExponentWorkDoesNotFollowItsBits) {
  Gen g(23);
  for (size_t bits : {64u, 160u, 1024u, 2048u}) {
    BigNum m = to_bn(g.odd(bits));
    BigNum sparse, dense, random = to_bn(g.number(bits));
    ASSERT_EQ(sparse.set_bit(bits - 1), 0);
    // With sparse = 2^(bits - 1) and dense = 2^bits - 1, both exponents have the same length but 1
    // and `bits` set bits, the two extremes.
    for (size_t i = 0; i < bits; ++i) ASSERT_EQ(dense.set_bit(i), 0);
    auto products = [&](auto mod_exp, const BigNum& base, const BigNum& e) {
      BigNum r;
      // The counter is a running total, so the work of one call is the difference around it.
      const uint64_t before = bn_montgomery_products();
      EXPECT_EQ(mod_exp(r, base, e, m), 0);
      return bn_montgomery_products() - before;
    };
    // Both bases are shorter than m and so below it; the second has half the length, to show that
    // the size of the base does not matter either.
    BigNum base = to_bn(g.number(bits - 1)), other = to_bn(g.number(bits / 2));
    const uint64_t work = products(bn_mod_exp_secret, base, sparse);
    EXPECT_EQ(products(bn_mod_exp_secret, base, dense), work) << bits;
    EXPECT_EQ(products(bn_mod_exp_secret, base, random), work) << bits;
    EXPECT_EQ(products(bn_mod_exp_secret, other, dense), work) << bits;
    // The control: the sliding window multiplies only where the exponent has set bits, so a lone
    // top bit takes fewer products than all ones. Without a difference here the equal counts above
    // would prove little.
    EXPECT_NE(products(bn_mod_exp, base, sparse), products(bn_mod_exp, base, dense)) << bits;
  }
}

// The public exponent of RSA keys: 16 squarings and one multiplication, with GMP's result.
TEST(BigNumEdge, Exponent65537TakesSeventeenProducts) {
  Gen g(37);
  for (size_t bits : {1024u, 2048u}) {
    // The base is 5 bits longer than the modulus, so it also has to be reduced on the way.
    const Mpz m = g.odd(bits), base = g.number(bits + 5);
    Mpz want;
    mpz_powm(want.get(), base.get(), Mpz(65537).get(), m.get());
    BigNum r;
    const uint64_t before = bn_montgomery_products();
    ASSERT_EQ(bn_mod_exp(r, to_bn(base), to_bn(Mpz(65537)), to_bn(m)), 0);
    // 65537 is 2^16 + 1, a 17-bit exponent with two set bits: 16 squarings and one multiplication.
    // The exact count leaves no room for products spent on converting into or out of Montgomery
    // form.
    EXPECT_EQ(bn_montgomery_products() - before, 17u);
    EXPECT_BN_EQ(r, want);
  }
}

// A secret exponent worked through a public number of bits: the results of GMP for bounds
// that are and are not multiples of a word or a window, the same work for every exponent
// under one bound, and an exponent not below 2^bits refused.
TEST(BigNumEdge, SecretExponentUnderABound) {
  Gen g(31);
  // Each pair is the modulus length and the exponent bound in bits. 512 is a whole number of
  // 64-bit words while 160, 161 and 1023 are not, and 1 is the smallest bound allowed.
  for (auto [mbits, ebits] : {std::pair<size_t, size_t>{512, 512}, {1024, 160}, {1024, 161}, {2048, 1023}, {96, 1}}) {
    const Mpz m = g.odd(mbits), base = g.number(mbits - 1);
    Mpz ones;
    // 2^ebits - 1, the largest exponent the bound admits: for ebits = 160 it is 160 ones.
    mpz_setbit(ones.get(), ebits);
    mpz_sub_ui(ones.get(), ones.get(), 1);
    uint64_t work = 0;
    // From 0 to the full length, with one exponent 70 bits shorter than the bound where there is
    // room, so that at least one whole upper word can be missing from it.
    for (const Mpz& e : {Mpz(0), Mpz(1), ones, g.number(ebits), g.number(ebits > 70 ? ebits - 70 : 1)}) {
      Mpz want;
      mpz_powm(want.get(), base.get(), e.get(), m.get());
      BigNum r;
      const uint64_t before = bn_montgomery_products();
      ASSERT_EQ(bn_mod_exp_secret_bits(r, to_bn(base), to_bn(e), to_bn(m), ebits), 0);
      const uint64_t used = bn_montgomery_products() - before;
      // The first exponent, 0, sets the count that the others have to match, so even an exponent
      // of zero must go through the full work.
      if (work == 0) work = used;
      EXPECT_EQ(used, work) << mbits << " " << ebits;
      EXPECT_BN_EQ(r, want) << mbits << " " << ebits;
    }
    BigNum r;
    Mpz over;
    // 2^ebits is the smallest number beyond the bound. The call must refuse it, as ignoring the
    // extra bit would give a wrong power without notice. A bound of 0 bits is refused even for a
    // valid exponent.
    mpz_setbit(over.get(), ebits);
    EXPECT_EQ(bn_mod_exp_secret_bits(r, to_bn(base), to_bn(over), to_bn(m), ebits), kBigNumNoMem);
    EXPECT_EQ(bn_mod_exp_secret_bits(r, to_bn(base), to_bn(Mpz(1)), to_bn(m), 0), kBigNumNoMem);
  }
}

// A Montgomery context against GMP and the plain functions: moduli from 1 and 3 to several
// words (the fixed kernels' 8, 16 and 32 words, a lone top bit, all ones), bases 0, 1,
// m - 1, m, just below and at m R, R^2 - 1, far above; one context reused throughout, so that
// scratch left by a large operation shows in a smaller one.
TEST(BigNumEdge, MontgomeryContextMatchesGmp) {
  Gen g(41);
  std::vector<Mpz> moduli = {Mpz(1), Mpz(3), g.odd(64), g.odd(127), g.odd(512), g.odd(513), g.odd(1024),
                             g.odd(2048)};
  Mpz ones;
  mpz_setbit(ones.get(), 1024);
  mpz_sub_ui(ones.get(), ones.get(), 1);
  moduli.push_back(ones);
  // Declared outside the loop on purpose: the moduli go up and down in size, and init has to
  // replace all that belongs to the one before.
  BnMont ctx;
  for (const Mpz& m : moduli) {
    const BigNum mb = to_bn(m);
    ASSERT_EQ(ctx.init(mb), 0);
    ASSERT_TRUE(ctx.serves(mb));
    const size_t bits = std::max<size_t>(mpz_sizeinbase(m.get(), 2), 1);
    Mpz big_r, r_inv;  // R = 2^(64 words of m)
    // R is the power of two just past the words of m. A modulus of 513 bits takes 9 words, so R =
    // 2^576; one of 127 bits takes 2, so R = 2^128.
    mpz_setbit(big_r.get(), 64 * ((bits + 63) / 64));
    // R is a power of two and m is odd, so R has an inverse modulo m. It is used below to work out
    // with GMP what a Montgomery product should be.
    mpz_invert(r_inv.get(), big_r.get(), m.get());
    Mpz m_minus_1, m_r, m_r_minus_1, m_plus_1, r2_minus_1;
    // R^2 - 1 is the largest number in twice the words of m, and m R is the bound below which one
    // Montgomery reduction step is enough. Values on both sides of these edges show whether longer
    // numbers are reduced properly first.
    mpz_mul(r2_minus_1.get(), big_r.get(), big_r.get());
    mpz_sub_ui(r2_minus_1.get(), r2_minus_1.get(), 1);
    mpz_sub_ui(m_minus_1.get(), m.get(), 1);
    mpz_add_ui(m_plus_1.get(), m.get(), 1);
    mpz_mul(m_r.get(), m.get(), big_r.get());
    mpz_sub_ui(m_r_minus_1.get(), m_r.get(), 1);
    std::vector<Mpz> bases = {Mpz(0), Mpz(1), m_minus_1, m, m_plus_1, m_r_minus_1, m_r, r2_minus_1, g.number(bits),
                              g.number(2 * bits), g.number(3 * bits + 70)};
    // One bit shorter than m, and so certainly below it. For m = 1 it would be 0, which is in the
    // list already.
    if (bits > 1) bases.push_back(g.number(bits - 1));
    // ebig is 40 bits longer than the modulus, since the public form takes any length; esec has
    // exactly the bits that the secret form is given as its bound.
    const Mpz ebig = g.number(bits + 40), esec = g.number(bits);
    for (const Mpz& a : bases) {
      const BigNum ab = to_bn(a);
      Mpz want, reduced;
      mpz_mod(reduced.get(), a.get(), m.get());
      BigNum r;
      ASSERT_EQ(bn_mont_reduce(r, ab, ctx), 0);
      EXPECT_BN_EQ(r, reduced) << m.hex() << " " << a.hex();
      // Into Montgomery form: the expected value is a R mod m.
      ASSERT_EQ(bn_mont_to(r, ab, ctx), 0);
      mpz_mul(want.get(), reduced.get(), big_r.get());
      mpz_mod(want.get(), want.get(), m.get());
      EXPECT_BN_EQ(r, want) << m.hex() << " " << a.hex();
      // Montgomery products with the number itself as destination and both factors.
      BigNum x = to_bn(reduced), y = to_bn(g.number(bits));
      // A random number of the same length may exceed m, and bn_mont_product accepts only factors
      // below m, so y is reduced beforehand.
      ASSERT_EQ(bn_remainder(y, y, mb), 0);
      mpz_mul(want.get(), reduced.get(), to_mpz(y).get());
      // A Montgomery product is x y / R mod m and not x y, hence the multiplication by the inverse
      // of R.
      mpz_mul(want.get(), want.get(), r_inv.get());
      mpz_mod(want.get(), want.get(), m.get());
      ASSERT_EQ(bn_mont_product(r, x, y, ctx), 0);
      EXPECT_BN_EQ(r, want);
      mpz_mul(want.get(), reduced.get(), reduced.get());
      mpz_mul(want.get(), want.get(), r_inv.get());
      mpz_mod(want.get(), want.get(), m.get());
      // The result overwrites both factors, so the kernel has to finish reading x before it stores
      // into it.
      ASSERT_EQ(bn_mont_product(x, x, x, ctx), 0);
      EXPECT_BN_EQ(x, want);
      // Here a factor at or above m is refused, whereas bn_mont_reduce and the exponentiations
      // reduce the same number themselves.
      if (mpz_cmp(a.get(), m.get()) >= 0) {
        EXPECT_EQ(bn_mont_product(r, ab, y, ctx), kBigNumNoMem);
      }
      for (const Mpz& e : {Mpz(0), Mpz(1), Mpz(2), Mpz(65537), ebig}) {
        mpz_powm(want.get(), a.get(), e.get(), m.get());
        BigNum plain;
        ASSERT_EQ(bn_mont_exp(r, ab, to_bn(e), ctx), 0);
        // The function without a context has to give the same number; both are compared with GMP
        // too, so a shared mistake would not pass.
        ASSERT_EQ(bn_mod_exp(plain, ab, to_bn(e), mb), 0);
        EXPECT_BN_EQ(r, want) << m.hex() << " " << a.hex() << " " << e.hex();
        EXPECT_EQ(r.compare(plain), 0);
      }
      for (const Mpz& e : {Mpz(0), Mpz(1), esec}) {
        mpz_powm(want.get(), a.get(), e.get(), m.get());
        BigNum plain;
        ASSERT_EQ(bn_mont_exp_secret_bits(r, ab, to_bn(e), ctx, bits), 0);
        ASSERT_EQ(bn_mod_exp_secret_bits(plain, ab, to_bn(e), mb, bits), 0);
        EXPECT_BN_EQ(r, want) << m.hex() << " " << a.hex() << " " << e.hex();
        EXPECT_EQ(r.compare(plain), 0);
      }
    }
    BigNum r;
    Mpz over;
    mpz_setbit(over.get(), bits);
    EXPECT_EQ(bn_mont_exp_secret_bits(r, to_bn(m_minus_1), to_bn(over), ctx, bits), kBigNumNoMem);
    EXPECT_EQ(bn_mont_exp_secret_bits(r, to_bn(m_minus_1), to_bn(Mpz(1)), ctx, 0), kBigNumNoMem);
  }
  // An even modulus makes no context; a cleared one serves nothing.
  BigNum r, one;
  ASSERT_EQ(one.set_small(1), 0);
  // A failed init keeps the context of the last good modulus, so ready() is still true. After
  // clear() the functions tried here return the error instead of computing with leftovers.
  EXPECT_EQ(ctx.init(to_bn(Mpz(10))), kBigNumNoMem);
  EXPECT_TRUE(ctx.ready());
  ctx.clear();
  EXPECT_FALSE(ctx.ready());
  EXPECT_EQ(bn_mont_exp(r, one, one, ctx), kBigNumNoMem);
  EXPECT_EQ(bn_mont_product(r, one, one, ctx), kBigNumNoMem);
  EXPECT_EQ(bn_mont_reduce(r, one, ctx), kBigNumNoMem);
}

// The comb of a fixed base against GMP, single and double, for exponent bounds that do
// and do not divide into the teeth, exponents from 0 to all ones, a base not below m; an
// exponent beyond the table's bits and tables of different moduli are refused; the work is
// the same for every exponent.
TEST(BigNumEdge, FixedBaseCombMatchesGmp) {
  Gen g(29);
  for (auto [mbits, ebits] : {std::pair<size_t, size_t>{64, 1}, {160, 63}, {1024, 160}, {1024, 161}, {2048, 256},
                              {1025, 1025}}) {
    Mpz m = g.odd(mbits), m2 = g.odd(mbits);
    // base is 3 bits longer than m, so init has to reduce it, while other is below m.
    Mpz base = g.number(mbits + 3), other = g.number(mbits - 1);
    BnFixedBase fb, fo, fm2;
    ASSERT_EQ(fb.init(to_bn(base), to_bn(m), ebits), 0);
    ASSERT_EQ(fo.init(to_bn(other), to_bn(m), ebits), 0);
    // The same base and exponent bound under another modulus, kept for the check that two tables
    // can be combined only when their moduli agree.
    ASSERT_EQ(fm2.init(to_bn(other), to_bn(m2), ebits), 0);
    EXPECT_TRUE(fb.serves(to_bn(base), to_bn(m)));
    // A table belongs to one base and one modulus; asking with another base must say no, so that a
    // caller does not use the wrong table.
    EXPECT_FALSE(fb.serves(to_bn(other), to_bn(m)));
    Mpz ones;
    mpz_setbit(ones.get(), ebits);
    mpz_sub_ui(ones.get(), ones.get(), 1);
    uint64_t work = 0;
    // With a bound of 1 bit the last exponent falls back to 1 bit, since a length of 0 would only
    // repeat the exponent 0.
    for (const Mpz& e : {Mpz(0), Mpz(1), ones, g.number(ebits), g.number(ebits > 1 ? ebits - 1 : 1)}) {
      const Mpz f = g.number(ebits);
      Mpz want, want2;
      mpz_powm(want.get(), base.get(), e.get(), m.get());
      mpz_powm(want2.get(), other.get(), f.get(), m.get());
      // The double form returns base^e * other^f mod m, put together here from two separate GMP
      // powers.
      mpz_mul(want2.get(), want2.get(), want.get());
      mpz_mod(want2.get(), want2.get(), m.get());
      BigNum r;
      const uint64_t before = bn_montgomery_products();
      ASSERT_EQ(bn_fixed_base_exp(r, fb, to_bn(e)), 0);
      const uint64_t used = bn_montgomery_products() - before;
      if (work == 0) work = used;
      EXPECT_EQ(used, work) << mbits << " " << ebits;
      EXPECT_BN_EQ(r, want) << mbits << " " << ebits;
      ASSERT_EQ(bn_fixed_base_exp2(r, fb, to_bn(e), fo, to_bn(f)), 0);
      EXPECT_BN_EQ(r, want2) << mbits << " " << ebits;
    }
    // One bit more than the table covers. The exponent is refused rather than cut short, which
    // would give the power of another exponent.
    BigNum r, too_long = to_bn(g.number(ebits + 1));
    EXPECT_EQ(bn_fixed_base_exp(r, fb, too_long), kBigNumNoMem);
    EXPECT_EQ(bn_fixed_base_exp2(r, fb, to_bn(Mpz(1)), fm2, to_bn(Mpz(1))), kBigNumNoMem);
    fb.clear();
    EXPECT_FALSE(fb.ready());
    EXPECT_EQ(bn_fixed_base_exp(r, fb, to_bn(Mpz(1))), kBigNumNoMem);
  }
  BnFixedBase even;
  EXPECT_EQ(even.init(to_bn(Mpz(3)), to_bn(Mpz(10)), 8), kBigNumNoMem);
}

TEST(BigNumEdge, WindowWidths) {
  // The argument is the exponent length in bits. A wider window saves multiplications but needs a
  // larger table, so the width grows with the length. Neighbouring values fix the thresholds: 5
  // and 6 bits give widths 0 and 1, 23 and 24 give 1 and 2, 80 and 81 give 2 and 3.
  EXPECT_EQ(bn_window_width(0), 0u);
  EXPECT_EQ(bn_window_width(5), 0u);  // exponent 17: plain square-and-multiply
  EXPECT_EQ(bn_window_width(6), 1u);
  EXPECT_EQ(bn_window_width(23), 1u);
  EXPECT_EQ(bn_window_width(24), 2u);
  EXPECT_EQ(bn_window_width(80), 2u);
  EXPECT_EQ(bn_window_width(81), 3u);
  EXPECT_EQ(bn_window_width(241), 4u);
  EXPECT_EQ(bn_window_width(673), 5u);
  EXPECT_EQ(bn_window_width(1792), 5u);
  EXPECT_EQ(bn_window_width(2048), 6u);  // a table of 64 odd powers
}

TEST(BigNumEdge, Inverse) {
  BigNum r;
  BigNum a;
  BigNum m;
  ASSERT_EQ(a.set_small(3), 0);
  ASSERT_EQ(m.set_small(7), 0);
  EXPECT_EQ(bn_inverse(r, a, m), 0);
  // 3 * 5 = 15 = 2 * 7 + 1, so 5 is the inverse of 3 modulo 7.
  EXPECT_EQ(r.compare_small(5), 0);
  ASSERT_EQ(a.set_small(2), 0);
  ASSERT_EQ(m.set_small(4), 0);
  // 2 and 4 share the factor 2, so there is no inverse. The return value 1 says so; it differs
  // from the -1 that other functions here return for a failure.
  EXPECT_EQ(bn_inverse(r, a, m), 1);
  ASSERT_EQ(a.set_small(0), 0);
  ASSERT_EQ(m.set_small(7), 0);
  EXPECT_EQ(bn_inverse(r, a, m), 1);
  ASSERT_EQ(a.set_small(1), 0);
  EXPECT_EQ(bn_inverse(r, a, m), 0);
  EXPECT_EQ(r.compare_small(1), 0);
  ASSERT_EQ(a.set_small(15), 0);  // 15 = 1 mod 7: reduced first
  EXPECT_EQ(bn_inverse(r, a, m), 0);
  EXPECT_EQ(r.compare_small(1), 0);
  BigNum zero;
  EXPECT_EQ(bn_inverse(r, a, zero), 1);
}

TEST(BigNumEdge, DivideByZeroFailsAndChangesNothing) {
  BigNum q;
  BigNum r;
  BigNum a;
  BigNum zero;
  ASSERT_EQ(a.set_small(77), 0);
  ASSERT_EQ(q.set_small(1), 0);
  ASSERT_EQ(r.set_small(2), 0);
  // The check for zero has to come before anything is written: q and r still hold 1 and 2
  // afterwards.
  EXPECT_EQ(bn_divide(q, r, a, zero), -1);
  EXPECT_EQ(bn_remainder(r, a, zero), -1);
  EXPECT_EQ(q.compare_small(1), 0);
  EXPECT_EQ(r.compare_small(2), 0);
  // This function returns the remainder itself and has no way to signal an error, so a divisor of
  // 0 gives 0.
  EXPECT_EQ(a.remainder_small(0), 0u);
}

TEST(BigNumEdge, ByteImportExportAtOffsets) {
  BigNum a;
  ASSERT_EQ(a.set_small(0xff), 0);
  const uint8_t two[] = {0x01, 0x02};
  // The offset counts bytes from the least significant end. With offset 1 the bytes 01 02 go above
  // the ff that is there, which makes 0x0102ff: 17 bits.
  ASSERT_EQ(a.import_be(two, 1), 0);
  uint8_t out3[3];
  a.export_be(out3);
  EXPECT_EQ(out3[0], 0x01);
  EXPECT_EQ(out3[1], 0x02);
  EXPECT_EQ(out3[2], 0xff);
  EXPECT_EQ(a.bit_length(), 17u);

  ASSERT_EQ(a.set_small(0x0102), 0);
  // The nines show that the export writes the whole span: 0x0102 in four bytes becomes 0 0 1 2,
  // with the padding at the most significant end.
  uint8_t out4[4] = {9, 9, 9, 9};
  a.export_be(out4);
  EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 4), (std::vector<uint8_t>{0, 0, 1, 2}));
  a.export_le(out4);
  EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 4), (std::vector<uint8_t>{2, 1, 0, 0}));
  a.export_be(std::span<uint8_t>(out4, 2), 1);  // bytes 2 and 1
  EXPECT_EQ(out4[0], 0);
  EXPECT_EQ(out4[1], 1);

  // Little-endian import across a word boundary keeps the bytes around it.
  BigNum b;
  ASSERT_EQ(b.set_small(0xaabbccdd), 0);
  const uint8_t le[] = {0x11, 0x22, 0x33};
  // Offset 6 puts the three bytes at positions 6, 7 and 8, so the last one falls into the second
  // 64-bit word. Bytes 4 and 5 between the old value and the new bytes stay zero.
  ASSERT_EQ(b.import_le(le, 6), 0);
  Mpz want;
  mpz_set_str(want.get(), "3322110000aabbccdd", 16);
  EXPECT_BN_EQ(b, want);

  // Zeros imported at the top normalize the length away.
  const uint8_t zeros[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Ten zero bytes from offset 3 clear everything above the low three bytes, which leaves
  // 0xbbccdd: 24 bits. The import at offset 0 then clears the rest.
  ASSERT_EQ(b.import_be(zeros, 3), 0);
  EXPECT_EQ(b.bit_length(), 24u);
  ASSERT_EQ(b.import_be(zeros, 0), 0);
  EXPECT_TRUE(b.is_zero());
}

TEST(BigNumEdge, StorageFreeMoveSwapBits) {
  BigNum a;
  // Reserves storage without changing the value: the number is still zero.
  ASSERT_EQ(a.prealloc(1000), 0);
  EXPECT_TRUE(a.is_zero());
  ASSERT_EQ(a.set_bit(130), 0);
  EXPECT_TRUE(a.test_bit(130));
  EXPECT_FALSE(a.test_bit(129));
  // A bit beyond the stored words reads as zero and must not be looked up in memory.
  EXPECT_FALSE(a.test_bit(100000));
  EXPECT_EQ(a.bit_length(), 131u);
  ASSERT_EQ(a.set_bit(0), 0);
  // Clearing the top bit has to shorten the number too, or the comparison with 1 would meet
  // leading zero words. Clearing bit 5000, past the end, changes nothing.
  a.clear_bit(130);
  EXPECT_EQ(a.compare_small(1), 0);
  a.clear_bit(5000);

  // Moving leaves the source as a valid zero, which is more than C++ asks of a moved-from object;
  // the lines below go on using a.
  BigNum b(std::move(a));
  EXPECT_TRUE(a.is_zero());
  EXPECT_EQ(b.compare_small(1), 0);
  ASSERT_EQ(a.set_small(9), 0);
  a.swap(b);
  EXPECT_EQ(a.compare_small(1), 0);
  EXPECT_EQ(b.compare_small(9), 0);
  b = std::move(a);
  EXPECT_EQ(b.compare_small(1), 0);
  // free() gives up the words, but the object can be used again: the next addition allocates anew.
  b.free();
  EXPECT_TRUE(b.is_zero());
  EXPECT_TRUE(b.words().empty());
  ASSERT_EQ(b.add_small(5), 0);
  EXPECT_EQ(b.compare_small(5), 0);
}

TEST(BigNumEdge, FailedGrowthLeavesTheNumberUnchanged) {
  BigNum a;
  ASSERT_EQ(a.set_small(0x1234), 0);
  const uint8_t byte[] = {0x55};
  const size_t huge = std::numeric_limits<size_t>::max();
  // Offset plus length wraps around to 0 in size_t here. With huge - 1 the sum still fits, but
  // rounding it up to whole words would wrap. Both must be caught before any storage is sized.
  EXPECT_EQ(a.import_be(byte, huge), -1);
  EXPECT_EQ(a.import_le(byte, huge - 1), -1);
  EXPECT_EQ(a.import_be(byte, huge / 2 - 16), -1);  // no vector holds that many words
  EXPECT_EQ(a.prealloc(BigNum::kMaxBits + 1), -1);
  // The number has 13 bits already, so a shift by the maximum goes beyond it.
  EXPECT_EQ(a.shift_left(BigNum::kMaxBits), -1);
  EXPECT_EQ(a.set_bit(huge), -1);
  EXPECT_EQ(a.compare_small(0x1234), 0);
  uint8_t out[2] = {9, 9};
  // Places above the number export as zeros. An offset this large must not wrap to the low bytes,
  // which would put 0x12 or 0x34 into out.
  a.export_be(out, huge - 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  a.export_le(out, huge / 2);
  EXPECT_EQ(out[0], 0);
}

// ---- differential tests against GMP ----------------------------------------------------

TEST(BigNumVsGmp, BytesRoundTrip) {
  Gen g(10);
  for (size_t bits : kSizes) {
    Mpz x = g.number(bits);
    BigNum b = to_bn(x);
    EXPECT_EQ(b.bit_length(), mpz_sizeinbase(x.get(), 2));
    // mpz_get_ui returns the low 64 bits and the cast keeps 32 of them, as low_word does.
    EXPECT_EQ(b.low_word(), static_cast<uint32_t>(mpz_get_ui(x.get())));
    // Three bytes more than needed: the export has to fill them with zeros, and the import further
    // down has to drop those zeros again for the two numbers to compare equal.
    std::vector<uint8_t> le(b.byte_length() + 3);
    b.export_le(le);
    Mpz y;
    mpz_import(y.get(), le.size(), -1, 1, 0, 0, le.data());
    EXPECT_EQ(mpz_cmp(x.get(), y.get()), 0) << bits;
    BigNum c;
    ASSERT_EQ(c.import_le(le), 0);
    EXPECT_EQ(c.compare(b), 0);
  }
}

TEST(BigNumVsGmp, AddSubtractCompareSmallOps) {
  Gen g(11);
  for (size_t i = 0; i < kSizes.size(); ++i) {
    // Every third size is enough for the second operand, which keeps the number of pairs down
    // while short and long still meet in both orders.
    for (size_t j = 0; j < kSizes.size(); j += 3) {
      Mpz x = g.number(kSizes[i]);
      Mpz y = g.number(kSizes[j]);
      BigNum a = to_bn(x);
      BigNum b = to_bn(y);
      // mpz_cmp promises only the sign of its result; the difference of the two tests turns it
      // into the -1, 0 or 1 that compare returns.
      EXPECT_EQ(a.compare(b), (mpz_cmp(x.get(), y.get()) > 0) - (mpz_cmp(x.get(), y.get()) < 0));
      BigNum s;
      ASSERT_EQ(s.copy(a), 0);
      ASSERT_EQ(s.add(b), 0);
      Mpz want;
      mpz_add(want.get(), x.get(), y.get());
      EXPECT_BN_EQ(s, want);
      ASSERT_EQ(s.copy(a), 0);
      // GMP keeps a signed difference, BigNum a magnitude and a flag, so the sign is compared
      // first and the absolute value after it.
      int sign = s.subtract(b);
      mpz_sub(want.get(), x.get(), y.get());
      EXPECT_EQ(sign, mpz_sgn(want.get()) < 0 ? 1 : 0);
      mpz_abs(want.get(), want.get());
      EXPECT_BN_EQ(s, want);

      // Even j takes the largest 32-bit value, which is likely to carry, and odd j a random one.
      const uint32_t w = j % 2 ? g.u32() : 0xffffffffu;
      ASSERT_EQ(s.copy(a), 0);
      ASSERT_EQ(s.add_small(w), 0);
      mpz_add_ui(want.get(), x.get(), w);
      EXPECT_BN_EQ(s, want);
      ASSERT_EQ(s.copy(a), 0);
      sign = s.subtract_small(w);
      mpz_sub_ui(want.get(), x.get(), w);
      EXPECT_EQ(sign, mpz_sgn(want.get()) < 0 ? 1 : 0);
      mpz_abs(want.get(), want.get());
      EXPECT_BN_EQ(s, want);
      EXPECT_EQ(a.compare_small(w), (mpz_cmp_ui(x.get(), w) > 0) - (mpz_cmp_ui(x.get(), w) < 0));
    }
  }
  // Carries through all-ones words.
  Mpz ones;
  // 2^640 - 1 is ten words of all ones. Adding 1 carries through all ten into an eleventh, and
  // subtracting 1 borrows all the way back.
  mpz_ui_pow_ui(ones.get(), 2, 640);
  mpz_sub_ui(ones.get(), ones.get(), 1);
  BigNum a = to_bn(ones);
  ASSERT_EQ(a.add_small(1), 0);
  EXPECT_EQ(a.bit_length(), 641u);
  EXPECT_EQ(a.subtract_small(1), 0);
  EXPECT_BN_EQ(a, ones);
}

TEST(BigNumVsGmp, MultiplyAndSquare) {
  Gen g(12);
  for (size_t bx : kSizes) {
    for (size_t by : kSizes) {
      // A pair is skipped when both operands exceed 64 bits and the sum of their sizes is not a
      // multiple of 3; pairs with a one-word operand are all tried.
      if ((bx + by) % 3 != 0 && bx > 64 && by > 64) continue;  // a spread, not all pairs
      Mpz x = g.number(bx);
      Mpz y = g.number(by);
      BigNum a = to_bn(x);
      BigNum b = to_bn(y);
      BigNum r;
      ASSERT_EQ(bn_multiply(r, a, b), 0);
      Mpz want;
      mpz_mul(want.get(), x.get(), y.get());
      EXPECT_BN_EQ(r, want) << bx << "x" << by;
    }
    Mpz x = g.number(bx);
    BigNum a = to_bn(x);
    BigNum r;
    Mpz want;
    mpz_mul(want.get(), x.get(), x.get());
    ASSERT_EQ(bn_square(r, a), 0);
    EXPECT_BN_EQ(r, want) << bx;
    // The general product with equal operands has to match the square, whichever way either is
    // computed.
    ASSERT_EQ(bn_multiply(r, a, a), 0);
    EXPECT_BN_EQ(r, want) << bx;
    // Destination is a source.
    BigNum c;
    ASSERT_EQ(c.copy(a), 0);
    // A product reads its operands several times while it writes the result, so writing straight
    // into c would spoil later steps. The destination is tried as the operand of the square, then
    // as first and as second factor.
    ASSERT_EQ(bn_square(c, c), 0);
    EXPECT_BN_EQ(c, want);
    Mpz y = g.number(bx / 2 + 1);
    BigNum b = to_bn(y);
    ASSERT_EQ(c.copy(a), 0);
    ASSERT_EQ(bn_multiply(c, c, b), 0);
    mpz_mul(want.get(), x.get(), y.get());
    EXPECT_BN_EQ(c, want);
    ASSERT_EQ(c.copy(a), 0);
    ASSERT_EQ(bn_multiply(c, b, c), 0);
    EXPECT_BN_EQ(c, want);
    // Multiply small, in place and not.
    const uint32_t w = g.u32() | 1;
    ASSERT_EQ(bn_multiply_small(r, a, w), 0);
    mpz_mul_ui(want.get(), x.get(), w);
    EXPECT_BN_EQ(r, want);
    ASSERT_EQ(bn_multiply_small(a, a, w), 0);
    EXPECT_BN_EQ(a, want);
    ASSERT_EQ(bn_multiply_small(a, a, 0), 0);
    EXPECT_TRUE(a.is_zero());
  }
  BigNum zero;
  BigNum one;
  BigNum r;
  ASSERT_EQ(one.set_small(1), 0);
  // r starts at 99 so that a product of zero which returns early without storing its result would
  // be noticed.
  ASSERT_EQ(r.set_small(99), 0);
  ASSERT_EQ(bn_multiply(r, zero, one), 0);
  EXPECT_TRUE(r.is_zero());
  ASSERT_EQ(bn_square(r, zero), 0);
  EXPECT_TRUE(r.is_zero());
}

TEST(BigNumVsGmp, DivideAndRemainder) {
  Gen g(13);
  for (size_t bx : kSizes) {
    for (size_t bd : kSizes) {
      // Divisors more than 64 bits longer than the dividend are left out. Those that are a little
      // longer stay in: there the quotient is 0 and the remainder is the dividend.
      if (bd > bx + 64) continue;
      for (int rep = 0; rep < 3; ++rep) {
        Mpz x = g.number(bx);
        Mpz y = g.number(bd);
        BigNum a = to_bn(x);
        BigNum d = to_bn(y);
        BigNum q;
        BigNum r;
        ASSERT_EQ(bn_divide(q, r, a, d), 0);
        Mpz wq;
        Mpz wr;
        // Rounding down and rounding toward zero agree here because both operands are positive.
        mpz_fdiv_qr(wq.get(), wr.get(), x.get(), y.get());
        ASSERT_EQ(hex(q), wq.hex()) << bx << "/" << bd << " " << x.hex() << " / " << y.hex();
        ASSERT_EQ(hex(r), wr.hex()) << bx << "/" << bd;
        BigNum r2;
        ASSERT_EQ(bn_remainder(r2, a, d), 0);
        EXPECT_EQ(r2.compare(r), 0);
        // Destinations that are sources.
        BigNum a2;
        BigNum d2;
        ASSERT_EQ(a2.copy(a), 0);
        ASSERT_EQ(d2.copy(d), 0);
        // Both results replace both inputs: the quotient lands in the dividend and the remainder
        // in the divisor.
        ASSERT_EQ(bn_divide(a2, d2, a2, d2), 0);
        EXPECT_EQ(a2.compare(q), 0);
        EXPECT_EQ(d2.compare(r), 0);
        ASSERT_EQ(a2.copy(a), 0);
        ASSERT_EQ(bn_remainder(a2, a2, d), 0);
        EXPECT_EQ(a2.compare(r), 0);
      }
    }
  }
}

TEST(BigNumVsGmp, DivideQuotientCorrections) {
  // Dividends whose top word equals the divisor's (the estimate 2^64 - 1) and remainders
  // that force the add-back step: built from multiples of d just below word boundaries.
  Gen g(14);
  for (size_t bd : {65u, 128u, 129u, 192u, 1024u}) {
    for (int rep = 0; rep < 40; ++rep) {
      Mpz y = g.number(bd);
      Mpz k = g.number(64 * (1 + g.below(3)));
      Mpz x;
      mpz_mul(x.get(), y.get(), k.get());
      // With x = y k - 1 the quotient is k - 1 and the remainder y - 1, the largest possible. With
      // x = y k + y the division is exact, with quotient k + 1 and remainder 0. An estimate that
      // is off by one shows in either case.
      if (rep % 2) mpz_sub_ui(x.get(), x.get(), 1);
      else mpz_add(x.get(), x.get(), y.get());
      if (mpz_sgn(x.get()) <= 0) continue;
      BigNum q;
      BigNum r;
      ASSERT_EQ(bn_divide(q, r, to_bn(x), to_bn(y)), 0);
      Mpz wq;
      Mpz wr;
      mpz_fdiv_qr(wq.get(), wr.get(), x.get(), y.get());
      ASSERT_EQ(hex(q), wq.hex());
      ASSERT_EQ(hex(r), wr.hex());
    }
  }
}

TEST(BigNumVsGmp, RemainderSmall) {
  Gen g(15);
  // The smallest divisors, values around 2^16, the lone top bit, and values at the upper end of 32
  // bits, where the running remainder gets largest.
  const uint32_t divisors[] = {1, 2, 3, 7, 65536, 65537, 0x80000000u, 0xfffffffbu, 0xffffffffu};
  for (size_t bits : kSizes) {
    Mpz x = g.number(bits);
    BigNum a = to_bn(x);
    for (uint32_t w : divisors) EXPECT_EQ(a.remainder_small(w), mpz_fdiv_ui(x.get(), w)) << w;
    for (int k = 0; k < 5; ++k) {
      // An odd divisor cannot be 0, for which GMP would raise a division error.
      uint32_t w = g.u32() | 1;
      EXPECT_EQ(a.remainder_small(w), mpz_fdiv_ui(x.get(), w));
    }
  }
}

TEST(BigNumVsGmp, Shifts) {
  Gen g(16);
  const size_t amounts[] = {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 200, 1000};
  for (size_t bits : kSizes) {
    Mpz x = g.number(bits);
    for (size_t n : amounts) {
      BigNum a = to_bn(x);
      ASSERT_EQ(a.shift_left(n), 0);
      Mpz want;
      mpz_mul_2exp(want.get(), x.get(), n);
      EXPECT_BN_EQ(a, want);
      // Shifting left and then right by the same amount loses nothing and must give x back. The
      // second right shift drops real bits, down to zero once n reaches the length of x.
      a.shift_right(n);
      EXPECT_BN_EQ(a, x);
      a.shift_right(n);
      mpz_fdiv_q_2exp(want.get(), x.get(), n);
      EXPECT_BN_EQ(a, want) << bits << ">>" << n;
    }
  }
}

// The public-exponent sliding window and the constant-time fixed window give the same
// results.
using ModExpFn = int (*)(BigNum&, const BigNum&, const BigNum&, const BigNum&);

class BigNumModExp : public ::testing::TestWithParam<ModExpFn> {};

// Each test of the suite runs for both functions, which therefore have to keep the same signature
// and the same results.
INSTANTIATE_TEST_SUITE_P(BothWindows, BigNumModExp, ::testing::Values(&bn_mod_exp, &bn_mod_exp_secret));

TEST_P(BigNumModExp, MatchesGmp) {
  const ModExpFn mod_exp = GetParam();
  Gen g(17);
  // Modulus sizes from one word (and smaller) up; exponent lengths around the window
  // thresholds.
  const size_t mod_bits[] = {2, 3, 31, 64, 65, 128, 255, 512, 1024, 2048};
  const size_t exp_bits[] = {1, 2, 5, 6, 17, 23, 24, 80, 81, 240, 241, 672, 673, 1792, 1793, 2048};
  for (size_t mb : mod_bits) {
    for (size_t eb : exp_bits) {
      // Leaves out the exponent lengths 2, 6 and 24 for the moduli of 1024 and 2048 bits, to save
      // time; the smaller moduli still cover them.
      if (mb >= 1024 && eb < 80 && eb % 2 == 0) continue;
      Mpz m = g.odd(mb);
      Mpz base = g.number(1 + g.below(mb));
      mpz_mod(base.get(), base.get(), m.get());
      Mpz e = g.number(eb);
      BigNum r;
      ASSERT_EQ(mod_exp(r, to_bn(base), to_bn(e), to_bn(m)), 0);
      Mpz want;
      mpz_powm(want.get(), base.get(), e.get(), m.get());
      ASSERT_EQ(hex(r), want.hex()) << mb << " " << eb;
    }
  }
  // Bases not below m, base 0 and 1, m = all ones words, destination aliases.
  for (size_t mb : {64u, 192u, 1024u}) {
    // m = 2^mb - 1 is odd and has all its words filled with ones, which makes carries in the
    // reduction likely.
    Mpz m;
    mpz_ui_pow_ui(m.get(), 2, mb);
    mpz_sub_ui(m.get(), m.get(), 1);
    // More than a whole word longer than m, so the base must be brought below the modulus before
    // it is used.
    Mpz big = g.number(mb + 70);
    Mpz e = g.number(mb);
    for (unsigned long small : {0ul, 1ul}) {
      Mpz b(small);
      BigNum r;
      ASSERT_EQ(mod_exp(r, to_bn(b), to_bn(e), to_bn(m)), 0);
      Mpz want;
      mpz_powm(want.get(), b.get(), e.get(), m.get());
      EXPECT_BN_EQ(r, want);
    }
    BigNum r = to_bn(big);
    // The destination is also the base, so the base has to be taken over before the result is
    // stored.
    ASSERT_EQ(mod_exp(r, r, to_bn(e), to_bn(m)), 0);
    Mpz want;
    mpz_powm(want.get(), big.get(), e.get(), m.get());
    EXPECT_BN_EQ(r, want);
    BigNum one;
    ASSERT_EQ(one.set_small(1), 0);
    // With exponent 1 the power is the base reduced modulo m, so a missing first or last reduction
    // shows directly.
    ASSERT_EQ(mod_exp(r, to_bn(big), one, to_bn(m)), 0);
    mpz_mod(want.get(), big.get(), m.get());
    EXPECT_BN_EQ(r, want);
    BigNum mm = to_bn(m);
    // The destination is the modulus, which is needed up to the final reduction; it must not be
    // overwritten before that.
    ASSERT_EQ(mod_exp(mm, to_bn(big), to_bn(e), mm), 0);
    mpz_powm(want.get(), big.get(), e.get(), m.get());
    EXPECT_BN_EQ(mm, want);
  }
}

TEST(BigNumVsGmp, TwoExp) {
  Gen g(18);
  for (size_t mb : {2u, 3u, 5u, 63u, 64u, 65u, 130u, 1024u, 2048u}) {
    for (size_t eb : {1u, 2u, 3u, 6u, 7u, 11u, 12u, 64u, 100u, 2048u}) {
      Mpz m = g.odd(mb);
      Mpz e = g.number(eb);
      BigNum r;
      ASSERT_EQ(bn_two_exp(r, to_bn(e), to_bn(m)), 0);
      Mpz two(2);
      Mpz want;
      mpz_powm(want.get(), two.get(), e.get(), m.get());
      ASSERT_EQ(hex(r), want.hex()) << mb << " " << eb;
    }
  }
  BigNum r;
  BigNum zero;
  BigNum m;
  ASSERT_EQ(m.set_small(1), 0);
  // 2^0 is 1, which is 0 modulo 1 but stays 1 modulo 7.
  ASSERT_EQ(bn_two_exp(r, zero, m), 0);
  EXPECT_TRUE(r.is_zero());
  ASSERT_EQ(m.set_small(7), 0);
  ASSERT_EQ(bn_two_exp(r, zero, m), 0);
  EXPECT_EQ(r.compare_small(1), 0);
}

TEST(BigNumVsGmp, DoubleModExp) {
  Gen g(19);
  // A length of 0 gives the exponent 0, so each of the two powers, and also both together, can be
  // the constant 1. Very different lengths test that the shorter exponent joins in at the right
  // bit.
  const size_t exp_bits[] = {0, 1, 2, 5, 6, 24, 160, 241, 1024, 2048};
  for (size_t mb : {64u, 65u, 512u, 1024u, 2048u}) {
    for (size_t ex : exp_bits) {
      for (size_t ey : exp_bits) {
        if (mb == 2048 && (ex + ey) % 3 != 0) continue;
        Mpz m = g.odd(mb);
        // One and two bits shorter than m, so both bases are below it.
        Mpz a = g.number(mb - 1);
        Mpz b = g.number(mb - 2);
        Mpz x = g.number(ex);
        Mpz y = g.number(ey);
        if (ex == 1) mpz_set_ui(x.get(), 1);
        if (ey == 1) mpz_set_ui(y.get(), 1);
        BigNum r;
        ASSERT_EQ(bn_double_mod_exp(r, to_bn(a), to_bn(x), to_bn(b), to_bn(y), to_bn(m)), 0);
        Mpz t1;
        Mpz t2;
        mpz_powm(t1.get(), a.get(), x.get(), m.get());
        mpz_powm(t2.get(), b.get(), y.get(), m.get());
        Mpz want;
        // The expected value comes from two separate powers multiplied modulo m, while the
        // function under test works through both exponents in one call.
        mpz_mul(want.get(), t1.get(), t2.get());
        mpz_mod(want.get(), want.get(), m.get());
        ASSERT_EQ(hex(r), want.hex()) << mb << " " << ex << " " << ey;
        if (ex == 160 && ey == 160) {
          BigNum aa = to_bn(a);
          ASSERT_EQ(bn_double_mod_exp(aa, aa, to_bn(x), to_bn(b), to_bn(y), to_bn(m)), 0);
          EXPECT_BN_EQ(aa, want);
        }
      }
    }
  }
}

TEST(BigNumVsGmp, GcdAndInverse) {
  Gen g(20);
  for (size_t ba : kSizes) {
    for (size_t bm : {2u, 3u, 64u, 65u, 160u, 1024u, 2048u}) {
      Mpz a = g.number(ba);
      Mpz m = g.number(bm);
      // A shared factor now and then, so that both answers of inverse occur.
      if (g.below(3) == 0) {
        Mpz f = g.number(1 + g.below(100));
        mpz_mul(a.get(), a.get(), f.get());
        mpz_mul(m.get(), m.get(), f.get());
      }
      BigNum r;
      ASSERT_EQ(bn_gcd(r, to_bn(a), to_bn(m)), 0);
      Mpz want;
      mpz_gcd(want.get(), a.get(), m.get());
      EXPECT_BN_EQ(r, want) << ba << " " << bm;
      const bool coprime = mpz_cmp_ui(want.get(), 1) == 0;
      // The return value tells whether an inverse exists: 1 when the greatest common divisor is
      // above 1. r is compared only in the other case.
      int rc = bn_inverse(r, to_bn(a), to_bn(m));
      if (!coprime || mpz_cmp_ui(m.get(), 1) == 0) {
        EXPECT_EQ(rc, 1) << ba << " " << bm;
        continue;
      }
      ASSERT_EQ(rc, 0) << ba << " " << bm;
      ASSERT_NE(mpz_invert(want.get(), a.get(), m.get()), 0);
      EXPECT_BN_EQ(r, want) << ba << " " << bm;
    }
  }
  BigNum r;
  BigNum a;
  BigNum zero;
  ASSERT_EQ(a.set_small(12), 0);
  // Zero is divisible by everything, so the greatest common divisor of 12 and 0 is 12 in either
  // order, and that of 0 and 0 is taken as 0.
  ASSERT_EQ(bn_gcd(r, a, zero), 0);
  EXPECT_EQ(r.compare_small(12), 0);
  ASSERT_EQ(bn_gcd(r, zero, a), 0);
  EXPECT_EQ(r.compare_small(12), 0);
  ASSERT_EQ(bn_gcd(r, zero, zero), 0);
  EXPECT_TRUE(r.is_zero());
  // Destination and both operands are one object, which must not be reduced to zero while it is
  // still needed.
  ASSERT_EQ(bn_gcd(a, a, a), 0);
  EXPECT_EQ(a.compare_small(12), 0);

  // Destinations that are sources.
  Mpz x = g.number(500);
  Mpz m = g.odd(512);
  Mpz want;
  // The two numbers have to be coprime, which rests on the fixed seed and on all the draws made
  // before. If those change, this assertion may fail although BigNum is right.
  ASSERT_NE(mpz_invert(want.get(), x.get(), m.get()), 0);
  BigNum ax = to_bn(x);
  ASSERT_EQ(bn_inverse(ax, ax, to_bn(m)), 0);
  EXPECT_BN_EQ(ax, want);
  BigNum mm = to_bn(m);
  // Here the modulus is overwritten by its own result, so the function has to work on copies or
  // store the result last.
  ASSERT_EQ(bn_inverse(mm, to_bn(x), mm), 0);
  EXPECT_BN_EQ(mm, want);
  BigNum xx = to_bn(x);
  ASSERT_EQ(bn_gcd(xx, xx, to_bn(m)), 0);
  mpz_gcd(want.get(), x.get(), m.get());
  EXPECT_BN_EQ(xx, want);
}

}  // namespace
}  // namespace owl

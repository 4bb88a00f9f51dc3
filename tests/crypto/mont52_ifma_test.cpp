// The 52-bit-limb Montgomery kernel against big-number arithmetic, and the paired
// exponentiation of the private operation against the portable one, on moduli and
// operands where the carries and the almost-reduced bound matter. Skipped where the
// processor has no AVX-512 IFMA.
#include "crypto/mont52_ifma.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/bignum.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;

BigNum from_bytes(const Bytes& b) {
  BigNum x;
  EXPECT_EQ(x.import_be(b), 0);
  return x;
}

Bytes to_bytes(const BigNum& x, size_t n) {
  Bytes b(n);
  x.export_be(b);
  return b;
}

// A modulus of `bytes` bytes, odd, top bit set; kind picks the random, the all-ones and
// the just-above-a-power-of-two shapes.
BigNum modulus(std::mt19937_64& rng, size_t bytes, int kind) {
  Bytes b(bytes);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  if (kind == 1) std::fill(b.begin(), b.end(), 0xFF);
  if (kind == 2) {
    std::fill(b.begin(), b.end(), 0);
    b.back() = 1;
  }
  b[0] |= 0x80;
  b.back() |= 1;
  return from_bytes(b);
}

// A number below bound: random, zero, bound - 1, or small.
BigNum below(std::mt19937_64& rng, const BigNum& bound, int kind) {
  BigNum x;
  if (kind == 1) {
    EXPECT_EQ(x.set_small(0), 0);
    return x;
  }
  if (kind == 2) {
    EXPECT_EQ(x.copy(bound), 0);
    EXPECT_GE(x.subtract_small(1), 0);
    return x;
  }
  Bytes b((bound.bit_length() + 7) / 8 + 8);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  if (kind == 3) b.assign(b.size(), 0), b.back() = 3;
  EXPECT_EQ(bn_remainder(x, from_bytes(b), bound), 0);
  return x;
}

std::vector<uint64_t> limbs_of(const BigNum& x, size_t words, size_t limbs) {
  Bytes b = to_bytes(x, words * 8);
  std::vector<uint64_t> w(words);
  for (size_t i = 0; i < words; ++i) {
    for (size_t k = 0; k < 8; ++k) w[i] |= uint64_t{b[b.size() - 1 - (8 * i + k)]} << (8 * k);
  }
  std::vector<uint64_t> out(ifma::padded(limbs));
  ifma::to_limbs(out.data(), limbs, w.data(), words);
  return out;
}

BigNum value_of(const std::vector<uint64_t>& limbs, size_t words, size_t count) {
  std::vector<uint64_t> w(words);
  ifma::from_limbs(w.data(), words, limbs.data(), count);
  Bytes b(words * 8);
  for (size_t i = 0; i < words; ++i) {
    for (size_t k = 0; k < 8; ++k) b[b.size() - 1 - (8 * i + k)] = static_cast<uint8_t>(w[i] >> (8 * k));
  }
  return from_bytes(b);
}

uint64_t limb_constant(const BigNum& m) {
  // -m^-1 mod 2^52 by Newton's iteration on the low word.
  Bytes b = to_bytes(m, (m.bit_length() + 7) / 8);
  uint64_t m0 = 0;
  for (size_t k = 0; k < 8 && k < b.size(); ++k) m0 |= uint64_t{b[b.size() - 1 - k]} << (8 * k);
  uint64_t inv = m0;
  for (int i = 0; i < 6; ++i) inv *= 2 - m0 * inv;
  return (0 - inv) & ifma::kLimbMask;
}

class Limbs : public testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    if (!ifma::available()) GTEST_SKIP() << "no AVX-512 IFMA";
  }
};

TEST_P(Limbs, ConversionRoundTrips) {
  const size_t words = GetParam();
  const size_t limbs = ifma::limbs_for_words(words);
  std::mt19937_64 rng(words);
  for (int kind = 0; kind < 3; ++kind) {
    const BigNum m = modulus(rng, words * 8, kind);
    EXPECT_EQ(value_of(limbs_of(m, words, limbs), words, limbs).compare(m), 0);
  }
}

// r below 2 m and r 2^(52 L) = a b (mod m), for operands below 2 m, both halves at once
// with different moduli.
TEST_P(Limbs, AlmostMontgomeryProductsOfBothHalves) {
  const size_t words = GetParam();
  const size_t limbs = ifma::limbs_for_words(words);
  std::mt19937_64 rng(7 * words);
  BigNum r_big;
  ASSERT_EQ(r_big.set_bit(52 * limbs), 0);
  for (int round = 0; round < 60; ++round) {
    const BigNum m0 = modulus(rng, words * 8, round % 3);
    const BigNum m1 = modulus(rng, words * 8, (round + 1) % 3);
    BigNum twice0, twice1;
    ASSERT_EQ(twice0.copy(m0), 0);
    ASSERT_EQ(twice0.add(m0), 0);
    ASSERT_EQ(twice1.copy(m1), 0);
    ASSERT_EQ(twice1.add(m1), 0);
    const BigNum a0 = below(rng, twice0, round % 4), b0 = below(rng, twice0, (round / 4) % 4);
    const BigNum a1 = below(rng, twice1, (round + 2) % 4), b1 = below(rng, twice1, (round / 3) % 4);
    auto la0 = limbs_of(a0, words + 1, limbs), lb0 = limbs_of(b0, words + 1, limbs), lm0 = limbs_of(m0, words, limbs);
    auto la1 = limbs_of(a1, words + 1, limbs), lb1 = limbs_of(b1, words + 1, limbs), lm1 = limbs_of(m1, words, limbs);
    std::vector<uint64_t> r0(ifma::padded(limbs)), r1(ifma::padded(limbs));
    ifma::amm_x2(limbs, r0.data(), la0.data(), lb0.data(), lm0.data(), limb_constant(m0), r1.data(), la1.data(),
                 lb1.data(), lm1.data(), limb_constant(m1));
    for (auto [r, a, b, m, twice] : {std::tuple{&r0, &a0, &b0, &m0, &twice0}, std::tuple{&r1, &a1, &b1, &m1, &twice1}}) {
      for (uint64_t l : *r) ASSERT_LE(l, ifma::kLimbMask);
      const BigNum got = value_of(*r, words + 1, limbs);
      EXPECT_LT(got.compare(*twice), 0) << round;
      BigNum lhs, rhs, t;
      ASSERT_EQ(bn_multiply(t, got, r_big), 0);
      ASSERT_EQ(bn_remainder(lhs, t, *m), 0);
      ASSERT_EQ(bn_multiply(t, *a, *b), 0);
      ASSERT_EQ(bn_remainder(rhs, t, *m), 0);
      EXPECT_EQ(lhs.compare(rhs), 0) << round;
    }
  }
}

// The paired exponentiation gives what the portable one gives, for exponents of every
// length up to the bound, bases at the edges and above the modulus, and halves whose
// bounds differ.
TEST_P(Limbs, PairedExponentiationMatchesThePortableOne) {
  const size_t words = GetParam();
  std::mt19937_64 rng(11 * words);
  for (int round = 0; round < 12; ++round) {
    const BigNum m0 = modulus(rng, words * 8, round % 3);
    const BigNum m1 = modulus(rng, words * 8, (round + 1) % 3);
    BnMont c0, c1;
    ASSERT_EQ(c0.init(m0), 0);
    ASSERT_EQ(c1.init(m1), 0);
    const size_t bits0 = m0.bit_length(), bits1 = round % 2 == 0 ? m1.bit_length() : m1.bit_length() - 9;
    BigNum bound0, bound1;
    ASSERT_EQ(bound0.set_bit(bits0), 0);
    ASSERT_EQ(bound1.set_bit(bits1), 0);
    const BigNum e0 = below(rng, bound0, round % 4), e1 = below(rng, bound1, (round + 1) % 4);
    BigNum base;
    if (round % 3 == 0) {
      ASSERT_EQ(bn_multiply(base, m0, m1), 0);  // above both moduli, below m R
      ASSERT_GE(base.subtract_small(5), 0);
    } else {
      base = below(rng, m0, round % 4);
    }
    BigNum r0, r1, want0, want1;
    ASSERT_EQ(bn_mont_exp_secret_pair(r0, e0, c0, bits0, r1, e1, c1, bits1, base), 0);
    bn_use_limb_kernel(false);
    const int rc = bn_mont_exp_secret_pair(want0, e0, c0, bits0, want1, e1, c1, bits1, base);
    bn_use_limb_kernel(true);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r0.compare(want0), 0) << round;
    EXPECT_EQ(r1.compare(want1), 0) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(HalvesOfRsa2048And4096, Limbs, testing::Values(size_t{16}, size_t{32}));

}  // namespace
}  // namespace owl

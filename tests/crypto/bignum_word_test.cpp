// Word-layer primitives against GMP's mpn functions and 128-bit arithmetic, on word
// patterns that reach every carry and correction path (fixed seeds).
#include "crypto/bignum_word.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace owl::bnw {
namespace {

// L() below reinterprets word storage as GMP limbs, and the same n is passed to both libraries, so
// a limb of another width would make every length wrong.
static_assert(sizeof(mp_limb_t) == sizeof(Word), "the comparisons below use 64-bit limbs");

// Draws words with the extremes heavily over-represented: of the six cases, four give zero, all
// ones, the top bit alone or one of the three largest values, and only two give a plain random
// word. Runs of such words make carries and borrows travel across many positions, which uniform
// words almost never do.
class WordGen {
 public:
  explicit WordGen(uint64_t seed) : rng_(seed) {}
  Word word() {
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return ~Word{0};
      case 2: return Word{1} << 63;
      case 3: return ~Word{0} - (rng_() % 3);
      default: return rng_();
    }
  }
  std::vector<Word> words(size_t n) {
    std::vector<Word> v(n);
    for (auto& w : v) w = word();
    return v;
  }
  // Bypasses the skew, for shift counts and small divisors that are cut down to a range
  // afterwards.
  Word uniform() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

// Views the vector's own storage as limbs without copying, so the mpn calls write straight into
// it. The vector must already have its full length, because nothing here grows it.
mp_limb_t* L(std::vector<Word>& v) { return reinterpret_cast<mp_limb_t*>(v.data()); }

TEST(BigNumWord, RowOperationsMatchGmp) {
  // Lengths 1..21 cover the head words and the four-word steps of the unrolled row.
  WordGen g(101);
  for (size_t n = 1; n <= 21; ++n) {
    for (int rep = 0; rep < 50; ++rep) {
      std::vector<Word> a = g.words(n);
      std::vector<Word> b = g.words(n);
      std::vector<Word> r = g.words(n);
      // Every third repetition pins the multiplier to all ones. With the other inputs also all
      // ones, product plus addend plus incoming carry is (2^64-1)^2 + 2(2^64-1) = 2^128-1, the
      // largest value a double word can hold.
      const Word w = rep % 3 == 0 ? ~Word{0} : g.word();
      std::vector<Word> got(r);
      std::vector<Word> want(r);
      std::vector<Word> portable(r);
      EXPECT_EQ(addmul_1(got.data(), a.data(), n, w), mpn_addmul_1(L(want), L(a), n, w));
      // This GMP call accumulates into r itself, so from here on r holds the sum. The resets
      // before the submul check copy that new value to both sides, which keeps them equal.
      EXPECT_EQ(addmul_1_portable(portable.data(), a.data(), n, w), mpn_addmul_1(L(r), L(a), n, w));
      EXPECT_EQ(got, want);
      EXPECT_EQ(portable, want);

      got = r;
      want = r;
      EXPECT_EQ(submul_1(got.data(), a.data(), n, w), mpn_submul_1(L(want), L(a), n, w));
      EXPECT_EQ(got, want);
      EXPECT_EQ(mul_1(got.data(), a.data(), n, w), mpn_mul_1(L(want), L(a), n, w));
      EXPECT_EQ(got, want);

      EXPECT_EQ(add_n(got.data(), a.data(), b.data(), n), mpn_add_n(L(want), L(a), L(b), n));
      EXPECT_EQ(got, want);
      EXPECT_EQ(sub_n(got.data(), a.data(), b.data(), n), mpn_sub_n(L(want), L(a), L(b), n));
      EXPECT_EQ(got, want);
      EXPECT_EQ(add_1(got.data(), a.data(), n, w), mpn_add_1(L(want), L(a), n, w));
      EXPECT_EQ(got, want);
      EXPECT_EQ(sub_1(got.data(), a.data(), n, w), mpn_sub_1(L(want), L(a), n, w));
      EXPECT_EQ(got, want);
      // mpn_cmp promises only the sign of its result, so it is reduced to -1, 0 or 1, and cmp_n
      // has to return exactly those values.
      EXPECT_EQ(cmp_n(a.data(), b.data(), n), (mpn_cmp(L(a), L(b), n) > 0) - (mpn_cmp(L(a), L(b), n) < 0));

      // The count stays within 1..63, the range mpn_lshift and mpn_rshift accept.
      const unsigned s = 1 + static_cast<unsigned>(g.uniform() % 63);
      EXPECT_EQ(lshift(got.data(), a.data(), n, s), mpn_lshift(L(want), L(a), n, s));
      EXPECT_EQ(got, want);
      EXPECT_EQ(rshift(got.data(), a.data(), n, s), mpn_rshift(L(want), L(a), n, s));
      EXPECT_EQ(got, want);
      // In place.
      got = a;
      want = a;
      lshift(got.data(), got.data(), n, s);
      mpn_lshift(L(want), L(want), n, s);
      EXPECT_EQ(got, want);

      got = a;
      // negate overwrites its operand while GMP reads a and writes want, so got has to be reloaded
      // from a first. Only the words are compared here, not the borrow GMP returns.
      negate(got.data(), n);
      mpn_neg(L(want), L(a), n);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(BigNumWord, MultiplySquareDivideMatchGmp) {
  WordGen g(102);
  // Lengths run 1 to 10 and then 17, 24, 31 and 38. The second operand is never longer than the
  // first, which mpn_mul requires.
  for (size_t an = 1; an <= 40; an += (an < 10 ? 1 : 7)) {
    for (size_t bn = 1; bn <= an; bn += (bn < 6 ? 1 : 9)) {
      std::vector<Word> a = g.words(an);
      std::vector<Word> b = g.words(bn);
      std::vector<Word> got(an + bn);
      std::vector<Word> want(an + bn);
      mul(got.data(), a.data(), an, b.data(), bn);
      mpn_mul(L(want), L(a), an, L(b), bn);
      EXPECT_EQ(got, want) << an << "x" << bn;

      got.assign(2 * an, 0);
      want.assign(2 * an, 0);
      sqr(got.data(), a.data(), an);
      mpn_sqr(L(want), L(a), an);
      EXPECT_EQ(got, want) << an;

      // Knuth division: normalized divisor of bn >= 2 words.
      if (bn < 2) continue;
      // Setting the top bit normalizes the divisor, and it also gives mpn_tdiv_qr the nonzero top
      // limb it demands. Single-word divisors were skipped above and are covered by the next test.
      b[bn - 1] |= Word{1} << 63;
      std::vector<Word> u(a);
      // u gets a zero word above the an words whose count is passed to divrem, the extra digit
      // Knuth's method works with. The division leaves the remainder in the low bn words of u, so
      // GMP is given the untouched a instead.
      u.push_back(0);
      std::vector<Word> q(an - bn + 1);
      std::vector<Word> wq(an - bn + 1);
      std::vector<Word> wr(bn);
      divrem(q.data(), u.data(), an, b.data(), bn);
      mpn_tdiv_qr(L(wq), L(wr), 0, L(a), an, L(b), bn);
      EXPECT_EQ(q, wq) << an << "/" << bn;
      EXPECT_EQ(std::vector<Word>(u.begin(), u.begin() + bn), wr) << an << "/" << bn;
    }
  }
}

TEST(BigNumWord, SingleWordDivision) {
  WordGen g(103);
  // The instruction and the portable code against 128-bit arithmetic: the extremes of
  // each argument (the largest quotient, hi = d - 1 with lo all ones) and then patterns.
  const Word top = Word{1} << 63;
  const Word ones = ~Word{0};
  struct Case {
    Word hi, lo, d;
  };
  // Each case keeps hi < d, without which the quotient would not fit in one word. The first is
  // (2^127 - 1) / 2^63, with quotient 2^64-1 and remainder 2^63-1. The second also gives an
  // all-ones quotient, with remainder d - 1.
  std::vector<Case> cases = {{top - 1, ones, top}, {ones - 1, ones, ones}, {0, ones, ones}, {0, 0, top},
                             {0, top - 1, top},    {top - 1, 0, top},       {ones - 1, 0, ones},
                             {1, 0, top + 1},      {top, top, top + 1},     {0x1234, ones, top | 0x1235}};
  for (int rep = 0; rep < 20000; ++rep) {
    // Forcing the top bit makes d normalized and nonzero, and reducing hi modulo d below keeps hi
    // < d for the random cases too.
    Word d = g.word() | top;
    cases.push_back({g.word() % d, g.word(), d});
  }
  for (auto div : {div_2by1, div_2by1_portable}) {
    for (const Case& c : cases) {
      Word rem = 0;
      Word q = div(c.hi, c.lo, c.d, &rem);
      DWord num = (static_cast<DWord>(c.hi) << 64) | c.lo;
      // The cast loses nothing, since hi < d bounds the quotient below 2^64.
      ASSERT_EQ(q, static_cast<Word>(num / c.d)) << c.hi << " " << c.lo << " " << c.d;
      ASSERT_EQ(rem, static_cast<Word>(num % c.d));
    }
  }
  for (size_t n = 1; n <= 9; ++n) {
    for (int rep = 0; rep < 200; ++rep) {
      std::vector<Word> a = g.words(n);
      // Unlike the two-word division above, d is not normalized here. Every fourth repetition
      // takes a divisor from 1 to 1000, so divrem_1 also meets divisors with many leading zero
      // bits.
      Word d = rep % 4 == 0 ? 1 + g.uniform() % 1000 : g.word();
      // The generator returns zero often, and a zero divisor has no defined result in either
      // library.
      if (d == 0) d = 3;
      std::vector<Word> q(n);
      std::vector<Word> wq(n);
      Word r = divrem_1(q.data(), a.data(), n, d);
      EXPECT_EQ(r, mpn_divrem_1(L(wq), 0, L(a), n, d));
      EXPECT_EQ(q, wq);
      // Setting the low bit rules out a zero divisor.
      const uint32_t w = static_cast<uint32_t>(g.uniform()) | 1;
      EXPECT_EQ(mod_small(a.data(), n, w), mpn_mod_1(L(a), n, w));
    }
  }
}

TEST(BigNumWord, BitCounts) {
  EXPECT_EQ(word_bits(0), 0u);
  EXPECT_EQ(word_bits(1), 1u);
  EXPECT_EQ(word_bits(~Word{0}), 64u);
  // The low bit is set as well, to show that only the highest set bit counts: i = 5 gives 33,
  // which needs 6 bits.
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(word_bits((Word{1} << i) | 1), i + 1);
  const Word a[] = {5, 0, 0};
  // The two high zero words are dropped, leaving one word, and 5 is binary 101, hence 3 bits. In
  // the array after it, a full low word plus one bit makes 64 + 1 = 65, and a length of zero gives
  // 0 bits.
  EXPECT_EQ(normalize(a, 3), 1u);
  EXPECT_EQ(bit_count(a, 1), 3u);
  const Word b[] = {0, 1};
  EXPECT_EQ(bit_count(b, 2), 65u);
  EXPECT_EQ(bit_count(b, 0), 0u);
}

TEST(BigNumWord, MontgomeryConstantAndProduct) {
  WordGen g(104);
  for (int rep = 0; rep < 1000; ++rep) {
    // Only odd numbers have an inverse modulo 2^64. For m0 = 3 the constant is 0x5555555555555555,
    // and three times that is all ones.
    Word m0 = g.word() | 1;
    EXPECT_EQ(m0 * mont_constant(m0), ~Word{0}) << m0;  // m0 * (-m0^-1) = -1
  }
  // mont_mul(a, b) * R = a * b (mod m), checked with GMP.
  for (size_t n = 1; n <= 33; n += 4) {
    std::vector<Word> m = g.words(n);
    m[0] |= 1;
    // mpn_tdiv_qr requires a nonzero top limb in the divisor.
    if (m[n - 1] == 0) m[n - 1] = 1;
    std::vector<Word> a = g.words(n);
    std::vector<Word> b = g.words(n);
    // Reduce a and b below m.
    std::vector<Word> q(n + 1);
    std::vector<Word> ra(n);
    std::vector<Word> rb(n);
    // Only the remainders matter. q is scratch and is overwritten by the second division.
    mpn_tdiv_qr(L(q), L(ra), 0, L(a), n, L(m), n);
    mpn_tdiv_qr(L(q), L(rb), 0, L(b), n, L(m), n);
    std::vector<Word> t(2 * n);
    std::vector<Word> r(n);
    const Word minv = mont_constant(m[0]);
    mont_mul(r.data(), ra.data(), rb.data(), m.data(), n, minv, t.data());
    // r * 2^(64n) mod m == ra * rb mod m.
    std::vector<Word> lhs(2 * n, 0);
    // Placing r in the upper n words, above n zero words, is the multiplication by 2^(64n).
    std::copy(r.begin(), r.end(), lhs.begin() + static_cast<long>(n));
    std::vector<Word> rhs(2 * n);
    mpn_mul_n(L(rhs), L(ra), L(rb), n);
    std::vector<Word> q2(n + 1);
    std::vector<Word> l_mod(n);
    std::vector<Word> r_mod(n);
    mpn_tdiv_qr(L(q2), L(l_mod), 0, L(lhs), 2 * n, L(m), n);
    mpn_tdiv_qr(L(q2), L(r_mod), 0, L(rhs), 2 * n, L(m), n);
    EXPECT_EQ(l_mod, r_mod) << n;
    // The congruence above would also accept r + m, so this separately demands a fully reduced
    // result.
    EXPECT_LT(mpn_cmp(L(r), L(m), n), 0);

    std::vector<Word> s(n);
    mont_sqr(s.data(), ra.data(), m.data(), n, minv, t.data());
    std::vector<Word> s2(n);
    mont_mul(s2.data(), ra.data(), ra.data(), m.data(), n, minv, t.data());
    EXPECT_EQ(s, s2);
  }
}

// Every entry of tables of the lengths with their own code and of others, and an index
// outside the table (all zeros).
TEST(BigNumWord, ConstantTimeSelectGivesTheEntry) {
  WordGen g(106);
  for (size_t n : {1u, 8u, 9u, 16u, 32u, 64u}) {
    const size_t count = 17;
    std::vector<Word> table = g.words(count * n), out(n);
    // The last index is one past the table. out still holds entry 16 at that point, so ct_select
    // has to write the zeros and not merely leave out alone.
    for (size_t index = 0; index <= count; ++index) {
      ct_select(out.data(), table.data(), count, n, index);
      const std::vector<Word> want =
          index < count ? std::vector<Word>(table.begin() + static_cast<long>(index * n),
                                            table.begin() + static_cast<long>((index + 1) * n))
                        : std::vector<Word>(n, 0);
      EXPECT_EQ(out, want) << n << " " << index;
    }
  }
}

// The unrolled kernels of 8, 16, 32 and 64 words (where the processor has them) against
// the portable code, on moduli and operands with all-ones and near-top words, operands
// next to m, and in-place results; the sizes around them take the portable path.
TEST(BigNumWord, MontgomeryKernelsMatchPortable) {
  WordGen g(105);
  for (size_t n : {7u, 8u, 9u, 16u, 32u, 64u}) {
    for (int rep = 0; rep < 40; ++rep) {
      std::vector<Word> m = g.words(n);
      m[0] |= 1;
      // Even repetitions set the top bit, so the modulus fills all n words and sums can carry out
      // of the top one. Odd repetitions only make the top word nonzero, which the reductions by
      // GMP need.
      m[n - 1] |= rep % 2 == 0 ? Word{1} << 63 : 1;
      std::vector<Word> a = g.words(n), b = g.words(n), q(n + 1), ra(n), rb(n);
      mpn_tdiv_qr(L(q), L(ra), 0, L(a), n, L(m), n);
      mpn_tdiv_qr(L(q), L(rb), 0, L(b), n, L(m), n);
      // The largest reduced operand. Every fifth repetition falls on even and odd rep alike, so it
      // meets both kinds of modulus.
      if (rep % 5 == 0) mpn_sub_1(L(ra), L(m), n, 1);  // m - 1
      const Word minv = mont_constant(m[0]);
      std::vector<Word> t(2 * n), got(n), want(n);
      mont_mul(got.data(), ra.data(), rb.data(), m.data(), n, minv, t.data());
      mont_mul_portable(want.data(), ra.data(), rb.data(), m.data(), n, minv, t.data());
      EXPECT_EQ(got, want) << n << " " << rep;
      mont_sqr(got.data(), ra.data(), m.data(), n, minv, t.data());
      mont_sqr_portable(want.data(), ra.data(), m.data(), n, minv, t.data());
      EXPECT_EQ(got, want) << n << " " << rep;
      std::vector<Word> in_place(ra);
      // The output overlaps the first operand here and the sole operand in the squaring that
      // follows. The squaring takes the product as input, so an error in either step shows in the
      // final comparison.
      mont_mul(in_place.data(), in_place.data(), rb.data(), m.data(), n, minv, t.data());
      mont_sqr(in_place.data(), in_place.data(), m.data(), n, minv, t.data());
      // want was overwritten by the squaring check, so the product is computed again before it is
      // squared.
      mont_mul_portable(want.data(), ra.data(), rb.data(), m.data(), n, minv, t.data());
      mont_sqr_portable(want.data(), want.data(), m.data(), n, minv, t.data());
      EXPECT_EQ(in_place, want) << n << " " << rep;
    }
  }
}

}  // namespace
}  // namespace owl::bnw

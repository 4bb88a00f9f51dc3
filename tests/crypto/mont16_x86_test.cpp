// The 16-word Montgomery kernels against the portable code, on operands and moduli where
// the carries out of the moving window and the final subtraction matter.
#include "crypto/mont16_x86.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>

namespace owl::bnw {
namespace {

constexpr size_t kN = 16;
using Num = std::vector<Word>;

bool have_bmi2_adx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
}

// Words that reach the carry paths: zero, all ones, the top bit, near all ones.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  Word word() {
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return ~Word{0};
      case 2: return Word{1} << 63;
      case 3: return ~Word{0} - rng_() % 3;
      default: return rng_();
    }
  }
  Num words() {
    Num v(kN);
    for (auto& w : v) w = word();
    return v;
  }
  Word uniform() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

Num all_ones() { return Num(kN, ~Word{0}); }
Num one() {
  Num v(kN, 0);
  v[0] = 1;
  return v;
}
Num minus_one(const Num& m) {
  Num v(kN);
  sub_1(v.data(), m.data(), kN, 1);
  return v;
}
// A value below m from random words: the top word below m's.
Num below(Num x, const Num& m) {
  x[kN - 1] %= m[kN - 1];
  return x;
}

struct Case {
  Num m, a, b;
};

// Moduli: 2^1024 - 1, 2^1023 + 1 and others just above 2^1023, all-ones low words,
// random ones with and without the top bit. Operands: 0, 1, m - 1, m - 2 and random.
std::vector<Case> cases() {
  Gen g(1602);
  std::vector<Num> moduli;
  moduli.push_back(all_ones());
  Num low(kN, 0);
  low[0] = 1;
  low[15] = Word{1} << 63;
  moduli.push_back(low);  // 2^1023 + 1
  low[0] = ~Word{0};
  low[1] = ~Word{0};
  moduli.push_back(low);  // 2^1023 + 2^128 - 1
  Num mixed = all_ones();
  mixed[8] = 0;
  moduli.push_back(mixed);
  for (int i = 0; i < 24; ++i) {
    Num m = g.words();
    m[0] |= 1;
    m[15] |= Word{1} << 63;
    if (i % 4 == 3) m[15] = g.uniform() >> (1 + i % 60) | 1;  // below 2^1023
    moduli.push_back(m);
  }
  std::vector<Case> out;
  for (const Num& m : moduli) {
    const std::vector<Num> special = {Num(kN, 0), one(), minus_one(m), minus_one(minus_one(m))};
    for (const Num& a : special)
      for (const Num& b : special) out.push_back({m, a, b});
    for (int rep = 0; rep < 40; ++rep) {
      Num a = rep % 4 == 0 ? minus_one(m) : below(g.words(), m);
      out.push_back({m, a, below(g.words(), m)});
    }
  }
  return out;
}

class Mont16 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_bmi2_adx()) GTEST_SKIP() << "no BMI2 and ADX";
  }
};

// The kernels write r (16 words) and t (32 words) and nothing next to them.
TEST_F(Mont16, MatchesPortableCode) {
  constexpr Word kGuard = 0x5a5a5a5a5a5a5a5a;
  size_t count = 0;
  for (const Case& c : cases()) {
    const Word minv = mont_constant(c.m[0]);
    Num want(kN), scratch(2 * kN);
    Num r(kN + 2, kGuard), t(2 * kN + 2, kGuard);
    mont_mul_portable(want.data(), c.a.data(), c.b.data(), c.m.data(), kN, minv, scratch.data());
    owl_mont16_mul(r.data() + 1, c.a.data(), c.b.data(), c.m.data(), minv, t.data() + 1);
    EXPECT_EQ(Num(r.begin() + 1, r.end() - 1), want) << "mul, case " << count;
    EXPECT_EQ(r.front(), kGuard);
    EXPECT_EQ(r.back(), kGuard);
    EXPECT_EQ(t.front(), kGuard);
    EXPECT_EQ(t.back(), kGuard);

    mont_sqr_portable(want.data(), c.a.data(), c.m.data(), kN, minv, scratch.data());
    owl_mont16_sqr(r.data() + 1, c.a.data(), c.m.data(), minv, t.data() + 1, 1);
    EXPECT_EQ(Num(r.begin() + 1, r.end() - 1), want) << "sqr, case " << count;
    EXPECT_EQ(r.front(), kGuard);
    EXPECT_EQ(r.back(), kGuard);
    EXPECT_EQ(t.front(), kGuard);
    EXPECT_EQ(t.back(), kGuard);
    ++count;
  }
}

// r may be a or b: the kernels read every operand word before they write r.
TEST_F(Mont16, ResultInPlaceOfAnOperand) {
  Gen g(1603);
  for (int rep = 0; rep < 50; ++rep) {
    Num m = g.words();
    m[0] |= 1;
    m[15] |= Word{1} << 63;
    const Num a = below(g.words(), m), b = below(g.words(), m);
    const Word minv = mont_constant(m[0]);
    Num want(kN), t(2 * kN);
    mont_mul_portable(want.data(), a.data(), b.data(), m.data(), kN, minv, t.data());
    Num x = a;
    owl_mont16_mul(x.data(), x.data(), b.data(), m.data(), minv, t.data());
    EXPECT_EQ(x, want) << rep;
    x = b;
    owl_mont16_mul(x.data(), a.data(), x.data(), m.data(), minv, t.data());
    EXPECT_EQ(x, want) << rep;

    mont_mul_portable(want.data(), a.data(), a.data(), m.data(), kN, minv, t.data());
    x = a;
    owl_mont16_mul(x.data(), x.data(), x.data(), m.data(), minv, t.data());
    EXPECT_EQ(x, want) << rep;
    x = a;
    owl_mont16_sqr(x.data(), x.data(), m.data(), minv, t.data(), 1);
    EXPECT_EQ(x, want) << rep;
  }
}

// count squarings in one call: the second and later ones square the result in r.
TEST_F(Mont16, SquaringsInARow) {
  Gen g(1604);
  for (size_t count : {2u, 5u}) {
    for (int rep = 0; rep < 20; ++rep) {
      Num m = rep % 5 == 0 ? all_ones() : g.words();
      m[0] |= 1;
      m[15] |= Word{1} << 63;
      const Num a = rep % 3 == 0 ? minus_one(m) : below(g.words(), m);
      const Word minv = mont_constant(m[0]);
      Num want = a, t(2 * kN);
      for (size_t k = 0; k < count; ++k)
        mont_sqr_portable(want.data(), want.data(), m.data(), kN, minv, t.data());
      Num r(kN);
      owl_mont16_sqr(r.data(), a.data(), m.data(), minv, t.data(), count);
      EXPECT_EQ(r, want) << count << " " << rep;
      Num x = a;
      owl_mont16_sqr(x.data(), x.data(), m.data(), minv, t.data(), count);
      EXPECT_EQ(x, want) << count << " " << rep;
    }
  }
}

}  // namespace
}  // namespace owl::bnw

#endif

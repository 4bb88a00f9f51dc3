// The 8-word product-scanning Montgomery squaring against the portable squaring and
// reduction, on moduli and operands that reach the carries of the column sums and both
// outcomes of the final subtraction.
#include "crypto/mont_sqr8_scan_x86.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "crypto/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)

namespace owl::bnw {
namespace {

using W8 = std::array<Word, 8>;

W8 ones() {
  W8 x;
  x.fill(~Word{0});
  return x;
}

// Checks the kernel on a against the portable path, into a separate r and in place.
void expect_same(const W8& m, const W8& a) {
  const Word minv = mont_constant(m[0]);
  W8 want;
  std::array<Word, 16> t;
  mont_sqr_portable(want.data(), a.data(), m.data(), 8, minv, t.data());
  W8 got;
  t.fill(0x5a5a5a5a5a5a5a5aULL);
  detail::mont_sqr8_scan(got.data(), a.data(), m.data(), minv, t.data());
  EXPECT_EQ(got, want);
  W8 in_place = a;
  detail::mont_sqr8_scan(in_place.data(), in_place.data(), m.data(), minv, t.data());
  EXPECT_EQ(in_place, want);
}

class MontSqr8Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!owl::detail::cpu_has_bmi2()) GTEST_SKIP() << "the processor lacks MULX (BMI2)";
  }
};

TEST_F(MontSqr8Scan, EdgeModuliAndOperands) {
  std::mt19937_64 rng(8512);
  std::vector<W8> moduli;
  moduli.push_back(ones());  // 2^512 - 1
  W8 m = {};
  m[7] = Word{1} << 63;
  m[0] = 1;
  moduli.push_back(m);  // 2^511 + 1
  m[0] = 0xffffffffffffffc5ULL;
  moduli.push_back(m);  // just above 2^511, a large low word
  m = ones();
  m[7] = (Word{1} << 63) | 1;
  m[0] = 0xfffffffffffffff1ULL;
  moduli.push_back(m);  // every middle word all ones
  for (int i = 0; i < 4; ++i) {
    for (auto& w : m) w = rng();
    m[0] |= 1;
    m[7] |= Word{1} << 63;
    moduli.push_back(m);
  }
  for (const W8& mod : moduli) {
    SCOPED_TRACE(::testing::Message() << "m[0] = " << mod[0] << ", m[7] = " << mod[7]);
    W8 a = {};
    expect_same(mod, a);  // 0
    a[0] = 1;
    expect_same(mod, a);  // 1
    a[0] = 2;
    expect_same(mod, a);
    a = mod;
    a[0] -= 1;
    expect_same(mod, a);  // m - 1
    a[0] -= 1;
    expect_same(mod, a);  // m - 2
    a = mod;
    a[7] -= 1;
    expect_same(mod, a);  // below m by 2^448: every lower word large
    for (int i = 0; i < 200; ++i) {
      for (auto& w : a) w = rng() % 4 == 0 ? ~Word{0} : rng();
      a[7] = mod[7] > 1 ? rng() % (mod[7] - 1) : 0;
      expect_same(mod, a);
    }
  }
}

TEST_F(MontSqr8Scan, RandomModuliAndOperands) {
  // Moduli of 512 bits with random words, some of them all ones or zero, so that the
  // column sums carry into their third word; operands below m.
  std::mt19937_64 rng(20261222);
  auto word = [&rng]() -> Word {
    switch (rng() % 5) {
      case 0: return ~Word{0};
      case 1: return 0;
      default: return rng();
    }
  };
  for (int i = 0; i < 20000; ++i) {
    W8 m;
    for (auto& w : m) w = word();
    m[0] |= 1;
    m[7] |= Word{1} << 63;
    W8 a;
    for (auto& w : a) w = word();
    a[7] = rng() % m[7];
    expect_same(m, a);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace owl::bnw

#endif

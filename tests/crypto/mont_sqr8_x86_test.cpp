// The 8-word Montgomery squaring kernel against the portable squaring, one squaring and
// runs of them, on moduli and operands that reach its carries and its final subtraction.
#include "crypto/mont_sqr8_x86.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "crypto/bignum_word.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace owl::bnw {
namespace {

using Num = std::array<Word, 8>;

#if defined(__x86_64__) && defined(__GNUC__)
bool have_adx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
}

// Odd moduli of 8 words: random full size, all ones (2^512 - 1), just above 2^511, with
// long runs of ones and zeros, and one whose top word is small (R far above m).
std::vector<Num> moduli(std::mt19937_64& rng) {
  std::vector<Num> out;
  Num m{};
  for (int k = 0; k < 4; ++k) {
    for (auto& w : m) w = rng();
    m[0] |= 1;
    m[7] |= Word{1} << 63;
    out.push_back(m);
  }
  m.fill(~Word{0});
  out.push_back(m);  // 2^512 - 1
  m.fill(0);
  m[7] = Word{1} << 63;
  m[0] = 1;
  out.push_back(m);  // 2^511 + 1
  m[0] = 0x25;
  m[3] = 1;
  out.push_back(m);  // 2^511 + 2^192 + 0x25
  m.fill(~Word{0});
  m[0] = ~Word{0} - 188;  // 2^512 - 189
  out.push_back(m);
  m.fill(0);
  m[0] = 1;
  m[7] = ~Word{0};  // 2^512 - 2^448 + 1
  out.push_back(m);
  m.fill(~Word{0});
  m[3] = 0;
  out.push_back(m);
  for (auto& w : m) w = rng();
  m[0] |= 1;
  m[7] = 3;
  out.push_back(m);
  return out;
}

// Operands below m: 0, 1, 2, m - 1, m - 2, (m - 1) / 2, values with all-ones words up to
// m's top word, and random ones.
std::vector<Num> operands(const Num& m, std::mt19937_64& rng) {
  std::vector<Num> out;
  Num a{};
  out.push_back(a);
  a[0] = 1;
  out.push_back(a);
  a[0] = 2;
  out.push_back(a);
  a = m;
  a[0] -= 1;  // m is odd: no borrow
  out.push_back(a);
  a[0] -= 1;
  out.push_back(a);
  rshift(a.data(), m.data(), 8, 1);
  out.push_back(a);
  a.fill(~Word{0});
  a[7] = m[7] - 1;
  out.push_back(a);
  for (int k = 0; k < 24; ++k) {
    for (auto& w : a) w = rng();
    a[7] = m[7] == ~Word{0} ? a[7] : a[7] % m[7];
    if (k % 4 == 0) a[7] = m[7] - 1;  // near m: the sum of the halves reaches 2^512
    if (cmp_n(a.data(), m.data(), 8) < 0) out.push_back(a);
  }
  return out;
}

TEST(MontSqr8Adx, SquaringMatchesPortable) {
  if (!have_adx()) GTEST_SKIP() << "the processor lacks BMI2 or ADX";
  std::mt19937_64 rng(8);
  std::vector<Word> t(16);
  for (const Num& m : moduli(rng)) {
    const Word minv = mont_constant(m[0]);
    for (const Num& a : operands(m, rng)) {
      Num want{}, got{};
      mont_sqr_portable(want.data(), a.data(), m.data(), 8, minv, t.data());
      owl_mont_sqr8_adx(got.data(), a.data(), m.data(), minv, t.data(), 1);
      ASSERT_EQ(got, want) << "m[7] " << std::hex << m[7] << " a[0] " << a[0] << " a[7] " << a[7];
      Num in_place = a;
      owl_mont_sqr8_adx(in_place.data(), in_place.data(), m.data(), minv, t.data(), 1);
      EXPECT_EQ(in_place, want);
    }
  }
}

TEST(MontSqr8Adx, WordPatternsMatchPortable) {
  // Moduli and operands whose words are mostly all ones or zero, so that the rows carry
  // far; the scratch starts with garbage.
  if (!have_adx()) GTEST_SKIP() << "the processor lacks BMI2 or ADX";
  std::mt19937_64 rng(20261222);
  auto word = [&rng]() -> Word {
    switch (rng() % 5) {
      case 0: return ~Word{0};
      case 1: return 0;
      default: return rng();
    }
  };
  std::vector<Word> t(16);
  for (int i = 0; i < 20000; ++i) {
    Num m, a, want, got;
    for (auto& w : m) w = word();
    m[0] |= 1;
    m[7] |= Word{1} << 63;
    for (auto& w : a) w = word();
    a[7] = rng() % 2 == 0 ? m[7] - 1 : rng() % m[7];
    const Word minv = mont_constant(m[0]);
    mont_sqr_portable(want.data(), a.data(), m.data(), 8, minv, t.data());
    std::fill(t.begin(), t.end(), 0x5a5a5a5a5a5a5a5aULL);
    owl_mont_sqr8_adx(got.data(), a.data(), m.data(), minv, t.data(), 1);
    ASSERT_EQ(got, want) << "case " << i;
  }
}

TEST(MontSqr8Adx, RunsOfSquaringsMatchRepeatedSquaring) {
  if (!have_adx()) GTEST_SKIP() << "the processor lacks BMI2 or ADX";
  std::mt19937_64 rng(64);
  std::vector<Word> t(16);
  for (const Num& m : moduli(rng)) {
    const Word minv = mont_constant(m[0]);
    const auto ops = operands(m, rng);
    for (size_t i = 0; i < ops.size(); i += 3) {
      for (size_t count : {2, 3, 5, 17}) {
        Num want = ops[i];
        for (size_t k = 0; k < count; ++k)
          mont_sqr_portable(want.data(), want.data(), m.data(), 8, minv, t.data());
        Num got{};
        owl_mont_sqr8_adx(got.data(), ops[i].data(), m.data(), minv, t.data(), count);
        ASSERT_EQ(got, want) << "count " << count;
        Num in_place = ops[i];
        mont_sqr_repeat(in_place.data(), in_place.data(), m.data(), 8, minv, t.data(), count);
        EXPECT_EQ(in_place, want);
      }
    }
  }
}
#endif

// The general entry at sizes without a kernel, and no squaring at all.
TEST(MontSqr8Adx, RepeatEntryAtOtherSizes) {
  std::mt19937_64 rng(3);
  for (size_t n : {1, 3, 8, 16}) {
    std::vector<Word> m(n), a(n), t(2 * n);
    for (auto& w : m) w = rng();
    m[0] |= 1;
    m[n - 1] |= Word{1} << 63;
    for (auto& w : a) w = rng();
    a[n - 1] >>= 1;
    const Word minv = mont_constant(m[0]);
    std::vector<Word> want = a, got(n);
    mont_sqr_repeat(got.data(), a.data(), m.data(), n, minv, t.data(), 0);
    EXPECT_EQ(got, a);
    for (size_t k = 0; k < 4; ++k) mont_sqr_portable(want.data(), want.data(), m.data(), n, minv, t.data());
    mont_sqr_repeat(got.data(), a.data(), m.data(), n, minv, t.data(), 4);
    EXPECT_EQ(got, want) << n << " words";
  }
}

}  // namespace
}  // namespace owl::bnw

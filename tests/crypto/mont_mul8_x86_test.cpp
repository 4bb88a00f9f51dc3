// The 8-word Montgomery product in assembly against the portable code, on moduli and
// operands where every carry and the final subtraction matter, in place and not; and the
// window select on every length and table size its blocks distinguish.
#include "crypto/mont_mul8_x86.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/bignum_word.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace owl::bnw {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
constexpr size_t kN = 8;
using W8 = std::vector<Word>;

mp_limb_t* L(W8& v) { return reinterpret_cast<mp_limb_t*>(v.data()); }
const mp_limb_t* L(const W8& v) { return reinterpret_cast<const mp_limb_t*>(v.data()); }

bool have_bmi2_adx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
}

// The kernel on (a, b) against mont_mul_portable, also with r in place of a, of b and of
// both (for a == b).
void expect_kernel_matches(const W8& m, const W8& a, const W8& b, const char* what) {
  const Word minv = mont_constant(m[0]);
  W8 want(kN), t(2 * kN);
  mont_mul_portable(want.data(), a.data(), b.data(), m.data(), kN, minv, t.data());
  W8 got(kN);
  mont_mul8_adx(got.data(), a.data(), b.data(), m.data(), minv);
  EXPECT_EQ(got, want) << what;
  W8 ra(a);
  mont_mul8_adx(ra.data(), ra.data(), b.data(), m.data(), minv);
  EXPECT_EQ(ra, want) << what << " (r = a)";
  W8 rb(b);
  mont_mul8_adx(rb.data(), a.data(), rb.data(), m.data(), minv);
  EXPECT_EQ(rb, want) << what << " (r = b)";
  if (a == b) {
    W8 rab(a);
    mont_mul8_adx(rab.data(), rab.data(), rab.data(), m.data(), minv);
    EXPECT_EQ(rab, want) << what << " (r = a = b)";
  }
}

// Operands below m that reach the extremes: 0, 1, m - 1, m - 2, (m - 1) / 2, the largest
// value with every word all ones below m's top word, and two random ones.
std::vector<W8> edge_operands(const W8& m, std::mt19937_64& rng) {
  W8 one(kN, 0), top(m), top2(m), half(m), ones(kN, ~Word{0}), q(kN + 1);
  one[0] = 1;
  mpn_sub_1(L(top), L(m), kN, 1);
  mpn_sub_1(L(top2), L(m), kN, 2);
  mpn_rshift(L(half), L(top), kN, 1);
  ones[kN - 1] = m[kN - 1] - 1;  // below m: its top word is smaller
  std::vector<W8> out = {W8(kN, 0), one, top, top2, half};
  if (m[kN - 1] != 0) out.push_back(ones);
  for (int i = 0; i < 2; ++i) {
    W8 x(kN), r(kN);
    for (auto& w : x) w = rng();
    mpn_tdiv_qr(L(q), L(r), 0, L(x), kN, L(m), kN);
    out.push_back(r);
  }
  return out;
}

TEST(MontMul8Adx, MatchesPortableOnEdgeModuliAndOperands) {
  if (!have_bmi2_adx()) GTEST_SKIP() << "no BMI2 and ADX";
  std::mt19937_64 rng(811);
  auto random_words = [&] {
    W8 w(kN);
    for (auto& x : w) x = rng();
    return w;
  };
  struct Modulus {
    const char* what;
    W8 m;
  };
  std::vector<Modulus> moduli;
  moduli.push_back({"2^512 - 1", W8(kN, ~Word{0})});
  {
    W8 m(kN, 0);
    m[0] = 1;
    m[kN - 1] = Word{1} << 63;
    moduli.push_back({"2^511 + 1", m});
    m[1] = 5;
    moduli.push_back({"2^511 + 5 * 2^64 + 1", m});
  }
  {
    W8 m = random_words();
    m[0] |= 1;
    m[kN - 1] = Word{1} << 63;
    moduli.push_back({"2^511 + random", m});
  }
  {
    W8 m(kN, ~Word{0});
    m[0] = 1;
    moduli.push_back({"2^512 - 2^64 + 1", m});
  }
  {
    W8 m = random_words();
    m[0] |= 1;
    m[kN - 1] |= Word{1} << 63;
    moduli.push_back({"random 512 bits", m});
    m[kN - 1] = 1;
    moduli.push_back({"random 449 bits", m});
  }
  for (const Modulus& mod : moduli) {
    const std::vector<W8> ops = edge_operands(mod.m, rng);
    for (const W8& a : ops)
      for (const W8& b : ops) expect_kernel_matches(mod.m, a, b, mod.what);
  }
}

TEST(MontMul8Adx, MatchesPortableOnRandomOperands) {
  if (!have_bmi2_adx()) GTEST_SKIP() << "no BMI2 and ADX";
  std::mt19937_64 rng(812);
  for (int rep = 0; rep < 2000; ++rep) {
    W8 m(kN), a(kN), b(kN), x(kN), q(kN + 1);
    for (auto& w : m) w = rng();
    m[0] |= 1;
    // Mostly full-size moduli, some with top bits clear, some just above 2^511.
    if (rep % 4 == 0) m[kN - 1] >>= rng() % 64;
    if (rep % 4 == 1) m[kN - 1] = Word{1} << 63;
    if (m[kN - 1] == 0) m[kN - 1] = 1;
    for (W8* v : {&a, &b}) {
      for (auto& w : x) w = rng();
      mpn_tdiv_qr(L(q), L(*v), 0, L(x), kN, L(m), kN);
    }
    if (rep % 7 == 0) b = a;
    expect_kernel_matches(m, a, b, "random");
  }
}
#endif

// Every entry and an index past the end, on lengths that take each block of the select
// (4, 8, 16, 32 words and their sums) with and without leftover words, and table sizes
// of one entry, an odd and an even number.
TEST(ConstantTimeSelect, GivesTheEntryForEveryLengthAndCount) {
  std::mt19937_64 rng(813);
  for (size_t n : {1u, 3u, 4u, 5u, 8u, 12u, 15u, 16u, 24u, 28u, 32u, 33u, 60u, 64u}) {
    for (size_t count : {1u, 2u, 3u, 16u, 33u}) {
      std::vector<Word> table(count * n), out(n);
      for (auto& w : table) w = rng() | 1;  // no entry is all zeros
      for (size_t index = 0; index <= count; ++index) {
        ct_select(out.data(), table.data(), count, n, index);
        const Word* entry = index < count ? table.data() + index * n : nullptr;
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(out[i], entry != nullptr ? entry[i] : 0)
              << n << " words, " << count << " entries, index " << index << ", word " << i;
      }
    }
  }
}

}  // namespace
}  // namespace owl::bnw

// GF(2^521 - 1) against GMP: sums, differences, products and squares of edge values and
// pseudo-random ones, long chains of operations, and the inverse of the field object.
#include <gmp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ec_field.h"
#include "crypto/ec_p521_field.h"
#include "crypto/vector_file_util.h"

namespace owl {
namespace {

using ec_detail::p521::Words;
namespace p521 = ec_detail::p521;

struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  ~Z() { mpz_clear(v); }
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
};

void to_z(Z& z, const Words& w) { mpz_import(z.v, 9, -1, 8, 0, 0, w.data()); }

Words from_z(const Z& z) {
  Words w{};
  EXPECT_LE(mpz_sizeinbase(z.v, 2), 521u);
  size_t count = 0;
  mpz_export(w.data(), &count, -1, 8, 0, 0, z.v);
  return w;
}

std::string hex(const Words& w) {
  Z z;
  to_z(z, w);
  char* s = mpz_get_str(nullptr, 16, z.v);
  std::string r(s);
  free(s);
  return r;
}

constexpr Words kP = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1FF};

// The products and sums of the constant evaluation (no intrinsics) agree too: p - 1 = -1.
constexpr Words kMinusOne = {~0ull - 1, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1FF};
constexpr Words kOne = {1, 0, 0, 0, 0, 0, 0, 0, 0};
static_assert(p521::mul(kMinusOne, kMinusOne) == kOne && p521::sqr(kMinusOne) == kOne);
static_assert(p521::add(kMinusOne, kOne) == Words{} && p521::sub(Words{}, kOne) == kMinusOne);

struct P521Field : ::testing::Test {
  Z p;
  P521Field() {
    mpz_ui_pow_ui(p.v, 2, 521);
    mpz_sub_ui(p.v, p.v, 1);
  }

  // Values where carries and folds are at their limits: 0, 1, 2, p - 1, p - 2, powers of
  // two and their predecessors at word and radix 2^58 limb boundaries, every 58-bit limb
  // at its maximum but one, every word all ones, and pseudo-random values.
  std::vector<Words> values() {
    std::vector<Words> v;
    auto add_z = [&](const Z& z) {
      Z r;
      mpz_mod(r.v, z.v, p.v);
      v.push_back(from_z(r));
    };
    Z z;
    for (unsigned long small : {0ul, 1ul, 2ul, 3ul}) {
      mpz_set_ui(z.v, small);
      add_z(z);
      mpz_sub_ui(z.v, p.v, small == 0 ? 4 : small);
      add_z(z);
    }
    for (unsigned bits : {57u, 58u, 64u, 116u, 128u, 232u, 256u, 464u, 512u, 519u, 520u}) {
      mpz_ui_pow_ui(z.v, 2, bits);
      add_z(z);
      mpz_sub_ui(z.v, z.v, 1);
      add_z(z);
    }
    for (unsigned limb = 0; limb < 9; ++limb) {  // p with one 58-bit limb cleared
      Z bit;
      mpz_ui_pow_ui(bit.v, 2, 58 * limb);
      mpz_sub(z.v, p.v, bit.v);
      add_z(z);
    }
    Words all{};
    for (unsigned i = 0; i < 8; ++i) all[i] = ~0ull;
    v.push_back(all);
    all[8] = 0x1FE;
    v.push_back(all);
    for (uint32_t seed = 1; seed <= 400; ++seed) {
      const std::vector<uint8_t> b = test::test_bytes(66, seed);
      mpz_import(z.v, b.size(), 1, 1, 0, 0, b.data());
      add_z(z);
    }
    return v;
  }

  // Whether r is expected mod p (and below p); a failure names the operation and operands.
  bool check(const Words& r, const Z& expected, const char* what, const Words& a, const Words& b) {
    Z e;
    mpz_mod(e.v, expected.v, p.v);
    if (r == from_z(e)) return true;
    ADD_FAILURE() << what << " of " << hex(a) << " and " << hex(b) << ": " << hex(r) << ", expected " << hex(from_z(e));
    return false;
  }
};

TEST_F(P521Field, OperationsMatchGmpOnEdgeAndRandomValues) {
  const std::vector<Words> v = values();
  size_t failures = 0;
  for (size_t i = 0; i < v.size() && failures < 10; ++i) {
    for (size_t j = 0; j < v.size(); j += (i < 40 ? 1 : 37)) {
      const Words &a = v[i], &b = v[j];
      Z za, zb, t;
      to_z(za, a);
      to_z(zb, b);
      // The chosen forms (assembly where the processor has it) and the C forms.
      mpz_mul(t.v, za.v, zb.v);
      failures += check(p521::mul(a, b), t, "product", a, b) ? 0 : 1;
      failures += check(p521::mul_c(a, b), t, "C product", a, b) ? 0 : 1;
      mpz_add(t.v, za.v, zb.v);
      failures += check(p521::add(a, b), t, "sum", a, b) ? 0 : 1;
      failures += check(p521::add_reduce(a, b), t, "C sum", a, b) ? 0 : 1;
      mpz_sub(t.v, za.v, zb.v);
      failures += check(p521::sub(a, b), t, "difference", a, b) ? 0 : 1;
      failures += check(p521::sub_c(a, b), t, "C difference", a, b) ? 0 : 1;
      if (j == 0) {
        mpz_mul(t.v, za.v, za.v);
        failures += check(p521::sqr(a), t, "square", a, a) ? 0 : 1;
        failures += check(p521::sqr_c(a), t, "C square", a, a) ? 0 : 1;
      }
    }
  }
}

// A long dependent chain of mixed operations (each result the next operand), so that any
// result that is not fully reduced is caught by the next step or the comparison.
TEST_F(P521Field, LongChainsMatchGmp) {
  const std::vector<Words> v = values();
  Words x = v[v.size() - 1], y = v[v.size() - 2];
  Z zx, zy, t;
  to_z(zx, x);
  to_z(zy, y);
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0: x = p521::mul(x, y); mpz_mul(zx.v, zx.v, zy.v); break;
      case 1: y = p521::sqr(x); mpz_mul(zy.v, zx.v, zx.v); break;
      case 2: x = p521::sub(y, x); mpz_sub(zx.v, zy.v, zx.v); break;
      case 3: y = p521::add(x, y); mpz_add(zy.v, zx.v, zy.v); break;
      case 4: x = p521::add(x, x); mpz_add(zx.v, zx.v, zx.v); break;
    }
    mpz_mod(zx.v, zx.v, p.v);
    mpz_mod(zy.v, zy.v, p.v);
    ASSERT_EQ(hex(x), hex(from_z(zx))) << "step " << i;
    ASSERT_EQ(hex(y), hex(from_z(zy))) << "step " << i;
  }
}

// The field object of the curve code: 2^521 - 1 is recognised and its inverse is right.
TEST_F(P521Field, TheFieldObjectUsesItAndInverts) {
  const ec_detail::ModField<9> f(kP);
  ASSERT_TRUE(f.mersenne);
  const std::vector<Words> v = values();
  for (size_t i = 0; i < v.size(); i += 13) {
    const Words a = v[i];
    const Words inv = f.inv(a);
    Z za, zi;
    to_z(za, a);
    if (mpz_sgn(za.v) == 0) {
      EXPECT_EQ(inv, Words{});
      continue;
    }
    ASSERT_NE(mpz_invert(zi.v, za.v, p.v), 0);
    EXPECT_EQ(hex(inv), hex(from_z(zi)));
    EXPECT_EQ(f.mul(a, inv), kOne);
  }
}

}  // namespace
}  // namespace owl

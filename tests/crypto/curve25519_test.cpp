// GF(2^255 - 19), the edwards25519 group and scalars modulo L, against GMP and against
// each other (fixed-base, variable-base and double multiplication must agree).
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/curve25519_field.h"
#include "crypto/edwards25519.h"
#include "crypto/vector_file_util.h"

namespace owl {
namespace {

using namespace test;
using f25519::Fe;
namespace ed = edwards25519;
using Bytes = std::vector<uint8_t>;
using Bytes32 = std::array<uint8_t, 32>;

// RAII mpz.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  explicit Z(const char* dec) { mpz_init_set_str(v, dec, 10); }
  ~Z() { mpz_clear(v); }
  // A copied mpz_t would share its limb storage with the source and be cleared twice, so copying
  // is disabled and helpers take Z by reference.
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
};

// Least significant byte first, matching the byte order of encoded field elements and scalars.
void import_le(Z& z, std::span<const uint8_t> bytes) { mpz_import(z.v, bytes.size(), -1, 1, 0, 0, bytes.data()); }

// mpz_export writes just the significant bytes, and none for zero, so the zero-filled array
// supplies the high padding. It drops the sign, so z must be non-negative as well as below 2^256.
Bytes32 export_le(const Z& z) {
  Bytes32 out{};
  size_t count = 0;
  EXPECT_LE(mpz_sizeinbase(z.v, 256), 32u);
  mpz_export(out.data(), &count, -1, 1, 0, 0, z.v);
  return out;
}

// The value of an element's limbs (unreduced).
void fe_value(Z& z, const Fe& a) {
  mpz_set_ui(z.v, 0);
  // Horner's rule from the top limb down gives the sum of v[i] * 2^(51 i). Limbs may be wider than
  // 51 bits, so they overlap and have to be added with carry: v[0] = 2^51 counts the same as v[1]
  // = 1.
  for (int i = 4; i >= 0; --i) {
    mpz_mul_2exp(z.v, z.v, 51);
    Z limb;
    // Imported as one 8-byte word because mpz_set_ui takes an unsigned long, which has 32 bits on
    // some platforms.
    mpz_import(limb.v, 1, 1, 8, 0, 0, &a.v[i]);
    mpz_add(z.v, z.v, limb.v);
  }
}

// Comparing these bytes with reduced() checks two things at once: that the value is right modulo p
// and that the encoding is the unique one below p.
Bytes32 fe_bytes(const Fe& a) {
  Bytes32 out;
  f25519::to_bytes(out, a);
  return out;
}

// Holds p = 2^255 - 19 as the reference modulus for the field tests.
struct Field : ::testing::Test {
  Z p;
  Field() {
    mpz_ui_pow_ui(p.v, 2, 255);
    mpz_sub_ui(p.v, p.v, 19);
  }
  // mpz_mod returns a result in [0, p) even for negative x, so differences and negated values can
  // be passed in directly.
  Bytes32 reduced(const Z& x) {
    Z r;
    mpz_mod(r.v, x.v, p.v);
    return export_le(r);
  }
};

// Elements with limbs up to the documented input bound (2^54), from seeded bytes.
Fe wide_element(uint32_t seed, int bits) {
  Bytes b = test_bytes(40, seed);
  Fe a;
  for (int i = 0; i < 5; ++i) {
    uint64_t w = 0;
    std::memcpy(&w, b.data() + 8 * i, 8);
    // Keeps the top bits of the word, so the limb is below 2^bits; for bits = 54 the shift is 10.
    // bits must lie in 1..64.
    a.v[i] = w >> (64 - bits);
  }
  return a;
}

TEST_F(Field, ProductsSquaresAndSumsMatchGmp) {
  for (int bits : {51, 52, 53, 54}) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
      // Seeds 2s and 2s + 1 give a and b different bytes and never repeat across iterations: seed
      // 1 uses 2 and 3, seed 2 uses 4 and 5.
      Fe a = wide_element(seed * 2, bits), b = wide_element(seed * 2 + 1, bits);
      Z za, zb, t;
      fe_value(za, a);
      fe_value(zb, b);
      Fe r;
      f25519::mul(r, a, b);
      mpz_mul(t.v, za.v, zb.v);
      ASSERT_EQ(fe_bytes(r), reduced(t)) << "mul, limbs of " << bits << " bits, seed " << seed;
      // Checks the raw limbs, not the value: a product must come out nearly carried, so that it or
      // the sum of two products can be used as an operand again without a further carry.
      for (uint64_t limb : r.v) ASSERT_LT(limb, (uint64_t{1} << 51) + (uint64_t{1} << 13));
      f25519::sqr(r, a);
      mpz_mul(t.v, za.v, za.v);
      ASSERT_EQ(fe_bytes(r), reduced(t)) << "sqr, seed " << seed;
      f25519::mul_small(r, a, 121665);
      mpz_mul_ui(t.v, za.v, 121665);
      ASSERT_EQ(fe_bytes(r), reduced(t)) << "mul_small, seed " << seed;
      // sub needs a subtrahend whose limbs do not exceed those of 4 p, which are 2^53 - 76 for the
      // lowest and 2^53 - 4 for the others. 52-bit limbs always fit, while a 53-bit limb can reach
      // 2^53 - 1.
      if (bits <= 52) {
        f25519::sub(r, a, b);
        mpz_sub(t.v, za.v, zb.v);
        ASSERT_EQ(fe_bytes(r), reduced(t)) << "sub, seed " << seed;
      }
      f25519::add(r, a, b);
      mpz_add(t.v, za.v, zb.v);
      ASSERT_EQ(fe_bytes(r), reduced(t)) << "add, seed " << seed;
      // Multiples of p have no inverse, and mpz_invert then leaves its result undefined. The value
      // is unreduced, so divisibility is tested rather than equality with zero.
      if (!mpz_divisible_p(za.v, p.v)) {
        f25519::invert(r, a);
        mpz_invert(t.v, za.v, p.v);
        ASSERT_EQ(fe_bytes(r), reduced(t)) << "invert, seed " << seed;
      }
    }
  }
}

TEST_F(Field, ExtremeLimbsWithinTheContract) {
  // Every limb at the largest input of mul, sqr and mul_small; sub with the largest
  // subtrahend (4 p itself) from zero.
  const uint64_t top = (uint64_t{1} << 54) - 1;
  const Fe a{{top, top, top, top, top}};
  Z za, t;
  fe_value(za, a);
  Fe r;
  f25519::mul(r, a, a);
  mpz_mul(t.v, za.v, za.v);
  EXPECT_EQ(fe_bytes(r), reduced(t));
  f25519::sqr(r, a);
  // t still holds a * a from the product above, so sqr is held to the same expected value as mul.
  EXPECT_EQ(fe_bytes(r), reduced(t));
  f25519::mul_small(r, a, (1 << 17) - 1);
  mpz_mul_ui(t.v, za.v, (1 << 17) - 1);
  EXPECT_EQ(fe_bytes(r), reduced(t));
  const uint64_t l = (uint64_t{1} << 51) - 1;
  // l - 18 = 2^51 - 19 is the lowest limb of p and l each of the others. Shifting every limb by
  // two multiplies by 4 without carrying, so the limbs stay at their largest.
  const Fe four_p{{(l - 18) << 2, l << 2, l << 2, l << 2, l << 2}};
  f25519::sub(r, f25519::kZero, four_p);
  EXPECT_EQ(fe_bytes(r), Bytes32{});
  // A product's limbs plus another's are a valid subtrahend.
  Fe m{{(uint64_t{1} << 51) + (uint64_t{1} << 13) - 1, (uint64_t{1} << 51) + (uint64_t{1} << 13) - 1, l, l, l}}, sum;
  f25519::add(sum, m, m);
  // The two low limbs of sum are 2^52 + 2^14 - 2, well below the 2^53 - 76 of the lowest limb of 4
  // p.
  f25519::sub(r, f25519::kZero, sum);
  Z zs;
  fe_value(zs, sum);
  mpz_neg(zs.v, zs.v);
  EXPECT_EQ(fe_bytes(r), reduced(zs));
}

TEST_F(Field, EncodingReducesEveryValueBelowTwoToThe255) {
  // 255-bit strings around p: p - 1, p, p + 1, 2^255 - 1, 0, 18 + 2^255 (top bit ignored).
  struct Case {
    const char* hex;  // little-endian
    const char* reduced;
  } cases[] = {
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"1200000000000000000000000000000000000000000000000000000000000080",
       "1200000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    Bytes in = from_hex(c.hex);
    Fe a;
    // The last case shows that bit 255 is dropped, not folded in: folding 2^255 as 19 would give
    // 18 + 19 = 37 (0x25) instead of 0x12.
    f25519::from_bytes(a, std::span<const uint8_t, 32>(in.data(), 32));
    EXPECT_EQ(to_hex(fe_bytes(a)), c.reduced) << c.hex;
  }
  // Limbs just below 2^63 (carry's bound) still encode to the value mod p.
  Fe big{{(uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 1,
          (uint64_t{1} << 63) - 1}};
  Z z;
  fe_value(z, big);
  EXPECT_EQ(fe_bytes(big), reduced(z));
}

TEST_F(Field, SquareRootExponent) {
  Z e, t;
  mpz_sub_ui(e.v, p.v, 5);
  // The division by 8 is exact: p - 5 = 2^255 - 24, so e = 2^252 - 3.
  mpz_fdiv_q_2exp(e.v, e.v, 3);
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Fe a = wide_element(seed, 51), r;
    f25519::pow22523(r, a);
    fe_value(t, a);
    mpz_powm(t.v, t.v, e.v, p.v);
    EXPECT_EQ(fe_bytes(r), export_le(t));
  }
}

// ---- Group ----

Bytes32 enc(const ed::Point& p) {
  Bytes32 s;
  // A point has many projective representations but one encoding, so results reached by different
  // routes can be compared as bytes.
  ed::encode(s, p);
  return s;
}

// Despite its name, reduce does not work modulo L; it clears the top four bits. Without it the
// scalar may be any 256-bit value, including ones above L.
Bytes32 scalar_bytes(uint32_t seed, bool reduce = true) {
  Bytes b = test_bytes(32, seed);
  Bytes32 s;
  std::memcpy(s.data(), b.data(), 32);
  if (reduce) s[31] &= 0x0f;  // below 2^252 < L
  return s;
}

// The order of the base point, slightly above 2^252, in decimal as the constructor of Z expects.
constexpr const char* kOrderL = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

TEST(Edwards25519, BaseTablesHoldTheirMultiples) {
  // kBaseComb[i][j] = (j + 1) 256^i B and kBaseOdd[j] = (2 j + 1) B, rebuilt by additions.
  // (y + x, y - x) as the extended point (4 x : 4 y : 4 : 4 x y); the third field is
  // checked by the agreement of the multiplications below.
  auto niels_of = [](const ed::Niels& n) {
    ed::Point p;
    const Fe two{{2, 0, 0, 0, 0}};
    f25519::sub(p.X, n.yplusx, n.yminusx);
    f25519::add(p.Y, n.yplusx, n.yminusx);
    // T has to be taken before X and Y are scaled. Here X = 2x and Y = 2y, so T = 4xy, which
    // equals X Y / Z once X = 4x, Y = 4y and Z = 4; computed afterwards it would be 16xy.
    f25519::mul(p.T, p.X, p.Y);
    f25519::mul(p.X, p.X, two);
    f25519::mul(p.Y, p.Y, two);
    p.Z = Fe{{4, 0, 0, 0, 0}};
    return p;
  };
  ed::Point b = ed::base_point();
  ed::Point row = b;
  for (int i = 0; i < 32; ++i) {
    ed::Point m = row;
    for (int j = 0; j < 8; ++j) {
      ASSERT_EQ(enc(niels_of(ed::kBaseComb[i][j])), enc(m)) << i << " " << j;
      // m steps through 1, 2, ..., 8 times row, in the order of the table's second index.
      ed::add(m, m, row);
    }
    // Eight doublings multiply by 2^8 = 256, moving row from 256^i B to 256^(i + 1) B.
    for (int k = 0; k < 8; ++k) ed::dbl(row, row);
  }
  // Starting at B and adding 2B gives the odd multiples B, 3B, 5B up to 127B at j = 63.
  ed::Point b2, m = b;
  ed::dbl(b2, b);
  for (int j = 0; j < 64; ++j) {
    ASSERT_EQ(enc(niels_of(ed::kBaseOdd[j])), enc(m)) << j;
    ed::add(m, m, b2);
  }
  // The base point's encoding (RFC 8032 section 5.1: y = 4/5, x even).
  EXPECT_EQ(to_hex(enc(b)), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST(Edwards25519, ScalarMultiplicationsAgree) {
  ed::Point b = ed::base_point();
  const Bytes32 zero{};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Bytes32 k = scalar_bytes(seed), j = scalar_bytes(seed + 1000);
    ed::Point fixed, variable, both, p;
    ed::scalarmult_base(fixed, k);
    ed::scalarmult(variable, k, b);
    // With a zero scalar on the variable point the double multiplication must reduce to [k] B.
    ed::double_scalarmult_vartime(both, zero, b, k);
    ASSERT_EQ(enc(fixed), enc(variable)) << seed;
    ASSERT_EQ(enc(fixed), enc(both)) << seed;
    ASSERT_TRUE(ed::equal(fixed, variable));
    // [j] P + [k] B for P = [m] B equals [j m + k] B.
    Bytes32 m = scalar_bytes(seed + 2000);
    ed::scalarmult_base(p, m);
    ed::double_scalarmult_vartime(both, j, p, k);
    Bytes32 jmk;
    // sc_muladd reduces modulo L, which leaves the point unchanged because B has order L.
    ed::sc_muladd(jmk, j, m, k);
    ed::scalarmult_base(fixed, jmk);
    ASSERT_EQ(enc(both), enc(fixed)) << seed;
    // A third route to the same point: the two products computed separately and joined by one
    // addition.
    ed::scalarmult(variable, j, p);
    ed::Point sum, kb;
    ed::scalarmult_base(kb, k);
    ed::add(sum, variable, kb);
    ASSERT_EQ(enc(sum), enc(fixed)) << seed;
  }
  // [L] B is the neutral element; [L - 1] B = -B.
  Z l(kOrderL);
  Bytes32 lb = export_le(l);
  ed::Point r;
  // The scalar here is L itself, so scalarmult has to work on the integer it is given, not just on
  // scalars below L.
  ed::scalarmult(r, lb, b);
  EXPECT_TRUE(ed::equal(r, ed::identity()));
  mpz_sub_ui(l.v, l.v, 1);
  ed::scalarmult_base(r, export_le(l));
  ed::Point minus_b;
  ed::negate(minus_b, b);
  EXPECT_TRUE(ed::equal(r, minus_b));
  // Scalars with every digit at its extreme: all 0x88 and all 0x77 below 2^255.
  for (uint8_t fill : {uint8_t{0x88}, uint8_t{0x77}, uint8_t{0xff}}) {
    Bytes32 k;
    k.fill(fill);
    // Clears bit 255 to keep the scalar below 2^255: the top byte becomes 0x08, 0x77 or 0x7f. The
    // last two scalars are larger than L.
    k[31] = 0x7f & fill;
    ed::Point x, y;
    ed::scalarmult_base(x, k);
    ed::scalarmult(y, k, b);
    EXPECT_TRUE(ed::equal(x, y)) << int(fill);
  }
}

// The accepted cases include the neutral element and y = -1, a point of order 2, so decoding tests
// the encoding and the curve equation but not the order of the point.
TEST(Edwards25519, DecodingRefusesWhatIsNotACanonicalPoint) {
  struct Case {
    const char* hex;
    bool ok;
    const char* what;
  } cases[] = {
      {"5866666666666666666666666666666666666666666666666666666666666666", true, "base point"},
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "neutral element"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = 0 with the sign set"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 1 (1 not reduced)"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2: no x on the curve"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "y = -1, x = 0"},
  };
  for (const Case& c : cases) {
    Bytes s = from_hex(c.hex);
    ed::Point p;
    bool ok = ed::decode(p, std::span<const uint8_t, 32>(s.data(), 32));
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok) {
      // An accepted string must encode back to itself; otherwise two strings could stand for one
      // point.
      EXPECT_EQ(to_hex(enc(p)), c.hex) << c.what;
    }
  }
  // Every encoding of a random multiple decodes to the same point, and its negation to -P.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    ed::Point p, q, minus;
    ed::scalarmult_base(p, scalar_bytes(seed));
    Bytes32 s = enc(p);
    ASSERT_TRUE(ed::decode(q, s));
    EXPECT_TRUE(ed::equal(p, q));
    // Bit 255 carries the sign of x, so flipping it turns P into -P. This needs x != 0, which
    // holds for [k] B with 0 < k < L; for x = 0 the flipped string would be refused.
    s[31] ^= 0x80;
    ASSERT_TRUE(ed::decode(q, s));
    ed::negate(minus, p);
    EXPECT_TRUE(ed::equal(minus, q));
  }
}

// ---- Scalars ----

TEST(Scalar25519, ReductionAndMultiplyAddMatchGmp) {
  Z l(kOrderL), t, u;
  std::vector<Bytes> wide;
  wide.push_back(Bytes(64, 0));
  // 2^512 - 1, the largest input sc_reduce can be given.
  wide.push_back(Bytes(64, 0xff));
  {
    Bytes lbytes(64, 0);
    Bytes32 lb = export_le(l);
    std::memcpy(lbytes.data(), lb.data(), 32);
    wide.push_back(lbytes);  // L itself
    // L is odd, so its lowest byte is not zero and the decrement needs no borrow. L must reduce to
    // 0, while L - 1 must come back unchanged.
    lbytes[0]--;
    wide.push_back(lbytes);  // L - 1
  }
  for (uint32_t seed = 1; seed <= 300; ++seed) wide.push_back(test_bytes(64, seed));
  for (const Bytes& w : wide) {
    Bytes32 r;
    ed::sc_reduce(r, std::span<const uint8_t, 64>(w.data(), 64));
    import_le(t, w);
    mpz_mod(t.v, t.v, l.v);
    ASSERT_EQ(to_hex(r), to_hex(export_le(t))) << to_hex(w);
  }
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    // Full 256-bit operands, not reduced first. The largest a b + c is (2^256 - 1) 2^256 = 2^512 -
    // 2^256, which still fits in 64 bytes.
    Bytes32 a = scalar_bytes(seed, false), b = scalar_bytes(seed + 500, false), c = scalar_bytes(seed + 900, false);
    Bytes32 r;
    ed::sc_muladd(r, a, b, c);
    Z za, zb, zc;
    import_le(za, a);
    import_le(zb, b);
    import_le(zc, c);
    mpz_mul(t.v, za.v, zb.v);
    mpz_add(t.v, t.v, zc.v);
    mpz_mod(t.v, t.v, l.v);
    ASSERT_EQ(to_hex(r), to_hex(export_le(t))) << seed;
  }
  // Canonical: below L only.
  Bytes32 lb = export_le(l);
  EXPECT_FALSE(ed::sc_is_canonical(lb));
  // L - 1 is the largest canonical scalar, so this pair of checks pins the bound exactly.
  lb[0]--;
  EXPECT_TRUE(ed::sc_is_canonical(lb));
  Bytes32 top{};
  top[31] = 0x10;  // 2^252 < L
  EXPECT_TRUE(ed::sc_is_canonical(top));
  // 0x20 in the top byte is 2^253, which is above L.
  top[31] = 0x20;
  EXPECT_FALSE(ed::sc_is_canonical(top));
}

}  // namespace
}  // namespace owl

// edwards25519 point arithmetic and scalars modulo L.
//
// Intermediate forms (as in the literature on this curve):
// - completed ((X : Z), (Y : T)) with x = X / Z, y = Y / T, the output of an addition or
//   doubling before the final products;
// - projective (X : Y : Z), enough to double;
// - cached (Y + X, Y - X, Z, 2 d T) of a point added more than once.
// Limb bounds follow the contract of curve25519_field.h; where a difference would feed
// another difference the order of the terms is chosen so that every subtrahend is a
// product or a sum of two products.
#include "crypto/edwards25519.h"

#include <cstring>

#include "env/secure_mem.h"

namespace owl::edwards25519 {

using namespace f25519;

namespace {

constexpr Fe kD{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe kD2{{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe kSqrtM1{{0x61b274a0ea0b0, 0x0d5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

struct Completed {
  Fe X, Y, Z, T;
};

struct Projective {
  Fe X, Y, Z;
};

struct Cached {
  Fe YplusX, YminusX, Z, T2d;
};

void to_projective(Projective& r, const Completed& p) {
  mul(r.X, p.X, p.T);
  mul(r.Y, p.Y, p.Z);
  mul(r.Z, p.Z, p.T);
}

void to_extended(Point& r, const Completed& p) {
  mul(r.X, p.X, p.T);
  mul(r.Y, p.Y, p.Z);
  mul(r.Z, p.Z, p.T);
  mul(r.T, p.X, p.Y);
}

void to_cached(Cached& r, const Point& p) {
  add(r.YplusX, p.Y, p.X);
  sub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  mul(r.T2d, p.T, kD2);
}

// 2 (X : Y : Z), by a = -1 doubling: 4 squarings.
void dbl_projective(Completed& r, const Fe& X, const Fe& Y, const Fe& Z) {
  Fe xx, yy, zz2, s;
  sqr(xx, X);
  sqr(yy, Y);
  sqr(zz2, Z);
  add(zz2, zz2, zz2);
  add(s, X, Y);
  sqr(s, s);
  add(r.Y, yy, xx);         // Y^2 + X^2
  sub(r.Z, yy, xx);         // Y^2 - X^2
  sub(r.X, s, r.Y);         // 2 X Y
  add(zz2, zz2, xx);
  sub(r.T, zz2, yy);        // 2 Z^2 - (Y^2 - X^2)
}

void add_cached(Completed& r, const Point& p, const Cached& q) {
  Fe a, b, c, d;
  add(a, p.Y, p.X);
  sub(b, p.Y, p.X);
  mul(a, a, q.YplusX);
  mul(b, b, q.YminusX);
  mul(c, p.T, q.T2d);
  mul(d, p.Z, q.Z);
  add(d, d, d);
  sub(r.X, a, b);
  add(r.Y, a, b);
  add(r.Z, d, c);
  sub(r.T, d, c);
}

void sub_cached(Completed& r, const Point& p, const Cached& q) {
  Fe a, b, c, d;
  add(a, p.Y, p.X);
  sub(b, p.Y, p.X);
  mul(a, a, q.YminusX);
  mul(b, b, q.YplusX);
  mul(c, p.T, q.T2d);
  mul(d, p.Z, q.Z);
  add(d, d, d);
  sub(r.X, a, b);
  add(r.Y, a, b);
  sub(r.Z, d, c);
  add(r.T, d, c);
}

void add_niels(Completed& r, const Point& p, const Niels& q) {
  Fe a, b, c, d;
  add(a, p.Y, p.X);
  sub(b, p.Y, p.X);
  mul(a, a, q.yplusx);
  mul(b, b, q.yminusx);
  mul(c, p.T, q.xy2d);
  add(d, p.Z, p.Z);
  sub(r.X, a, b);
  add(r.Y, a, b);
  add(r.Z, d, c);
  sub(r.T, d, c);
}

void sub_niels(Completed& r, const Point& p, const Niels& q) {
  Fe a, b, c, d;
  add(a, p.Y, p.X);
  sub(b, p.Y, p.X);
  mul(a, a, q.yminusx);
  mul(b, b, q.yplusx);
  mul(c, p.T, q.xy2d);
  add(d, p.Z, p.Z);
  sub(r.X, a, b);
  add(r.Y, a, b);
  sub(r.Z, d, c);
  add(r.T, d, c);
}

// 1 when a = b (both below 2^31), else 0.
u64 eq_mask(u64 a, u64 b) { return ((a ^ b) - 1) >> 63; }

// The table entry |b| (identity for 0), negated when b < 0; b in [-8, 8].
// CT: reads all eight entries.
void select_niels(Niels& t, const Niels row[8], int8_t b) {
  const u64 negative = static_cast<u64>(static_cast<int64_t>(b)) >> 63;
  const u64 babs = static_cast<u64>(b - ((-static_cast<int64_t>(negative) & b) << 1));
  t.yplusx = kOne;
  t.yminusx = kOne;
  t.xy2d = kZero;
  for (u64 j = 0; j < 8; ++j) {
    const u64 hit = eq_mask(babs, j + 1);
    cmov(t.yplusx, row[j].yplusx, hit);
    cmov(t.yminusx, row[j].yminusx, hit);
    cmov(t.xy2d, row[j].xy2d, hit);
  }
  Niels minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  neg(minus.xy2d, t.xy2d);
  cmov(t.yplusx, minus.yplusx, negative);
  cmov(t.yminusx, minus.yminusx, negative);
  cmov(t.xy2d, minus.xy2d, negative);
}

void select_cached(Cached& t, const Cached row[8], int8_t b) {
  const u64 negative = static_cast<u64>(static_cast<int64_t>(b)) >> 63;
  const u64 babs = static_cast<u64>(b - ((-static_cast<int64_t>(negative) & b) << 1));
  t.YplusX = kOne;
  t.YminusX = kOne;
  t.Z = kOne;
  t.T2d = kZero;
  for (u64 j = 0; j < 8; ++j) {
    const u64 hit = eq_mask(babs, j + 1);
    cmov(t.YplusX, row[j].YplusX, hit);
    cmov(t.YminusX, row[j].YminusX, hit);
    cmov(t.Z, row[j].Z, hit);
    cmov(t.T2d, row[j].T2d, hit);
  }
  Fe minus_t2d;
  neg(minus_t2d, t.T2d);
  cswap(t.YplusX, t.YminusX, negative);
  cmov(t.T2d, minus_t2d, negative);
}

// Signed radix-16 digits e[0..63] in [-8, 8] with k = sum e[i] 16^i (k < 2^255).
void radix16(int8_t e[64], std::span<const uint8_t, 32> k) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(k[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>(k[i] >> 4);
  }
  int8_t c = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + c);
    c = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - c * 16);
  }
  e[63] = static_cast<int8_t>(e[63] + c);
}

// 16 p, by four doublings.
void times16(Point& p) {
  Completed c;
  Projective q{p.X, p.Y, p.Z};
  for (int i = 0; i < 3; ++i) {
    dbl_projective(c, q.X, q.Y, q.Z);
    to_projective(q, c);
  }
  dbl_projective(c, q.X, q.Y, q.Z);
  to_extended(p, c);
}

// table[j] = p + j step for j = 0..7, in cached form.
void cached_multiples(Cached table[8], const Point& p, const Cached& step) {
  Point multiple = p;
  Completed c;
  to_cached(table[0], p);
  for (int j = 1; j < 8; ++j) {
    add_cached(c, multiple, step);
    to_extended(multiple, c);
    to_cached(table[j], multiple);
  }
  secure_wipe(&c, sizeof c);
  secure_wipe(&multiple, sizeof multiple);
}

// r plus the comb entries that the digits e[first], e[first + 2], ... pick.
void add_base_digits(Point& r, const int8_t e[64], int first) {
  Niels t;
  Completed c;
  for (int i = first; i < 64; i += 2) {
    select_niels(t, kBaseComb[i / 2], e[i]);
    add_niels(c, r, t);
    to_extended(r, c);
  }
  secure_wipe(&t, sizeof t);
  secure_wipe(&c, sizeof c);
}

// Width-w non-adjacent form: r[i] odd in [-(2^(w-1) - 1), 2^(w-1) - 1] or 0, with
// a = sum r[i] 2^i (a < 2^253, so the carries stay inside 256 digits).
void slide(int8_t r[256], std::span<const uint8_t, 32> a, int w) {
  const int bound = (1 << (w - 1)) - 1;
  for (int i = 0; i < 256; ++i) r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= w && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      const int step = r[i + b] << b;
      if (r[i] + step <= bound) {
        r[i] = static_cast<int8_t>(r[i] + step);
        r[i + b] = 0;
      } else if (r[i] - step >= -bound) {
        r[i] = static_cast<int8_t>(r[i] - step);
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

}  // namespace

Point identity() { return Point{kZero, kOne, kOne, kZero}; }

Point base_point() {
  // (y + x, y - x) of B is the first table entry; x = (sum - difference) / 2 and
  // y = (sum + difference) / 2, with 1/2 = (p + 1) / 2.
  constexpr Fe kHalf{{0x7fffffffffff7, 0x7ffffffffffff, 0x7ffffffffffff, 0x7ffffffffffff, 0x3ffffffffffff}};
  const Niels& b = kBaseComb[0][0];
  Point p;
  Fe two_x, two_y;
  sub(two_x, b.yplusx, b.yminusx);
  add(two_y, b.yplusx, b.yminusx);
  mul(p.X, two_x, kHalf);
  mul(p.Y, two_y, kHalf);
  p.Z = kOne;
  mul(p.T, p.X, p.Y);
  return p;
}

bool decode(Point& r, std::span<const uint8_t, 32> s) {
  Fe y, u, v, v3, vxx, check, x;
  from_bytes(y, s);
  uint8_t canonical[32];
  to_bytes(canonical, y);
  canonical[31] |= s[31] & 0x80;
  if (std::memcmp(canonical, s.data(), 32) != 0) return false;  // y >= p
  const u64 sign = s[31] >> 7;

  sqr(u, y);
  mul(v, u, kD);
  sub(u, u, kOne);      // y^2 - 1
  carry(u, u);          // it is subtracted below
  add(v, v, kOne);      // d y^2 + 1
  sqr(v3, v);
  mul(v3, v3, v);       // v^3
  sqr(x, v3);
  mul(x, x, v);
  mul(x, x, u);         // u v^7
  pow22523(x, x);
  mul(x, x, v3);
  mul(x, x, u);         // u v^3 (u v^7)^((p - 5) / 8)

  sqr(vxx, x);
  mul(vxx, vxx, v);
  sub(check, vxx, u);
  if (!is_zero(check)) {
    add(check, vxx, u);
    if (!is_zero(check)) return false;
    mul(x, x, kSqrtM1);
  }
  if (is_zero(x) && sign) return false;
  if (is_negative(x) != sign) neg(x, x);
  carry(r.X, x);
  r.Y = y;
  r.Z = kOne;
  mul(r.T, r.X, y);
  return true;
}

void encode(std::span<uint8_t, 32> s, const Point& p) {
  Fe recip, x, y;
  invert(recip, p.Z);
  mul(x, p.X, recip);
  mul(y, p.Y, recip);
  to_bytes(s, y);
  s[31] = static_cast<uint8_t>(s[31] ^ (is_negative(x) << 7));
}

void add(Point& r, const Point& p, const Point& q) {
  Cached c;
  Completed t;
  to_cached(c, q);
  add_cached(t, p, c);
  to_extended(r, t);
}

void dbl(Point& r, const Point& p) {
  Completed t;
  dbl_projective(t, p.X, p.Y, p.Z);
  to_extended(r, t);
}

void negate(Point& r, const Point& p) {
  neg(r.X, p.X);
  r.Y = p.Y;
  r.Z = p.Z;
  neg(r.T, p.T);
}

bool equal(const Point& p, const Point& q) {
  Fe a, b;
  mul(a, p.X, q.Z);
  mul(b, q.X, p.Z);
  if (!f25519::equal(a, b)) return false;
  mul(a, p.Y, q.Z);
  mul(b, q.Y, p.Z);
  return f25519::equal(a, b) != 0;
}

void scalarmult_base(Point& r, std::span<const uint8_t, 32> k) {
  SecureArray<int8_t, 64> e;
  radix16(e.begin(), k);
  r = identity();
  add_base_digits(r, e.begin(), 1);
  times16(r);
  add_base_digits(r, e.begin(), 0);
}

void scalarmult(Point& r, std::span<const uint8_t, 32> k, const Point& p) {
  SecureArray<int8_t, 64> e;
  radix16(e.begin(), k);
  Cached table[8];  // p, 2p, ..., 8p
  Cached step;
  to_cached(step, p);
  cached_multiples(table, p, step);
  Completed c;
  Cached t;
  r = identity();
  for (int i = 63; i >= 0; --i) {
    times16(r);
    select_cached(t, table, e[i]);
    add_cached(c, r, t);
    to_extended(r, c);
  }
  secure_wipe(table, sizeof table);
  secure_wipe(&t, sizeof t);
  secure_wipe(&c, sizeof c);
  secure_wipe(&step, sizeof step);
}

void double_scalarmult_vartime(Point& r, std::span<const uint8_t, 32> a, const Point& p,
                               std::span<const uint8_t, 32> b) {
  int8_t aslide[256], bslide[256];
  slide(aslide, a, 5);
  slide(bslide, b, 8);

  Cached odd[8];  // p, 3p, ..., 15p
  Point p2, t;
  Completed c;
  dbl(p2, p);
  Cached p2c;
  to_cached(p2c, p2);
  cached_multiples(odd, p, p2c);

  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  r = identity();
  if (i < 0) return;
  Projective q{kZero, kOne, kOne};
  for (; i >= 0; --i) {
    dbl_projective(c, q.X, q.Y, q.Z);
    if (aslide[i] || bslide[i]) {
      to_extended(t, c);
      if (aslide[i] > 0) {
        add_cached(c, t, odd[aslide[i] / 2]);
      } else if (aslide[i] < 0) {
        sub_cached(c, t, odd[-aslide[i] / 2]);
      }
      if (aslide[i] && bslide[i]) to_extended(t, c);
      if (bslide[i] > 0) {
        add_niels(c, t, kBaseOdd[bslide[i] / 2]);
      } else if (bslide[i] < 0) {
        sub_niels(c, t, kBaseOdd[-bslide[i] / 2]);
      }
    }
    if (i > 0) to_projective(q, c);
  }
  to_extended(r, c);
}

void to_montgomery_u(std::span<uint8_t, 32> u, const Point& p) {
  Fe num, den;
  add(num, p.Z, p.Y);
  sub(den, p.Z, p.Y);
  invert(den, den);
  mul(num, num, den);
  to_bytes(u, num);
  secure_wipe(&num, sizeof num);
  secure_wipe(&den, sizeof den);
}

// ---- Scalars modulo L ----

namespace {

// L in 64-bit limbs.
constexpr u64 kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0x0000000000000000, 0x1000000000000000};

// Bits [21 i, 21 i + 21) of a little-endian byte string of `size` bytes.
int64_t limb21(const uint8_t* s, size_t size, int i) {
  const size_t bit = static_cast<size_t>(21 * i);
  u64 w = 0;
  for (size_t j = 0; j < 4; ++j) {
    const size_t at = bit / 8 + j;
    if (at < size) w |= static_cast<u64>(s[at]) << (8 * j);
  }
  return static_cast<int64_t>((w >> (bit % 8)) & 0x1fffff);
}

void carry21(int64_t* s, int j) {
  const int64_t c = s[j] >> 21;  // floor division, also for negative limbs
  s[j + 1] += c;
  s[j] -= c * (int64_t{1} << 21);
}

// 2^252 = -(666643 + 470296 2^21 + 654183 2^42 - 997805 2^63 + 136657 2^84 - 683901 2^105)
// mod L: limb i >= 12 folds into limbs i - 12 .. i - 7.
void fold(int64_t* s, int i) {
  const int64_t c = s[i];
  s[i] = 0;
  s[i - 12] += c * 666643;
  s[i - 11] += c * 470296;
  s[i - 10] += c * 654183;
  s[i - 9] -= c * 997805;
  s[i - 8] += c * 136657;
  s[i - 7] -= c * 683901;
}

// s[0..24] (limbs of at most 22 bits in magnitude) reduced modulo L into 32 bytes.
// CT: a fixed sequence of operations.
void reduce_limbs(std::span<uint8_t, 32> out, int64_t s[25]) {
  for (int i = 24; i >= 12; --i) {
    fold(s, i);
    // Limbs i - 12 .. i - 2 back below 2^21; limb i - 1 is folded next.
    for (int j = i - 12; j < i - 1; ++j) carry21(s, j);
  }
  carry21(s, 11);
  fold(s, 12);
  for (int j = 0; j < 12; ++j) carry21(s, j);
  // Now s[0..11] are in [0, 2^21) and s[12] is in {-1, 0, 1}: the value v lies in
  // (-2^252, 2^253). w = v + 2 L is in [0, 4 L) and is brought below L by conditional
  // subtractions of 2 L and L, in five 64-bit limbs.
  u64 w[5] = {0, 0, 0, 0, 0};
  {
    // 2 L
    u128 acc = 0;
    for (int k = 0; k < 4; ++k) {
      acc += u128(kL[k]) << 1;
      w[k] = static_cast<u64>(acc);
      acc >>= 64;
    }
    w[4] = static_cast<u64>(acc);
  }
  for (int j = 0; j <= 12; ++j) {
    // Add s[j] 2^(21 j) as a 320-bit two's complement number.
    const int bit = 21 * j;
    const int limb = bit / 64, shift = bit % 64;
    const __int128 t = static_cast<__int128>(s[j]) * (static_cast<__int128>(1) << shift);
    const u64 ext = static_cast<u64>(s[j] >> 63);
    u64 part[5];
    for (int k = 0; k < 5; ++k) part[k] = k < limb ? 0 : ext;
    part[limb] = static_cast<u64>(t);
    part[limb + 1] = static_cast<u64>(static_cast<u128>(t) >> 64);
    u128 acc = 0;
    for (int k = 0; k < 5; ++k) {
      acc += u128(w[k]) + part[k];
      w[k] = static_cast<u64>(acc);
      acc >>= 64;
    }
  }
  for (u64 m = 2; m >= 1; --m) {
    // t = w - m L, kept when it did not borrow.
    u64 ml[5], t[5];
    u128 acc = 0;
    for (int k = 0; k < 4; ++k) {
      acc += u128(kL[k]) * m;
      ml[k] = static_cast<u64>(acc);
      acc >>= 64;
    }
    ml[4] = static_cast<u64>(acc);
    u64 borrow = 0;
    for (int k = 0; k < 5; ++k) {
      const u128 diff = u128(w[k]) - ml[k] - borrow;
      t[k] = static_cast<u64>(diff);
      borrow = static_cast<u64>(diff >> 64) & 1;
    }
    const u64 keep = borrow - 1;  // all ones when there was no borrow
    for (int k = 0; k < 5; ++k) w[k] = (t[k] & keep) | (w[k] & ~keep);
    secure_wipe(t, sizeof t);
  }
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 8; ++b) out[8 * k + b] = static_cast<uint8_t>(w[k] >> (8 * b));
  secure_wipe(w, sizeof w);
}

}  // namespace

void sc_reduce(std::span<uint8_t, 32> r, std::span<const uint8_t, 64> s) {
  int64_t limbs[25];
  for (int i = 0; i < 25; ++i) limbs[i] = limb21(s.data(), 64, i);
  reduce_limbs(r, limbs);
  secure_wipe(limbs, sizeof limbs);
}

void sc_muladd(std::span<uint8_t, 32> r, std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b,
               std::span<const uint8_t, 32> c) {
  u64 x[4], y[4], z[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    x[k] = 0;
    y[k] = 0;
    for (int j = 7; j >= 0; --j) {
      x[k] = (x[k] << 8) | a[8 * k + j];
      y[k] = (y[k] << 8) | b[8 * k + j];
      z[k] = (z[k] << 8) | c[8 * k + j];
    }
  }
  // z = c + a b (below 2^512).
  for (int i = 0; i < 4; ++i) {
    u128 acc = 0;
    for (int j = 0; j < 4; ++j) {
      acc += u128(x[i]) * y[j] + z[i + j];
      z[i + j] = static_cast<u64>(acc);
      acc >>= 64;
    }
    z[i + 4] = static_cast<u64>(acc);  // still 0 before this row
  }
  SecureArray<uint8_t, 64> wide;
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j) wide[8 * k + j] = static_cast<uint8_t>(z[k] >> (8 * j));
  sc_reduce(r, wide.span());
  secure_wipe(x, sizeof x);
  secure_wipe(y, sizeof y);
  secure_wipe(z, sizeof z);
}

bool sc_is_canonical(std::span<const uint8_t, 32> s) {
  uint8_t l[32];
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 8; ++b) l[8 * k + b] = static_cast<uint8_t>(kL[k] >> (8 * b));
  for (int i = 31; i >= 0; --i) {
    if (s[i] < l[i]) return true;
    if (s[i] > l[i]) return false;
  }
  return false;  // s = L
}

}  // namespace owl::edwards25519

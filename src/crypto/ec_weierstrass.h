// Points of a short Weierstrass curve y^2 = x^3 + a x + b over a prime field, in Jacobian
// coordinates (x = X / Z^2, y = Y / Z^3; Z = 0 is the point at infinity), for the NIST and
// Brainpool curves (not part of the public interface). All six have prime order n, so a
// point on the curve other than infinity generates the whole group.
//
// Two kinds of operation: the constant-time ones (the sequence of field operations and
// the memory touched depend on no value) for secret scalars, and the variable-time ones
// for public data (signature verification).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/ec_field.h"
#include "env/secure_mem.h"

namespace owl::ec_detail {

template <size_t N>
struct CurveParams {
  ModField<N> fp;  // the field
  ModField<N> fn;  // the group order
  Limbs<N> a;      // Montgomery form
  Limbs<N> b;      // Montgomery form
  Limbs<N> gx, gy;  // the base point, Montgomery form
  bool a_minus_3;
  size_t field_bytes;
  size_t order_bits;
};

template <size_t N>
constexpr CurveParams<N> make_curve(const char* p, const char* a, const char* b, const char* gx, const char* gy,
                                    const char* n) {
  const ModField<N> fp(limbs_from_hex<N>(p));
  const ModField<N> fn(limbs_from_hex<N>(n));
  Limbs<N> three{};
  three[0] = 3;
  Limbs<N> minus3{};
  sub_words(minus3, fp.m, three);
  const Limbs<N> ap = limbs_from_hex<N>(a);
  bool m3 = true;
  for (size_t i = 0; i < N; ++i) m3 = m3 && ap[i] == minus3[i];
  return CurveParams<N>{fp,
                        fn,
                        fp.to_mont(ap),
                        fp.to_mont(limbs_from_hex<N>(b)),
                        fp.to_mont(limbs_from_hex<N>(gx)),
                        fp.to_mont(limbs_from_hex<N>(gy)),
                        m3,
                        (fp.bits + 7) / 8,
                        fn.bits};
}

/// Whether the base point satisfies the curve equation (a check on the constants, made at
/// compile time).
template <size_t N>
constexpr bool base_on_curve(const CurveParams<N>& c) {
  const ModField<N>& f = c.fp;
  return f.sqr(c.gy) == f.add(f.mul(f.add(f.sqr(c.gx), c.a), c.gx), c.b);
}

#if defined(__x86_64__)
/// Whether the processor has AVX2 (asked once, at start-up).
inline const bool kHaveAvx2 = owl::detail::cpu_has_avx2();

/// scan_table by 256-bit masks.
template <size_t W>
[[gnu::target("avx2")]] inline void scan_table_avx2(const u64 (*table)[W], size_t count, u64 index, u64* out) {
  __m256i acc[W / 4];
  for (size_t i = 0; i < W / 4; ++i) acc[i] = _mm256_setzero_si256();
  for (size_t j = 1; j <= count; ++j) {
    const __m256i hit = _mm256_set1_epi64x(static_cast<long long>(zero_mask(static_cast<u64>(j) ^ index)));
    const u64* e = table[j - 1];
    for (size_t i = 0; i < W / 4; ++i) {
      acc[i] = _mm256_or_si256(acc[i],
                               _mm256_and_si256(hit, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4 * i))));
    }
  }
  for (size_t i = 0; i < W / 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), acc[i]);
}

/// scan_table by 128-bit masks.
template <size_t W>
inline void scan_table_sse2(const u64 (*table)[W], size_t count, u64 index, u64* out) {
  __m128i acc[W / 2];
  for (size_t i = 0; i < W / 2; ++i) acc[i] = _mm_setzero_si128();
  for (size_t j = 1; j <= count; ++j) {
    const __m128i hit = _mm_set1_epi64x(static_cast<long long>(zero_mask(static_cast<u64>(j) ^ index)));
    const u64* e = table[j - 1];
    for (size_t i = 0; i < W / 2; ++i) {
      acc[i] = _mm_or_si128(acc[i], _mm_and_si128(hit, _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 2 * i))));
    }
  }
  for (size_t i = 0; i < W / 2; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), acc[i]);
}
#endif

/// scan_table word by word.
template <size_t W>
inline void scan_table_words(const u64 (*table)[W], size_t count, u64 index, u64* out) {
  for (size_t i = 0; i < W; ++i) out[i] = 0;
  for (size_t j = 1; j <= count; ++j) {
    const u64 hit = zero_mask(static_cast<u64>(j) ^ index);
    for (size_t i = 0; i < W; ++i) out[i] |= table[j - 1][i] & hit;
  }
}

/// out = table[index - 1] for an index in 1 .. count (0 gives zeros), every entry read
/// whatever the index (a secret): W words an entry.
template <size_t W>
inline void scan_table(const u64 (*table)[W], size_t count, u64 index, u64* out) {
#if defined(__x86_64__)
  if constexpr (W % 4 == 0) {
    if (kHaveAvx2) return scan_table_avx2<W>(table, count, index, out);
  }
  if constexpr (W % 2 == 0) return scan_table_sse2<W>(table, count, index, out);
#endif
  scan_table_words<W>(table, count, index, out);
}

template <size_t N>
struct Jacobian {
  Limbs<N> x{}, y{}, z{};
};

template <size_t N>
class Curve {
 public:
  using Fe = Limbs<N>;
  using Point = Jacobian<N>;

  /// The base multiples, when given, are [i][j - 1] = j 64^i G (j = 1 .. 32) for every
  /// signed 6-bit window of the order's length plus one bit, affine x then y in the
  /// field's form (Montgomery form; plain for P-521, whose field has R = 1).
  using BaseMultiples = const u64 (*)[32][2 * N];

  /// The odd multiples, when given, are [i] = (2 i + 1) G, affine x then y.
  using OddBaseMultiples = const u64 (*)[2 * N];

  explicit constexpr Curve(const CurveParams<N>& params, BaseMultiples multiples = nullptr,
                           OddBaseMultiples odd = nullptr)
      : c_(params), multiples_(multiples), odd_(odd) {}

  constexpr const CurveParams<N>& params() const { return c_; }
  const ModField<N>& fp() const { return c_.fp; }
  const ModField<N>& fn() const { return c_.fn; }

  Point base() const { return Point{c_.gx, c_.gy, c_.fp.one}; }

  /// 2P (also right for P at infinity, which has Z = 0): by dbl_a3 on the curves with
  /// a = -3 (the NIST ones), else by the general formula.
  Point dbl(const Point& p) const {
    const ModField<N>& f = c_.fp;
    if (c_.a_minus_3) return dbl_a3(p);
    const Fe yy = f.sqr(p.y);
    const Fe zz = f.sqr(p.z);
    const Fe xx = f.sqr(p.x);  // M = 3 X^2 + a Z^4
    const Fe m = f.add(f.add(f.add(xx, xx), xx), f.mul(c_.a, f.sqr(zz)));
    Fe s = f.mul(p.x, yy);  // S = 4 X Y^2
    s = f.add(s, s);
    s = f.add(s, s);
    Point r;
    r.x = f.sub(f.sqr(m), f.add(s, s));
    Fe y4 = f.sqr(yy);  // 8 Y^4
    y4 = f.add(y4, y4);
    y4 = f.add(y4, y4);
    y4 = f.add(y4, y4);
    r.y = f.sub(f.mul(m, f.sub(s, r.x)), y4);
    if constexpr (N >= 8) {
      r.z = f.sub(f.sub(f.sqr(f.add(p.y, p.z)), yy), zz);  // 2 Y Z by a square, cheaper there
    } else {
      const Fe yz = f.mul(p.y, p.z);
      r.z = f.add(yz, yz);
    }
    return r;
  }

  /// 2P for a = -3 with 2Y made first: (2Y)^2 = 4 Y^2 gives S = 4 X Y^2 by one product,
  /// its square halved 8 Y^4, and 2Y Z is Z3; four modular doublings fewer than the
  /// general formula with M = 3 (X - Z^2)(X + Z^2).
  Point dbl_a3(const Point& p) const {
    const ModField<N>& f = c_.fp;
    const Fe zz = f.sqr(p.z);
    const Fe y2 = f.add(p.y, p.y);
    const Fe yy4 = f.sqr(y2);  // 4 Y^2
    Point r;
    r.z = f.mul(y2, p.z);
    const Fe t = f.mul(f.sub(p.x, zz), f.add(p.x, zz));
    const Fe m = f.add(f.add(t, t), t);  // 3 (X - Z^2)(X + Z^2)
    const Fe s = f.mul(p.x, yy4);        // 4 X Y^2
    const Fe y8 = f.half(f.sqr(yy4));    // 8 Y^4
    r.x = f.sub(f.sqr(m), f.add(s, s));
    r.y = f.sub(f.mul(m, f.sub(s, r.x)), y8);
    return r;
  }

  /// The sum by the general formula, with what it tells about the special cases: h_zero
  /// when the x coordinates agree, r_zero when the y coordinates do too (then the result
  /// is wrong and 2P is the sum). Neither input may be infinity.
  Point add_raw(const Point& p, const Point& q, u64* h_zero, u64* r_zero) const {
    const ModField<N>& f = c_.fp;
    const Fe z1z1 = f.sqr(p.z);
    const Fe z2z2 = f.sqr(q.z);
    const Fe u1 = f.mul(p.x, z2z2);
    const Fe u2 = f.mul(q.x, z1z1);
    const Fe s1 = f.mul(f.mul(p.y, q.z), z2z2);
    const Fe s2 = f.mul(f.mul(q.y, p.z), z1z1);
    const Fe h = f.sub(u2, u1);
    const Fe rr = f.sub(s2, s1);
    *h_zero = is_zero_mask(h);
    *r_zero = is_zero_mask(rr);
    const Fe hh = f.sqr(h);
    const Fe hhh = f.mul(h, hh);
    const Fe v = f.mul(u1, hh);
    Point r;
    r.x = f.sub(f.sub(f.sqr(rr), hhh), f.add(v, v));
    r.y = f.sub(f.mul(rr, f.sub(v, r.x)), f.mul(s1, hhh));
    r.z = f.mul(f.mul(p.z, q.z), h);
    return r;
  }

  /// P + Q for points that are never equal (see the callers), either possibly infinity:
  /// the infinite cases are chosen under masks, so the time does not show them.
  Point add_distinct_ct(const Point& p, const Point& q) const {
    u64 hz = 0, rz = 0;
    Point r = add_raw(p, q, &hz, &rz);
    const u64 p_inf = is_zero_mask(p.z);
    const u64 q_inf = is_zero_mask(q.z);
    select_point(r, p_inf, r, q);
    select_point(r, q_inf, r, p);
    return r;
  }

  /// P + Q for public points, any of them.
  Point add_vt(const Point& p, const Point& q) const {
    if (is_zero_mask(p.z) != 0) return q;
    if (is_zero_mask(q.z) != 0) return p;
    u64 hz = 0, rz = 0;
    Point r = add_raw(p, q, &hz, &rz);
    if (hz != 0) return rz != 0 ? dbl(p) : Point{};
    return r;
  }

  static void select_point(Point& r, u64 mask, const Point& a, const Point& b) {
    select(r.x, mask, a.x, b.x);
    select(r.y, mask, a.y, b.y);
    select(r.z, mask, a.z, b.z);
  }

  /// k P for a secret k below n and P on the curve (not infinity), in constant time: fixed
  /// windows of 4 bits over every bit of n's length, each entry of the table read for each
  /// window. The accumulator is m P and the entry w P with m a multiple of 16 below n - 15
  /// and w below 16, so they are equal or opposite only when m = 0 (the accumulator is then
  /// infinity): the sum never needs the doubling formula.
  Point mul_ct(const Point& p, const Fe& k) const {
    Point table[16];
    table[0] = Point{};
    table[1] = p;
    for (size_t i = 2; i < 16; i += 2) {
      table[i] = dbl(table[i / 2]);
      table[i + 1] = add_distinct_ct(table[i], p);
    }
    Point acc{};
    const size_t windows = (c_.order_bits + 3) / 4;
    for (size_t w = windows; w-- > 0;) {
      acc = dbl(dbl(dbl(dbl(acc))));
      const unsigned digit = static_cast<unsigned>(k[w / 16] >> (4 * (w % 16))) & 15;
      Point pick{};
      for (unsigned i = 0; i < 16; ++i) select_point(pick, zero_mask(static_cast<u64>(i ^ digit)), pick, table[i]);
      acc = add_distinct_ct(acc, pick);
    }
    secure_wipe(table, sizeof table);
    return acc;
  }

  /// P + Q for any points, in constant time: the general sum, the doubling when the two
  /// are equal, infinity when they are opposite or both infinite, chosen under masks (the
  /// doubling is made every time).
  Point add_ct(const Point& p, const Point& q) const {
    u64 hz = 0, rz = 0;
    Point r = add_raw(p, q, &hz, &rz);  // opposite points: Z3 = Z1 Z2 H = 0, infinity
    select_point(r, hz & rz, r, dbl(p));
    select_point(r, is_zero_mask(p.z), r, q);
    select_point(r, is_zero_mask(q.z), r, p);
    return r;
  }

  /// k P for a secret k below n and P on the curve (not infinity), in constant time, by
  /// signed windows of B bits: k = sum d_i 2^(B i) with d_i in [-2^(B - 1), 2^(B - 1)] from
  /// the bits B i - 1 .. B i + B - 1 of k, from the top window down, each |d_i| P read from
  /// a table of P .. 2^(B - 1) P by a scan of every entry and negated for a negative digit.
  /// Before the last window the accumulator is A P with A a multiple of 2^B in
  /// (-2^(B - 1) - 1, n / 2^B + 2^(B - 1) + 1), so A = +-d_i mod n only for A = 0 (then it is
  /// infinity): those sums never need the doubling formula. In the last window A = k - d_0
  /// equals d_0 mod n for k = n + 2 d_0 (on P-521 k = n - 18), so that sum is complete.
  template <unsigned B = 5>
  Point mul_signed_ct(const Point& p, const Fe& k) const {
    constexpr size_t kEntries = size_t{1} << (B - 1);
    constexpr size_t kW = (3 * N + 3) / 4 * 4;  // x, y, z, padded for the vector scans
    u64 table[kEntries][kW] = {};
    Point t[kEntries + 1];
    t[1] = p;
    for (size_t j = 2; j <= kEntries; ++j) t[j] = (j % 2 == 0) ? dbl(t[j / 2]) : add_distinct_ct(t[j - 1], p);
    for (size_t j = 1; j <= kEntries; ++j) {
      for (size_t i = 0; i < N; ++i) {
        table[j - 1][i] = t[j].x[i];
        table[j - 1][N + i] = t[j].y[i];
        table[j - 1][2 * N + i] = t[j].z[i];
      }
    }
    const ModField<N>& f = c_.fp;
    constexpr u64 kMask = (u64{2} << B) - 1;  // B + 1 bits
    const size_t windows = (c_.order_bits + B) / B;
    u64 entry[kW];
    Point pick{}, acc{};
    for (size_t w = windows; w-- > 0;) {
      for (unsigned i = 0; i < B; ++i) acc = dbl(acc);
      // The B + 1 bits B w - 1 .. B w + B - 1 (a bit below 0 is 0); which words are read
      // is public.
      u64 bits = 0;
      if (w == 0) {
        bits = (k[0] << 1) & kMask;
      } else {
        const size_t at = B * w - 1, word = at / 64, shift = at % 64;
        if (word < N) bits = k[word] >> shift;
        if (shift > 63 - B && word + 1 < N) bits |= k[word + 1] << (64 - shift);
        bits &= kMask;
      }
      const u64 digit = ((bits + 1) >> 1) - ((bits >> B) << B);  // two's complement
      const u64 negative = 0 - (digit >> 63);
      const u64 magnitude = (digit ^ negative) - negative;
      scan_table<kW>(table, kEntries, magnitude, entry);  // zeros (infinity) for 0
      for (size_t i = 0; i < N; ++i) {
        pick.x[i] = entry[i];
        pick.y[i] = entry[N + i];
        pick.z[i] = entry[2 * N + i];
      }
      select(pick.y, negative, pick.y, f.neg(pick.y));
      acc = w != 0 ? add_distinct_ct(acc, pick) : add_ct(acc, pick);
    }
    secure_wipe(table, sizeof table);
    secure_wipe(t, sizeof t);
    secure_wipe(entry, sizeof entry);
    secure_wipe(&pick, sizeof pick);
    return acc;
  }

  /// P + (x, y) for an affine (x, y) (Z = 1), infinity when q_inf is all ones, P distinct
  /// from (x, y) and its opposite; the infinite cases chosen under masks.
  Point add_affine_ct(const Point& p, const Fe& x, const Fe& y, u64 q_inf) const {
    const ModField<N>& f = c_.fp;
    const Fe z1z1 = f.sqr(p.z);
    const Fe u2 = f.mul(x, z1z1);
    const Fe s2 = f.mul(f.mul(y, p.z), z1z1);
    const Fe h = f.sub(u2, p.x);
    const Fe rr = f.sub(s2, p.y);
    const Fe hh = f.sqr(h);
    const Fe hhh = f.mul(h, hh);
    const Fe v = f.mul(p.x, hh);
    Point r;
    r.x = f.sub(f.sub(f.sqr(rr), hhh), f.add(v, v));
    r.y = f.sub(f.mul(rr, f.sub(v, r.x)), f.mul(p.y, hhh));
    r.z = f.mul(p.z, h);
    select_point(r, is_zero_mask(p.z), r, Point{x, y, f.one});
    select_point(r, q_inf, r, p);
    return r;
  }

  /// k G for a secret k in [1, n - 1], in constant time: with the base multiples, k in
  /// signed digits d_i in [-32, 32] of 6 bits (k = sum d_i 64^i; d_i from the bits 6 i - 1
  /// .. 6 i + 5 of k), and the sum of the entries |d_i| 64^i G they select, negated for a
  /// negative digit (every entry of a window read). The partial sum's scalar is below
  /// 64^i / 1.9 in absolute value and the entry's at least 64^i, both below n / 2 but in
  /// the top window, where an equal or opposite pair would make k above n - 1 or 0: the
  /// sum never needs the doubling formula. Without the multiples, mul_ct.
  Point mul_base_ct(const Fe& k) const {
    if (multiples_ == nullptr) return mul_ct(base(), k);
    const ModField<N>& f = c_.fp;
    Point acc{};
    Fe x{}, y{};  // the entry a window selects (which one is secret)
    u64 entry[2 * N];
    const size_t windows = (c_.order_bits + 6) / 6;
    for (size_t w = 0; w < windows; ++w) {
      // The 7 bits 6 w - 1 .. 6 w + 5 (a bit below 0 is 0); which words are read is public.
      u64 bits = 0;
      if (w == 0) {
        bits = (k[0] << 1) & 0x7F;
      } else {
        const size_t at = 6 * w - 1, word = at / 64, shift = at % 64;
        if (word < N) bits = k[word] >> shift;
        if (shift > 57 && word + 1 < N) bits |= k[word + 1] << (64 - shift);
        bits &= 0x7F;
      }
      const u64 digit = ((bits + 1) >> 1) - ((bits >> 6) << 6);  // two's complement
      const u64 negative = 0 - (digit >> 63);
      const u64 magnitude = (digit ^ negative) - negative;
      scan_table<2 * N>(multiples_[w], 32, magnitude, entry);
      for (size_t i = 0; i < N; ++i) {
        x[i] = entry[i];
        y[i] = entry[N + i];
      }
      select(y, negative, y, f.neg(y));
      acc = add_affine_ct(acc, x, y, zero_mask(magnitude));
    }
    secure_wipe(x.data(), sizeof x);
    secure_wipe(y.data(), sizeof y);
    secure_wipe(entry, sizeof entry);
    return acc;
  }

  /// P + (x, y) for public points, P any (also infinity or (x, y) itself).
  Point add_affine_vt(const Point& p, const Fe& x, const Fe& y) const {
    const ModField<N>& f = c_.fp;
    if (is_zero_mask(p.z) != 0) return Point{x, y, f.one};
    const Fe z1z1 = f.sqr(p.z);
    const Fe h = f.sub(f.mul(x, z1z1), p.x);
    const Fe rr = f.sub(f.mul(f.mul(y, p.z), z1z1), p.y);
    if (is_zero_mask(h) != 0) return is_zero_mask(rr) != 0 ? dbl(p) : Point{};
    const Fe hh = f.sqr(h);
    const Fe hhh = f.mul(h, hh);
    const Fe v = f.mul(p.x, hh);
    Point r;
    r.x = f.sub(f.sub(f.sqr(rr), hhh), f.add(v, v));
    r.y = f.sub(f.mul(rr, f.sub(v, r.x)), f.mul(p.y, hhh));
    r.z = f.mul(p.z, h);
    return r;
  }

  /// u1 G + u2 Q for public scalars (below n) and a public Q, by interleaved NAF chains:
  /// width 5 for Q (its odd multiples made here), width 7 for G where its odd multiples
  /// are tabled (added in affine form), else width 5 for G too.
  Point mul2_vt(const Fe& u1, const Point& q, const Fe& u2) const {
    constexpr int kWidth = 5;
    constexpr int kOdd = 1 << (kWidth - 2);  // 1 Q, 3 Q, ..., 15 Q
    Point tg[kOdd], tq[kOdd];
    if (odd_ == nullptr) odd_multiples(base(), tg, kOdd);
    odd_multiples(q, tq, kOdd);
    int8_t n1[64 * N + 1], n2[64 * N + 1];
    const size_t l1 = naf(u1, odd_ != nullptr ? 7 : kWidth, n1);
    const size_t l2 = naf(u2, kWidth, n2);
    Point acc{};
    for (size_t i = (l1 > l2 ? l1 : l2); i-- > 0;) {
      acc = dbl(acc);
      if (i < l1 && n1[i] != 0) {
        const int d = n1[i];
        if (odd_ != nullptr) {
          Fe x{}, y{};
          for (size_t w = 0; w < N; ++w) {
            x[w] = odd_[(d > 0 ? d : -d) / 2][w];
            y[w] = odd_[(d > 0 ? d : -d) / 2][N + w];
          }
          acc = add_affine_vt(acc, x, d > 0 ? y : c_.fp.neg(y));
        } else {
          acc = add_vt(acc, d > 0 ? tg[d / 2] : negate(tg[-d / 2]));
        }
      }
      if (i < l2 && n2[i] != 0) acc = add_vt(acc, n2[i] > 0 ? tq[n2[i] / 2] : negate(tq[-n2[i] / 2]));
    }
    return acc;
  }

  Point negate(const Point& p) const { return Point{p.x, c_.fp.neg(p.y), p.z}; }

  /// Affine coordinates (plain form) of a point other than infinity; constant time.
  void to_affine(const Point& p, Fe& x, Fe& y) const {
    const ModField<N>& f = c_.fp;
    const Fe zi = f.inv(p.z);
    const Fe zi2 = f.sqr(zi);
    x = f.from_mont(f.mul(p.x, zi2));
    y = f.from_mont(f.mul(p.y, f.mul(zi2, zi)));
  }

  /// Whether y^2 = x^3 + a x + b for x, y in Montgomery form, as a mask (constant time).
  u64 on_curve_mask(const Fe& xm, const Fe& ym) const {
    const ModField<N>& f = c_.fp;
    const Fe lhs = f.sqr(ym);
    const Fe rhs = f.add(f.mul(f.add(f.sqr(xm), c_.a), xm), c_.b);
    Fe d{};
    sub_words(d, lhs, rhs);
    return is_zero_mask(d);
  }

  /// Reads 0x04 || x || y (field-sized coordinates) into a point when it lies on the curve:
  /// true then. Compressed and other forms are refused.
  bool decode(std::span<const uint8_t> bytes, Point& out) const {
    const size_t l = c_.field_bytes;
    if (bytes.size() != 1 + 2 * l || bytes[0] != 0x04) return false;
    const Fe x = limbs_from_be<N>(bytes.subspan(1, l));
    const Fe y = limbs_from_be<N>(bytes.subspan(1 + l, l));
    if (c_.fp.reduced_mask(x) == 0 || c_.fp.reduced_mask(y) == 0) return false;
    const ModField<N>& f = c_.fp;
    const Fe xm = f.to_mont(x), ym = f.to_mont(y);
    if (on_curve_mask(xm, ym) == 0) return false;
    out = Point{xm, ym, f.one};
    return true;
  }

  /// 0x04 || x || y of a point other than infinity.
  void encode(const Point& p, std::span<uint8_t> out) const {
    const size_t l = c_.field_bytes;
    Fe x{}, y{};
    to_affine(p, x, y);
    out[0] = 0x04;
    limbs_to_be(x, out.subspan(1, l));
    limbs_to_be(y, out.subspan(1 + l, l));
  }

 private:
  void odd_multiples(const Point& p, Point* t, int count) const {
    t[0] = p;
    const Point twice = dbl(p);
    for (int i = 1; i < count; ++i) t[i] = add_vt(t[i - 1], twice);
  }

  // Width-w NAF digits of k, least significant first; returns their count.
  static size_t naf(const Fe& k, int w, int8_t* out) {
    Limbs<N + 1> d{};
    for (size_t i = 0; i < N; ++i) d[i] = k[i];
    size_t len = 0;
    const int full = 1 << w, half = 1 << (w - 1);
    auto nonzero = [&] {
      for (u64 x : d)
        if (x != 0) return true;
      return false;
    };
    while (nonzero()) {
      int digit = 0;
      if ((d[0] & 1) != 0) {
        digit = static_cast<int>(d[0] & static_cast<u64>(full - 1));
        if (digit >= half) digit -= full;
        // d -= digit
        if (digit > 0) {
          Limbs<N + 1> t{};
          t[0] = static_cast<u64>(digit);
          sub_words(d, d, t);
        } else {
          Limbs<N + 1> t{};
          t[0] = static_cast<u64>(-digit);
          add_words(d, d, t);
        }
      }
      out[len++] = static_cast<int8_t>(digit);
      for (size_t i = 0; i < N; ++i) d[i] = (d[i] >> 1) | (d[i + 1] << 63);
      d[N] >>= 1;
    }
    return len;
  }

  CurveParams<N> c_;
  BaseMultiples multiples_;
  OddBaseMultiples odd_;
};

}  // namespace owl::ec_detail

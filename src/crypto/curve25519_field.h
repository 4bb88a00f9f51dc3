// Arithmetic in GF(2^255 - 19), the field of Curve25519 and edwards25519 (RFC 7748,
// RFC 8032). Internal to crypto/: the X25519 and Ed25519 files build on it.
//
// An element is five unsigned 64-bit limbs in radix 2^51, value = sum v[i] * 2^(51 i),
// not necessarily reduced. Products use unsigned __int128 accumulators.
//
// Limb bounds (the contract of each function), with M = 2^51 + 2^13:
// - mul and sqr take limbs below 2^54 and return limbs below M; mul_small takes limbs
//   below 2^54 and a factor below 2^17, and returns limbs below M;
// - add returns the limb-wise sum (no carry);
// - sub(a, b) takes b with limbs no larger than those of 4 p (2^53 - 76 for the lowest,
//   2^53 - 4 for the others: any sum of two products qualifies) and returns a - b + 4 p
//   limb-wise, so its limbs are below a's plus 2^53;
// - carry returns limbs below 2^52 for limbs below 2^63;
// - to_bytes takes limbs below 2^63 and writes the unique value below p.
//
// CT: nothing here branches on or indexes memory by an element's value; cmov and cswap
// select by masks.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace owl::f25519 {

using u64 = uint64_t;
using u128 = unsigned __int128;

inline constexpr u64 kMask51 = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

inline constexpr Fe kZero{{0, 0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0, 0}};

inline void add(Fe& r, const Fe& a, const Fe& b) {
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
}

inline void sub(Fe& r, const Fe& a, const Fe& b) {
  // 4 p in radix 2^51: every limb 2^53 - 4, the lowest 2^53 - 76.
  r.v[0] = a.v[0] + ((kMask51 - 18) << 2) - b.v[0];
  r.v[1] = a.v[1] + (kMask51 << 2) - b.v[1];
  r.v[2] = a.v[2] + (kMask51 << 2) - b.v[2];
  r.v[3] = a.v[3] + (kMask51 << 2) - b.v[3];
  r.v[4] = a.v[4] + (kMask51 << 2) - b.v[4];
}

inline void neg(Fe& r, const Fe& a) { sub(r, kZero, a); }

inline void carry(Fe& r, const Fe& a) {
  u64 c0 = a.v[0] >> 51, c1 = a.v[1] >> 51, c2 = a.v[2] >> 51, c3 = a.v[3] >> 51, c4 = a.v[4] >> 51;
  r.v[0] = (a.v[0] & kMask51) + 19 * c4;
  r.v[1] = (a.v[1] & kMask51) + c0;
  r.v[2] = (a.v[2] & kMask51) + c1;
  r.v[3] = (a.v[3] & kMask51) + c2;
  r.v[4] = (a.v[4] & kMask51) + c3;
}

// Carries five 128-bit column sums into limbs below M, in two chains side by side
// (0 -> 1 -> 2 -> 3 and 3 -> 4 -> 0 -> 1), which halves the latency of one chain. For
// inputs below 2^54 every column is below 77 * 2^108 < 2^114.3 (column 4, without the
// factor 19, below 5 * 2^108), so each carry fits in 64 bits: 19 times the carry of column 4
// plus r0 is below 2^63.7, the carry of column 2 plus r3 below 2^63.5, and what they pass
// on to r1 and r4 is below 2^13.
inline void reduce_columns(Fe& r, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  u64 r0 = static_cast<u64>(t0) & kMask51;
  u64 r3 = static_cast<u64>(t3) & kMask51;
  t1 += static_cast<u64>(t0 >> 51);
  t4 += static_cast<u64>(t3 >> 51);
  u64 r1 = static_cast<u64>(t1) & kMask51;
  u64 r4 = static_cast<u64>(t4) & kMask51;
  t2 += static_cast<u64>(t1 >> 51);
  r0 += static_cast<u64>(t4 >> 51) * 19;
  const u64 r2 = static_cast<u64>(t2) & kMask51;
  r3 += static_cast<u64>(t2 >> 51);
  r1 += r0 >> 51;
  r0 &= kMask51;
  r4 += r3 >> 51;
  r3 &= kMask51;
  r.v[0] = r0;
  r.v[1] = r1;
  r.v[2] = r2;
  r.v[3] = r3;
  r.v[4] = r4;
}

inline void mul(Fe& r, const Fe& a, const Fe& b) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const u64 b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 t0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
  u128 t1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
  u128 t2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
  u128 t3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
  u128 t4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
  reduce_columns(r, t0, t1, t2, t3, t4);
}

inline void sqr(Fe& r, const Fe& a) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
  const u64 a3_19 = a3 * 19, a4_19 = a4 * 19;
  u128 t0 = u128(a0) * a0 + u128(d1) * a4_19 + u128(d2) * a3_19;
  u128 t1 = u128(d0) * a1 + u128(d2) * a4_19 + u128(a3) * a3_19;
  u128 t2 = u128(d0) * a2 + u128(a1) * a1 + u128(d3) * a4_19;
  u128 t3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * a4_19;
  u128 t4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  reduce_columns(r, t0, t1, t2, t3, t4);
}

/// r = a^(2^n) (n >= 1).
inline void sqr_n(Fe& r, const Fe& a, int n) {
  sqr(r, a);
  for (int i = 1; i < n; ++i) sqr(r, r);
}

/// r = a * k for k below 2^17.
inline void mul_small(Fe& r, const Fe& a, u64 k) {
  reduce_columns(r, u128(a.v[0]) * k, u128(a.v[1]) * k, u128(a.v[2]) * k, u128(a.v[3]) * k, u128(a.v[4]) * k);
}

/// r = b when flag is 1, unchanged when 0 (flag must be 0 or 1).
inline void cmov(Fe& r, const Fe& b, u64 flag) {
  const u64 mask = 0 - flag;
  for (int i = 0; i < 5; ++i) r.v[i] ^= mask & (r.v[i] ^ b.v[i]);
}

/// Swaps a and b when flag is 1 (flag must be 0 or 1).
inline void cswap(Fe& a, Fe& b, u64 flag) {
  const u64 mask = 0 - flag;
  for (int i = 0; i < 5; ++i) {
    u64 x = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

/// The 255 low bits of 32 little-endian bytes (bit 255 is ignored).
void from_bytes(Fe& r, std::span<const uint8_t, 32> s);
/// The value reduced below p as 32 little-endian bytes.
void to_bytes(std::span<uint8_t, 32> s, const Fe& a);

/// r = a^(p - 2) = 1 / a (0 for 0).
void invert(Fe& r, const Fe& a);
/// r = a^((p - 5) / 8), the core of the square root.
void pow22523(Fe& r, const Fe& a);

/// 1 when a = 0 mod p, else 0.
u64 is_zero(const Fe& a);
/// The lowest bit of a reduced below p (the "sign" of RFC 8032).
u64 is_negative(const Fe& a);
/// 1 when a = b mod p, else 0.
u64 equal(const Fe& a, const Fe& b);

}  // namespace owl::f25519

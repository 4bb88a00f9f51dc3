// The group of edwards25519, -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19) (RFC 8032
// section 5.1), and its scalars modulo the prime order L = 2^252 +
// 27742317777372353535851937790883648493. Internal to crypto/: Ed25519 and the
// Curve25519 key pairs build on it.
//
// Points are kept in extended coordinates (X : Y : Z : T) with x = X / Z, y = Y / Z and
// x y = T / Z (Hisil, Wong, Carter, Dawson, "Twisted Edwards curves revisited", 2008).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/curve25519_field.h"

namespace owl::edwards25519 {

using f25519::Fe;

struct Point {
  Fe X, Y, Z, T;
};

/// An affine point as (y + x, y - x, 2 d x y), the form the base-point tables keep.
struct Niels {
  Fe yplusx, yminusx, xy2d;
};

/// The neutral element (0, 1).
Point identity();
/// The base point B of RFC 8032.
Point base_point();

/// Decodes 32 bytes (RFC 8032 section 5.1.3): false when y is not below p, when no x
/// makes a point of the curve, or for x = 0 with the sign bit set. Variable time (the
/// input is public).
[[nodiscard]] bool decode(Point& r, std::span<const uint8_t, 32> s);
/// The 32-byte encoding of RFC 8032 section 5.1.2.
void encode(std::span<uint8_t, 32> s, const Point& p);

void add(Point& r, const Point& p, const Point& q);
void dbl(Point& r, const Point& p);
void negate(Point& r, const Point& p);
/// True when p and q are the same point (projective comparison).
bool equal(const Point& p, const Point& q);

/// r = [k] B for a scalar of 32 little-endian bytes with the top bit clear (any reduced
/// scalar or clamped secret). CT: fixed sequence of operations and table reads.
void scalarmult_base(Point& r, std::span<const uint8_t, 32> k);
/// r = [k] p, same conditions on k. CT as scalarmult_base.
void scalarmult(Point& r, std::span<const uint8_t, 32> k, const Point& p);
/// r = [a] p + [b] B for public scalars below 2^253. Variable time.
void double_scalarmult_vartime(Point& r, std::span<const uint8_t, 32> a, const Point& p,
                               std::span<const uint8_t, 32> b);

/// u = (1 + y) / (1 - y), the Montgomery u-coordinate of Curve25519 for this point
/// (RFC 7748 section 4.1), as 32 bytes.
void to_montgomery_u(std::span<uint8_t, 32> u, const Point& p);

extern const Niels kBaseComb[32][8];
extern const Niels kBaseOdd[64];

// Scalars modulo L, 32 little-endian bytes.

/// r = s mod L for a 64-byte little-endian s (a SHA-512 output). CT.
void sc_reduce(std::span<uint8_t, 32> r, std::span<const uint8_t, 64> s);
/// r = (a b + c) mod L for a, b, c below 2^256. CT.
void sc_muladd(std::span<uint8_t, 32> r, std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b,
               std::span<const uint8_t, 32> c);
/// True when s < L (the canonical form a signature's S must have).
bool sc_is_canonical(std::span<const uint8_t, 32> s);

}  // namespace owl::edwards25519

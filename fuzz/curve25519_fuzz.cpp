// Points, signatures and u-coordinates of Curve25519 as they arrive from outside. Input: 32
// bytes of a point encoding (also a u-coordinate), 64 bytes of R || S (also a scalar in
// the first half), then the message. Decoding must agree with a plain check of the curve
// equation, a decoded point must encode back to its bytes, verification must answer
// without reading outside, and both X25519 ladders must give the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "crypto/curve25519_field.h"
#include "crypto/ed25519.h"
#include "crypto/edwards25519.h"
#include "crypto/x25519.h"

namespace {

namespace f = owl::f25519;

constexpr f::Fe kD{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};

// Whether the bytes encode a point, by Euler's criterion on x^2 = (y^2 - 1) / (d y^2 + 1)
// instead of the square root the decoder takes.
bool plain_decodes(std::span<const uint8_t, 32> s) {
  f::Fe y;
  f::from_bytes(y, s);
  uint8_t again[32];
  f::to_bytes(again, y);
  again[31] |= s[31] & 0x80;
  if (std::memcmp(again, s.data(), 32) != 0) return false;  // y >= p
  f::Fe yy, u, v, x2, t, c;
  f::sqr(yy, y);
  f::sub(u, yy, f::kOne);
  f::carry(u, u);
  f::mul(v, yy, kD);
  f::add(v, v, f::kOne);
  f::invert(v, v);
  f::mul(x2, u, v);
  if (f::is_zero(x2)) return (s[31] & 0x80) == 0;  // x = 0 has no negative form
  // x2^((p - 1) / 2) = (x2^((p - 5) / 8))^4 x2^2 is 1 exactly for squares.
  f::pow22523(t, x2);
  f::sqr(t, t);
  f::sqr(t, t);
  f::sqr(c, x2);
  f::mul(t, t, c);
  return f::equal(t, f::kOne) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 96 || size > 4096) return 0;
  const std::span<const uint8_t, 32> point(data, 32);
  const std::span<const uint8_t, 64> signature(data + 32, 64);
  const std::span<const uint8_t> message(data + 96, size - 96);

  owl::edwards25519::Point p;
  const bool decoded = owl::edwards25519::decode(p, point);
  if (decoded != plain_decodes(point)) std::abort();
  if (decoded) {
    uint8_t again[32];
    owl::edwards25519::encode(again, p);
    if (std::memcmp(again, data, 32) != 0) std::abort();
  }
  (void)owl::ed25519_verify(signature, point, message);

  uint8_t chosen[32], portable[32];
  const bool a = owl::x25519(chosen, signature.first<32>(), point);
  const bool b = owl::x25519_portable(portable, signature.first<32>(), point);
  if (a != b || std::memcmp(chosen, portable, 32) != 0) std::abort();
  return 0;
}

// X25519 by the Montgomery ladder of RFC 7748 section 5.
#include "crypto/x25519.h"

#include <cstring>

#include "crypto/curve25519_field.h"
#include "crypto/edwards25519.h"
#include "crypto/x25519_ifma.h"
#include "env/secure_mem.h"

namespace owl {

using namespace f25519;

void x25519_clamp(std::span<uint8_t, 32> scalar) {
  // Clearing the low three bits makes the scalar a multiple of 8, which cancels any small-order
  // component of the input point.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

namespace {

// The ladder of RFC 7748 section 5 on u = x1 for the clamped scalar k; returns x2 / z2 in
// (x2, z2). Limbs stay within the field's contract: sums and differences of products feed
// the products, and every subtrahend is a product.
void ladder(Fe& x2, Fe& z2, const Fe& x1, const uint8_t* k) {
  Fe x3 = x1, z3 = kOne;
  x2 = kOne;
  z2 = kZero;
  Fe a, aa, b, bb, e, c, d, da, cb;
  // Swaps are deferred: swap becomes the XOR of neighbouring bits, so bits 1, 1, 0 give 1, 0, 1.
  // The pairs trade places only where the bit changes, and the swap after the loop settles the
  // last one.
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    cswap(x2, x3, swap);
    cswap(z2, z3, swap);
    swap = bit;
    add(a, x2, z2);
    sub(b, x2, z2);
    add(c, x3, z3);
    sub(d, x3, z3);
    sqr(aa, a);
    sqr(bb, b);
    mul(da, d, a);
    mul(cb, c, b);
    sub(e, aa, bb);
    add(x3, da, cb);
    sqr(x3, x3);
    sub(z3, da, cb);
    sqr(z3, z3);
    mul(z3, z3, x1);
    mul(x2, aa, bb);
    // The products that need a are done, so it serves as scratch here. aa + 121665 e equals bb +
    // 121666 e because e = aa - bb.
    mul_small(a, e, 121665);
    add(a, a, aa);
    mul(z2, e, a);
  }
  cswap(x2, x3, swap);
  cswap(z2, z3, swap);
  // x2 and z2 are left out because they carry the result; finish wipes them.
  Fe* wipe[] = {&x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb};
  for (Fe* f : wipe) secure_wipe(f, sizeof *f);
}

bool finish(std::span<uint8_t, 32> out, Fe& x2, Fe& z2) {
  invert(z2, z2);
  mul(x2, x2, z2);
  to_bytes(out, x2);
  // Every byte is ORed in without an early exit, so the time does not tell where a nonzero byte
  // lies.
  uint8_t acc = 0;
  for (uint8_t byte : out) acc |= byte;
  secure_wipe(&x2, sizeof x2);
  secure_wipe(&z2, sizeof z2);
  return acc != 0;
}

bool x25519_with(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> u,
                 bool vector) {
  SecureArray<uint8_t, 32> k;
  // The clamp works on a copy, leaving the caller's scalar as it was. Both inputs are read before
  // finish writes out.
  std::memcpy(k.begin(), scalar.data(), 32);
  x25519_clamp(k.span());
  Fe x1, x2, z2;
  from_bytes(x1, u);
  if (vector) {
    detail::x25519_ladder_ifma(x2.v, z2.v, x1.v, k.begin());
  } else {
    ladder(x2, z2, x1, k.begin());
  }
  return finish(out, x2, z2);
}

}  // namespace

bool x25519(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> u) {
  return x25519_with(out, scalar, u, detail::x25519_ifma_available());
}

bool x25519_portable(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
                     std::span<const uint8_t, 32> u) {
  return x25519_with(out, scalar, u, false);
}

void x25519_public_key(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar) {
  SecureArray<uint8_t, 32> k;
  std::memcpy(k.begin(), scalar.data(), 32);
  x25519_clamp(k.span());
  edwards25519::Point p;
  edwards25519::scalarmult_base(p, k.span());
  edwards25519::to_montgomery_u(out, p);
  // p is computed from the secret scalar, so it is wiped once its u-coordinate has been written.
  secure_wipe(&p, sizeof p);
}

}  // namespace owl

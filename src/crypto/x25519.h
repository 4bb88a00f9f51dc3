// X25519 (RFC 7748 section 5) and Curve25519 key pairs. Scalars and u-coordinates are 32
// bytes in the little-endian order of RFC 7748; key packets store the secret scalar the
// other way round (see the ECDH key objects).
#pragma once

#include <cstdint>
#include <span>

namespace owl {

inline constexpr size_t kX25519Size = 32;

/// Clamps a scalar as RFC 7748 section 5 decodes it: bits 0, 1, 2 and 255 cleared, bit 254
/// set.
void x25519_clamp(std::span<uint8_t, 32> scalar);

/// out = X25519(scalar, u): the scalar is clamped and the top bit of u ignored, as RFC
/// 7748 section 5 decodes them. Returns false when the result is all zero (u of small
/// order), true otherwise; out is written in both cases. CT in the scalar (Montgomery
/// ladder with conditional swaps).
[[nodiscard]] bool x25519(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
                          std::span<const uint8_t, 32> u);

/// The same through the portable ladder only (no vector instructions), for tests and
/// benchmarks that compare the two.
[[nodiscard]] bool x25519_portable(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
                                   std::span<const uint8_t, 32> u);

/// The public u-coordinate of a scalar, X25519(scalar, 9), by the fixed-base multiplication
/// of edwards25519 (the same result, several times faster). CT in the scalar.
void x25519_public_key(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar);

}  // namespace owl

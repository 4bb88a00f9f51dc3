// The X25519 ladder on four lanes of 256-bit vectors with the 52-bit multiply-add of
// AVX-512 IFMA, for x86-64 processors that have it. Internal to crypto/: x25519.cpp
// chooses it.
#pragma once

#include <cstdint>

namespace owl::detail {

/// True when this build and processor can run x25519_ladder_ifma.
bool x25519_ifma_available() noexcept;

/// The Montgomery ladder of RFC 7748 section 5 on u (five limbs of 51 bits) for the
/// clamped scalar k (32 bytes): x2 and z2 of the result as five limbs each, below 2^52 and
/// not reduced. CT: a fixed sequence of instructions, lanes swapped by masks.
void x25519_ladder_ifma(uint64_t x2[5], uint64_t z2[5], const uint64_t u[5], const uint8_t* k) noexcept;

}  // namespace owl::detail

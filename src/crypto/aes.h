// AES-128, AES-192 and AES-256 (FIPS 197), encryption direction only, for CFB. The
// descriptors are kAes128Desc, kAes192Desc and kAes256Desc in crypto/cipher.h.
//
// Two forms share one schedule (the round keys as bytes, in the order of FIPS 197): AES-NI
// where CPUID reports it, and a portable form that computes the S-box arithmetically
// (inversion in GF(2^8) and the affine map, eight bytes at a time in a 64-bit word), so
// that no table is indexed by key or data bytes.
// CT: neither form branches on or indexes memory by secret bytes.
#pragma once

#include <cstdint>

#include "crypto/cipher.h"

namespace owl {

/// The key schedule: (rounds + 1) round keys of 16 bytes, and the number of rounds.
struct AesSchedule {
  uint8_t round_keys[15 * 16];
  uint32_t rounds;  // 10, 12 or 14
};

/// True when the registered AES descriptors encrypt with AES-NI.
bool aes_uses_instructions() noexcept;

/// The three ciphers through the portable form only, for tests and benchmarks that compare
/// the two forms. Same names, numbers and schedules as the registered ones; not in the
/// registry.
extern const CipherDesc kAes128PortableDesc;
extern const CipherDesc kAes192PortableDesc;
extern const CipherDesc kAes256PortableDesc;

}  // namespace owl

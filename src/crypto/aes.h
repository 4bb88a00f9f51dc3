// AES-128, AES-192 and AES-256 (FIPS 197), the encryption direction for CFB (and one
// block of the inverse cipher for key unwrap). The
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

/// The inverse cipher on one block, over the schedule of a context keyed by any of the
/// descriptors (CipherContext::schedule()); portable form, same CT property. For the key
/// unwrap of RFC 3394; bulk data never needs it (CFB).
void aes_decrypt_block(const void* schedule, const uint8_t* in, uint8_t* out) noexcept;

/// True when the registered AES descriptors encrypt with AES-NI.
bool aes_uses_instructions() noexcept;

/// The three ciphers through the portable form only, for tests and benchmarks that compare
/// the two forms. Same names, numbers and schedules as the registered ones; not in the
/// registry.
extern const CipherDesc kAes128PortableDesc;
extern const CipherDesc kAes192PortableDesc;
extern const CipherDesc kAes256PortableDesc;

}  // namespace owl

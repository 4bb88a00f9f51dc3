// The pieces of the cipher wash shared by the three ciphers. Internal to crypto/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/cipher.h"
#include "env/secure_mem.h"

namespace owl::detail {

/// Feeds the wash data to `step` in 8-byte blocks: the whole blocks, then a final block of
/// the remaining 0..7 bytes, 0x80 and zeros with the data length modulo 65536 (big-endian)
/// in its last two bytes; when fewer than two bytes are free after the 0x80, that block
/// goes alone and a block of zeros carries the length.
void wash_blocks(const uint8_t* bytes, size_t length,
                 void (*step)(void* state, const uint8_t* block), void* state) noexcept;

/// The wash of the 16-byte-key ciphers (IDEA, CAST5). `h` holds the current key on entry;
/// for each block M: K1 = H2 || M, T1 = E_K1(H1), K2 = M || T1, T2 = E_K2(H2),
/// H1 ^= T1, H2 ^= T2; finally the schedule is set from H and `h` is wiped.
void wash_key16(const CipherDesc& desc, void* schedule, std::span<uint8_t, 16> h,
                const uint8_t* bytes, size_t length) noexcept;

/// The same, starting from the key read out of the schedule: the low 16 bits of its first
/// eight words, big-endian (IDEA's first eight subkeys are the key; CAST5's Km1, Kr1, ...,
/// Km4, Kr4 stand for it).
template <typename Word>
void wash_key16_from_words(const CipherDesc& desc, void* schedule, const Word* words,
                           const uint8_t* bytes, size_t length) noexcept {
  SecureArray<uint8_t, 16> h;
  for (int i = 0; i < 8; ++i) {
    h[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    h[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  wash_key16(desc, schedule, h.span(), bytes, length);
}

}  // namespace owl::detail

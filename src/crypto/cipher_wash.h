// The pieces of the cipher wash shared by the three ciphers. Internal to crypto/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/cipher.h"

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

}  // namespace owl::detail

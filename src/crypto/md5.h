// MD5 (RFC 1321). The descriptor is kMd5Desc in crypto/hash.h; the block transform is
// also used on its own by the random pool as its mixing function.
#pragma once

#include <cstdint>
#include <span>

namespace owl {

/// One MD5 compression: `chain` (4 words) is updated in place with the 16 message words
/// of `block` (as numbers; for bytes, the words are read little-endian).
void md5_transform(std::span<uint32_t, 4> chain, std::span<const uint32_t, 16> block) noexcept;

/// The same over a 64-byte block read as little-endian words.
void md5_transform_bytes(std::span<uint32_t, 4> chain, std::span<const uint8_t, 64> block) noexcept;

/// The MD5 initial chaining value.
inline constexpr uint32_t kMd5Init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

}  // namespace owl

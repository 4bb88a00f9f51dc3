// Radix-64 of RFC 2440 section 6.3 (the base64 alphabet, "=" padding): the encoding of
// armored data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace owl {

/// The 64 characters, by value.
inline constexpr char kRadix64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// Characters that encoding `length` bytes produces: 4 per started group of 3.
constexpr size_t radix64_encoded_size(size_t length) { return (length + 2) / 3 * 4; }

/// Encodes `in` into `out` (at least radix64_encoded_size(in.size()) characters, not
/// terminated); a last group of 1 or 2 bytes is padded with "==" or "=". Returns the count
/// of characters written.
size_t radix64_encode(std::span<const uint8_t> in, char* out) noexcept;

}  // namespace owl

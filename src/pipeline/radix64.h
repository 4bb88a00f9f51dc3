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

/// Decodes whole groups of four characters from `in` into `out` (at least
/// in.size() / 4 * 3 bytes). "=" may pad the last group only ("xx==" or "xxx="). Returns
/// the count of bytes written, or -1 when the length is not a multiple of 4, a character
/// is outside the alphabet or padding stands anywhere else.
long radix64_decode(std::span<const char> in, uint8_t* out) noexcept;

}  // namespace owl

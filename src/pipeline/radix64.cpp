/*
 * Converts between bytes and radix-64 text using two tables built at compile time from the same
 * alphabet. Encoding looks up two characters per 12 bits, while decoding maps each character to
 * its value or to a marker with high bits set.
 */
#include "pipeline/radix64.h"

#include <array>
#include <bit>
#include <cstring>

namespace owl {

namespace {

// Two characters for every 12-bit value: one lookup per half of a 3-byte group.
constexpr std::array<uint16_t, 4096> make_pairs() {
  std::array<uint16_t, 4096> t{};
  for (uint32_t v = 0; v < 4096; ++v) {
    auto hi = static_cast<uint8_t>(kRadix64Alphabet[v >> 6]);
    auto lo = static_cast<uint8_t>(kRadix64Alphabet[v & 63]);
    // Stored in memory order (first character first) on either byte order.
    t[v] = std::endian::native == std::endian::little ? static_cast<uint16_t>(hi | (lo << 8))
                                                      : static_cast<uint16_t>((hi << 8) | lo);
  }
  return t;
}

constexpr std::array<uint16_t, 4096> pairs = make_pairs();

}  // namespace

size_t radix64_encode(std::span<const uint8_t> in, char* out) noexcept {
  const uint8_t* p = in.data();
  size_t n = in.size();
  char* o = out;
  for (; n >= 3; n -= 3, p += 3, o += 4) {
    // For example, 4D 61 6E splits into 0x4D6 and 0x16E, whose pairs are "TW" and "Fu".
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
  }
  if (n > 0) {
    // Missing bytes count as zero bits: a lone 4D gives the values 19 and 16, hence "TQ==".
    uint32_t v = uint32_t{p[0]} << 16;
    if (n == 2) v |= uint32_t{p[1]} << 8;
    o[0] = kRadix64Alphabet[(v >> 18) & 63];
    o[1] = kRadix64Alphabet[(v >> 12) & 63];
    o[2] = n == 2 ? kRadix64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

namespace {

// Value of each character, 0x40 for "=", 0xFF for characters outside the alphabet.
constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> t{};
  // Zero cannot mark a bad character because it is the value of "A".
  for (auto& v : t) v = 0xFF;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kRadix64Alphabet[i])] = i;
  t['='] = 0x40;
  return t;
}

constexpr std::array<uint8_t, 256> values = make_values();

}  // namespace

long radix64_decode(std::span<const char> in, uint8_t* out) noexcept {
  if (in.size() % 4 != 0) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t groups = in.size() / 4;
  uint8_t* o = out;
  for (size_t g = 0; g < groups; ++g, p += 4) {
    // When a later group is refused, the bytes of earlier groups are already in out.
    uint32_t a = values[p[0]], b = values[p[1]], c = values[p[2]], d = values[p[3]];
    // Values 0 to 63 leave the top two bits clear, so one test on the combined values catches both
    // padding and bad characters.
    if (((a | b | c | d) & 0xC0) == 0) {
      uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<uint8_t>(v >> 16);
      o[1] = static_cast<uint8_t>(v >> 8);
      o[2] = static_cast<uint8_t>(v);
      o += 3;
      continue;
    }
    // Padding: only in the last group, "xx==" or "xxx=".
    if (g + 1 != groups || ((a | b) & 0xC0) != 0 || d != 0x40 || (c & 0x80) != 0) return -1;
    // One byte remains: "TQ==" gives (19 << 2) | (16 >> 4) = 0x4D. The low four bits of b are
    // dropped unchecked.
    if (c == 0x40) {
      *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    } else {
      uint32_t v = (a << 18) | (b << 12) | (c << 6);
      o[0] = static_cast<uint8_t>(v >> 16);
      o[1] = static_cast<uint8_t>(v >> 8);
      o += 2;
    }
  }
  return static_cast<long>(o - out);
}

}  // namespace owl

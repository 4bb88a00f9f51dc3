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
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
  }
  if (n > 0) {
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

}  // namespace owl

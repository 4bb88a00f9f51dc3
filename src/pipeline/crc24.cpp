#include "pipeline/crc24.h"

#include <array>

namespace owl {

namespace {

// The register is kept in the top 24 bits of a 32-bit word, so that the byte-at-a-time
// tables of a most-significant-bit-first CRC apply; table k advances a byte by k more
// bytes of zeros (slicing by 8).
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  constexpr uint32_t poly = (kCrc24Poly & 0xFFFFFF) << 8;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr Tables kTables = make_tables();

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

uint32_t crc24_update(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  uint32_t c = (crc & 0xFFFFFF) << 8;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t a = c ^ load_be32(p);
    uint32_t b = load_be32(p + 4);
    c = kTables[7][a >> 24] ^ kTables[6][(a >> 16) & 0xFF] ^ kTables[5][(a >> 8) & 0xFF] ^
        kTables[4][a & 0xFF] ^ kTables[3][b >> 24] ^ kTables[2][(b >> 16) & 0xFF] ^
        kTables[1][(b >> 8) & 0xFF] ^ kTables[0][b & 0xFF];
  }
  for (; n > 0; --n, ++p) c = (c << 8) ^ kTables[0][(c >> 24) ^ *p];
  return c >> 8;
}

}  // namespace owl

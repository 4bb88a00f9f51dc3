/*
 * Folds bytes into a CRC register one table lookup at a time, with the table built at compile
 * time.
 */
#include "keydb/crc32.h"

#include <array>

namespace owl {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t ring_crc32_update(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  for (uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  // The bare register comes back, so it can be passed in again for the next piece.
  return crc;
}

}  // namespace owl

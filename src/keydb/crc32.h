// The CRC-32 identity of user IDs, signatures, secret key packets and unknown packets:
// reflected polynomial 0xEDB88320, register starting at 0xFFFFFFFF, and no final
// complement (the register is the result, so "abc" gives 0xCADBBE3D).
#pragma once

#include <cstdint>
#include <span>

namespace owl {

inline constexpr uint32_t kRingCrcInit = 0xFFFFFFFFu;

/// Runs bytes through the register crc (start with kRingCrcInit).
uint32_t ring_crc32_update(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

/// The identity of a whole body.
inline uint32_t ring_crc32(std::span<const uint8_t> bytes) noexcept {
  return ring_crc32_update(kRingCrcInit, bytes);
}

}  // namespace owl

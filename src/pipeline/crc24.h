// CRC-24 of RFC 2440 section 6.1: the checksum of an armored message's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace owl {

/// The register value a checksum starts from.
inline constexpr uint32_t kCrc24Init = 0xB704CE;
/// The generator polynomial, x^24 included.
inline constexpr uint32_t kCrc24Poly = 0x1864CFB;

/// Runs the CRC-24 register `crc` (24 bits) over `bytes` and returns the new register.
uint32_t crc24_update(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

/// The CRC-24 of `bytes` from the initial value.
inline uint32_t crc24(std::span<const uint8_t> bytes) noexcept { return crc24_update(kCrc24Init, bytes); }

}  // namespace owl

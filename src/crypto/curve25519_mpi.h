// The point MPI of the Curve25519 and Ed25519 keys (algorithms 18 and 22) as current
// peers write it: the prefix 0x40 followed by the 32 native bytes (the u-coordinate of
// RFC 7748, the encoding of A of RFC 8032). Internal to crypto/.
#pragma once

#include <cstdint>
#include <span>

namespace owl {

inline constexpr uint8_t kNativePointPrefix = 0x40;

/// The 32 native bytes of a point MPI, or null when it is not 0x40 || 32 bytes.
inline const uint8_t* native_point(std::span<const uint8_t> point) {
  if (point.size() != 33 || point[0] != kNativePointPrefix) return nullptr;
  return point.data() + 1;
}

}  // namespace owl

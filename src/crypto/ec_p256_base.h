// The precomputed multiples of the P-256 base point for fixed-base scalar multiplication
// by signed 6-bit windows (not part of the public interface).
#pragma once

#include <cstdint>

namespace owl::ec_detail {

/// [i][j - 1] is j 64^i G: affine x (words 0 .. 3) and y (4 .. 7), Montgomery form.
extern const uint64_t kP256SignedWindowMultiples[43][32][8];

}  // namespace owl::ec_detail

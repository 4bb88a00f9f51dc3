// The precomputed multiples of the P-256 base point for fixed-base scalar multiplication
// (not part of the public interface).
#pragma once

#include <cstdint>

namespace owl::ec_detail {

/// [i][j - 1] is j 16^i G: affine x (words 0 .. 3) and y (4 .. 7), Montgomery form.
extern const uint64_t kP256BaseMultiples[64][15][8];

}  // namespace owl::ec_detail

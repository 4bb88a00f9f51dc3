// The precomputed multiples of the P-256, P-384, P-521 and brainpoolP256r1 base points
// for fixed-base scalar multiplication by signed 6-bit windows, written by
// tools/ec_window_table.py (not part of the public interface).
#pragma once

#include <cstdint>

namespace owl::ec_detail {

/// [i][j - 1] is j 64^i G: affine x (words 0 .. N - 1) and y (N .. 2 N - 1), in the form of
/// the curve's field (Montgomery form; P-521's field has R = 1).
extern const uint64_t kP256SignedWindowMultiples[43][32][8];
extern const uint64_t kP384SignedWindowMultiples[65][32][12];
extern const uint64_t kP521SignedWindowMultiples[87][32][18];
extern const uint64_t kBp256SignedWindowMultiples[43][32][8];

}  // namespace owl::ec_detail

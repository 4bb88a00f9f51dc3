// The precomputed multiples of the NIST base points: for fixed-base scalar multiplication
// on P-256 and for verification on P-256, P-384 and P-521 (not part of the public interface).
#pragma once

#include <cstdint>

namespace owl::ec_detail {

/// [i][j - 1] is j 16^i G: affine x (words 0 .. 3) and y (4 .. 7), Montgomery form.
extern const uint64_t kP256BaseMultiples[64][15][8];

/// [i] is (2 i + 1) G: affine x then y, each as N words in the curve's field form.
extern const uint64_t kP256OddBaseMultiples[32][8];
extern const uint64_t kP384OddBaseMultiples[32][12];
extern const uint64_t kP521OddBaseMultiples[32][18];

}  // namespace owl::ec_detail

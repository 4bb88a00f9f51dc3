// The precomputed odd multiples of the NIST base points, for verification on P-256, P-384
// and P-521 (not part of the public interface; the fixed-base tables are in
// ec_window_base.h).
#pragma once

#include <cstdint>

namespace owl::ec_detail {

/// [i] is (2 i + 1) G: affine x then y, each as N words in the curve's field form.
extern const uint64_t kP256OddBaseMultiples[32][8];
extern const uint64_t kP384OddBaseMultiples[32][12];
extern const uint64_t kP521OddBaseMultiples[32][18];

}  // namespace owl::ec_detail

// The 8-word (512-bit) Montgomery squaring for x86-64 processors with BMI2 and ADX (MULX,
// ADCX, ADOX). Internal to crypto/: bignum_word.cpp calls it once CPUID has shown both.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <cstddef>
#include <cstdint>

namespace owl::bnw {

/// r = a^(2^count) * 2^(-512 (2^count - 1)) mod m: count Montgomery squarings in a row,
/// each of r = x * x * 2^(-512) mod m, with a < m, m odd, minv = -m^-1 mod 2^64, count >= 1.
/// t is scratch of 16 words (it holds the square; the caller wipes it). r may be a. The
/// result is below m.
/// CT: no branch and no address depends on a; the subtraction of m is taken back by cmov.
extern "C" void owl_mont_sqr8_adx(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t minv,
                                  uint64_t* t, size_t count) noexcept;

}  // namespace owl::bnw
#endif

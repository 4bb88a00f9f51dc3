// The Montgomery product of 8 words (512 bits) for x86-64 processors with BMI2 and ADX
// (MULX, ADCX, ADOX). Internal to crypto/: bignum_word.cpp calls it where CPUID reports
// both, and the tests compare it with the portable code.
#pragma once

#include "crypto/bignum_word.h"

#if defined(__x86_64__) && defined(__GNUC__)

namespace owl::bnw {

/// r = a * b * 2^-512 mod m for an odd m of 8 words, with a, b < m and
/// minv = -m[0]^-1 mod 2^64. r may be a or b (or both); it must not overlap them otherwise.
/// The caller checks that the processor has BMI2 and ADX.
/// CT: the accumulator lives in registers only (no stack scratch), no branch or address
/// depends on the operands, and the final subtraction of m is kept or dropped by a mask.
/// (Written in assembly in mont_mul8_x86.cpp under the symbol named here.)
void mont_mul8_adx(Word* r, const Word* a, const Word* b, const Word* m, Word minv) noexcept
    __asm__("owl_bnw_mont_mul8_adx");

}  // namespace owl::bnw

#endif

// The 8-word (512-bit) Montgomery squaring for x86-64 with BMI2: product scanning with
// the reduction interleaved column by column. Internal to crypto/.
#pragma once

#include "crypto/bignum_word.h"

#if defined(__x86_64__) && defined(__GNUC__)
namespace owl::bnw::detail {

/// r = a * a * 2^(-512) mod m for 8-word a < m, m odd; minv = mont_constant(m[0]). t is
/// scratch of 16 words (it holds values derived from a; the caller wipes it). r may be a.
/// Needs MULX (BMI2); the caller checks the processor has it.
/// CT: no branch or memory address depends on a or m; the final subtraction of m is
/// made or dropped by a conditional move.
void mont_sqr8_scan(Word* r, const Word* a, const Word* m, Word minv, Word* t) noexcept;

}  // namespace owl::bnw::detail
#endif

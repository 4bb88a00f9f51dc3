// Montgomery multiplication and squaring of 16 words for x86-64 with BMI2 and ADX (the
// caller checks the processor). Internal to the word layer; the contracts are those of
// bnw::mont_mul and bnw::mont_sqr at n = 16: a, b < m, m odd, minv = mont_constant(m[0]),
// t scratch of 32 words (left holding values derived from the operands: the caller wipes
// it), r may be a or b.
#pragma once

#include "crypto/bignum_word.h"

#if defined(__x86_64__) && defined(__GNUC__)
extern "C" {
void owl_mont16_mul(owl::bnw::Word* r, const owl::bnw::Word* a, const owl::bnw::Word* b,
                    const owl::bnw::Word* m, owl::bnw::Word minv, owl::bnw::Word* t) noexcept;
/// count >= 1 squarings in a row (as bnw::mont_sqr_repeat), each after the first of r.
void owl_mont16_sqr(owl::bnw::Word* r, const owl::bnw::Word* a, const owl::bnw::Word* m,
                    owl::bnw::Word minv, owl::bnw::Word* t, size_t count) noexcept;
}
#endif

// Word layer of the big-number arithmetic: primitives over arrays of 64-bit words
// (least significant first) with explicit lengths. Nothing here allocates; the caller
// provides every destination and scratch array. Unless noted, a destination may be the
// same array as a source (in place) but must not overlap it otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace owl::bnw {

using Word = uint64_t;
using DWord = unsigned __int128;
inline constexpr unsigned kWordBits = 64;

/// r = a + b over n words; returns the carry out (0 or 1).
Word add_n(Word* r, const Word* a, const Word* b, size_t n) noexcept;
/// r = a + b with an >= bn; r has an words; returns the carry out.
Word add(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept;
/// r = a - b over n words; returns the borrow out (0 or 1).
Word sub_n(Word* r, const Word* a, const Word* b, size_t n) noexcept;
/// r = a - b with an >= bn; r has an words; returns the borrow out.
Word sub(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept;
/// r = a + w over n words, propagating the carry; returns the carry out.
Word add_1(Word* r, const Word* a, size_t n, Word w) noexcept;
/// r = a - w over n words, propagating the borrow; returns the borrow out.
Word sub_1(Word* r, const Word* a, size_t n, Word w) noexcept;
/// a = 2^(64n) - a (two's complement) in place.
void negate(Word* a, size_t n) noexcept;
/// -1, 0 or 1 comparing two n-word arrays.
int cmp_n(const Word* a, const Word* b, size_t n) noexcept;

/// r = a * w over n words; returns the high word of the product.
Word mul_1(Word* r, const Word* a, size_t n, Word w) noexcept;
/// r += a * w over n words; returns the word carried out of r[n-1]. Uses the processor's
/// MULX/ADCX/ADOX where it has them, else addmul_1_portable.
Word addmul_1(Word* r, const Word* a, size_t n, Word w) noexcept;
/// The same in portable code.
Word addmul_1_portable(Word* r, const Word* a, size_t n, Word w) noexcept;
/// r -= a * w over n words; returns the word borrowed out of r[n-1].
Word submul_1(Word* r, const Word* a, size_t n, Word w) noexcept;

/// r = a << s over n words, 1 <= s <= 63; returns the bits shifted out (in the low bits).
Word lshift(Word* r, const Word* a, size_t n, unsigned s) noexcept;
/// r = a >> s over n words, 1 <= s <= 63; returns the bits shifted out (in the high bits).
Word rshift(Word* r, const Word* a, size_t n, unsigned s) noexcept;

/// Length of a without its top zero words.
size_t normalize(const Word* a, size_t n) noexcept;
/// Bit length of a normalized array (0 for n = 0).
size_t bit_count(const Word* a, size_t n) noexcept;
/// Bit length of one word (0 for 0).
unsigned word_bits(Word w) noexcept;

/// a mod w for a 32-bit w != 0, word by word in 32-bit halves.
uint32_t mod_small(const Word* a, size_t n, uint32_t w) noexcept;
/// Divides the two-word value (hi, lo) by d, which has its top bit set, with hi < d.
/// Returns the quotient and stores the remainder. One DIV instruction on x86-64, else
/// div_2by1_portable.
Word div_2by1(Word hi, Word lo, Word d, Word* rem) noexcept;
/// The same built from 32-bit halves (the reference of the instruction).
Word div_2by1_portable(Word hi, Word lo, Word d, Word* rem) noexcept;
/// Divides a by one word d != 0: q (n words, may be a) = a / d; returns a mod d.
Word divrem_1(Word* q, const Word* a, size_t n, Word d) noexcept;

/// r = a * b, schoolbook; r has an + bn words and overlaps neither operand; an, bn >= 1.
void mul(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept;
/// r = a * a; r has 2n words and does not overlap a; n >= 1.
void sqr(Word* r, const Word* a, size_t n) noexcept;

/// Knuth's algorithm D. u holds the dividend in un + 1 words (the top word may be 0),
/// d the divisor in dn >= 2 words with its top bit set, un >= dn. Writes the quotient
/// to q (un - dn + 1 words, not overlapping u or d) and leaves the remainder in u[0..dn).
void divrem(Word* q, Word* u, size_t un, const Word* d, size_t dn) noexcept;

/// All ones when the low bit of `bit` is 1, else 0, without a branch.
Word ct_mask(Word bit) noexcept;
/// All ones when a == b, else 0, without a branch.
Word ct_eq_mask(Word a, Word b) noexcept;
/// out (n words) = entry `index` of a table of `count` entries of n words each. Every
/// word of every entry is read and combined under a mask, so neither the branches nor
/// the memory addresses depend on the index. out must not overlap the table.
void ct_select(Word* out, const Word* table, size_t count, size_t n, size_t index) noexcept;

/// -m0^-1 mod 2^64 for an odd m0, by Newton iteration.
Word mont_constant(Word m0) noexcept;
/// Montgomery reduction: r = t * 2^(-64n) mod m, with t < m * 2^(64n) in 2n words
/// (overwritten). r has n words and may be either half of t; the result is below m.
/// CT: the final subtraction of m is made or dropped by a mask, not a branch.
void mont_redc(Word* r, Word* t, const Word* m, size_t n, Word minv) noexcept;
/// r = a * b * 2^(-64n) mod m with a, b < m; t is scratch of 2n words. r may be a or b.
/// For n = 8, 16, 32 and 64 on a processor with MULX/ADCX/ADOX, kernels with fully
/// unrolled rows of that length; else mont_mul_portable.
void mont_mul(Word* r, const Word* a, const Word* b, const Word* m, size_t n, Word minv,
              Word* t) noexcept;
/// r = a * a * 2^(-64n) mod m with a < m; t is scratch of 2n words. r may be a. The same
/// choice of kernel as mont_mul.
void mont_sqr(Word* r, const Word* a, const Word* m, size_t n, Word minv, Word* t) noexcept;
/// count squarings in a row: r = a^(2^count) * 2^(-64n (2^count - 1)) mod m, as count calls
/// of mont_sqr (r = a when count is 0). At 8 and 16 words with MULX/ADCX/ADOX one kernel
/// call makes them all.
void mont_sqr_repeat(Word* r, const Word* a, const Word* m, size_t n, Word minv, Word* t,
                     size_t count) noexcept;
/// The same two in portable code, for every n (the reference of the kernels above).
void mont_mul_portable(Word* r, const Word* a, const Word* b, const Word* m, size_t n, Word minv,
                       Word* t) noexcept;
void mont_sqr_portable(Word* r, const Word* a, const Word* m, size_t n, Word minv, Word* t) noexcept;

}  // namespace owl::bnw

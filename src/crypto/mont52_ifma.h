// Montgomery products in 52-bit limbs for x86-64 with AVX-512 IFMA (VPMADD52LUQ and
// VPMADD52HUQ), for moduli of 16 and 32 words (the halves of RSA-2048 and RSA-4096
// private operations). Two independent products are made together, so that the one's
// multiplications fill the latency of the other's. Internal to crypto/; the caller asks
// available() first.
//
// A number below 2^(52 L) is held as L limbs of 52 bits in the low bits of 64-bit words,
// zero-padded to padded(L) words. The products are "almost Montgomery": r = a b / 2^(52 L)
// mod m, below 2 m whenever a and b are, for 4 m < 2^(52 L). Nothing depends on the values
// but the results: every step runs the same for any operands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace owl::ifma {

/// Limbs for a modulus of `words` 64-bit words: 20 for 16, 40 for 32, else 0 (no kernel).
constexpr size_t limbs_for_words(size_t words) { return words == 16 ? 20 : (words == 32 ? 40 : 0); }
/// Words an array of `limbs` limbs takes (a whole number of 512-bit registers).
constexpr size_t padded(size_t limbs) { return (limbs + 7) / 8 * 8; }
constexpr uint64_t kLimbMask = (uint64_t{1} << 52) - 1;

/// AVX-512F and IFMA, with the operating system saving the ZMM registers.
bool available() noexcept;

/// words (n of them) into limbs (`limbs` of them, then zeros up to padded(limbs)).
void to_limbs(uint64_t* out, size_t limbs, const uint64_t* words, size_t n) noexcept;
/// limbs (normalised, value below 2^(64 n)) into n words.
void from_limbs(uint64_t* words, size_t n, const uint64_t* limbs, size_t limbs_n) noexcept;

/// r0 = a0 b0 / 2^(52 L) mod m0 and r1 = a1 b1 / 2^(52 L) mod m1, almost reduced (below
/// 2 m), limbs normalised. L is 20 or 40; k = -m^-1 mod 2^52 for each modulus; operands
/// normalised and below 2 m; r may be a or b. Needs available().
void amm_x2(size_t limbs, uint64_t* r0, const uint64_t* a0, const uint64_t* b0, const uint64_t* m0, uint64_t k0,
            uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const uint64_t* m1, uint64_t k1) noexcept;

}  // namespace owl::ifma

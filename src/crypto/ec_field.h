// Fixed-width arithmetic modulo an odd prime of at most 64 N bits, for the fields and the
// group orders of the short Weierstrass curves (not part of the public interface).
//
// Elements are N little-endian 64-bit words in Montgomery form (x R mod m, R = 2^(64 N)).
// Every operation takes the same time whatever the values: no branch and no memory
// access depends on them; the modulus and exponents of the inverse are public. The
// contexts are built at compile time from the curves' constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "crypto/cpu_features.h"
#include "crypto/ec_modinv.h"
#include "crypto/ec_p521_field.h"
#include "crypto/mont_mul8_x86.h"
#include "env/secure_mem.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The 4-word product in assembly needs twelve general registers, which unoptimized builds
// cannot give it; they use the C form.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__OPTIMIZE__)
#define OWL_EC_ADX_KERNEL 1
#else
#define OWL_EC_ADX_KERNEL 0
#endif

namespace owl::ec_detail {

using u64 = uint64_t;
using u128 = unsigned __int128;

template <size_t N>
using Limbs = std::array<u64, N>;

/// All ones when x is 0, else 0.
constexpr u64 zero_mask(u64 x) { return ((x | (0 - x)) >> 63) - 1; }

template <size_t N>
[[gnu::always_inline]] constexpr u64 is_zero_mask(const Limbs<N>& a) {
  u64 acc = 0;
  for (size_t i = 0; i < N; ++i) acc |= a[i];
  return zero_mask(acc);
}

/// r = mask ? b : a, word by word.
template <size_t N>
[[gnu::always_inline]] constexpr void select(Limbs<N>& r, u64 mask, const Limbs<N>& a, const Limbs<N>& b) {
  for (size_t i = 0; i < N; ++i) r[i] = (a[i] & ~mask) | (b[i] & mask);
}

/// r = a - b; returns the borrow (0 or 1).
template <size_t N>
[[gnu::always_inline]] constexpr u64 sub_words(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
      unsigned long long d = 0;
      borrow = _subborrow_u64(borrow, a[i], b[i], &d);
      r[i] = d;
    }
    return borrow;
  }
#endif
  u64 borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return borrow;
}

/// r = a + b; returns the carry.
template <size_t N>
[[gnu::always_inline]] constexpr u64 add_words(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned char carry = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
      unsigned long long t = 0;
      carry = _addcarry_u64(carry, a[i], b[i], &t);
      r[i] = t;
    }
    return carry;
  }
#endif
  u64 carry = 0;
  for (size_t i = 0; i < N; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  return carry;
}

/// r = a + (b & mask) word by word, the carry dropped.
template <size_t N>
[[gnu::always_inline]] constexpr void add_masked(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b, u64 mask) {
  Limbs<N> t{};
  for (size_t i = 0; i < N; ++i) t[i] = b[i] & mask;
  add_words(r, a, t);
}

/// a < b as a mask (all ones), compared in constant time.
template <size_t N>
constexpr u64 less_mask(const Limbs<N>& a, const Limbs<N>& b) {
  Limbs<N> t{};
  return 0 - sub_words(t, a, b);
}

/// Big-endian bytes (at most 8 N) into words; excess high bytes are dropped.
template <size_t N>
constexpr Limbs<N> limbs_from_be(std::span<const uint8_t> bytes) {
  Limbs<N> r{};
  const size_t n = bytes.size();
  for (size_t i = 0; i < n && i < 8 * N; ++i) r[i / 8] |= static_cast<u64>(bytes[n - 1 - i]) << (8 * (i % 8));
  return r;
}

/// Words into `out.size()` big-endian bytes (the low ones).
template <size_t N>
constexpr void limbs_to_be(const Limbs<N>& a, std::span<uint8_t> out) {
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = i < 8 * N ? static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8))) : 0;
}

/// Hex digits (no prefix) into words, for the curve constants.
template <size_t N>
constexpr Limbs<N> limbs_from_hex(const char* hex) {
  size_t len = 0;
  while (hex[len] != 0) ++len;
  Limbs<N> r{};
  for (size_t i = 0; i < len && i < 16 * N; ++i) {
    const char c = hex[len - 1 - i];
    const u64 v = c >= '0' && c <= '9' ? static_cast<u64>(c - '0')
                  : c >= 'a' && c <= 'f' ? static_cast<u64>(c - 'a' + 10)
                                         : static_cast<u64>(c - 'A' + 10);
    r[i / 16] |= v << (4 * (i % 16));
  }
  return r;
}

#if OWL_EC_ADX_KERNEL
// One step of the 4-word Montgomery product with MULX, ADCX and ADOX: t += a b[i] (low
// halves of the products through CF, high halves through OF), then t += q m with
// q = t0 minv, which clears t0; t is x0 .. x4 and x5 is 0 on entry (the word the step
// before cleared); on exit the value is x1 .. x5 and x0 is 0. Bounds: t < 2m on entry, so
// x4 is 0 or 1 and t + a b[i] fits in five words; t + q m < 2^321 fits in six.
#define OWL_EC4_ROW(i, x0, x1, x2, x3, x4, x5)                                   \
  "movq 8*" #i "(%[b]), %%rdx\n\t"                                             \
  "xorl %k[lo], %k[lo]\n\t"                                                    \
  "mulxq 0(%[a]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x0 "]\n\t adoxq %[hi], %[" #x1 "]\n\t"   \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x1 "]\n\t adoxq %[hi], %[" #x2 "]\n\t"   \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x2 "]\n\t adoxq %[hi], %[" #x3 "]\n\t"  \
  "mulxq 24(%[a]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x3 "]\n\t adoxq %[hi], %[" #x4 "]\n\t"  \
  "adcxq %[" #x5 "], %[" #x4 "]\n\t"
// The reduction row of any modulus: t += q m, q = t0 minv.
#define OWL_EC4_REDUCE(x0, x1, x2, x3, x4, x5)                                   \
  "movq %[" #x0 "], %%rdx\n\t"                                                 \
  "imulq %[minv], %%rdx\n\t"                                                   \
  "xorl %k[lo], %k[lo]\n\t"                                                    \
  "mulxq 0(%[m]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x0 "]\n\t adoxq %[hi], %[" #x1 "]\n\t"   \
  "mulxq 8(%[m]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x1 "]\n\t adoxq %[hi], %[" #x2 "]\n\t"   \
  "mulxq 16(%[m]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x2 "]\n\t adoxq %[hi], %[" #x3 "]\n\t"  \
  "mulxq 24(%[m]), %[lo], %[hi]\n\t adcxq %[lo], %[" #x3 "]\n\t adoxq %[hi], %[" #x4 "]\n\t"  \
  "movl $0, %k[lo]\n\t"                                                        \
  "adcxq %[lo], %[" #x4 "]\n\t"                                                \
  "adoxq %[lo], %[" #x5 "]\n\t"                                                \
  "adcxq %[lo], %[" #x5 "]\n\t"
// The reduction row of the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 (minv = 1,
// so q = t0): t0 + q (2^64 - 1) = q 2^64 and q (2^32 - 1) 2^64 leave q 2^32 to add at word
// 1, then q p3 at word 3; the carry goes to x5 (0 on entry). x0 is cleared.
#define OWL_EC4_REDUCE_P256(x0, x1, x2, x3, x4, x5)                              \
  "movq %[" #x0 "], %%rdx\n\t"                                                 \
  "movq %%rdx, %[lo]\n\t shlq $32, %[lo]\n\t"                                 \
  "movq %%rdx, %[hi]\n\t shrq $32, %[hi]\n\t"                                 \
  "addq %[lo], %[" #x1 "]\n\t adcq %[hi], %[" #x2 "]\n\t"                     \
  "mulxq 24(%[m]), %[lo], %[hi]\n\t"                                           \
  "adcq %[lo], %[" #x3 "]\n\t adcq %[hi], %[" #x4 "]\n\t"                     \
  "adcq $0, %[" #x5 "]\n\t"                                                    \
  "movl $0, %k[" #x0 "]\n\t"
#define OWL_EC4_STEP(i, x0, x1, x2, x3, x4, x5) OWL_EC4_ROW(i, x0, x1, x2, x3, x4, x5) OWL_EC4_REDUCE(x0, x1, x2, x3, x4, x5)
#define OWL_EC4_STEP_P256(i, x0, x1, x2, x3, x4, x5) \
  OWL_EC4_ROW(i, x0, x1, x2, x3, x4, x5) OWL_EC4_REDUCE_P256(x0, x1, x2, x3, x4, x5)

/// Whether the processor has MULX, ADCX and ADOX (asked once, at start-up).
inline const bool kHaveAdx = owl::detail::cpu_has_bmi2() && owl::detail::cpu_has_adx();
inline bool have_adx() noexcept { return kHaveAdx; }

// The body of a 4-word Montgomery product whose rows are made by STEP: four rows, then
// the last subtraction of m, kept or undone by CMOV, without a branch.
#define OWL_EC4_MONT_MUL(STEP)                                                                             \
  u64 r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, lo, hi;                                             \
  asm(STEP(0, r0, r1, r2, r3, r4, r5) STEP(1, r1, r2, r3, r4, r5, r0) STEP(2, r2, r3, r4, r5, r0, r1)      \
          STEP(3, r3, r4, r5, r0, r1, r2) /* The value is r4 r5 r0 r1 and r2 on top; r3 is free. */      \
      "movq %[r4], %[lo]\n\t subq 0(%[m]), %[lo]\n\t"                                                    \
      "movq %[r5], %[hi]\n\t sbbq 8(%[m]), %[hi]\n\t"                                                    \
      "movq %[r0], %%rdx\n\t sbbq 16(%[m]), %%rdx\n\t"                                                   \
      "movq %[r1], %[r3]\n\t sbbq 24(%[m]), %[r3]\n\t"                                                   \
      "sbbq $0, %[r2]\n\t" /* CF: the value was below m */                                                \
      "cmovncq %[lo], %[r4]\n\t cmovncq %[hi], %[r5]\n\t cmovncq %%rdx, %[r0]\n\t cmovncq %[r3], %[r1]\n\t" \
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [r4] "+&r"(r4), [r5] "+&r"(r5),  \
        [lo] "=&r"(lo), [hi] "=&r"(hi)                                                                    \
      : [a] "r"(a), [b] "r"(b), [m] "r"(m), [minv] "m"(minv), "m"(*reinterpret_cast<const u64(*)[4]>(a)), \
        "m"(*reinterpret_cast<const u64(*)[4]>(b)), "m"(*reinterpret_cast<const u64(*)[4]>(m))            \
      : "rdx", "cc");                                                                                     \
  return Limbs<4>{r4, r5, r0, r1};

/// a b R^-1 mod m for 4 words (operands below m, so the sum before the last subtraction
/// is below 2m; that subtraction is kept or undone by CMOV, without a branch).
[[gnu::always_inline]] inline Limbs<4> mont_mul4_adx(const u64* a, const u64* b, const u64* m, u64 minv) {
  OWL_EC4_MONT_MUL(OWL_EC4_STEP)
}

/// The same for the P-256 prime, whose reduction rows need one product each.
[[gnu::always_inline]] inline Limbs<4> mont_mul4_p256_adx(const u64* a, const u64* b, const u64* m, u64 minv) {
  OWL_EC4_MONT_MUL(OWL_EC4_STEP_P256)
}
// One reduction round of the P-256 square: q = x_i; q 2^32 added at word i + 1 and q p3 at
// word i + 3 (as in OWL_EC4_REDUCE_P256), the carry taken up to the top word and into c.
#define OWL_EC4_SQR_ROUND(xi, x1, x2, x3, x4, rest)                               \
  "movq %[" #xi "], %%rdx\n\t"                                                    \
  "movq %%rdx, %[lo]\n\t shlq $32, %[lo]\n\t"                                      \
  "movq %%rdx, %[hi]\n\t shrq $32, %[hi]\n\t"                                      \
  "addq %[lo], %[" #x1 "]\n\t adcq %[hi], %[" #x2 "]\n\t"                          \
  "mulxq 24(%[m]), %[lo], %[hi]\n\t"                                                \
  "adcq %[lo], %[" #x3 "]\n\t adcq %[hi], %[" #x4 "]\n\t" rest

/// a^2 R^-1 mod p for the P-256 prime: the cross products once, doubled, the squares of the
/// words, then four reduction rounds over the eight words (their carries gathered in a
/// ninth; the value is below 2p) and the subtraction kept or undone by CMOV.
[[gnu::always_inline]] inline Limbs<4> mont_sqr4_p256_adx(const u64* a, const u64* m) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7 = 0, lo, hi;
  asm(  // cross products a_i a_j, i < j, into t1 .. t6
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "addq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t adcq $0, %[t4]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "addq %[lo], %[t3]\n\t adcq %[hi], %[t4]\n\t"
      "mulxq 24(%[a]), %[lo], %[t5]\n\t"
      "adcq $0, %[t5]\n\t"
      "addq %[lo], %[t4]\n\t adcq $0, %[t5]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[lo], %[t6]\n\t"
      "addq %[lo], %[t5]\n\t adcq $0, %[t6]\n\t"
      // doubled (t7 is 0 and takes the top bit)
      "addq %[t1], %[t1]\n\t adcq %[t2], %[t2]\n\t adcq %[t3], %[t3]\n\t adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t adcq %[t6], %[t6]\n\t adcq %[t7], %[t7]\n\t"
      // the squares of the words
      "movq 0(%[a]), %%rdx\n\t mulxq %%rdx, %[t0], %[hi]\n\t addq %[hi], %[t1]\n\t"
      "movq 8(%[a]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t adcq %[lo], %[t2]\n\t adcq %[hi], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t adcq %[lo], %[t4]\n\t adcq %[hi], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t adcq %[lo], %[t6]\n\t adcq %[hi], %[t7]\n\t"
      // reduction: round 0 reads t0, which then gathers the carries out of t7
      "movq %[t0], %%rdx\n\t movl $0, %k[t0]\n\t"
      "movq %%rdx, %[lo]\n\t shlq $32, %[lo]\n\t"
      "movq %%rdx, %[hi]\n\t shrq $32, %[hi]\n\t"
      "addq %[lo], %[t1]\n\t adcq %[hi], %[t2]\n\t"
      "mulxq 24(%[m]), %[lo], %[hi]\n\t"
      "adcq %[lo], %[t3]\n\t adcq %[hi], %[t4]\n\t"
      "adcq $0, %[t5]\n\t adcq $0, %[t6]\n\t adcq $0, %[t7]\n\t adcq $0, %[t0]\n\t"
      OWL_EC4_SQR_ROUND(t1, t2, t3, t4, t5, "adcq $0, %[t6]\n\t adcq $0, %[t7]\n\t adcq $0, %[t0]\n\t")
      OWL_EC4_SQR_ROUND(t2, t3, t4, t5, t6, "adcq $0, %[t7]\n\t adcq $0, %[t0]\n\t")
      OWL_EC4_SQR_ROUND(t3, t4, t5, t6, t7, "adcq $0, %[t0]\n\t")
      // the value is t4 t5 t6 t7 and t0 on top; t1 is free
      "movq %[t4], %[lo]\n\t subq 0(%[m]), %[lo]\n\t"
      "movq %[t5], %[hi]\n\t sbbq 8(%[m]), %[hi]\n\t"
      "movq %[t6], %%rdx\n\t sbbq 16(%[m]), %%rdx\n\t"
      "movq %[t7], %[t1]\n\t sbbq 24(%[m]), %[t1]\n\t"
      "sbbq $0, %[t0]\n\t"
      "cmovncq %[lo], %[t4]\n\t cmovncq %[hi], %[t5]\n\t cmovncq %%rdx, %[t6]\n\t cmovncq %[t1], %[t7]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "+&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a] "r"(a), [m] "r"(m), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(m))
      : "rdx", "cc");
  return Limbs<4>{t4, t5, t6, t7};
}

/// a + b mod m for 4 words (a, b < m): the sum, the subtraction of m kept unless it
/// borrowed past the carry of the sum (CMOV, no branch).
[[gnu::always_inline]] inline Limbs<4> mod_add4_asm(const u64* a, const u64* b, const u64* m) {
  u64 s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], c, t0, t1, t2, t3;
  asm("xorl %k[c], %k[c]\n\t"
      "addq 0(%[b]), %[s0]\n\t adcq 8(%[b]), %[s1]\n\t adcq 16(%[b]), %[s2]\n\t adcq 24(%[b]), %[s3]\n\t"
      "adcq $0, %[c]\n\t"
      "movq %[s0], %[t0]\n\t subq 0(%[m]), %[t0]\n\t movq %[s1], %[t1]\n\t sbbq 8(%[m]), %[t1]\n\t"
      "movq %[s2], %[t2]\n\t sbbq 16(%[m]), %[t2]\n\t movq %[s3], %[t3]\n\t sbbq 24(%[m]), %[t3]\n\t"
      "sbbq $0, %[c]\n\t"  // CF: the sum was below m
      "cmovncq %[t0], %[s0]\n\t cmovncq %[t1], %[s1]\n\t cmovncq %[t2], %[s2]\n\t cmovncq %[t3], %[s3]\n\t"
      : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [c] "=&r"(c), [t0] "=&r"(t0),
        [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
      : [b] "r"(b), [m] "r"(m), "m"(*reinterpret_cast<const u64(*)[4]>(b)),
        "m"(*reinterpret_cast<const u64(*)[4]>(m))
      : "cc");
  return Limbs<4>{s0, s1, s2, s3};
}

/// a - b mod m for 4 words (a, b < m): the difference, m added back under the mask of
/// the borrow.
[[gnu::always_inline]] inline Limbs<4> mod_sub4_asm(const u64* a, const u64* b, const u64* m) {
  u64 d0 = a[0], d1 = a[1], d2 = a[2], d3 = a[3], c, t0, t1, t2, t3;
  asm("subq 0(%[b]), %[d0]\n\t sbbq 8(%[b]), %[d1]\n\t sbbq 16(%[b]), %[d2]\n\t sbbq 24(%[b]), %[d3]\n\t"
      "sbbq %[c], %[c]\n\t"  // all ones on a borrow
      "movq 0(%[m]), %[t0]\n\t andq %[c], %[t0]\n\t movq 8(%[m]), %[t1]\n\t andq %[c], %[t1]\n\t"
      "movq 16(%[m]), %[t2]\n\t andq %[c], %[t2]\n\t movq 24(%[m]), %[t3]\n\t andq %[c], %[t3]\n\t"
      "addq %[t0], %[d0]\n\t adcq %[t1], %[d1]\n\t adcq %[t2], %[d2]\n\t adcq %[t3], %[d3]\n\t"
      : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [c] "=&r"(c), [t0] "=&r"(t0),
        [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
      : [b] "r"(b), [m] "r"(m), "m"(*reinterpret_cast<const u64(*)[4]>(b)),
        "m"(*reinterpret_cast<const u64(*)[4]>(m))
      : "cc");
  return Limbs<4>{d0, d1, d2, d3};
}

#undef OWL_EC4_SQR_ROUND
#undef OWL_EC4_MONT_MUL
#undef OWL_EC4_STEP
#undef OWL_EC4_STEP_P256
#undef OWL_EC4_ROW
#undef OWL_EC4_REDUCE
#undef OWL_EC4_REDUCE_P256
#endif

/// The arithmetic modulo one odd m < 2^(64 N).
template <size_t N>
struct ModField {
  using Fe = Limbs<N>;

  Fe m{};
  u64 minv = 0;  // -m^-1 mod 2^64
  Fe one{};      // R mod m
  Fe r2{};       // R^2 mod m
  size_t bits = 0;
  bool mersenne = false;  // m = 2^521 - 1: the operations of ec_p521_field.h
  bool p256 = false;      // m = 2^256 - 2^224 + 2^192 + 2^96 - 1

  constexpr explicit ModField(const Fe& modulus) : m(modulus) {
    // Newton's iteration for m^-1 mod 2^64 (m odd: 1 is right to 1 bit, each step doubles).
    u64 inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - m[0] * inv;
    minv = 0 - inv;
    for (size_t i = N; i-- > 0;) {
      if (m[i] != 0) {
        bits = 64 * i;
        for (u64 w = m[i]; w != 0; w >>= 1) ++bits;
        break;
      }
    }
    // R mod m and R^2 mod m by doublings of 1 (only at compile time or once per context).
    Fe x{};
    x[0] = 1;
    for (size_t i = 0; i < 128 * N; ++i) {
      if (i == 64 * N) one = x;
      x = add(x, x);
    }
    r2 = x;
    if constexpr (N == 4) {
      p256 = m[0] == ~u64{0} && m[1] == 0xFFFFFFFFull && m[2] == 0 && m[3] == 0xFFFFFFFF00000001ull;
    }
    // 2^521 - 1: elements are kept as they are (R = 1) and products fold instead.
    if constexpr (N == 9) {
      mersenne = m[8] == 0x1FF;
      for (size_t i = 0; i < 8; ++i) mersenne = mersenne && m[i] == ~u64{0};
      if (mersenne) {
        one = Fe{};
        one[0] = 1;
        r2 = one;
      }
    }
  }

  /// a + b mod m (a, b < m).
  [[gnu::always_inline]] constexpr Fe add(const Fe& a, const Fe& b) const {
#if OWL_EC_ADX_KERNEL
    if constexpr (N == 4) {
      if (!std::is_constant_evaluated()) return mod_add4_asm(a.data(), b.data(), m.data());
    }
#endif
    if constexpr (N == 9) {
      if (mersenne) return p521::add(a, b);
    }
    Fe s{}, t{};
    const u64 carry = add_words(s, a, b);
    const u64 borrow = sub_words(t, s, m);
    // m goes back when the sum fitted and was below m.
    add_masked(t, t, m, (0 - borrow) & ~(0 - carry));
    return t;
  }

  /// a - b mod m (a, b < m).
  [[gnu::always_inline]] constexpr Fe sub(const Fe& a, const Fe& b) const {
#if OWL_EC_ADX_KERNEL
    if constexpr (N == 4) {
      if (!std::is_constant_evaluated()) return mod_sub4_asm(a.data(), b.data(), m.data());
    }
#endif
    if constexpr (N == 9) {
      if (mersenne) return p521::sub(a, b);
    }
    Fe d{};
    const u64 borrow = sub_words(d, a, b);
    add_masked(d, d, m, 0 - borrow);
    return d;
  }

  [[gnu::always_inline]] constexpr Fe neg(const Fe& a) const { return sub(Fe{}, a); }

  /// a / 2 mod m (a < m, elements as plain N-word numbers): a, or a + m when a is odd,
  /// shifted right by one bit.
  [[gnu::always_inline]] constexpr Fe half(const Fe& a) const {
    Fe t{}, mm{};
    const u64 odd = 0 - (a[0] & 1);
    for (size_t i = 0; i < N; ++i) mm[i] = m[i] & odd;
    const u64 carry = add_words(t, a, mm);
    for (size_t i = 0; i + 1 < N; ++i) t[i] = (t[i] >> 1) | (t[i + 1] << 63);
    t[N - 1] = (t[N - 1] >> 1) | (carry << 63);
    return t;
  }

  /// a b R^-1 mod m (operands below m): the full product, then N word-wise Montgomery
  /// reduction steps.
  [[gnu::always_inline]] constexpr Fe mul(const Fe& a, const Fe& b) const {
    if constexpr (N == 9) {
      if (mersenne) return p521::mul(a, b);
    }
#if OWL_EC_ADX_KERNEL
    if constexpr (N == 4) {
      if (!std::is_constant_evaluated() && kHaveAdx) {
        return p256 ? mont_mul4_p256_adx(a.data(), b.data(), m.data(), minv)
                    : mont_mul4_adx(a.data(), b.data(), m.data(), minv);
      }
    }
    if constexpr (N == 8) {  // brainpoolP512r1: the 8-word product of the big numbers
      if (!std::is_constant_evaluated() && kHaveAdx) {
        Fe r;
        bnw::mont_mul8_adx(r.data(), a.data(), b.data(), m.data(), minv);
        return r;
      }
    }
#endif
    return mul_words(a, b);
  }

  /// The same by products of words in C.
  constexpr Fe mul_words(const Fe& a, const Fe& b) const {
    // Column by column (product scanning): a three-word accumulator per column.
    u64 t[2 * N + 1] = {};
    u128 acc = 0;
    u64 over = 0;
#pragma GCC unroll 32
    for (size_t k = 0; k < 2 * N - 1; ++k) {
      const size_t lo = k < N ? 0 : k - N + 1;
      const size_t hi = k < N ? k : N - 1;
#pragma GCC unroll 16
      for (size_t i = lo; i <= hi; ++i) {
        const u128 p = static_cast<u128>(a[i]) * b[k - i];
        acc += p;
        over += acc < p ? 1 : 0;
      }
      t[k] = static_cast<u64>(acc);
      acc = (acc >> 64) | (static_cast<u128>(over) << 64);
      over = 0;
    }
    t[2 * N - 1] = static_cast<u64>(acc);
    return finish(t);
  }

  /// a^2, by the cross products once (doubled) and the squares of the words.
  [[gnu::always_inline]] constexpr Fe sqr(const Fe& a) const {
    if constexpr (N == 9) {
      if (mersenne) return p521::sqr(a);
    }
#if OWL_EC_ADX_KERNEL
    if constexpr (N == 4) {
      if (!std::is_constant_evaluated() && kHaveAdx) {
        return p256 ? mont_sqr4_p256_adx(a.data(), m.data()) : mont_mul4_adx(a.data(), a.data(), m.data(), minv);
      }
    }
    if constexpr (N == 8) {
      if (!std::is_constant_evaluated() && kHaveAdx) {
        Fe r;
        bnw::mont_mul8_adx(r.data(), a.data(), a.data(), m.data(), minv);
        return r;
      }
    }
#endif
    return sqr_words(a);
  }

  constexpr Fe sqr_words(const Fe& a) const {
    // Column by column: each cross product of a column added twice, the square once.
    u64 t[2 * N + 1] = {};
    u128 acc = 0;
    u64 over = 0;
#pragma GCC unroll 32
    for (size_t k = 0; k < 2 * N - 1; ++k) {
      const size_t lo = k < N ? 0 : k - N + 1;
#pragma GCC unroll 16
      for (size_t i = lo; 2 * i < k; ++i) {
        const u128 p = static_cast<u128>(a[i]) * a[k - i];
        acc += p;
        over += acc < p ? 1 : 0;
        acc += p;
        over += acc < p ? 1 : 0;
      }
      if (k % 2 == 0) {
        const u128 p = static_cast<u128>(a[k / 2]) * a[k / 2];
        acc += p;
        over += acc < p ? 1 : 0;
      }
      t[k] = static_cast<u64>(acc);
      acc = (acc >> 64) | (static_cast<u128>(over) << 64);
      over = 0;
    }
    t[2 * N - 1] = static_cast<u64>(acc);
    return finish(t);
  }

  /// The product t (2N words) as an element: its Montgomery reduction.
  constexpr Fe finish(u64 (&t)[2 * N + 1]) const { return reduce(t); }

  /// t R^-1 mod m for t < m R (2N words, one spare word above them).
  constexpr Fe reduce(u64 (&t)[2 * N + 1]) const {
    u64 top = 0;  // carry out of the word at i + N
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
      const u64 q = t[i] * minv;
      u64 c = 0;
#pragma GCC unroll 16
      for (size_t j = 0; j < N; ++j) {
        const u128 p = static_cast<u128>(q) * m[j] + t[i + j] + c;
        t[i + j] = static_cast<u64>(p);
        c = static_cast<u64>(p >> 64);
      }
      const u128 s = static_cast<u128>(t[i + N]) + c + top;
      t[i + N] = static_cast<u64>(s);
      top = static_cast<u64>(s >> 64);
    }
    // The result t[N .. 2N - 1] plus top 2^(64 N) is below 2m: subtract m unless that
    // borrows past the top.
    Fe lo{}, d{};
    for (size_t i = 0; i < N; ++i) lo[i] = t[N + i];
    const u64 borrow = sub_words(d, lo, m);
    add_masked(d, d, m, zero_mask(top) & (0 - borrow));  // below m: no top word and borrowed
    return d;
  }


  /// Into Montgomery form, a < m.
  constexpr Fe to_mont(const Fe& a) const { return mul(a, r2); }
  /// Out of Montgomery form.
  constexpr Fe from_mont(const Fe& a) const {
    Fe unit{};
    unit[0] = 1;
    return mul(a, unit);
  }

  /// a^e for a public exponent e (Montgomery form in and out), by 4-bit fixed windows; the
  /// sequence of operations depends on e only.
  constexpr Fe pow(const Fe& a, const Fe& e) const {
    Fe table[16] = {};
    table[0] = one;
    for (size_t i = 1; i < 16; ++i) table[i] = mul(table[i - 1], a);
    Fe r = one;
    for (size_t w = 16 * N; w-- > 0;) {
      r = sqr(sqr(sqr(sqr(r))));
      const unsigned digit = static_cast<unsigned>(e[w / 16] >> (4 * (w % 16))) & 15;
      // The table index is a digit of the public exponent; every entry is read anyway so
      // that the same code serves secret exponents.
      Fe pick{};
      for (unsigned i = 0; i < 16; ++i) select(pick, zero_mask(static_cast<u64>(i ^ digit)), pick, table[i]);
      r = mul(r, pick);
    }
    if (!std::is_constant_evaluated()) secure_wipe(table, sizeof table);
    return r;
  }

  /// a^-1 for prime m (0 maps to 0), in constant time (a may be secret): by the division
  /// steps of ec_modinv.h; at compile time a^(m - 2).
  constexpr Fe inv(const Fe& a) const {
    if (std::is_constant_evaluated()) {
      Fe e = m;
      Fe two{};
      two[0] = 2;
      sub_words(e, m, two);
      return pow(a, e);
    }
    // By division steps: (a R)^-1 = a^-1 R^-1, brought to a^-1 R by two products with R^2.
    Fe plain{};
    modinv_ct<N>(a.data(), m.data(), bits, (0 - minv) & ((u64{1} << 62) - 1), plain.data());
    const Fe r = mul(mul(plain, r2), r2);
    secure_wipe(plain.data(), sizeof plain);
    return r;
  }

  /// a^-1 for a public a (prime m; 0 maps to 0): inv, its rounds cut short once done.
  Fe inv_public(const Fe& a) const {
    Fe plain{};
    modinv_ct<N>(a.data(), m.data(), bits, (0 - minv) & ((u64{1} << 62) - 1), plain.data(), true);
    return mul(mul(plain, r2), r2);
  }

  /// Whether a (plain form) is below m, as a mask.
  constexpr u64 reduced_mask(const Fe& a) const { return less_mask(a, m); }
};

}  // namespace owl::ec_detail

// Arithmetic modulo p = 2^521 - 1, the field of P-521 (not part of the public interface).
//
// Elements are nine little-endian 64-bit words holding the unique value below p (the top
// word has 9 bits), so that equal elements have equal words and zero is all zero words:
// the point formulas compare and test elements word by word. Two forms of the products:
// - on x86-64 with MULX, ADCX and ADOX, the 18-word product of the words in assembly, whose
//   bits from 2^521 up are then added to the ones below (2^521 = 1 mod p);
// - elsewhere (and at compile time) in C, in radix 2^58 (nine limbs, 9 * 58 = 522): every
//   limb product fits an unsigned __int128 column with room to spare, and 2^522 = 2 mod p
//   folds the upper half of the product onto the lower one by doubling, without a
//   reduction step of its own; the result goes back to words and is reduced there.
// Sums and differences are two carry chains each, in assembly on x86-64.
//
// Every function takes the same time whatever the values: no branch or memory access
// depends on them, the final choices are made by masks or by arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "crypto/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The product in assembly needs thirteen general registers, which unoptimized builds cannot
// give it; they use the C form.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__OPTIMIZE__)
#define OWL_P521_ADX_KERNEL 1
#else
#define OWL_P521_ADX_KERNEL 0
#endif

namespace owl::ec_detail::p521 {

using u64 = uint64_t;
using u128 = unsigned __int128;
using Words = std::array<u64, 9>;

inline constexpr u64 kTopMask = 0x1FF;              // the 9 bits of word 8
inline constexpr u64 kLimbMask = (u64{1} << 58) - 1;  // one radix 2^58 limb

/// r = a + b + carry_in over nine words; returns the carry out.
[[gnu::always_inline]] constexpr u64 add9(Words& r, const Words& a, const Words& b, u64 carry_in) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned char c = static_cast<unsigned char>(carry_in);
#pragma GCC unroll 9
    for (size_t i = 0; i < 9; ++i) {
      unsigned long long t = 0;
      c = _addcarry_u64(c, a[i], b[i], &t);
      r[i] = t;
    }
    return c;
  }
#endif
  u64 c = carry_in;
  for (size_t i = 0; i < 9; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + c;
    r[i] = static_cast<u64>(s);
    c = static_cast<u64>(s >> 64);
  }
  return c;
}

/// r = a - b - borrow_in over nine words; returns the borrow out.
[[gnu::always_inline]] constexpr u64 sub9(Words& r, const Words& a, const Words& b, u64 borrow_in) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned char c = static_cast<unsigned char>(borrow_in);
#pragma GCC unroll 9
    for (size_t i = 0; i < 9; ++i) {
      unsigned long long t = 0;
      c = _subborrow_u64(c, a[i], b[i], &t);
      r[i] = t;
    }
    return c;
  }
#endif
  u64 c = borrow_in;
  for (size_t i = 0; i < 9; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - c;
    r[i] = static_cast<u64>(d);
    c = static_cast<u64>(d >> 64) & 1;
  }
  return c;
}

/// mask ? b : a, word by word.
[[gnu::always_inline]] constexpr Words pick(u64 mask, const Words& a, const Words& b) {
  Words r{};
  for (size_t i = 0; i < 9; ++i) r[i] = (a[i] & ~mask) | (b[i] & mask);
  return r;
}

/// (a + b) mod p for a + b < 2^522 - 1 (two reduced elements, or a reduced element and a
/// value below 2^521 + 2^66): s = a + b and t = a + b + 1 side by side; t reaches 2^521
/// exactly when a + b >= p, and t - 2^521 = a + b - p is then the result.
[[gnu::always_inline]] constexpr Words add_reduce(const Words& a, const Words& b) {
  Words s{}, t{};
  add9(s, a, b, 0);
  add9(t, a, b, 1);
  const u64 over = 0 - (t[8] >> 9);
  t[8] &= kTopMask;
  return pick(over, s, t);
}


/// a - b mod p in C: when a - b borrows, a - b + p is the low 521 bits of a - b - 1.
[[gnu::always_inline]] constexpr Words sub_c(const Words& a, const Words& b) {
  Words d{}, e{};
  const u64 borrow = sub9(d, a, b, 0);
  sub9(e, a, b, 1);
  e[8] &= kTopMask;
  return pick(0 - borrow, d, e);
}

/// Words (a value below 2^521) as radix 2^58 limbs, each below 2^58 (the top one 2^57).
[[gnu::always_inline]] constexpr void to_limbs(u64 (&l)[9], const Words& w) {
  l[0] = w[0] & kLimbMask;
#pragma GCC unroll 8
  for (size_t i = 1; i < 9; ++i) {
    const size_t bit = 58 * i;  // limb i starts at bit `bit` of word bit / 64
    const size_t k = bit / 64, s = bit % 64;
    const u64 lo = w[k] >> s;
    const u64 hi = s != 0 && k + 1 < 9 ? w[k + 1] << (64 - s) : 0;
    l[i] = (lo | hi) & kLimbMask;
  }
}

/// The nine column sums c (c_k below 2^124) of a product, as the element they are modulo p:
/// carried to limbs of 58 bits (the top one 57) plus the bits from 2^521 up, both put into
/// words, added and reduced.
[[gnu::always_inline]] constexpr Words finish(u128 (&c)[9]) {
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; ++i) {
    c[i + 1] += c[i] >> 58;
    c[i] = static_cast<u64>(c[i]) & kLimbMask;
  }
  const u128 over = c[8] >> 57;  // below 2^67
  const u64 l8 = static_cast<u64>(c[8]) & (kLimbMask >> 1);
  u64 l[9] = {};
  for (size_t i = 0; i < 8; ++i) l[i] = static_cast<u64>(c[i]);
  l[8] = l8;
  // Limb i covers bits 58 i .. 58 i + 57: the words are their shifted parts, or-ed.
  Words w{};
  w[0] = l[0] | (l[1] << 58);
  w[1] = (l[1] >> 6) | (l[2] << 52);
  w[2] = (l[2] >> 12) | (l[3] << 46);
  w[3] = (l[3] >> 18) | (l[4] << 40);
  w[4] = (l[4] >> 24) | (l[5] << 34);
  w[5] = (l[5] >> 30) | (l[6] << 28);
  w[6] = (l[6] >> 36) | (l[7] << 22);
  w[7] = (l[7] >> 42) | (l[8] << 16);
  w[8] = l[8] >> 48;
  Words o{};
  o[0] = static_cast<u64>(over);
  o[1] = static_cast<u64>(over >> 64);
  return add_reduce(w, o);
}


/// a b mod p in C. Column k holds the limb products of weight 2^(58 k) and, doubled, those of
/// weight 2^(58 (k + 9)) = 2 2^(58 k) mod p: at most 17 products below 2^116 each.
constexpr Words mul_c(const Words& a, const Words& b) {
  u64 x[9] = {}, y[9] = {}, y2[9] = {};
  to_limbs(x, a);
  to_limbs(y, b);
  for (size_t i = 0; i < 9; ++i) y2[i] = y[i] << 1;
  u128 c[9] = {};
#pragma GCC unroll 9
  for (size_t k = 0; k < 9; ++k) {
    u128 acc = 0;
#pragma GCC unroll 9
    for (size_t i = 0; i <= k; ++i) acc += static_cast<u128>(x[i]) * y[k - i];
#pragma GCC unroll 9
    for (size_t i = k + 1; i < 9; ++i) acc += static_cast<u128>(x[i]) * y2[k + 9 - i];
    c[k] = acc;
  }
  return finish(c);
}

/// a^2 mod p in C: each cross product once, by a doubled limb (and doubled again when it
/// wraps), and the squares of the limbs: 45 limb products instead of 81.
constexpr Words sqr_c(const Words& a) {
  u64 x[9] = {}, d[9] = {};
  to_limbs(x, a);
  for (size_t i = 0; i < 9; ++i) d[i] = x[i] << 1;
  u128 c[9] = {};
#pragma GCC unroll 9
  for (size_t k = 0; k < 9; ++k) {
    u128 acc = 0;
    // weight 2^(58 k): pairs i < j with i + j = k, and the square when k is even
#pragma GCC unroll 9
    for (size_t i = 0; 2 * i < k; ++i) acc += static_cast<u128>(d[i]) * x[k - i];
    if (k % 2 == 0) acc += static_cast<u128>(x[k / 2]) * x[k / 2];
    // weight 2^(58 (k + 9)), doubled: pairs i < j with i + j = k + 9, and the square
#pragma GCC unroll 9
    for (size_t i = k + 1; 2 * i < k + 9; ++i) acc += static_cast<u128>(d[i]) * d[k + 9 - i];
    if ((k + 9) % 2 == 0) acc += static_cast<u128>(d[(k + 9) / 2]) * x[(k + 9) / 2];
    c[k] = acc;
  }
  return finish(c);
}

#if OWL_P521_ADX_KERNEL
// The nine words of a result in registers, as asm operands.
#define OWL_P521_OUT                                                                               \
  [w0] "=&r"(r[0]), [w1] "=&r"(r[1]), [w2] "=&r"(r[2]), [w3] "=&r"(r[3]), [w4] "=&r"(r[4]),          \
      [w5] "=&r"(r[5]), [w6] "=&r"(r[6]), [w7] "=&r"(r[7]), [w8] "=&r"(r[8])
#define OWL_P521_IN                                                                     \
  [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const u64(*)[9]>(a.data())), \
      "m"(*reinterpret_cast<const u64(*)[9]>(b.data()))

/// add_reduce in assembly, as one chain for t = a + b + 1 and one for t - 1 + f, where f
/// is the bit 2^521 of t (the value then is t - 2^521); the compiler's form of the two
/// chains side by side goes through memory.
[[gnu::always_inline]] inline Words add_reduce_asm(const Words& a, const Words& b) {
  Words r;
  u64 f;
  asm("movq 0(%[a]), %[w0]\n\t movq 8(%[a]), %[w1]\n\t movq 16(%[a]), %[w2]\n\t"
      "movq 24(%[a]), %[w3]\n\t movq 32(%[a]), %[w4]\n\t movq 40(%[a]), %[w5]\n\t"
      "movq 48(%[a]), %[w6]\n\t movq 56(%[a]), %[w7]\n\t movq 64(%[a]), %[w8]\n\t"
      "stc\n\t"
      "adcq 0(%[b]), %[w0]\n\t adcq 8(%[b]), %[w1]\n\t adcq 16(%[b]), %[w2]\n\t"
      "adcq 24(%[b]), %[w3]\n\t adcq 32(%[b]), %[w4]\n\t adcq 40(%[b]), %[w5]\n\t"
      "adcq 48(%[b]), %[w6]\n\t adcq 56(%[b]), %[w7]\n\t adcq 64(%[b]), %[w8]\n\t"
      "movq %[w8], %[f]\n\t shrq $9, %[f]\n\t xorq $1, %[f]\n\t"  // 1 - f
      "subq %[f], %[w0]\n\t sbbq $0, %[w1]\n\t sbbq $0, %[w2]\n\t sbbq $0, %[w3]\n\t"
      "sbbq $0, %[w4]\n\t sbbq $0, %[w5]\n\t sbbq $0, %[w6]\n\t sbbq $0, %[w7]\n\t sbbq $0, %[w8]\n\t"
      "andq $0x1FF, %[w8]\n\t"
      : OWL_P521_OUT, [f] "=&r"(f)
      : OWL_P521_IN
      : "cc");
  return r;
}

/// a - b mod p in assembly: d = a - b, then d - 1 when that borrowed, cut to 521 bits.
[[gnu::always_inline]] inline Words sub_asm(const Words& a, const Words& b) {
  Words r;
  u64 f;
  asm("movq 0(%[a]), %[w0]\n\t movq 8(%[a]), %[w1]\n\t movq 16(%[a]), %[w2]\n\t"
      "movq 24(%[a]), %[w3]\n\t movq 32(%[a]), %[w4]\n\t movq 40(%[a]), %[w5]\n\t"
      "movq 48(%[a]), %[w6]\n\t movq 56(%[a]), %[w7]\n\t movq 64(%[a]), %[w8]\n\t"
      "subq 0(%[b]), %[w0]\n\t sbbq 8(%[b]), %[w1]\n\t sbbq 16(%[b]), %[w2]\n\t"
      "sbbq 24(%[b]), %[w3]\n\t sbbq 32(%[b]), %[w4]\n\t sbbq 40(%[b]), %[w5]\n\t"
      "sbbq 48(%[b]), %[w6]\n\t sbbq 56(%[b]), %[w7]\n\t sbbq 64(%[b]), %[w8]\n\t"
      "movl $0, %k[f]\n\t adcq $0, %[f]\n\t"  // the borrow
      "subq %[f], %[w0]\n\t sbbq $0, %[w1]\n\t sbbq $0, %[w2]\n\t sbbq $0, %[w3]\n\t"
      "sbbq $0, %[w4]\n\t sbbq $0, %[w5]\n\t sbbq $0, %[w6]\n\t sbbq $0, %[w7]\n\t sbbq $0, %[w8]\n\t"
      "andq $0x1FF, %[w8]\n\t"
      : OWL_P521_OUT, [f] "=&r"(f)
      : OWL_P521_IN
      : "cc");
  return r;
}
#undef OWL_P521_OUT
#undef OWL_P521_IN
#endif

#if OWL_P521_ADX_KERNEL
/// Whether the processor has MULX, ADCX and ADOX (asked once, at start-up).
inline const bool kHaveAdx = owl::detail::cpu_has_bmi2() && owl::detail::cpu_has_adx();

// One row of the 9-word product with MULX, ADCX and ADOX adds a b[i] to t[i .. i + 9]: the
// low halves of the limb products through CF, the high halves through OF. Nine registers
// hold t[i .. i + 8]; t[i] is final after the row's first product, so it is stored and its
// register, cleared, takes t[i + 9] (0 before the row) for the row's last product. The
// value fits: after row i it is below 2^(64 (i + 10)). The operands and the low words of
// the product share one buffer, so that one register addresses them all (a at word 0, b
// at word 9, t at word 18): thirteen registers in all, which leaves the frame pointer.
#define OWL_P521_MAC(j, xl, xh) \
  "mulxq 8*" #j "(%[s]), %[lo], %[hi]\n\t adcxq %[lo], %[" #xl "]\n\t adoxq %[hi], %[" #xh "]\n\t"

/// a b mod p for a, b below p: the 18-word product, then its bits from 2^521 up added to
/// the ones below (2^521 = 1 mod p; both parts are below 2^521) and reduced as in
/// add_reduce_asm, all in registers.
[[gnu::always_inline]] inline Words mul_adx(const Words& a, const Words& b) {
  u64 s[27];
  for (size_t i = 0; i < 9; ++i) {
    s[i] = a[i];
    s[9 + i] = b[i];
  }
  u64 r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0, r8 = 0, lo, hi;
  asm(
      // row 0: t[0 .. 9] += a b[0]
      "movq 8*0+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r0, r1)
      "movq %[r0], 8*18+8*0(%[s])\n\t movl $0, %k[r0]\n\t"
      OWL_P521_MAC(1, r1, r2)
      OWL_P521_MAC(2, r2, r3)
      OWL_P521_MAC(3, r3, r4)
      OWL_P521_MAC(4, r4, r5)
      OWL_P521_MAC(5, r5, r6)
      OWL_P521_MAC(6, r6, r7)
      OWL_P521_MAC(7, r7, r8)
      OWL_P521_MAC(8, r8, r0)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r0]\n\t"
      // row 1: t[1 .. 10] += a b[1]
      "movq 8*1+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r1, r2)
      "movq %[r1], 8*18+8*1(%[s])\n\t movl $0, %k[r1]\n\t"
      OWL_P521_MAC(1, r2, r3)
      OWL_P521_MAC(2, r3, r4)
      OWL_P521_MAC(3, r4, r5)
      OWL_P521_MAC(4, r5, r6)
      OWL_P521_MAC(5, r6, r7)
      OWL_P521_MAC(6, r7, r8)
      OWL_P521_MAC(7, r8, r0)
      OWL_P521_MAC(8, r0, r1)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r1]\n\t"
      // row 2: t[2 .. 11] += a b[2]
      "movq 8*2+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r2, r3)
      "movq %[r2], 8*18+8*2(%[s])\n\t movl $0, %k[r2]\n\t"
      OWL_P521_MAC(1, r3, r4)
      OWL_P521_MAC(2, r4, r5)
      OWL_P521_MAC(3, r5, r6)
      OWL_P521_MAC(4, r6, r7)
      OWL_P521_MAC(5, r7, r8)
      OWL_P521_MAC(6, r8, r0)
      OWL_P521_MAC(7, r0, r1)
      OWL_P521_MAC(8, r1, r2)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r2]\n\t"
      // row 3: t[3 .. 12] += a b[3]
      "movq 8*3+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r3, r4)
      "movq %[r3], 8*18+8*3(%[s])\n\t movl $0, %k[r3]\n\t"
      OWL_P521_MAC(1, r4, r5)
      OWL_P521_MAC(2, r5, r6)
      OWL_P521_MAC(3, r6, r7)
      OWL_P521_MAC(4, r7, r8)
      OWL_P521_MAC(5, r8, r0)
      OWL_P521_MAC(6, r0, r1)
      OWL_P521_MAC(7, r1, r2)
      OWL_P521_MAC(8, r2, r3)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r3]\n\t"
      // row 4: t[4 .. 13] += a b[4]
      "movq 8*4+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r4, r5)
      "movq %[r4], 8*18+8*4(%[s])\n\t movl $0, %k[r4]\n\t"
      OWL_P521_MAC(1, r5, r6)
      OWL_P521_MAC(2, r6, r7)
      OWL_P521_MAC(3, r7, r8)
      OWL_P521_MAC(4, r8, r0)
      OWL_P521_MAC(5, r0, r1)
      OWL_P521_MAC(6, r1, r2)
      OWL_P521_MAC(7, r2, r3)
      OWL_P521_MAC(8, r3, r4)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r4]\n\t"
      // row 5: t[5 .. 14] += a b[5]
      "movq 8*5+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r5, r6)
      "movq %[r5], 8*18+8*5(%[s])\n\t movl $0, %k[r5]\n\t"
      OWL_P521_MAC(1, r6, r7)
      OWL_P521_MAC(2, r7, r8)
      OWL_P521_MAC(3, r8, r0)
      OWL_P521_MAC(4, r0, r1)
      OWL_P521_MAC(5, r1, r2)
      OWL_P521_MAC(6, r2, r3)
      OWL_P521_MAC(7, r3, r4)
      OWL_P521_MAC(8, r4, r5)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r5]\n\t"
      // row 6: t[6 .. 15] += a b[6]
      "movq 8*6+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r6, r7)
      "movq %[r6], 8*18+8*6(%[s])\n\t movl $0, %k[r6]\n\t"
      OWL_P521_MAC(1, r7, r8)
      OWL_P521_MAC(2, r8, r0)
      OWL_P521_MAC(3, r0, r1)
      OWL_P521_MAC(4, r1, r2)
      OWL_P521_MAC(5, r2, r3)
      OWL_P521_MAC(6, r3, r4)
      OWL_P521_MAC(7, r4, r5)
      OWL_P521_MAC(8, r5, r6)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r6]\n\t"
      // row 7: t[7 .. 16] += a b[7]
      "movq 8*7+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r7, r8)
      "movq %[r7], 8*18+8*7(%[s])\n\t movl $0, %k[r7]\n\t"
      OWL_P521_MAC(1, r8, r0)
      OWL_P521_MAC(2, r0, r1)
      OWL_P521_MAC(3, r1, r2)
      OWL_P521_MAC(4, r2, r3)
      OWL_P521_MAC(5, r3, r4)
      OWL_P521_MAC(6, r4, r5)
      OWL_P521_MAC(7, r5, r6)
      OWL_P521_MAC(8, r6, r7)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r7]\n\t"
      // row 8: t[8 .. 17] += a b[8]
      "movq 8*8+72(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(0, r8, r0)
      "movq %[r8], 8*18+8*8(%[s])\n\t movl $0, %k[r8]\n\t"
      OWL_P521_MAC(1, r0, r1)
      OWL_P521_MAC(2, r1, r2)
      OWL_P521_MAC(3, r2, r3)
      OWL_P521_MAC(4, r3, r4)
      OWL_P521_MAC(5, r4, r5)
      OWL_P521_MAC(6, r5, r6)
      OWL_P521_MAC(7, r6, r7)
      OWL_P521_MAC(8, r7, r8)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r8]\n\t"
      // the fold: words 9 .. 17 are in r0 .. r8, words 0 .. 8 in memory
      "movq 8*26(%[s]), %[hi]\n\t movq %[hi], %%rdx\n\t andq $0x1FF, %%rdx\n\t"
      "shrdq $9, %[r0], %[hi]\n\t shrdq $9, %[r1], %[r0]\n\t shrdq $9, %[r2], %[r1]\n\t shrdq $9, %[r3], %[r2]\n\t"
      "shrdq $9, %[r4], %[r3]\n\t shrdq $9, %[r5], %[r4]\n\t shrdq $9, %[r6], %[r5]\n\t shrdq $9, %[r7], %[r6]\n\t"
      "shrdq $9, %[r8], %[r7]\n\t"
      "stc\n\t adcq 8*18(%[s]), %[hi]\n\t adcq 8*19(%[s]), %[r0]\n\t adcq 8*20(%[s]), %[r1]\n\t"
      "adcq 8*21(%[s]), %[r2]\n\t adcq 8*22(%[s]), %[r3]\n\t adcq 8*23(%[s]), %[r4]\n\t adcq 8*24(%[s]), %[r5]\n\t"
      "adcq 8*25(%[s]), %[r6]\n\t adcq %%rdx, %[r7]\n\t"
      "movq %[r7], %[lo]\n\t shrq $9, %[lo]\n\t xorq $1, %[lo]\n\t"
      "subq %[lo], %[hi]\n\t sbbq $0, %[r0]\n\t sbbq $0, %[r1]\n\t sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t sbbq $0, %[r4]\n\t sbbq $0, %[r5]\n\t sbbq $0, %[r6]\n\t"
      "sbbq $0, %[r7]\n\t andq $0x1FF, %[r7]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [r4] "+&r"(r4), [r5] "+&r"(r5),
        [r6] "+&r"(r6), [r7] "+&r"(r7), [r8] "+&r"(r8), [lo] "=&r"(lo), [hi] "=&r"(hi), "+m"(s)
      : [s] "r"(s)
      : "rdx", "cc");
  return Words{hi, r0, r1, r2, r3, r4, r5, r6, r7};
}

/// a^2 mod p for a below p: the cross products once (36 products), row i adding a_i a_j
/// (j > i) into t[2i + 1 .. i + 9] with nine registers over t[i + 1 .. i + 9] (t[i + 1] is
/// final after the row and stored; its register, cleared, takes t[i + 10]); the sum of
/// rows 0 .. i is below 2^(64 (i + 10)), so a row's carries end in its t[i + 9]. Then in
/// one pass over the words each is doubled (through CF) and the squares of the words
/// (9 products) are added (through OF); the words 0 .. 8 are in memory then, 9 .. 17 in
/// registers (17 is 0, and the word 0 was never written). The fold as in mul_adx.
[[gnu::always_inline]] inline Words sqr_adx(const Words& a) {
  u64 s[27];
  for (size_t i = 0; i < 9; ++i) s[i] = a[i];
  u64 r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0, r8 = 0, lo, hi;
  asm(
      // row 0: t[1 .. 9] += a_0 a_j for j > 0
      "movq 8*0(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(1, r0, r1)
      OWL_P521_MAC(2, r1, r2)
      OWL_P521_MAC(3, r2, r3)
      OWL_P521_MAC(4, r3, r4)
      OWL_P521_MAC(5, r4, r5)
      OWL_P521_MAC(6, r5, r6)
      OWL_P521_MAC(7, r6, r7)
      OWL_P521_MAC(8, r7, r8)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r8]\n\t"
      "movq %[r0], 8*18+8*1(%[s])\n\t movl $0, %k[r0]\n\t"
      // row 1: t[3 .. 10] += a_1 a_j for j > 1
      "movq 8*1(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(2, r2, r3)
      OWL_P521_MAC(3, r3, r4)
      OWL_P521_MAC(4, r4, r5)
      OWL_P521_MAC(5, r5, r6)
      OWL_P521_MAC(6, r6, r7)
      OWL_P521_MAC(7, r7, r8)
      OWL_P521_MAC(8, r8, r0)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r0]\n\t"
      "movq %[r1], 8*18+8*2(%[s])\n\t movl $0, %k[r1]\n\t"
      // row 2: t[5 .. 11] += a_2 a_j for j > 2
      "movq 8*2(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(3, r4, r5)
      OWL_P521_MAC(4, r5, r6)
      OWL_P521_MAC(5, r6, r7)
      OWL_P521_MAC(6, r7, r8)
      OWL_P521_MAC(7, r8, r0)
      OWL_P521_MAC(8, r0, r1)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r1]\n\t"
      "movq %[r2], 8*18+8*3(%[s])\n\t movl $0, %k[r2]\n\t"
      // row 3: t[7 .. 12] += a_3 a_j for j > 3
      "movq 8*3(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(4, r6, r7)
      OWL_P521_MAC(5, r7, r8)
      OWL_P521_MAC(6, r8, r0)
      OWL_P521_MAC(7, r0, r1)
      OWL_P521_MAC(8, r1, r2)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r2]\n\t"
      "movq %[r3], 8*18+8*4(%[s])\n\t movl $0, %k[r3]\n\t"
      // row 4: t[9 .. 13] += a_4 a_j for j > 4
      "movq 8*4(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(5, r8, r0)
      OWL_P521_MAC(6, r0, r1)
      OWL_P521_MAC(7, r1, r2)
      OWL_P521_MAC(8, r2, r3)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r3]\n\t"
      "movq %[r4], 8*18+8*5(%[s])\n\t movl $0, %k[r4]\n\t"
      // row 5: t[11 .. 14] += a_5 a_j for j > 5
      "movq 8*5(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(6, r1, r2)
      OWL_P521_MAC(7, r2, r3)
      OWL_P521_MAC(8, r3, r4)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r4]\n\t"
      "movq %[r5], 8*18+8*6(%[s])\n\t movl $0, %k[r5]\n\t"
      // row 6: t[13 .. 15] += a_6 a_j for j > 6
      "movq 8*6(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(7, r3, r4)
      OWL_P521_MAC(8, r4, r5)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r5]\n\t"
      "movq %[r6], 8*18+8*7(%[s])\n\t movl $0, %k[r6]\n\t"
      // row 7: t[15 .. 16] += a_7 a_j for j > 7
      "movq 8*7(%[s]), %%rdx\n\t xorl %k[lo], %k[lo]\n\t"
      OWL_P521_MAC(8, r5, r6)
      "movl $0, %k[lo]\n\t adcxq %[lo], %[r6]\n\t"
      "movq %[r7], 8*18+8*8(%[s])\n\t movl $0, %k[r7]\n\t"
      // doubled (CF chain) and the squares of the words added (OF chain), word by word
      "xorl %k[lo], %k[lo]\n\t"
      "movq 8*0(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq %[lo], 8*18(%[s])\n\t"
      "movq 8*18+8*1(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[hi], %%rdx\n\t movq %%rdx, 8*18+8*1(%[s])\n\t"
      "movq 8*1(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 8*18+8*2(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[lo], %%rdx\n\t movq %%rdx, 8*18+8*2(%[s])\n\t"
      "movq 8*18+8*3(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[hi], %%rdx\n\t movq %%rdx, 8*18+8*3(%[s])\n\t"
      "movq 8*2(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 8*18+8*4(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[lo], %%rdx\n\t movq %%rdx, 8*18+8*4(%[s])\n\t"
      "movq 8*18+8*5(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[hi], %%rdx\n\t movq %%rdx, 8*18+8*5(%[s])\n\t"
      "movq 8*3(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 8*18+8*6(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[lo], %%rdx\n\t movq %%rdx, 8*18+8*6(%[s])\n\t"
      "movq 8*18+8*7(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[hi], %%rdx\n\t movq %%rdx, 8*18+8*7(%[s])\n\t"
      "movq 8*4(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 8*18+8*8(%[s]), %%rdx\n\t adcxq %%rdx, %%rdx\n\t adoxq %[lo], %%rdx\n\t movq %%rdx, 8*18+8*8(%[s])\n\t"
      "adcxq %[r8], %[r8]\n\t adoxq %[hi], %[r8]\n\t"
      "movq 8*5(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[r0], %[r0]\n\t adoxq %[lo], %[r0]\n\t"
      "adcxq %[r1], %[r1]\n\t adoxq %[hi], %[r1]\n\t"
      "movq 8*6(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[r2], %[r2]\n\t adoxq %[lo], %[r2]\n\t"
      "adcxq %[r3], %[r3]\n\t adoxq %[hi], %[r3]\n\t"
      "movq 8*7(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[r4], %[r4]\n\t adoxq %[lo], %[r4]\n\t"
      "adcxq %[r5], %[r5]\n\t adoxq %[hi], %[r5]\n\t"
      "movq 8*8(%[s]), %%rdx\n\t mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[r6], %[r6]\n\t adoxq %[lo], %[r6]\n\t"
      "adcxq %[r7], %[r7]\n\t adoxq %[hi], %[r7]\n\t"
      // the fold: words 9 .. 17 are in r8, r0 .. r7, words 0 .. 8 in memory
      "movq 8*26(%[s]), %[hi]\n\t movq %[hi], %%rdx\n\t andq $0x1FF, %%rdx\n\t"
      "shrdq $9, %[r8], %[hi]\n\t shrdq $9, %[r0], %[r8]\n\t shrdq $9, %[r1], %[r0]\n\t shrdq $9, %[r2], %[r1]\n\t"
      "shrdq $9, %[r3], %[r2]\n\t shrdq $9, %[r4], %[r3]\n\t shrdq $9, %[r5], %[r4]\n\t shrdq $9, %[r6], %[r5]\n\t"
      "shrdq $9, %[r7], %[r6]\n\t"
      "stc\n\t adcq 8*18(%[s]), %[hi]\n\t adcq 8*19(%[s]), %[r8]\n\t adcq 8*20(%[s]), %[r0]\n\t"
      "adcq 8*21(%[s]), %[r1]\n\t adcq 8*22(%[s]), %[r2]\n\t adcq 8*23(%[s]), %[r3]\n\t adcq 8*24(%[s]), %[r4]\n\t"
      "adcq 8*25(%[s]), %[r5]\n\t adcq %%rdx, %[r6]\n\t"
      "movq %[r6], %[lo]\n\t shrq $9, %[lo]\n\t xorq $1, %[lo]\n\t"
      "subq %[lo], %[hi]\n\t sbbq $0, %[r8]\n\t sbbq $0, %[r0]\n\t sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t sbbq $0, %[r3]\n\t sbbq $0, %[r4]\n\t sbbq $0, %[r5]\n\t"
      "sbbq $0, %[r6]\n\t andq $0x1FF, %[r6]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [r4] "+&r"(r4), [r5] "+&r"(r5),
        [r6] "+&r"(r6), [r7] "+&r"(r7), [r8] "+&r"(r8), [lo] "=&r"(lo), [hi] "=&r"(hi), "+m"(s)
      : [s] "r"(s)
      : "rdx", "cc");
  return Words{hi, r8, r0, r1, r2, r3, r4, r5, r6};
}
#undef OWL_P521_MAC
#endif

/// a + b mod p.
[[gnu::always_inline]] constexpr Words add(const Words& a, const Words& b) {
#if OWL_P521_ADX_KERNEL
  if (!std::is_constant_evaluated()) return add_reduce_asm(a, b);
#endif
  return add_reduce(a, b);
}

/// a - b mod p.
[[gnu::always_inline]] constexpr Words sub(const Words& a, const Words& b) {
#if OWL_P521_ADX_KERNEL
  if (!std::is_constant_evaluated()) return sub_asm(a, b);
#endif
  return sub_c(a, b);
}

/// a b mod p (kept out of line: the point formulas call it often enough that inlining it
/// everywhere costs more in code size than it saves).
[[gnu::noinline]] constexpr Words mul(const Words& a, const Words& b) {
#if OWL_P521_ADX_KERNEL
  if (!std::is_constant_evaluated() && kHaveAdx) {
    return mul_adx(a, b);
  }
#endif
  return mul_c(a, b);
}

/// a^2 mod p.
[[gnu::noinline]] constexpr Words sqr(const Words& a) {
#if OWL_P521_ADX_KERNEL
  if (!std::is_constant_evaluated() && kHaveAdx) {
    return sqr_adx(a);
  }
#endif
  return sqr_c(a);
}

}  // namespace owl::ec_detail::p521

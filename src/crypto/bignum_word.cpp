#include "crypto/bignum_word.h"

#include "crypto/cpu_features.h"
#include "crypto/mont16_x86.h"
#include "crypto/mont_sqr8_x86.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include "crypto/mont_mul8_x86.h"
#endif

namespace owl::bnw {

Word add_n(Word* r, const Word* a, const Word* b, size_t n) noexcept {
  Word c = 0;
  for (size_t i = 0; i < n; ++i) {
    Word s = a[i] + c;
    c = s < c;
    s += b[i];
    c += s < b[i];
    r[i] = s;
  }
  return c;
}

Word add(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  Word c = add_n(r, a, b, bn);
  return add_1(r + bn, a + bn, an - bn, c);
}

Word sub_n(Word* r, const Word* a, const Word* b, size_t n) noexcept {
  Word c = 0;
  for (size_t i = 0; i < n; ++i) {
    Word x = a[i];
    Word d = x - b[i];
    Word c1 = d > x;
    Word e = d - c;
    c1 += e > d;
    r[i] = e;
    c = c1;
  }
  return c;
}

Word sub(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  Word c = sub_n(r, a, b, bn);
  return sub_1(r + bn, a + bn, an - bn, c);
}

Word add_1(Word* r, const Word* a, size_t n, Word w) noexcept {
  size_t i = 0;
  for (; i < n && w != 0; ++i) {
    Word s = a[i] + w;
    w = s < w;
    r[i] = s;
  }
  if (r != a)
    for (; i < n; ++i) r[i] = a[i];
  return w;
}

Word sub_1(Word* r, const Word* a, size_t n, Word w) noexcept {
  size_t i = 0;
  for (; i < n && w != 0; ++i) {
    Word x = a[i];
    r[i] = x - w;
    w = x < w;
  }
  if (r != a)
    for (; i < n; ++i) r[i] = a[i];
  return w;
}

void negate(Word* a, size_t n) noexcept {
  // -a = ~a + 1: the low zero words stay zero, the first non-zero word is negated and
  // every word above it inverted.
  size_t i = 0;
  while (i < n && a[i] == 0) ++i;
  if (i == n) return;
  a[i] = ~a[i] + 1;
  for (++i; i < n; ++i) a[i] = ~a[i];
}

int cmp_n(const Word* a, const Word* b, size_t n) noexcept {
  while (n-- > 0) {
    if (a[n] != b[n]) return a[n] > b[n] ? 1 : -1;
  }
  return 0;
}

Word mul_1(Word* r, const Word* a, size_t n, Word w) noexcept {
  Word c = 0;
  for (size_t i = 0; i < n; ++i) {
    DWord p = static_cast<DWord>(a[i]) * w + c;
    r[i] = static_cast<Word>(p);
    c = static_cast<Word>(p >> 64);
  }
  return c;
}

namespace {

Word addmul_1_generic(Word* r, const Word* a, size_t n, Word w, Word c) noexcept {
  // a * w + r + c <= (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1: never overflows.
  for (size_t i = 0; i < n; ++i) {
    DWord p = static_cast<DWord>(a[i]) * w + r[i] + c;
    r[i] = static_cast<Word>(p);
    c = static_cast<Word>(p >> 64);
  }
  return c;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The row of every multiplication, squaring and reduction. With BMI2 and ADX the two sums
// of a row (the high half of one product into the low half of the next, and the row into
// r) run as two independent carry chains (OF through adox, CF through adcx). The loop
// steps with lea and jrcxz, which leave both flags alone; n is a non-zero multiple of 4.
inline Word addmul_1_adx(Word* r, const Word* a, size_t n, Word w, Word c) noexcept {
  long count = -static_cast<long>(n);
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"  // clears CF and OF
      "1:\n\t"
      "mulx (%[a]), %%r8, %%r9\n\t"
      "adox %[c], %%r8\n\t"
      "adcx (%[r]), %%r8\n\t"
      "mov %%r8, (%[r])\n\t"
      "mulx 8(%[a]), %%r10, %%r11\n\t"
      "adox %%r9, %%r10\n\t"
      "adcx 8(%[r]), %%r10\n\t"
      "mov %%r10, 8(%[r])\n\t"
      "mulx 16(%[a]), %%r8, %%r9\n\t"
      "adox %%r11, %%r8\n\t"
      "adcx 16(%[r]), %%r8\n\t"
      "mov %%r8, 16(%[r])\n\t"
      "mulx 24(%[a]), %%r10, %[c]\n\t"
      "adox %%r9, %%r10\n\t"
      "adcx 24(%[r]), %%r10\n\t"
      "mov %%r10, 24(%[r])\n\t"
      "lea 32(%[a]), %[a]\n\t"
      "lea 32(%[r]), %[r]\n\t"
      "lea 4(%[n]), %[n]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "mov $0, %%r8d\n\t"  // mov leaves the flags alone
      "adox %%r8, %[c]\n\t"
      "adcx %%r8, %[c]\n\t"
      : [a] "+r"(a), [r] "+r"(r), [c] "+r"(c), [n] "+c"(count)
      : "d"(w)
      : "r8", "r9", "r10", "r11", "cc", "memory");
  return c;
}

// MULX (BMI2) with ADCX and ADOX. Zero (the portable loop) until static initialization
// has run.
const bool kHaveAdx = detail::cpu_has_bmi2() && detail::cpu_has_adx();
#endif

inline Word addmul_row(Word* r, const Word* a, size_t n, Word w) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHaveAdx && n >= 4) {
    const size_t head = n % 4;
    Word c = addmul_1_generic(r, a, head, w, 0);
    return addmul_1_adx(r + head, a + head, n - head, w, c);
  }
#endif
  return addmul_1_generic(r, a, n, w, 0);
}

}  // namespace

Word addmul_1(Word* r, const Word* a, size_t n, Word w) noexcept { return addmul_row(r, a, n, w); }

Word addmul_1_portable(Word* r, const Word* a, size_t n, Word w) noexcept {
  return addmul_1_generic(r, a, n, w, 0);
}

Word submul_1(Word* r, const Word* a, size_t n, Word w) noexcept {
  Word c = 0;
  for (size_t i = 0; i < n; ++i) {
    DWord p = static_cast<DWord>(a[i]) * w + c;
    Word lo = static_cast<Word>(p);
    c = static_cast<Word>(p >> 64);
    Word x = r[i];
    r[i] = x - lo;
    c += x < lo;
  }
  return c;
}

Word lshift(Word* r, const Word* a, size_t n, unsigned s) noexcept {
  // From the top down, so that r may be a (or lie above it).
  if (n == 0) return 0;
  Word out = a[n - 1] >> (64 - s);
  for (size_t i = n - 1; i > 0; --i) r[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
  r[0] = a[0] << s;
  return out;
}

Word rshift(Word* r, const Word* a, size_t n, unsigned s) noexcept {
  if (n == 0) return 0;
  Word out = a[0] << (64 - s);
  for (size_t i = 0; i + 1 < n; ++i) r[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
  r[n - 1] = a[n - 1] >> s;
  return out;
}

size_t normalize(const Word* a, size_t n) noexcept {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

unsigned word_bits(Word w) noexcept {
  // Halving the search range: find the top set bit in 6 steps.
  if (w == 0) return 0;
  unsigned bits = 1;
  for (unsigned half = 32; half != 0; half >>= 1) {
    if ((w >> half) != 0) {
      w >>= half;
      bits += half;
    }
  }
  return bits;
}

size_t bit_count(const Word* a, size_t n) noexcept {
  if (n == 0) return 0;
  return (n - 1) * kWordBits + word_bits(a[n - 1]);
}

uint32_t mod_small(const Word* a, size_t n, uint32_t w) noexcept {
  // r < w < 2^32, so (r << 32 | half) fits a word and one hardware division per half does.
  uint64_t r = 0;
  for (size_t i = n; i-- > 0;) {
    r = ((r << 32) | (a[i] >> 32)) % w;
    r = ((r << 32) | (a[i] & 0xffffffffu)) % w;
  }
  return static_cast<uint32_t>(r);
}

Word div_2by1_portable(Word hi, Word lo, Word d, Word* rem) noexcept {
  // Knuth's algorithm D with base 2^32 on a 4-by-2 digit division; d is normalized, so
  // each quotient digit estimate is corrected at most twice.
  constexpr Word kHalf = Word{1} << 32;
  constexpr Word kMask = kHalf - 1;
  const Word d1 = d >> 32;
  const Word d0 = d & kMask;
  const Word l1 = lo >> 32;
  const Word l0 = lo & kMask;

  Word q1 = hi / d1;
  Word rhat = hi - q1 * d1;
  while (q1 >= kHalf || q1 * d0 > ((rhat << 32) | l1)) {
    --q1;
    rhat += d1;
    if (rhat >= kHalf) break;
  }
  Word u21 = (hi << 32) + l1 - q1 * d;  // the partial remainder, below d

  Word q0 = u21 / d1;
  rhat = u21 - q0 * d1;
  while (q0 >= kHalf || q0 * d0 > ((rhat << 32) | l0)) {
    --q0;
    rhat += d1;
    if (rhat >= kHalf) break;
  }
  *rem = (u21 << 32) + l0 - q0 * d;
  return (q1 << 32) | q0;
}

Word div_2by1(Word hi, Word lo, Word d, Word* rem) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  // hi < d, so the quotient fits a word and DIV cannot fault.
  Word q;
  Word r;
  __asm__("divq %[d]" : "=a"(q), "=d"(r) : [d] "r"(d), "a"(lo), "d"(hi) : "cc");
  *rem = r;
  return q;
#else
  return div_2by1_portable(hi, lo, d, rem);
#endif
}

Word divrem_1(Word* q, const Word* a, size_t n, Word d) noexcept {
  const unsigned s = 64 - word_bits(d);
  const Word dn = d << s;
  Word r = 0;
  for (size_t i = n; i-- > 0;) {
    Word hi = r;
    Word x = a[i];
    // (r, x) < d * 2^64, so (r, x) << s divided by d << s has the same quotient, the
    // remainder scaled by 2^s, and a top word below d << s.
    Word top = s != 0 ? (hi << s) | (x >> (64 - s)) : hi;
    Word low = x << s;
    Word rr;
    Word qq = div_2by1(top, low, dn, &rr);
    q[i] = qq;
    r = rr >> s;
  }
  return r;
}

void mul(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  r[an] = mul_1(r, a, an, b[0]);
  for (size_t j = 1; j < bn; ++j) r[an + j] = addmul_row(r + j, a, an, b[j]);
}

namespace {

// r (2n words, the cross products a_i * a_j for i < j) becomes twice itself plus the
// squares a_i^2 on the diagonal: the square of a.
inline void double_and_add_squares(Word* r, const Word* a, size_t n) noexcept {
  Word bit = 0;  // the bit shifted out of the previous word
  Word c = 0;
  for (size_t i = 0; i < n; ++i) {
    const Word x0 = r[2 * i];
    const Word x1 = r[2 * i + 1];
    const DWord doubled = (static_cast<DWord>((x1 << 1) | (x0 >> 63)) << 64) | ((x0 << 1) | bit);
    bit = x1 >> 63;
    const DWord square = static_cast<DWord>(a[i]) * a[i];
    DWord sum = doubled + square;
    Word c1 = sum < square;
    sum += c;
    c1 += sum < c;
    r[2 * i] = static_cast<Word>(sum);
    r[2 * i + 1] = static_cast<Word>(sum >> 64);
    c = c1;
  }
}

}  // namespace

void sqr(Word* r, const Word* a, size_t n) noexcept {
  // Cross products a_i * a_j (i < j) once, then one pass that doubles them and adds the
  // squares on the diagonal. The cross sum is below 2^(128n - 1), so doubling loses no bit.
  r[0] = 0;
  r[2 * n - 1] = 0;
  if (n > 1) {
    r[n] = mul_1(r + 1, a + 1, n - 1, a[0]);
    for (size_t i = 1; i + 1 < n; ++i) r[n + i] = addmul_row(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  }
  double_and_add_squares(r, a, n);
}

void divrem(Word* q, Word* u, size_t un, const Word* d, size_t dn) noexcept {
  const Word d1 = d[dn - 1];
  const Word d2 = d[dn - 2];
  for (size_t j = un - dn + 1; j-- > 0;) {
    // Estimate the quotient word from the top two remainder words and the top divisor
    // word, then correct it (at most twice) with the second divisor word.
    Word* uj = u + j;
    Word top = uj[dn];
    Word qhat;
    Word rhat;
    bool rhat_big = false;
    if (top >= d1) {
      // top == d1 (the remainder stays below the divisor): qhat = 2^64 - 1.
      qhat = ~Word{0};
      DWord rr = (static_cast<DWord>(top) << 64 | uj[dn - 1]) - static_cast<DWord>(qhat) * d1;
      rhat_big = (rr >> 64) != 0;
      rhat = static_cast<Word>(rr);
    } else {
      qhat = div_2by1(top, uj[dn - 1], d1, &rhat);
    }
    for (int k = 0; k < 2 && !rhat_big; ++k) {
      DWord lhs = static_cast<DWord>(qhat) * d2;
      DWord rhs = static_cast<DWord>(rhat) << 64 | uj[dn - 2];
      if (lhs <= rhs) break;
      --qhat;
      Word old = rhat;
      rhat += d1;
      rhat_big = rhat < old;
    }
    Word borrow = submul_1(uj, d, dn, qhat);
    Word t = uj[dn];
    uj[dn] = t - borrow;
    if (t < borrow) {
      // The estimate was one too large: add the divisor back.
      --qhat;
      uj[dn] += add_n(uj, uj, d, dn);
    }
    q[j] = qhat;
  }
}

Word ct_mask(Word bit) noexcept {
  Word mask = Word{0} - (bit & 1);
  // Keeps the compiler from turning the masked selections that follow into branches.
  __asm__("" : "+r"(mask));
  return mask;
}

Word ct_eq_mask(Word a, Word b) noexcept {
  const Word d = a ^ b;
  // (d | -d) has its top bit set exactly when d is not zero.
  return ct_mask(((d | (Word{0} - d)) >> (kWordBits - 1)) ^ 1);
}

namespace {

// The select for a length known when compiling: the sum stays in registers, entry by entry.
template <size_t N>
inline void ct_select_fixed(Word* out, const Word* table, size_t count, size_t index) noexcept {
  Word acc[N] = {};
  for (size_t j = 0; j < count; ++j) {
    const Word mask = ct_eq_mask(j, index);
    const Word* entry = table + j * N;
    for (size_t i = 0; i < N; ++i) acc[i] |= entry[i] & mask;
  }
  for (size_t i = 0; i < N; ++i) out[i] = acc[i];
}

#if defined(__x86_64__) && defined(__GNUC__)
const bool kHaveAvx2 = detail::cpu_has_avx2();

// Words [0, W) of the selected entry, the entries `stride` words apart, in 256-bit
// registers: W / 4 of them per sum, and S sums (sum k of the entries j = k mod S) so that the
// chains of ORs are shorter. The mask of an entry is a vector compare of its number with
// the index, so nothing but the data depends on the index.
template <size_t W, size_t S>
__attribute__((target("avx2"), always_inline)) inline void ct_select_block_avx2(Word* out, const Word* table,
                                                                                 size_t count, size_t stride,
                                                                                 size_t index) noexcept {
  static_assert(W % 4 == 0);
  constexpr size_t V = W / 4;
  __m256i acc[S][V];
  __m256i number[S];
#pragma GCC unroll 8
  for (size_t k = 0; k < S; ++k) {
    number[k] = _mm256_set1_epi64x(static_cast<long long>(k));
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) acc[k][v] = _mm256_setzero_si256();
  }
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(index));
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(S));
  size_t j = 0;
  for (; j + S <= count; j += S) {
#pragma GCC unroll 8
    for (size_t k = 0; k < S; ++k) {
      const __m256i mask = _mm256_cmpeq_epi64(number[k], want);
      const Word* e = table + (j + k) * stride;
#pragma GCC unroll 8
      for (size_t v = 0; v < V; ++v) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4 * v));
        acc[k][v] = _mm256_or_si256(acc[k][v], _mm256_and_si256(w, mask));
      }
      number[k] = _mm256_add_epi64(number[k], step);
    }
  }
  // The last count mod S entries.
  for (size_t k = 0; j < count; ++j, ++k) {
    const __m256i mask = _mm256_cmpeq_epi64(number[k], want);
    const Word* e = table + j * stride;
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4 * v));
      acc[0][v] = _mm256_or_si256(acc[0][v], _mm256_and_si256(w, mask));
    }
  }
#pragma GCC unroll 8
  for (size_t v = 0; v < V; ++v) {
#pragma GCC unroll 8
    for (size_t k = 1; k < S; ++k) acc[0][v] = _mm256_or_si256(acc[0][v], acc[k][v]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * v), acc[0][v]);
  }
}

// The lengths of the fixed kernels, with the stride known when compiling. Two sums pay at
// 8 words; at 16 and 32 words the registers are better spent on one.
template <size_t N>
__attribute__((target("avx2"))) void ct_select_avx2_fixed(Word* out, const Word* table, size_t count,
                                                          size_t index) noexcept {
  ct_select_block_avx2<N, N == 8 ? 2 : 1>(out, table, count, N, index);
}

// Any length: blocks of 32, 16, 8 and 4 words, then the last words one by one. Every word of
// every entry is read once.
__attribute__((target("avx2"))) void ct_select_avx2(Word* out, const Word* table, size_t count, size_t n,
                                                    size_t index) noexcept {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) ct_select_block_avx2<32, 1>(out + i, table + i, count, n, index);
  if (i + 16 <= n) {
    ct_select_block_avx2<16, 1>(out + i, table + i, count, n, index);
    i += 16;
  }
  if (i + 8 <= n) {
    ct_select_block_avx2<8, 2>(out + i, table + i, count, n, index);
    i += 8;
  }
  if (i + 4 <= n) {
    ct_select_block_avx2<4, 2>(out + i, table + i, count, n, index);
    i += 4;
  }
  for (; i < n; ++i) {
    Word acc = 0;
    for (size_t j = 0; j < count; ++j) acc |= table[j * n + i] & ct_eq_mask(j, index);
    out[i] = acc;
  }
}
#endif

}  // namespace

void ct_select(Word* out, const Word* table, size_t count, size_t n, size_t index) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHaveAvx2) {
    switch (n) {
      case 8: return ct_select_avx2_fixed<8>(out, table, count, index);
      case 16: return ct_select_avx2_fixed<16>(out, table, count, index);
      case 32: return ct_select_avx2_fixed<32>(out, table, count, index);
      default: return ct_select_avx2(out, table, count, n, index);
    }
  }
#endif
  switch (n) {
    case 8: return ct_select_fixed<8>(out, table, count, index);
    case 16: return ct_select_fixed<16>(out, table, count, index);
    case 32: return ct_select_fixed<32>(out, table, count, index);
    default: break;
  }
  for (size_t i = 0; i < n; ++i) out[i] = 0;
  for (size_t j = 0; j < count; ++j) {
    const Word mask = ct_eq_mask(j, index);
    const Word* entry = table + j * n;
    for (size_t i = 0; i < n; ++i) out[i] |= entry[i] & mask;
  }
}

Word mont_constant(Word m0) noexcept {
  // x = m0 is correct to 3 bits (m0 * m0 = 1 mod 8); each step doubles the correct bits.
  Word x = m0;
  while (m0 * x != 1) x *= 2 - m0 * x;
  return ~x + 1;
}

namespace {

// The reduction of mont_redc with `row(t, u)` adding m * u to the n words at t.
template <typename Row>
inline void redc_rows(Word* r, Word* t, const Word* m, size_t n, Word minv, Row row) noexcept {
  // For each low word add m * (word * constant) so that the word becomes zero; the
  // carries out of each row are collected one word higher.
  Word hi = 0;
  for (size_t i = 0; i < n; ++i) {
    Word u = t[i] * minv;
    Word c = row(t + i, u);
    Word s = t[i + n] + c;
    Word c1 = s < c;
    s += hi;
    c1 += s < hi;
    t[i + n] = s;
    hi = c1;
  }
  // t[n..2n) + hi * 2^(64n) < 2m. The low half of t is all zeros now and takes the
  // difference; the final choice is a mask, so the time does not show whether m was
  // subtracted (the same code serves secret and public exponents).
  const Word borrow = sub_n(t, t + n, m, n);
  // Subtract when the value overflowed the n words, or when it did not go below m.
  const Word mask = ct_mask(hi | (borrow ^ 1));
  for (size_t i = 0; i < n; ++i) r[i] = (t[i] & mask) | (t[n + i] & ~mask);
}

}  // namespace

void mont_redc(Word* r, Word* t, const Word* m, size_t n, Word minv) noexcept {
  redc_rows(r, t, m, n, minv, [m, n](Word* at, Word u) { return addmul_row(at, m, n, u); });
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Rows of a fixed length, fully unrolled: no loop, no pointer steps, the displacements
// written out. Four words of the row at byte offset o (an assembler expression).
#define OWL_ROW4(o)                                   \
  "mulx " o "+0(%[a]), %%r8, %%r9\n\t"                \
  "adox %[c], %%r8\n\t"                               \
  "adcx " o "+0(%[r]), %%r8\n\t"                      \
  "mov %%r8, " o "+0(%[r])\n\t"                       \
  "mulx " o "+8(%[a]), %%r10, %%r11\n\t"              \
  "adox %%r9, %%r10\n\t"                              \
  "adcx " o "+8(%[r]), %%r10\n\t"                     \
  "mov %%r10, " o "+8(%[r])\n\t"                      \
  "mulx " o "+16(%[a]), %%r8, %%r9\n\t"               \
  "adox %%r11, %%r8\n\t"                              \
  "adcx " o "+16(%[r]), %%r8\n\t"                     \
  "mov %%r8, " o "+16(%[r])\n\t"                      \
  "mulx " o "+24(%[a]), %%r10, %[c]\n\t"              \
  "adox %%r9, %%r10\n\t"                              \
  "adcx " o "+24(%[r]), %%r10\n\t"                    \
  "mov %%r10, " o "+24(%[r])\n\t"
#define OWL_ROW8(o) OWL_ROW4(o) OWL_ROW4(o "+32")
#define OWL_ROW16(o) OWL_ROW8(o) OWL_ROW8(o "+64")
#define OWL_ROW32(o) OWL_ROW16(o) OWL_ROW16(o "+128")

// r[0..N) += a[0..N) * w; returns the word carried out. c starts at 0 and OF, CF are
// cleared by the xor; the two carries left at the end fit the high word, as the row's
// sum is below 2^(64(N+1)).
template <size_t N>
inline Word row_adx(Word* r, const Word* a, Word w) noexcept {
  Word c = 0;
#define OWL_ROW_ASM(body)                                                   \
  __asm__ volatile("xor %%r8d, %%r8d\n\t" body                           \
                   "mov $0, %%r8d\n\t"                                    \
                   "adox %%r8, %[c]\n\t"                                  \
                   "adcx %%r8, %[c]\n\t"                                  \
                   : [c] "+r"(c)                                           \
                   : [a] "r"(a), [r] "r"(r), "d"(w)                        \
                   : "r8", "r9", "r10", "r11", "cc", "memory")
  if constexpr (N == 32) {
    OWL_ROW_ASM(OWL_ROW32("0"));
  } else {
    static_assert(N == 64);
    OWL_ROW_ASM(OWL_ROW32("0") OWL_ROW32("256"));
  }
#undef OWL_ROW_ASM
  return c;
}
#undef OWL_ROW32
#undef OWL_ROW16
#undef OWL_ROW8
#undef OWL_ROW4

// The reduction of mont_redc with rows of N words.
template <size_t N>
inline void redc_fixed(Word* r, Word* t, const Word* m, Word minv) noexcept {
  redc_rows(r, t, m, N, minv, [m](Word* at, Word u) { return row_adx<N>(at, m, u); });
}

template <size_t N>
inline void mont_mul_rows(Word* r, const Word* a, const Word* b, const Word* m, Word minv, Word* t) noexcept {
  for (size_t i = 0; i < N; ++i) t[i] = 0;
  for (size_t i = 0; i < N; ++i) t[N + i] = row_adx<N>(t + i, a, b[i]);
  redc_fixed<N>(r, t, m, minv);
}

template <size_t N>
inline void mont_mul_fixed(Word* r, const Word* a, const Word* b, const Word* m, Word minv, Word* t) noexcept {
  // Reached through fixed_size only, so the processor has BMI2 and ADX.
  if constexpr (N == 8)
    mont_mul8_adx(r, a, b, m, minv);
  else if constexpr (N == 16)
    owl_mont16_mul(r, a, b, m, minv, t);
  else
    mont_mul_rows<N>(r, a, b, m, minv, t);
}

template <size_t N>
inline void mont_sqr_fixed(Word* r, const Word* a, const Word* m, Word minv, Word* t) noexcept {
  // At 8 words the kernel in assembly; 16 has its own kernel; above, the triangle's loops
  // and a separate reduction.
  if constexpr (N == 8) {
    owl_mont_sqr8_adx(r, a, m, minv, t, 1);
  } else if constexpr (N == 16) {
    owl_mont16_sqr(r, a, m, minv, t, 1);
  } else {
    sqr(t, a, N);
    redc_fixed<N>(r, t, m, minv);
  }
}

// Which fixed kernel serves n words with this processor: 0 for none.
inline size_t fixed_size(size_t n) noexcept {
  if (!kHaveAdx) return 0;
  return n == 8 || n == 16 || n == 32 || n == 64 ? n : 0;
}
#else
inline size_t fixed_size(size_t) noexcept { return 0; }
#endif

}  // namespace

void mont_mul_portable(Word* r, const Word* a, const Word* b, const Word* m, size_t n, Word minv,
                       Word* t) noexcept {
  mul(t, a, n, b, n);
  mont_redc(r, t, m, n, minv);
}

void mont_sqr_portable(Word* r, const Word* a, const Word* m, size_t n, Word minv, Word* t) noexcept {
  sqr(t, a, n);
  mont_redc(r, t, m, n, minv);
}

namespace {

// The products of mont_mul other than the 8-word kernel's, out of line, so that mont_mul
// reaches that kernel without first setting up the frame these need.
[[gnu::noinline]] void mont_mul_other(Word* r, const Word* a, const Word* b, const Word* m, size_t n,
                                      Word minv, Word* t) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  switch (fixed_size(n)) {
    case 8: return mont_mul_fixed<8>(r, a, b, m, minv, t);
    case 16: return mont_mul_fixed<16>(r, a, b, m, minv, t);
    case 32: return mont_mul_fixed<32>(r, a, b, m, minv, t);
    case 64: return mont_mul_fixed<64>(r, a, b, m, minv, t);
    default: break;
  }
#endif
  mont_mul_portable(r, a, b, m, n, minv, t);
}

}  // namespace

void mont_mul(Word* r, const Word* a, const Word* b, const Word* m, size_t n, Word minv,
              Word* t) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n == 8 && kHaveAdx) return mont_mul8_adx(r, a, b, m, minv);
#endif
  mont_mul_other(r, a, b, m, n, minv, t);
}

namespace {

// The squares of mont_sqr other than the 8-word kernel's, out of line for the same reason.
[[gnu::noinline]] void mont_sqr_other(Word* r, const Word* a, const Word* m, size_t n, Word minv,
                                      Word* t) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  switch (fixed_size(n)) {
    case 8: return mont_sqr_fixed<8>(r, a, m, minv, t);
    case 16: return mont_sqr_fixed<16>(r, a, m, minv, t);
    case 32: return mont_sqr_fixed<32>(r, a, m, minv, t);
    case 64: return mont_sqr_fixed<64>(r, a, m, minv, t);
    default: break;
  }
#endif
  mont_sqr_portable(r, a, m, n, minv, t);
}

}  // namespace

void mont_sqr(Word* r, const Word* a, const Word* m, size_t n, Word minv, Word* t) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n == 8 && kHaveAdx) return owl_mont_sqr8_adx(r, a, m, minv, t, 1);
#endif
  mont_sqr_other(r, a, m, n, minv, t);
}

void mont_sqr_repeat(Word* r, const Word* a, const Word* m, size_t n, Word minv, Word* t,
                     size_t count) noexcept {
  if (count == 0) {
    if (r != a) for (size_t i = 0; i < n; ++i) r[i] = a[i];
    return;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  if (n == 8 && kHaveAdx) return owl_mont_sqr8_adx(r, a, m, minv, t, count);
  if (n == 16 && kHaveAdx) return owl_mont16_sqr(r, a, m, minv, t, count);
#endif
  mont_sqr(r, a, m, n, minv, t);
  for (size_t i = 1; i < count; ++i) mont_sqr(r, r, m, n, minv, t);
}

}  // namespace owl::bnw

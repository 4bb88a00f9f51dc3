#include "crypto/mont52_ifma.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "env/secure_mem.h"

#if defined(__x86_64__) && defined(__GNUC__)
// The intrinsics start some results from an undefined register, which GCC 12 takes for an
// uninitialised read once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define OWL_IFMA_KERNEL 1
#endif

namespace owl::ifma {

bool available() noexcept { return detail::cpu_has_avx512ifma(); }

void to_limbs(uint64_t* out, size_t limbs, const uint64_t* words, size_t n) noexcept {
  for (size_t j = 0; j < padded(limbs); ++j) {
    uint64_t v = 0;
    if (j < limbs) {
      const size_t bit = 52 * j;
      const size_t w = bit / 64;
      const unsigned s = static_cast<unsigned>(bit % 64);
      if (w < n) v = words[w] >> s;
      if (s > 12 && w + 1 < n) v |= words[w + 1] << (64 - s);
      v &= kLimbMask;
    }
    out[j] = v;
  }
}

void from_limbs(uint64_t* words, size_t n, const uint64_t* limbs, size_t limbs_n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const size_t bit = 64 * i;
    const size_t j = bit / 52;
    const unsigned s = static_cast<unsigned>(bit % 52);
    uint64_t v = j < limbs_n ? limbs[j] >> s : 0;
    // Limbs j + 1 and j + 2 fill the rest of the word.
    if (j + 1 < limbs_n) v |= limbs[j + 1] << (52 - s);
    if (s > 40 && j + 2 < limbs_n) v |= limbs[j + 2] << (104 - s);
    words[i] = v;
  }
}

#if defined(OWL_IFMA_KERNEL)
namespace {

// V registers of 8 limbs per operand. Round i adds a b_i and y m (y making the lowest limb
// divisible by 2^52): the low halves of the products where they are, the high halves one
// limb up, so after the shift by one limb each high half lands in place; the lowest
// limb's carry goes into the new lowest limb. Limbs grow past 52 bits (at most about 2^60
// after 40 rounds) and are normalised once at the end.
template <int V>
__attribute__((target("avx512f,avx512ifma"))) void amm_x2_regs(size_t limbs, uint64_t* r0, const uint64_t* a0,
                                                               const uint64_t* b0, const uint64_t* m0, uint64_t k0,
                                                               uint64_t* r1, const uint64_t* a1, const uint64_t* b1,
                                                               const uint64_t* m1, uint64_t k1) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  __m512i A0[V], M0[V], X0[V], A1[V], M1[V], X1[V];
  for (int v = 0; v < V; ++v) {
    A0[v] = _mm512_loadu_si512(a0 + 8 * v);
    M0[v] = _mm512_loadu_si512(m0 + 8 * v);
    A1[v] = _mm512_loadu_si512(a1 + 8 * v);
    M1[v] = _mm512_loadu_si512(m1 + 8 * v);
    X0[v] = zero;
    X1[v] = zero;
  }
  const uint64_t m00 = m0[0];
  const uint64_t m10 = m1[0];
  for (size_t i = 0; i < limbs; ++i) {
    const __m512i B0 = _mm512_set1_epi64(static_cast<long long>(b0[i]));
    const __m512i B1 = _mm512_set1_epi64(static_cast<long long>(b1[i]));
    for (int v = 0; v < V; ++v) {
      X0[v] = _mm512_madd52lo_epu64(X0[v], A0[v], B0);
      X1[v] = _mm512_madd52lo_epu64(X1[v], A1[v], B1);
    }
    const uint64_t t0 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(X0[0])));
    const uint64_t t1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(X1[0])));
    const uint64_t y0 = (t0 * k0) & kLimbMask;
    const uint64_t y1 = (t1 * k1) & kLimbMask;
    const __m512i Y0 = _mm512_set1_epi64(static_cast<long long>(y0));
    const __m512i Y1 = _mm512_set1_epi64(static_cast<long long>(y1));
    for (int v = 0; v < V; ++v) {
      X0[v] = _mm512_madd52lo_epu64(X0[v], M0[v], Y0);
      X1[v] = _mm512_madd52lo_epu64(X1[v], M1[v], Y1);
    }
    // The lowest limb is now a multiple of 2^52; what lies above goes to the next one.
    const uint64_t c0 = (t0 + ((m00 * y0) & kLimbMask)) >> 52;
    const uint64_t c1 = (t1 + ((m10 * y1) & kLimbMask)) >> 52;
    for (int v = 0; v + 1 < V; ++v) {
      X0[v] = _mm512_alignr_epi64(X0[v + 1], X0[v], 1);
      X1[v] = _mm512_alignr_epi64(X1[v + 1], X1[v], 1);
    }
    X0[V - 1] = _mm512_alignr_epi64(zero, X0[V - 1], 1);
    X1[V - 1] = _mm512_alignr_epi64(zero, X1[V - 1], 1);
    for (int v = 0; v < V; ++v) {
      X0[v] = _mm512_madd52hi_epu64(X0[v], A0[v], B0);
      X1[v] = _mm512_madd52hi_epu64(X1[v], A1[v], B1);
      X0[v] = _mm512_madd52hi_epu64(X0[v], M0[v], Y0);
      X1[v] = _mm512_madd52hi_epu64(X1[v], M1[v], Y1);
    }
    X0[0] = _mm512_mask_add_epi64(X0[0], 1, X0[0], _mm512_set1_epi64(static_cast<long long>(c0)));
    X1[0] = _mm512_mask_add_epi64(X1[0], 1, X1[0], _mm512_set1_epi64(static_cast<long long>(c1)));
  }
  alignas(64) uint64_t t[2][8 * V];
  for (int v = 0; v < V; ++v) {
    _mm512_store_si512(t[0] + 8 * v, X0[v]);
    _mm512_store_si512(t[1] + 8 * v, X1[v]);
  }
  uint64_t carry0 = 0, carry1 = 0;
  for (size_t j = 0; j < 8 * V; ++j) {
    const uint64_t v0 = t[0][j] + carry0;
    const uint64_t v1 = t[1][j] + carry1;
    r0[j] = v0 & kLimbMask;
    r1[j] = v1 & kLimbMask;
    carry0 = v0 >> 52;
    carry1 = v1 >> 52;
  }
  secure_wipe(t, sizeof t);
}

}  // namespace

void amm_x2(size_t limbs, uint64_t* r0, const uint64_t* a0, const uint64_t* b0, const uint64_t* m0, uint64_t k0,
            uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const uint64_t* m1, uint64_t k1) noexcept {
  if (limbs == 20) {
    amm_x2_regs<3>(limbs, r0, a0, b0, m0, k0, r1, a1, b1, m1, k1);
  } else {
    amm_x2_regs<5>(limbs, r0, a0, b0, m0, k0, r1, a1, b1, m1, k1);
  }
}
#else
void amm_x2(size_t, uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, uint64_t*,
            const uint64_t*, const uint64_t*, const uint64_t*, uint64_t) noexcept {}
#endif

}  // namespace owl::ifma

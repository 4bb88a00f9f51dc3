// X25519 ladder, four field elements at a time. A vector of five __m256i holds limb i of
// four elements (radix 2^51) in its lanes; each step of the ladder is three such products:
//   (a, b, d, c) (a, b, a, b)           -> (aa, bb, da, cb)
//   (aa, s, t, e) (bb, s, t, 121665)    -> (x2, x3, t^2, 121665 e)
//   (e, t^2, -, -) (aa + 121665 e, x1)  -> (z2, z3, -, -)
// with a = x2 + z2, b = x2 - z2, c = x3 + z3, d = x3 - z3, e = aa - bb, s = da + cb,
// t = da - cb, and the state (x2, z2, x3, z3) in the four lanes.
//
// The loops over limbs are unrolled whatever the optimisation level, so that the limbs stay
// in registers.
//
// Limb bounds: products take limbs below 2^52 (IFMA reads 52 bits) and return limbs below
// 2^51 + 2^14; sums and differences are carried once, which brings them below 2^51 + 2^6.
#include "crypto/x25519_ifma.h"

#include "crypto/cpu_features.h"
#include "env/secure_mem.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace owl::detail {

#if defined(__x86_64__)

namespace {

#define OWL_IFMA __attribute__((target("avx2,avx512f,avx512vl,avx512ifma"), always_inline)) inline

struct V5 {
  __m256i v[5];
};

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

OWL_IFMA __m256i times19(__m256i x) {
  return _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(x, 4), _mm256_slli_epi64(x, 1)), x);
}

// One carry over all limbs at once: limbs below 2^62 come out below 2^51 + 19 * 2^11.
OWL_IFMA void carry(V5& r) {
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask51));
  __m256i c[5];
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    c[i] = _mm256_srli_epi64(r.v[i], 51);
    r.v[i] = _mm256_and_si256(r.v[i], mask);
  }
  r.v[0] = _mm256_add_epi64(r.v[0], times19(c[4]));
  #pragma GCC unroll 10
  for (int i = 1; i < 5; ++i) r.v[i] = _mm256_add_epi64(r.v[i], c[i - 1]);
}

OWL_IFMA void mul(V5& r, const V5& a, const V5& b) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo[9], hi[9];
  #pragma GCC unroll 10
  for (int k = 0; k < 9; ++k) lo[k] = hi[k] = zero;
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    #pragma GCC unroll 10
    for (int j = 0; j < 5; ++j) {
      lo[i + j] = _mm256_madd52lo_epu64(lo[i + j], a.v[i], b.v[j]);
      hi[i + j] = _mm256_madd52hi_epu64(hi[i + j], a.v[i], b.v[j]);
    }
  }
  // Column k is lo[k] + 2 hi[k - 1] (the high halves are at 2^52 = 2 * 2^51), below 2^56;
  // columns 5..9 fold into 0..4 times 19 (2^255 = 19).
  __m256i c[10];
  c[0] = lo[0];
  #pragma GCC unroll 10
  for (int k = 1; k < 9; ++k) c[k] = _mm256_add_epi64(lo[k], _mm256_slli_epi64(hi[k - 1], 1));
  c[9] = _mm256_slli_epi64(hi[8], 1);
  #pragma GCC unroll 10
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_add_epi64(c[k], times19(c[k + 5]));
  carry(r);
}

OWL_IFMA void add(V5& r, const V5& a, const V5& b) {
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) r.v[i] = _mm256_add_epi64(a.v[i], b.v[i]);
  carry(r);
}

// a - b + 4 p (b below 2^52), carried.
OWL_IFMA void sub(V5& r, const V5& a, const V5& b) {
  const __m256i p0 = _mm256_set1_epi64x(static_cast<long long>((kMask51 - 18) << 2));
  const __m256i pi = _mm256_set1_epi64x(static_cast<long long>(kMask51 << 2));
  r.v[0] = _mm256_sub_epi64(_mm256_add_epi64(a.v[0], p0), b.v[0]);
  #pragma GCC unroll 10
  for (int i = 1; i < 5; ++i) r.v[i] = _mm256_sub_epi64(_mm256_add_epi64(a.v[i], pi), b.v[i]);
  carry(r);
}

template <int Imm>
OWL_IFMA V5 perm(const V5& a) {
  V5 r;
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) r.v[i] = _mm256_permute4x64_epi64(a.v[i], Imm);
  return r;
}

// Lanes of b where Imm (one bit per 64-bit lane, as two dword bits) is set, else of a.
template <int Imm>
OWL_IFMA V5 blend(const V5& a, const V5& b) {
  V5 r;
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) r.v[i] = _mm256_blend_epi32(a.v[i], b.v[i], Imm);
  return r;
}

// Lane selectors: _MM_SHUFFLE-style immediates (lane 3 in the top bits).
constexpr int sel(int l0, int l1, int l2, int l3) { return l0 | (l1 << 2) | (l2 << 4) | (l3 << 6); }
// Dword blend masks for 64-bit lanes.
constexpr int lanes(bool l0, bool l1, bool l2, bool l3) {
  return (l0 ? 0x03 : 0) | (l1 ? 0x0C : 0) | (l2 ? 0x30 : 0) | (l3 ? 0xC0 : 0);
}

__attribute__((target("avx2,avx512f,avx512vl,avx512ifma"))) void ladder(uint64_t x2[5], uint64_t z2[5],
                                                                        const uint64_t u[5], const uint8_t* k) {
  V5 state, x1, k121665;
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    const long long ui = static_cast<long long>(u[i]);
    // (x2, z2, x3, z3) = (1, 0, u, 1)
    state.v[i] = _mm256_set_epi64x(i == 0 ? 1 : 0, ui, 0, i == 0 ? 1 : 0);
    x1.v[i] = _mm256_set_epi64x(0, 0, ui, 0);  // lane 1
    k121665.v[i] = _mm256_set_epi64x(i == 0 ? 121665 : 0, 0, 0, 0);  // lane 3
  }
  V5 other, us, vs, sum, diff, abcd, m1, u2, v2, sum2, diff2, l2, r2, m2, l3, h, r3, m3;
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    {
      // (x2, z2) <-> (x3, z3) when swap is 1.
      const __m256i mask = _mm256_set1_epi64x(-static_cast<long long>(swap));
      other = perm<sel(2, 3, 0, 1)>(state);
      #pragma GCC unroll 10
      for (int i = 0; i < 5; ++i)
        state.v[i] = _mm256_xor_si256(state.v[i], _mm256_and_si256(mask, _mm256_xor_si256(state.v[i], other.v[i])));
    }
    swap = bit;
    us = perm<sel(0, 0, 2, 2)>(state);  // x2, x2, x3, x3
    vs = perm<sel(1, 1, 3, 3)>(state);  // z2, z2, z3, z3
    add(sum, us, vs);
    sub(diff, us, vs);
    abcd = blend<lanes(false, true, false, true)>(sum, diff);  // a, b, c, d
    mul(m1, perm<sel(0, 1, 3, 2)>(abcd), perm<sel(0, 1, 0, 1)>(abcd));  // aa, bb, da, cb

    u2 = perm<sel(0, 2, 2, 0)>(m1);  // aa, da, da, aa
    v2 = perm<sel(1, 3, 3, 1)>(m1);  // bb, cb, cb, bb
    add(sum2, u2, v2);   // -, s, -, -
    sub(diff2, u2, v2);  // e, -, t, e
    // (aa, s, t, e) and (bb, s, t, 121665)
    l2 = blend<lanes(false, true, false, false)>(blend<lanes(false, false, true, true)>(m1, diff2), sum2);
    r2 = blend<lanes(false, false, false, true)>(
        blend<lanes(false, false, true, false)>(blend<lanes(false, true, false, false)>(perm<sel(1, 1, 1, 1)>(m1), sum2),
                                                diff2),
        k121665);
    mul(m2, l2, r2);  // x2', x3', t^2, 121665 e

    // (e, t^2) and (aa + 121665 e, x1)
    l3 = blend<lanes(false, true, true, true)>(perm<sel(3, 3, 3, 3)>(diff2), perm<sel(2, 2, 2, 2)>(m2));
    add(h, m1, perm<sel(3, 3, 3, 3)>(m2));  // lane 0: aa + 121665 e
    r3 = blend<lanes(false, true, true, true)>(h, x1);
    mul(m3, l3, r3);  // z2', z3'

    state = blend<lanes(false, true, false, true)>(perm<sel(0, 0, 1, 1)>(m2), perm<sel(0, 0, 1, 1)>(m3));
  }
  {
    const __m256i mask = _mm256_set1_epi64x(-static_cast<long long>(swap));
    other = perm<sel(2, 3, 0, 1)>(state);
    #pragma GCC unroll 10
    for (int i = 0; i < 5; ++i)
      state.v[i] = _mm256_xor_si256(state.v[i], _mm256_and_si256(mask, _mm256_xor_si256(state.v[i], other.v[i])));
  }
  alignas(32) uint64_t out[4];
  #pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), state.v[i]);
    x2[i] = out[0];
    z2[i] = out[1];
  }
  secure_wipe(out, sizeof out);
  V5* wipe[] = {&state, &other, &us, &vs, &sum, &diff, &abcd, &m1, &u2, &v2, &sum2, &diff2, &l2, &r2, &m2, &l3, &h, &r3, &m3};
  for (V5* w : wipe) secure_wipe(w, sizeof *w);
}

#undef OWL_IFMA

}  // namespace

bool x25519_ifma_available() noexcept { return cpu_has_avx512ifma(); }

void x25519_ladder_ifma(uint64_t x2[5], uint64_t z2[5], const uint64_t u[5], const uint8_t* k) noexcept {
  ladder(x2, z2, u, k);
}

#else

bool x25519_ifma_available() noexcept { return false; }
void x25519_ladder_ifma(uint64_t*, uint64_t*, const uint64_t*, const uint8_t*) noexcept {}

#endif

}  // namespace owl::detail

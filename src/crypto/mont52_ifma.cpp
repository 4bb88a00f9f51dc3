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

#define OWL_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma"), always_inline)) inline

// The operations on one register of 8 limbs.
struct Zmm {
  using V = __m512i;
  static constexpr int kLanes = 8;
  static OWL_IFMA_TARGET V zero() { return _mm512_setzero_si512(); }
  static OWL_IFMA_TARGET V load(const uint64_t* p) { return _mm512_loadu_si512(p); }
  static OWL_IFMA_TARGET void store(uint64_t* p, V x) { _mm512_storeu_si512(p, x); }
  static OWL_IFMA_TARGET V set1(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static OWL_IFMA_TARGET V lo(V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); }
  static OWL_IFMA_TARGET V hi(V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); }
  static OWL_IFMA_TARGET V add(V a, V b) { return _mm512_add_epi64(a, b); }
  // (high:low) one limb down.
  static OWL_IFMA_TARGET V down(V high, V low) { return _mm512_alignr_epi64(high, low, 1); }
  static OWL_IFMA_TARGET V add_lowest(V x, uint64_t c) { return _mm512_mask_add_epi64(x, 1, x, set1(c)); }
  static OWL_IFMA_TARGET uint64_t lowest(V x) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(x)));
  }
  static OWL_IFMA_TARGET uint64_t second(V x) {
    return static_cast<uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(x), 1));
  }
  // Normalising: the bits above 52 of each lane, the lanes from below one lane up.
  static OWL_IFMA_TARGET V above(V x) { return _mm512_srli_epi64(x, 52); }
  static OWL_IFMA_TARGET V limb(V x) { return _mm512_and_si512(x, set1(kLimbMask)); }
  static OWL_IFMA_TARGET V up(V high, V low) { return _mm512_alignr_epi64(high, low, 7); }
  static OWL_IFMA_TARGET uint64_t over_mask(V x) { return _mm512_cmpgt_epu64_mask(x, set1(kLimbMask)); }
  static OWL_IFMA_TARGET uint64_t full_mask(V x) { return _mm512_cmpeq_epu64_mask(x, set1(kLimbMask)); }
  static OWL_IFMA_TARGET V add_one(V x, uint64_t lanes) {
    return _mm512_mask_add_epi64(x, static_cast<__mmask8>(lanes), x, set1(1));
  }
};


template <typename W, int R>
OWL_IFMA_TARGET void normalise(typename W::V* X) {
  using V = typename W::V;
  constexpr int kL = W::kLanes;
  V carry[R];
  for (int v = 0; v < R; ++v) {
    carry[v] = W::above(X[v]);
    X[v] = W::limb(X[v]);
  }
  for (int v = R - 1; v >= 0; --v) X[v] = W::add(X[v], W::up(carry[v], v > 0 ? carry[v - 1] : W::zero()));
  uint64_t over = 0, full = 0;
  for (int v = 0; v < R; ++v) {
    over |= W::over_mask(X[v]) << (kL * v);
    full |= W::full_mask(X[v]) << (kL * v);
  }
  const uint64_t in = ((over << 1) + full) ^ full;
  for (int v = 0; v < R; ++v) X[v] = W::limb(W::add_one(X[v], (in >> (kL * v)) & ((uint64_t{1} << kL) - 1)));
}

// R registers of W per operand. Round i adds a b_i and y m (y making the lowest limb
// divisible by 2^52): the low halves of the products where they are, the high halves one
// limb up, so after the shift by one limb each high half lands in place; the lowest
// limb's carry goes into the new lowest limb. The products with b_i and the high halves
// are made aside and added in, so that the chain from one round's lowest limb to the
// next is short. Limbs grow past 52 bits (at most about 2^60 after 40 rounds) and are
// normalised once at the end.
template <typename W, int R>
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void amm_x2_regs(
    size_t limbs, uint64_t* r0, const uint64_t* a0, const uint64_t* b0, const uint64_t* m0, uint64_t k0,
    uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const uint64_t* m1, uint64_t k1) noexcept {
  using V = typename W::V;
  constexpr int kL = W::kLanes;
  const V zero = W::zero();
  // a and m are read from memory by each product (the loads fold into it), which leaves
  // the registers to the accumulators.
  V X0[R], X1[R], L0[R], L1[R];
  for (int v = 0; v < R; ++v) {
    X0[v] = zero;
    X1[v] = zero;
  }
#define A0(v) W::load(a0 + kL * (v))
#define A1(v) W::load(a1 + kL * (v))
#define M0(v) W::load(m0 + kL * (v))
#define M1(v) W::load(m1 + kL * (v))
  // The lowest limb's chain runs in general registers: from one round's y to the next,
  // a few scalar products, while the vectors follow behind.
  const uint64_t a00 = a0[0], a01 = a0[1], m00 = m0[0], m01 = m0[1];
  const uint64_t a10 = a1[0], a11 = a1[1], m10 = m1[0], m11 = m1[1];
  auto hi52 = [](uint64_t x, uint64_t y) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * y) >> 52);
  };
  {
    const V B0 = W::set1(b0[0]);
    const V B1 = W::set1(b1[0]);
    for (int v = 0; v < R; ++v) {
      L0[v] = W::lo(zero, A0(v), B0);
      L1[v] = W::lo(zero, A1(v), B1);
    }
  }
  uint64_t c0 = 0, c1 = 0;
  uint64_t t0 = (a00 * b0[0]) & kLimbMask;
  uint64_t t1 = (a10 * b1[0]) & kLimbMask;
  for (size_t i = 0; i < limbs; ++i) {
    const uint64_t bi0 = b0[i], bi1 = b1[i];
    const uint64_t bn0 = i + 1 < limbs ? b0[i + 1] : 0;
    const uint64_t bn1 = i + 1 < limbs ? b1[i + 1] : 0;
    const V B0 = W::set1(bi0);
    const V B1 = W::set1(bi1);
    // Limb 1 as the round starts, and what this round adds to it from a b_i and from the
    // next round's low product: none of it waits for y.
    const uint64_t x0 = W::second(X0[0]) + ((a01 * bi0) & kLimbMask) + hi52(a00, bi0) + ((a00 * bn0) & kLimbMask);
    const uint64_t x1 = W::second(X1[0]) + ((a11 * bi1) & kLimbMask) + hi52(a10, bi1) + ((a10 * bn1) & kLimbMask);
    V H0[R], H1[R];
    for (int v = 0; v < R; ++v) {
      X0[v] = W::add(X0[v], L0[v]);
      X1[v] = W::add(X1[v], L1[v]);
      H0[v] = W::hi(zero, A0(v), B0);
      H1[v] = W::hi(zero, A1(v), B1);
    }
    const uint64_t y0 = (t0 * k0) & kLimbMask;
    const uint64_t y1 = (t1 * k1) & kLimbMask;
    const V Y0 = W::set1(y0);
    const V Y1 = W::set1(y1);
    for (int v = 0; v < R; ++v) {
      X0[v] = W::lo(X0[v], M0(v), Y0);
      X1[v] = W::lo(X1[v], M1(v), Y1);
      H0[v] = W::hi(H0[v], M0(v), Y0);
      H1[v] = W::hi(H1[v], M1(v), Y1);
    }
    // The lowest limb is now a multiple of 2^52; what lies above goes to the next one,
    // which becomes the lowest: its value is the next round's t.
    c0 = (t0 + ((m00 * y0) & kLimbMask)) >> 52;
    c1 = (t1 + ((m10 * y1) & kLimbMask)) >> 52;
    t0 = x0 + ((m01 * y0) & kLimbMask) + hi52(m00, y0) + c0;
    t1 = x1 + ((m11 * y1) & kLimbMask) + hi52(m10, y1) + c1;
    if (i + 1 < limbs) {
      const V N0 = W::set1(bn0);
      const V N1 = W::set1(bn1);
      for (int v = 0; v < R; ++v) {
        L0[v] = W::lo(zero, A0(v), N0);
        L1[v] = W::lo(zero, A1(v), N1);
      }
    }
    // One limb down, the lowest (now zero but for its carry, which t holds) dropped; the
    // high halves of this round's products, one limb up, land in place.
    for (int v = 0; v + 1 < R; ++v) {
      X0[v] = W::add(W::down(X0[v + 1], X0[v]), H0[v]);
      X1[v] = W::add(W::down(X1[v + 1], X1[v]), H1[v]);
    }
    X0[R - 1] = W::add(W::down(zero, X0[R - 1]), H0[R - 1]);
    X1[R - 1] = W::add(W::down(zero, X1[R - 1]), H1[R - 1]);
  }
#undef A0
#undef A1
#undef M0
#undef M1
  X0[0] = W::add_lowest(X0[0], c0);
  X1[0] = W::add_lowest(X1[0], c1);
  // Normalised in the vectors: each lane's bits above 52 go one lane up; a lane may then
  // reach 2^52 once more, and the rare run of full lanes above it carries on, found by
  // one addition of lane masks (the same steps for any values).
  normalise<W, R>(X0);
  normalise<W, R>(X1);
  for (int v = 0; v < R; ++v) {
    W::store(r0 + kL * v, X0[v]);
    W::store(r1 + kL * v, X1[v]);
  }
  for (size_t j = kL * R; j < padded(limbs); ++j) r0[j] = r1[j] = 0;
}

}  // namespace

void amm_x2(size_t limbs, uint64_t* r0, const uint64_t* a0, const uint64_t* b0, const uint64_t* m0, uint64_t k0,
            uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const uint64_t* m1, uint64_t k1) noexcept {
  if (limbs == 20) {
    amm_x2_regs<Zmm, 3>(limbs, r0, a0, b0, m0, k0, r1, a1, b1, m1, k1);
  } else {
    amm_x2_regs<Zmm, 5>(limbs, r0, a0, b0, m0, k0, r1, a1, b1, m1, k1);
  }
}
#else
void amm_x2(size_t, uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, uint64_t*,
            const uint64_t*, const uint64_t*, const uint64_t*, uint64_t) noexcept {}
#endif

}  // namespace owl::ifma

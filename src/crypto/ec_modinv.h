// Inversion modulo an odd m < 2^(64 N) in constant time by the division steps of
// Bernstein and Yang ("Fast constant-time gcd computation and modular inversion", 2019),
// 62 steps at a time on the low words, their matrix then applied to the full numbers (not
// part of the public interface).
//
// Numbers are held in signed limbs of 62 bits: value = sum v[i] 2^(62 i), the lower limbs
// in [0, 2^62), the top one signed. The number of steps is the bound of the paper for m's
// length, whatever the input, and every step is made with masks, so the time and the
// memory touched depend on m alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/secure_mem.h"

namespace owl::ec_detail {

namespace modinv_detail {

using i128 = __int128;
constexpr uint64_t kM62 = (uint64_t{1} << 62) - 1;

/// The matrix of 62 steps, scaled by 2^62: (f, g) 2^62 = (u f + v g, q f + r g).
struct Steps {
  int64_t u, v, q, r;
};

/// 62 division steps on the low 64 bits of f (odd) and g; returns the new delta.
inline int64_t divsteps62(int64_t delta, uint64_t f, uint64_t g, Steps& t) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    const uint64_t positive = static_cast<uint64_t>((-delta) >> 63);  // delta > 0
    const uint64_t odd = 0 - (g & 1);
    const uint64_t swap = positive & odd;
    // Under swap: (f, g, u, v, q, r, delta) becomes (g, -f, q, r, -u, -v, -delta).
    const uint64_t f0 = f, u0 = u, v0 = v;
    f ^= (f ^ g) & swap;
    u ^= (u ^ q) & swap;
    v ^= (v ^ r) & swap;
    g ^= (g ^ (0 - f0)) & swap;
    q ^= (q ^ (0 - u0)) & swap;
    r ^= (r ^ (0 - v0)) & swap;
    delta = (delta ^ static_cast<int64_t>(swap)) - static_cast<int64_t>(swap);
    // g odd: g + f (even now); then g / 2, and the f row doubled instead.
    g += f & odd;
    q += u & odd;
    r += v & odd;
    g >>= 1;
    u <<= 1;
    v <<= 1;
    delta += 1;
  }
  t = Steps{static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
  return delta;
}

/// (f, g) = (u f + v g, q f + r g) / 2^62, exactly.
template <size_t L>
inline void apply_fg(int64_t (&f)[L], int64_t (&g)[L], const Steps& t) {
  i128 cf = static_cast<i128>(t.u) * f[0] + static_cast<i128>(t.v) * g[0];
  i128 cg = static_cast<i128>(t.q) * f[0] + static_cast<i128>(t.r) * g[0];
  cf >>= 62;
  cg >>= 62;
  for (size_t i = 1; i < L; ++i) {
    cf += static_cast<i128>(t.u) * f[i] + static_cast<i128>(t.v) * g[i];
    cg += static_cast<i128>(t.q) * f[i] + static_cast<i128>(t.r) * g[i];
    f[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kM62);
    g[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kM62);
    cf >>= 62;
    cg >>= 62;
  }
  f[L - 1] = static_cast<int64_t>(cf);
  g[L - 1] = static_cast<int64_t>(cg);
}

/// (d, e) = (u d + v e, q d + r e) / 2^62 modulo m: the multiples of m that make both sums
/// divisible by 2^62 are added first. |d|, |e| grow by at most m per call.
template <size_t L>
inline void apply_de(int64_t (&d)[L], int64_t (&e)[L], const Steps& t, const int64_t (&m)[L], uint64_t minv62) {
  i128 cd = static_cast<i128>(t.u) * d[0] + static_cast<i128>(t.v) * e[0];
  i128 ce = static_cast<i128>(t.q) * d[0] + static_cast<i128>(t.r) * e[0];
  const int64_t md = static_cast<int64_t>((0 - static_cast<uint64_t>(cd) * minv62) & kM62);
  const int64_t me = static_cast<int64_t>((0 - static_cast<uint64_t>(ce) * minv62) & kM62);
  cd += static_cast<i128>(m[0]) * md;
  ce += static_cast<i128>(m[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (size_t i = 1; i < L; ++i) {
    cd += static_cast<i128>(t.u) * d[i] + static_cast<i128>(t.v) * e[i] + static_cast<i128>(m[i]) * md;
    ce += static_cast<i128>(t.q) * d[i] + static_cast<i128>(t.r) * e[i] + static_cast<i128>(m[i]) * me;
    d[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kM62);
    e[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
  }
  d[L - 1] = static_cast<int64_t>(cd);
  e[L - 1] = static_cast<int64_t>(ce);
}

/// Carries of the lower limbs into [0, 2^62), the top limb signed.
template <size_t L>
inline void normalize(int64_t (&v)[L]) {
  for (size_t i = 0; i + 1 < L; ++i) {
    v[i + 1] += v[i] >> 62;
    v[i] = static_cast<int64_t>(static_cast<uint64_t>(v[i]) & kM62);
  }
}

}  // namespace modinv_detail

/// x^-1 mod m for an odd m of `bits` bits and 0 <= x < m (0 maps to 0; an x sharing a
/// factor with m gives a wrong value, which prime moduli never meet). W words of the
/// numbers (N in the caller), minv62 = m^-1 mod 2^62. For a public x (`public_input`) the
/// rounds stop once g is 0, which the usual input reaches well before the bound.
template <size_t W>
inline void modinv_ct(const uint64_t* x, const uint64_t* m, size_t bits, uint64_t minv62, uint64_t* out,
                      bool public_input = false) {
  using namespace modinv_detail;
  constexpr size_t L = (64 * W + 8) / 62 + 1;  // room for the growth of d and the sign
  auto to62 = [](const uint64_t* w, int64_t (&v)[L]) {
    for (size_t i = 0; i < L; ++i) {
      const size_t bit = 62 * i, word = bit / 64, shift = bit % 64;
      uint64_t lo = word < W ? w[word] >> shift : 0;
      if (shift > 2 && word + 1 < W) lo |= w[word + 1] << (64 - shift);
      v[i] = static_cast<int64_t>(lo & kM62);
    }
  };
  int64_t f[L], g[L], d[L] = {}, e[L] = {}, m62[L];
  to62(m, m62);
  to62(m, f);
  to62(x, g);
  e[0] = 1;
  // The steps of the bound: floor((49 b + 57) / 17) for b >= 46 bits, 62 at a time.
  const size_t steps = (49 * (bits < 46 ? 46 : bits) + 80) / 17;
  const size_t rounds = (steps + 61) / 62;
  int64_t delta = 1;
  size_t done = 0;
  for (; done < rounds; ++done) {
    if (public_input) {
      int64_t any = 0;
      for (size_t i = 0; i < L; ++i) any |= g[i];
      if (any == 0) break;
    }
    Steps t{};
    const uint64_t f0 = static_cast<uint64_t>(f[0]) | (static_cast<uint64_t>(f[1]) << 62);
    const uint64_t g0 = static_cast<uint64_t>(g[0]) | (static_cast<uint64_t>(g[1]) << 62);
    delta = divsteps62(delta, f0, g0, t);
    apply_fg(f, g, t);
    apply_de(d, e, t, m62, minv62);
  }
  // f is now +-1 (the gcd), and f = d x mod m: x^-1 = d f. |d| < (done + 1) m.
  const uint64_t negative = static_cast<uint64_t>(f[L - 1] >> 63);
  for (size_t i = 0; i < L; ++i) {
    d[i] = (d[i] ^ static_cast<int64_t>(negative)) - static_cast<int64_t>(negative);
  }
  normalize(d);
  // Into W + 1 words of two's complement: the lower limbs end inside word W - 1, where
  // the top limb (signed) starts, and its high bits fill word W.
  uint64_t w[W + 1] = {};
  for (size_t i = 0; i < L; ++i) {
    const size_t bit = 62 * i, word = bit / 64, shift = bit % 64;
    const uint64_t v = static_cast<uint64_t>(d[i]);
    w[word] |= v << shift;
    if (i + 1 == L) {
      w[word + 1] = shift == 0 ? static_cast<uint64_t>(d[i] >> 63) : static_cast<uint64_t>(d[i] >> (64 - shift));
    } else if (shift > 2) {
      w[word + 1] |= v >> (64 - shift);
    }
  }
  // Made positive by 2^k m, above the bound, then reduced by conditional subtractions of
  // 2^k m, .., 2 m, m.
  size_t k = 0;
  while ((size_t{1} << k) < done + 1) ++k;
  auto shifted_m = [&](size_t j, uint64_t (&sub)[W + 1]) {
    for (size_t i = 0; i <= W; ++i) {
      const uint64_t lo = i < W ? m[i] : 0;
      const uint64_t below = i > 0 ? m[i - 1] : 0;
      sub[i] = j == 0 ? lo : (lo << j) | (below >> (64 - j));
    }
  };
  {
    uint64_t add[W + 1];
    shifted_m(k, add);
    uint64_t carry = 0;
    for (size_t i = 0; i <= W; ++i) {
      const unsigned __int128 sum = static_cast<unsigned __int128>(w[i]) + add[i] + carry;
      w[i] = static_cast<uint64_t>(sum);
      carry = static_cast<uint64_t>(sum >> 64);
    }
  }
  for (size_t j = k + 1; j-- > 0;) {
    uint64_t sub[W + 1], t[W + 1];
    shifted_m(j, sub);
    uint64_t borrow = 0;
    for (size_t i = 0; i <= W; ++i) {
      const i128 diff = static_cast<i128>(w[i]) - sub[i] - borrow;
      t[i] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>(diff >> 64) & 1;
    }
    const uint64_t keep = 0 - borrow;  // all ones: w was below m 2^j
    for (size_t i = 0; i <= W; ++i) w[i] = (w[i] & keep) | (t[i] & ~keep);
  }
  for (size_t i = 0; i < W; ++i) out[i] = w[i];
  // The limbs held the secret and its inverse.
  secure_wipe(f, sizeof f);
  secure_wipe(g, sizeof g);
  secure_wipe(d, sizeof d);
  secure_wipe(e, sizeof e);
  secure_wipe(w, sizeof w);
}

}  // namespace owl::ec_detail

// The round structure shared by SHA-256 and SHA-512 (FIPS 180-4 sections 6.2.2 and 6.4.2):
// the same eight working variables, Ch and Maj, and schedule, over 32- or 64-bit words
// with their own rotation amounts. Internal to the SHA-2 digests.
#pragma once

#include <cstdint>

namespace owl::detail {

template <typename Word>
inline Word sha2_rotr(Word x, int n) noexcept {
  return static_cast<Word>((x >> n) | (x << (8 * sizeof(Word) - n)));
}

/// `Params` gives Word, kRounds, the round constants kK and the rotations (and shifts) of
/// the four functions: kBig0, kBig1, kSmall0, kSmall1, three amounts each, the last of the
/// small ones a shift. `w` holds the 16 message words and is used as the schedule ring.
template <class Params>
__attribute__((always_inline)) inline void sha2_compress_words(typename Params::Word* chain,
                                                               typename Params::Word* w) noexcept {
  using Word = typename Params::Word;
  constexpr const auto& K = Params::kK;
  auto big0 = [](Word x) {
    return sha2_rotr(x, Params::kBig0[0]) ^ sha2_rotr(x, Params::kBig0[1]) ^ sha2_rotr(x, Params::kBig0[2]);
  };
  auto big1 = [](Word x) {
    return sha2_rotr(x, Params::kBig1[0]) ^ sha2_rotr(x, Params::kBig1[1]) ^ sha2_rotr(x, Params::kBig1[2]);
  };
  auto small0 = [](Word x) {
    return sha2_rotr(x, Params::kSmall0[0]) ^ sha2_rotr(x, Params::kSmall0[1]) ^ (x >> Params::kSmall0[2]);
  };
  auto small1 = [](Word x) {
    return sha2_rotr(x, Params::kSmall1[0]) ^ sha2_rotr(x, Params::kSmall1[1]) ^ (x >> Params::kSmall1[2]);
  };
  // One round with the working variables renamed instead of moved: d and h are updated.
  auto round = [&](Word a, Word b, Word c, Word& d, Word e, Word f, Word g, Word& h, Word k, Word wt) {
    const Word t1 = h + big1(e) + (g ^ (e & (f ^ g))) + k + wt;
    const Word t2 = big0(a) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
  };
  Word a = chain[0], b = chain[1], c = chain[2], d = chain[3];
  Word e = chain[4], f = chain[5], g = chain[6], h = chain[7];
  // The schedule lives in a 16-word ring: W[t] replaces W[t - 16].
#pragma GCC unroll 10
  for (int t = 0; t < Params::kRounds; t += 8) {
    if (t >= 16) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        const int j = (t + i) & 15;
        w[j] += small1(w[(j + 14) & 15]) + w[(j + 9) & 15] + small0(w[(j + 1) & 15]);
      }
    }
    const int o = t & 15;
    round(a, b, c, d, e, f, g, h, K[t + 0], w[o + 0]);
    round(h, a, b, c, d, e, f, g, K[t + 1], w[o + 1]);
    round(g, h, a, b, c, d, e, f, K[t + 2], w[o + 2]);
    round(f, g, h, a, b, c, d, e, K[t + 3], w[o + 3]);
    round(e, f, g, h, a, b, c, d, K[t + 4], w[o + 4]);
    round(d, e, f, g, h, a, b, c, K[t + 5], w[o + 5]);
    round(c, d, e, f, g, h, a, b, K[t + 6], w[o + 6]);
    round(b, c, d, e, f, g, h, a, K[t + 7], w[o + 7]);
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  chain[4] += e;
  chain[5] += f;
  chain[6] += g;
  chain[7] += h;
}

}  // namespace owl::detail

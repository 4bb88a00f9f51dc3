// The round structure shared by SHA-256 and SHA-512 (FIPS 180-4 sections 6.2.2 and 6.4.2):
// the same eight working variables, Ch and Maj, and schedule, over 32- or 64-bit words
// with their own rotation amounts. Internal to the SHA-2 digests.
#pragma once

#include <bit>
#include <cstdint>

namespace owl::detail {

/// `Params` gives Word, kRounds, the round constants kK and the rotations (and shifts) of
/// the four functions: kBig0, kBig1, kSmall0, kSmall1, three amounts each, the last of the
/// small ones a shift.
template <class Params>
struct Sha2Functions {
  using Word = typename Params::Word;
  static Word big0(Word x) noexcept {
    return std::rotr(x, Params::kBig0[0]) ^ std::rotr(x, Params::kBig0[1]) ^
           std::rotr(x, Params::kBig0[2]);
  }
  static Word big1(Word x) noexcept {
    return std::rotr(x, Params::kBig1[0]) ^ std::rotr(x, Params::kBig1[1]) ^
           std::rotr(x, Params::kBig1[2]);
  }
  static Word small0(Word x) noexcept {
    return std::rotr(x, Params::kSmall0[0]) ^ std::rotr(x, Params::kSmall0[1]) ^
           (x >> Params::kSmall0[2]);
  }
  static Word small1(Word x) noexcept {
    return std::rotr(x, Params::kSmall1[0]) ^ std::rotr(x, Params::kSmall1[1]) ^
           (x >> Params::kSmall1[2]);
  }
};

/// One round with the working variables renamed instead of moved: d and h are updated.
/// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's
/// b ^ c: `bc` comes in as b ^ c and leaves as a ^ b.
template <class Params>
struct Sha2Round {
  using Word = typename Params::Word;
  using F = Sha2Functions<Params>;
  // The sum T1 is formed in the order that lets e reach the next round soonest: h + K + W
  // is ready early, Ch(e, f, g) two steps after e and Sigma1(e) three. The empty asm
  // statements keep the compiler from regrouping the additions.
  __attribute__((always_inline)) static void run(Word a, Word b, Word& d, Word e, Word f, Word g,
                                                 Word& h, Word& bc, Word k_plus_w) noexcept {
    Word t1 = h + k_plus_w;
    __asm__("" : "+r"(t1));
    t1 += g ^ (e & (f ^ g));
    __asm__("" : "+r"(t1));
    t1 += F::big1(e);
    d += t1;
    const Word ab = a ^ b;
    h = t1 + (F::big0(a) + (b ^ (ab & bc)));
    bc = ab;
  }
};

/// The eight working variables of one block, run through the rounds in groups of eight by
/// `Round` (Sha2Round or a form of it in the processor's own instructions).
template <class Params, class Round = Sha2Round<Params>>
struct Sha2Working {
  using Word = typename Params::Word;
  Word a, b, c, d, e, f, g, h;
  Word bc;  // b ^ c, for Maj

  __attribute__((always_inline)) explicit Sha2Working(const Word* chain) noexcept
      : a(chain[0]),
        b(chain[1]),
        c(chain[2]),
        d(chain[3]),
        e(chain[4]),
        f(chain[5]),
        g(chain[6]),
        h(chain[7]),
        bc(b ^ c) {}

  /// Rounds t .. t + 7. `kw(i)` gives K[i] + W[i]; it is called once for each i, in
  /// order, so it may extend the schedule as it goes.
  template <class KW>
  __attribute__((always_inline)) void eight_rounds(int t, KW&& kw) noexcept {
    Round::run(a, b, d, e, f, g, h, bc, kw(t + 0));
    Round::run(h, a, c, d, e, f, g, bc, kw(t + 1));
    Round::run(g, h, b, c, d, e, f, bc, kw(t + 2));
    Round::run(f, g, a, b, c, d, e, bc, kw(t + 3));
    Round::run(e, f, h, a, b, c, d, bc, kw(t + 4));
    Round::run(d, e, g, h, a, b, c, bc, kw(t + 5));
    Round::run(c, d, f, g, h, a, b, bc, kw(t + 6));
    Round::run(b, c, e, f, g, h, a, bc, kw(t + 7));
  }

  __attribute__((always_inline)) void add_to(Word* chain) const noexcept {
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
    chain[5] += f;
    chain[6] += g;
    chain[7] += h;
  }
};

/// The rounds of one block over `chain`, `kw` as in Sha2Working::eight_rounds.
template <class Params, class KW>
__attribute__((always_inline)) inline void sha2_rounds(typename Params::Word* chain,
                                                       KW&& kw) noexcept {
  Sha2Working<Params> s(chain);
#pragma GCC unroll 10
  for (int t = 0; t < Params::kRounds; t += 8) s.eight_rounds(t, kw);
  s.add_to(chain);
}

/// The rounds of one block with the schedule computed alongside: `w` holds the 16 message
/// words and is used as the schedule ring, W[t] replacing W[t - 16].
template <class Params>
__attribute__((always_inline)) inline void sha2_compress_words(typename Params::Word* chain,
                                                               typename Params::Word* w) noexcept {
  using F = Sha2Functions<Params>;
  sha2_rounds<Params>(chain, [w](int t) {
    if (t >= 16) {
      w[t & 15] += F::small1(w[(t - 2) & 15]) + w[(t - 7) & 15] + F::small0(w[(t - 15) & 15]);
    }
    return Params::kK[t] + w[t & 15];
  });
}

}  // namespace owl::detail

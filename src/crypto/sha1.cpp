/*
 * Computes SHA-1 over 64-byte blocks and publishes the algorithm to the rest of the program as the
 * descriptor kSha1Desc. Sha1Ops builds the init, update and final operations around sha1_compress,
 * which forwards to whichever compression routine the running CPU supports. That choice is made on
 * the first call and kept for the life of the process. Both routines fold blocks into the same
 * five chain words and must give identical results, so a change to the arithmetic of one needs the
 * same change in the other.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/hash.h"
#include "crypto/md_buffer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace owl {
namespace {

using detail::load_be32;
using detail::rotl32;

// The build stops if the size of the five-word state changes. 92 is not a multiple of 8, so a
// member with 8-byte alignment, such as a 64-bit integer on x86-64, would break this through
// padding alone.
static_assert(sizeof(detail::MdState<5>) == 92);

// Bitwise choice without a NOT: where a bit of b is 1, the two XORs with d cancel and leave c;
// where it is 0, d remains.
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Parity of the three words, used by two of the four round groups (20-39 and 60-79), which differ
// only in their constant.
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// The message schedule in a 16-word ring, with the rotation by one of FIPS 180-1.
#define SHA1_W(i, i3, i8, i14) (w[i] = rotl32(w[i3] ^ w[i8] ^ w[i14] ^ w[i], 1))

// Folds one block into the chain with all 80 rounds written out. The values are not shifted from a
// to e after each round; the names change roles instead, and are back in their first places after
// five rounds. As 80 is a multiple of 5, the closing additions can use them in plain order.
inline void sha1_compress_one(uint32_t* chain, const uint8_t* p) noexcept {
  uint32_t w[16];
  // SHA-1 reads its message words big-endian, whatever the byte order of the host.
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  // e collects the new leading word, so the next round reads e where this one read a. b is rotated
  // only after use, because the next round needs the rotated value in the place of c.
  e += rotl32(a, 5) + SHA1_F0(b, c, d) + w[0] + 0x5a827999u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F0(a, b, c) + w[1] + 0x5a827999u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F0(e, a, b) + w[2] + 0x5a827999u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F0(d, e, a) + w[3] + 0x5a827999u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F0(c, d, e) + w[4] + 0x5a827999u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F0(b, c, d) + w[5] + 0x5a827999u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F0(a, b, c) + w[6] + 0x5a827999u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F0(e, a, b) + w[7] + 0x5a827999u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F0(d, e, a) + w[8] + 0x5a827999u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F0(c, d, e) + w[9] + 0x5a827999u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F0(b, c, d) + w[10] + 0x5a827999u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F0(a, b, c) + w[11] + 0x5a827999u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F0(e, a, b) + w[12] + 0x5a827999u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F0(d, e, a) + w[13] + 0x5a827999u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F0(c, d, e) + w[14] + 0x5a827999u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F0(b, c, d) + w[15] + 0x5a827999u;
  b = rotl32(b, 30);
  // Round 16 is the first to need an expanded word. Slot t mod 16 still holds word t-16 and is
  // overwritten with word t: here slots 13, 8, 2 and 0 give words 13, 8, 2 and 0. The rounds must
  // stay in order, since round 19 already reads the new word 16 from slot 0.
  d += rotl32(e, 5) + SHA1_F0(a, b, c) + SHA1_W(0, 13, 8, 2) + 0x5a827999u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F0(e, a, b) + SHA1_W(1, 14, 9, 3) + 0x5a827999u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F0(d, e, a) + SHA1_W(2, 15, 10, 4) + 0x5a827999u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F0(c, d, e) + SHA1_W(3, 0, 11, 5) + 0x5a827999u;
  c = rotl32(c, 30);
  // Round 20: parity and the second constant take over. The ring runs on without a break, 20 mod
  // 16 being slot 4.
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(4, 1, 12, 6) + 0x6ed9eba1u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(5, 2, 13, 7) + 0x6ed9eba1u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(6, 3, 14, 8) + 0x6ed9eba1u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(7, 4, 15, 9) + 0x6ed9eba1u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(8, 5, 0, 10) + 0x6ed9eba1u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(9, 6, 1, 11) + 0x6ed9eba1u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(10, 7, 2, 12) + 0x6ed9eba1u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(11, 8, 3, 13) + 0x6ed9eba1u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(12, 9, 4, 14) + 0x6ed9eba1u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(13, 10, 5, 15) + 0x6ed9eba1u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(14, 11, 6, 0) + 0x6ed9eba1u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(15, 12, 7, 1) + 0x6ed9eba1u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(0, 13, 8, 2) + 0x6ed9eba1u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(1, 14, 9, 3) + 0x6ed9eba1u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(2, 15, 10, 4) + 0x6ed9eba1u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(3, 0, 11, 5) + 0x6ed9eba1u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(4, 1, 12, 6) + 0x6ed9eba1u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(5, 2, 13, 7) + 0x6ed9eba1u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(6, 3, 14, 8) + 0x6ed9eba1u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(7, 4, 15, 9) + 0x6ed9eba1u;
  c = rotl32(c, 30);
  // Round 40: majority with the third constant, starting at slot 8.
  e += rotl32(a, 5) + SHA1_F2(b, c, d) + SHA1_W(8, 5, 0, 10) + 0x8f1bbcdcu;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F2(a, b, c) + SHA1_W(9, 6, 1, 11) + 0x8f1bbcdcu;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F2(e, a, b) + SHA1_W(10, 7, 2, 12) + 0x8f1bbcdcu;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F2(d, e, a) + SHA1_W(11, 8, 3, 13) + 0x8f1bbcdcu;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F2(c, d, e) + SHA1_W(12, 9, 4, 14) + 0x8f1bbcdcu;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F2(b, c, d) + SHA1_W(13, 10, 5, 15) + 0x8f1bbcdcu;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F2(a, b, c) + SHA1_W(14, 11, 6, 0) + 0x8f1bbcdcu;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F2(e, a, b) + SHA1_W(15, 12, 7, 1) + 0x8f1bbcdcu;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F2(d, e, a) + SHA1_W(0, 13, 8, 2) + 0x8f1bbcdcu;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F2(c, d, e) + SHA1_W(1, 14, 9, 3) + 0x8f1bbcdcu;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F2(b, c, d) + SHA1_W(2, 15, 10, 4) + 0x8f1bbcdcu;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F2(a, b, c) + SHA1_W(3, 0, 11, 5) + 0x8f1bbcdcu;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F2(e, a, b) + SHA1_W(4, 1, 12, 6) + 0x8f1bbcdcu;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F2(d, e, a) + SHA1_W(5, 2, 13, 7) + 0x8f1bbcdcu;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F2(c, d, e) + SHA1_W(6, 3, 14, 8) + 0x8f1bbcdcu;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F2(b, c, d) + SHA1_W(7, 4, 15, 9) + 0x8f1bbcdcu;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F2(a, b, c) + SHA1_W(8, 5, 0, 10) + 0x8f1bbcdcu;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F2(e, a, b) + SHA1_W(9, 6, 1, 11) + 0x8f1bbcdcu;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F2(d, e, a) + SHA1_W(10, 7, 2, 12) + 0x8f1bbcdcu;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F2(c, d, e) + SHA1_W(11, 8, 3, 13) + 0x8f1bbcdcu;
  c = rotl32(c, 30);
  // Round 60: parity again, with the fourth constant, starting at slot 12.
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(12, 9, 4, 14) + 0xca62c1d6u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(13, 10, 5, 15) + 0xca62c1d6u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(14, 11, 6, 0) + 0xca62c1d6u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(15, 12, 7, 1) + 0xca62c1d6u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(0, 13, 8, 2) + 0xca62c1d6u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(1, 14, 9, 3) + 0xca62c1d6u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(2, 15, 10, 4) + 0xca62c1d6u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(3, 0, 11, 5) + 0xca62c1d6u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(4, 1, 12, 6) + 0xca62c1d6u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(5, 2, 13, 7) + 0xca62c1d6u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(6, 3, 14, 8) + 0xca62c1d6u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(7, 4, 15, 9) + 0xca62c1d6u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(8, 5, 0, 10) + 0xca62c1d6u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(9, 6, 1, 11) + 0xca62c1d6u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(10, 7, 2, 12) + 0xca62c1d6u;
  c = rotl32(c, 30);
  e += rotl32(a, 5) + SHA1_F1(b, c, d) + SHA1_W(11, 8, 3, 13) + 0xca62c1d6u;
  b = rotl32(b, 30);
  d += rotl32(e, 5) + SHA1_F1(a, b, c) + SHA1_W(12, 9, 4, 14) + 0xca62c1d6u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F1(e, a, b) + SHA1_W(13, 10, 5, 15) + 0xca62c1d6u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F1(d, e, a) + SHA1_W(14, 11, 6, 0) + 0xca62c1d6u;
  d = rotl32(d, 30);
  a += rotl32(b, 5) + SHA1_F1(c, d, e) + SHA1_W(15, 12, 7, 1) + 0xca62c1d6u;
  c = rotl32(c, 30);
  // The old chain value is added to the round output, modulo 2^32. Without this step the rounds
  // could be run backwards from the result.
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  chain[4] += e;
}

#undef SHA1_F0
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_W

#if defined(__x86_64__)
// SHA-1 with the SHA extensions: four rounds per sha1rnds4, the schedule by sha1msg1/2.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_compress_shani(uint32_t* chain,
                                                                      const uint8_t* data,
                                                                      size_t blocks) noexcept {
  // Reverses all 16 bytes of a register. This turns each big-endian word into a native one and
  // also puts the first word in the top lane, where the SHA instructions expect it.
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so chain[0] lands in the top one. The unaligned load spares
  // callers a 16-byte alignment rule.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B);
  // E sits in the top lane above three zeros, so adding m[0] changes only the word of the first
  // round.
  __m128i e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
  __m128i e1;
  __m128i m[4];

  for (; blocks != 0; --blocks, data += 64) {
    // Both halves of the state are kept for the addition that ends the block.
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              kByteSwap);
    }
    // Rounds 0-11: the schedule is still being started.
    e0 = _mm_add_epi32(e0, m[0]);
    // The A from before four rounds, rotated by 30, is the E after them. Hence the old state is
    // saved before each sha1rnds4, and sha1nexte derives E from it and adds it to the next four
    // words.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    e1 = _mm_sha1nexte_epu32(e1, m[1]);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    // Expansion of a group takes three steps spread over later groups: sha1msg1 joins words t-16
    // and t-14, the XOR brings in t-8, and sha1msg2 adds t-3 and rotates. For words 16-19 the last
    // step falls in group 3.
    m[0] = _mm_sha1msg1_epu32(m[0], m[1]);
    e0 = _mm_sha1nexte_epu32(e0, m[2]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m[1] = _mm_sha1msg1_epu32(m[1], m[2]);
    m[0] = _mm_xor_si128(m[0], m[2]);

// Four rounds of group g: Ea takes the next E, Eb keeps ABCD, and the schedule advances.
#define SHA1_GROUP(g, ea, eb, f)                                     \
  ea = _mm_sha1nexte_epu32(ea, m[(g) & 3]);                          \
  eb = abcd;                                                         \
  m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g) & 3]); \
  abcd = _mm_sha1rnds4_epu32(abcd, ea, f);                           \
  m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g) & 3]); \
  m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g) & 3]);

    // Group g covers rounds 4g to 4g+3, so this is rounds 12-15. e0 and e1 swap roles from one
    // group to the next, and the last argument, g / 5, selects the round function and constant:
    // group 9 (rounds 36-39) uses 1, group 10 uses 2.
    SHA1_GROUP(3, e1, e0, 0)
    SHA1_GROUP(4, e0, e1, 0)
    SHA1_GROUP(5, e1, e0, 1)
    SHA1_GROUP(6, e0, e1, 1)
    SHA1_GROUP(7, e1, e0, 1)
    SHA1_GROUP(8, e0, e1, 1)
    SHA1_GROUP(9, e1, e0, 1)
    SHA1_GROUP(10, e0, e1, 2)
    SHA1_GROUP(11, e1, e0, 2)
    SHA1_GROUP(12, e0, e1, 2)
    SHA1_GROUP(13, e1, e0, 2)
    SHA1_GROUP(14, e0, e1, 2)
    SHA1_GROUP(15, e1, e0, 3)
    SHA1_GROUP(16, e0, e1, 3)
    SHA1_GROUP(17, e1, e0, 3)
    SHA1_GROUP(18, e0, e1, 3)
#undef SHA1_GROUP
    // Rounds 76-79.
    e1 = _mm_sha1nexte_epu32(e1, m[3]);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

    // Rotates the saved A into the final E and adds the E from the start of the block. The lower
    // lanes come from e_save and stay zero, as the first addition of the next block requires.
    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  // Undoes the lane reversal made on loading, so the chain in memory has the same layout as with
  // the portable routine.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1B));
  chain[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#endif

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t) noexcept;

// The SHA-extension routine is compiled for instructions that the rest of the build need not
// assume, so it may be chosen only after the CPU check. Other architectures get the portable one.
CompressFn pick_compress() noexcept {
#if defined(__x86_64__)
  if (detail::cpu_has_sha()) return sha1_compress_shani;
#endif
  return sha1_compress_portable;
}

// A function-local static is initialised once, even with several threads, and on first use.
// Hashing therefore works during the start-up of other translation units, when a namespace-scope
// pointer might not be set yet.
CompressFn compress_impl() noexcept {
  static const CompressFn impl = pick_compress();
  return impl;
}

// The starting chain words of FIPS 180-1. Being a template argument of Sha1Ops, the array needs
// static storage.
constexpr uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                   0xc3d2e1f0u};
using Sha1Ops = detail::MdOps<5, kSha1Init, sha1_compress, true>;

// These bytes stand before the digest in an RSA signature block: signing copies them in and
// verifying compares them, 15 + 20 = 35 bytes in all. Changing one would make existing signatures
// fail.
constexpr uint8_t kSha1Der[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                  0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

}  // namespace

// Zero blocks leave the chain untouched. The length counts whole blocks, so padding a partial one
// is up to the caller.
void sha1_compress_portable(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += 64) sha1_compress_one(chain, data);
}

// Sha1Ops takes its compression function as a template argument, which must be fixed at compile
// time. This wrapper supplies that fixed address and leaves the choice to run time.
void sha1_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  compress_impl()(chain, data, blocks);
}

// Reports the routine actually in use, making the choice if no hash has run yet.
bool sha1_uses_sha_instructions() noexcept { return compress_impl() != &sha1_compress_portable; }

// The initialisers are matched by position, so they must follow the member order of HashDesc.
// Other files can link to this const object only because an included header declares it extern.
const HashDesc kSha1Desc = {"SHA1",          kHashSha1,     kSha1Der,
                            sizeof kSha1Der, 20,            sizeof(Sha1Ops::State),
                            4,               Sha1Ops::init, Sha1Ops::update,
                            Sha1Ops::final};

}  // namespace owl

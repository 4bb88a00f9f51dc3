// One SHA-1 block through the SHA extensions, for the SHA-1 compression and for the CFB
// kernel that hashes the plaintext it encrypts. Internal to crypto/.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace owl::detail {

/// The chaining value as the SHA instructions hold it: A B C D in one register (A in the
/// top lane) and E in the top lane of another.
struct Sha1Lanes {
  __m128i abcd;
  __m128i e;
};

__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline Sha1Lanes sha1_lanes_load(
    const uint32_t* chain) noexcept {
  return {_mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B),
          _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0)};
}

__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void sha1_lanes_store(
    const Sha1Lanes& s, uint32_t* chain) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(s.abcd, 0x1B));
  chain[4] = static_cast<uint32_t>(_mm_extract_epi32(s.e, 3));
}

/// The block's four 16-byte pieces as sha1_lanes_block takes them (big-endian words).
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline __m128i sha1_message_words(
    __m128i bytes) noexcept {
  return _mm_shuffle_epi8(bytes, _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL));
}

/// The 80 rounds over one block: four rounds per sha1rnds4, the schedule by sha1msg1/2.
/// `m` holds the block as sha1_message_words gives it and is used up.
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void sha1_lanes_block(Sha1Lanes& s,
                                                                                        __m128i m[4]) noexcept {
  const __m128i abcd_save = s.abcd;
  __m128i abcd = s.abcd;
  __m128i e0 = s.e;
  __m128i e1;
  // Rounds 0-11: the schedule is still being started.
  e0 = _mm_add_epi32(e0, m[0]);
  e1 = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
  e1 = _mm_sha1nexte_epu32(e1, m[1]);
  e0 = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
  m[0] = _mm_sha1msg1_epu32(m[0], m[1]);
  e0 = _mm_sha1nexte_epu32(e0, m[2]);
  e1 = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
  m[1] = _mm_sha1msg1_epu32(m[1], m[2]);
  m[0] = _mm_xor_si128(m[0], m[2]);

// Four rounds of group g: Ea takes the next E, Eb keeps ABCD, and the schedule advances.
#define SHA1_GROUP(g, ea, eb, f)                                       \
  ea = _mm_sha1nexte_epu32(ea, m[(g) & 3]);                            \
  eb = abcd;                                                           \
  m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g) & 3]); \
  abcd = _mm_sha1rnds4_epu32(abcd, ea, f);                             \
  m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g) & 3]); \
  m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g) & 3]);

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

  s.e = _mm_sha1nexte_epu32(e0, s.e);
  s.abcd = _mm_add_epi32(abcd, abcd_save);
}

}  // namespace owl::detail
#endif

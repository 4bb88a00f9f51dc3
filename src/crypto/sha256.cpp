// SHA-224 and SHA-256 (FIPS 180-4 sections 6.2 and 6.3) over the shared 64-byte block
// buffering, with the processor's SHA-256 instructions when CPUID reports them.
#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/hash.h"
#include "crypto/md_buffer.h"
#include "crypto/sha2.h"
#include "crypto/sha2_rounds.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace owl {
namespace {

using detail::load_be32;

// Computes SHA-256 and SHA-224 over one shared block compression, with two interchangeable ways to
// run it. The buffered digest operations call sha256_compress, which forwards to a function
// pointer chosen on first use: the SHA-extension code if the processor has it, otherwise the
// portable rounds. Both forms take and leave the chaining value as eight words in a..h order, so
// callers can't tell which one ran. The descriptors at the end bind initial values, compression
// and digest length together, and one of them bypasses the choice.
constexpr uint32_t kK[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// FIPS 180-4 section 4.1.2.
struct Params {
  using Word = uint32_t;
  static constexpr int kRounds = 64;
  // A reference, so the rounds read the one table. The owl:: qualifier is needed because the
  // member hides the outer name inside this struct.
  static constexpr const uint32_t (&kK)[64] = owl::kK;
  static constexpr int kBig0[3] = {2, 13, 22};
  static constexpr int kBig1[3] = {6, 11, 25};
  static constexpr int kSmall0[3] = {7, 18, 3};
  static constexpr int kSmall1[3] = {17, 19, 10};
};

inline void compress_one(uint32_t* chain, const uint8_t* p) noexcept {
  // Starts as the message words and is overwritten as the schedule ring, so it has to be reloaded
  // for each block.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  detail::sha2_compress_words<Params>(chain, w);
}

#if defined(__x86_64__)
// SHA-256 with the SHA extensions. The state is kept as ABEF and CDGH; each sha256rnds2
// runs two rounds, and sha256msg1/msg2 extend the schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(uint32_t* chain, const uint8_t* data,
                                                                 size_t blocks) noexcept {
  // Reverses the bytes within each 32-bit lane: message bytes 00 01 02 03 become the word
  // 0x00010203.
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // sha256rnds2 wants a, b, e, f in one register and c, d, g, h in the other. Written from the
  // high lane down, this load gives CDAB and the next gives EFGH, which the following two steps
  // regroup.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  __m128i m[4];

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), kByteSwap);
    }
    // Group g runs rounds 4g .. 4g + 3 with the schedule words in m[g & 3]. Groups 3 to 14
    // complete the words of group g + 1; groups 1 to 12 start those of group g + 3.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i msg = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
      // Two rounds turn the old ABEF into the new CDGH unchanged, so only the new ABEF is
      // computed, into state1. The registers have now swapped roles, and the second call below
      // swaps them back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = m[(g + 1) & 3];
        // Adds W[t - 7], which straddles two registers. For g = 3 the target is W[16..19], and the
        // shift by one word picks W[9..12] out of W[8..11] and W[12..15].
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, m[g & 3]);
      }
      // sha256rnds2 reads only the two low lanes of msg, so the K + W sums for the last two rounds
      // are moved down.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Adds small sigma 0 of W[t - 15] to W[t - 16]. It must follow the alignr above, which still
      // needs this register's plain words: at g = 3 both use m[2].
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
    }
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);                // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);             // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);          // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);             // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain + 4), state1);
}
#endif

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t) noexcept;

CompressFn pick_compress() noexcept {
#if defined(__x86_64__)
  if (detail::cpu_has_sha()) return compress_shani;
#endif
  return sha256_compress_portable;
}

CompressFn compress_impl() noexcept {
  // Initialised once, even with concurrent first calls; later calls only read the pointer.
  static const CompressFn impl = pick_compress();
  return impl;
}

constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
// SHA-224 differs from SHA-256 in these starting words and in its 28-byte output; the compression
// is the same.
constexpr uint32_t kSha224Init[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                     0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
using Sha256Ops = detail::MdOps<8, kSha256Init, sha256_compress, true>;
using Sha224Ops = detail::MdOps<8, kSha224Init, sha256_compress, true>;
using Sha256PortableOps = detail::MdOps<8, kSha256Init, sha256_compress_portable, true>;

// DigestInfo headers, RFC 4880 section 5.2.2.
constexpr uint8_t kSha256Der[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha224Der[19] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};

}  // namespace

// With zero blocks the chain stays as it is and data is not read.
void sha256_compress_portable(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += 64) compress_one(chain, data);
}

// The digest templates need a function fixed at compile time, so they name this wrapper and the
// processor check stays behind it.
void sha256_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  compress_impl()(chain, data, blocks);
}

bool sha256_uses_sha_instructions() noexcept { return compress_impl() != &sha256_compress_portable; }

const HashDesc kSha256Desc = {"SHA256",         kHashSha256,     kSha256Der, sizeof kSha256Der, 32,
                              sizeof(Sha256Ops::State), 4,       Sha256Ops::init, Sha256Ops::update,
                              Sha256Ops::final};
const HashDesc kSha224Desc = {"SHA224",         kHashSha224,     kSha224Der, sizeof kSha224Der, 28,
                              sizeof(Sha224Ops::State), 4,       Sha224Ops::init, Sha224Ops::update,
                              Sha224Ops::final};
const HashDesc kSha256PortableDesc = {"SHA256",  kHashSha256,  kSha256Der,
                                      sizeof kSha256Der, 32,   sizeof(Sha256PortableOps::State),
                                      4,         Sha256PortableOps::init, Sha256PortableOps::update,
                                      Sha256PortableOps::final};

}  // namespace owl

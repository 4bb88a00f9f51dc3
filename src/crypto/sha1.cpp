/*
 * Turns whole 64-byte blocks into updates of SHA-1's five-word chaining value, and wraps that
 * compression as a hash descriptor for the rest of the library. There are two routes with the same
 * contract: an unrolled scalar one that works on one block at a time, and on x86-64 one that uses
 * the SHA instructions. The first call that needs a route asks the processor which to use and
 * keeps the answer, and later calls go through the stored pointer. Sha1Ops is built on
 * sha1_compress, so digests run through kSha1Desc get the same choice.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/hash.h"
#include "crypto/md_buffer.h"
#include "crypto/sha1_x86.h"

namespace owl {
namespace {

using detail::load_be32;
using detail::rotl32;

// Pins the size of the running state, so a change of its members or padding stops the build here.
static_assert(sizeof(detail::MdState<5>) == 92);

// Picks c where a bit of b is 1 and d where it is 0, without needing a NOT: for b = 1 it gives d ^
// (c ^ d) = c, for b = 0 it gives d ^ 0 = d.
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Parity, used for two of the four groups of twenty rounds; only the added constant tells those
// groups apart.
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
// Majority: a result bit is 1 when at least two of the three input bits are.
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// The message schedule in a 16-word ring, with the rotation by one of FIPS 180-1.
#define SHA1_W(i, i3, i8, i14) (w[i] = rotl32(w[i3] ^ w[i8] ^ w[i14] ^ w[i], 1))

// All 80 rounds are written out so that the variables change roles instead of being moved. Each
// line pair updates the variable acting as e and rotates the one acting as b, and the next pair
// shifts every role by one name. After five rounds the names are back in their first places, and
// 80 is a multiple of 5, so a to e line up with chain[0] to chain[4] at the end. A round added,
// dropped or reordered breaks that.
inline void sha1_compress_one(uint32_t* chain, const uint8_t* p) noexcept {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  // Round 0: e now holds the new leading value, so round 1 reads it where this round read a. The
  // unsigned sums wrap modulo 2^32, as the algorithm needs.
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
  // Round 16 is the first to need a computed word: W[16] comes from W[13], W[8], W[2] and W[0],
  // and replaces W[0] in slot 0. Since SHA1_W overwrites its slot, it must be evaluated exactly
  // once per round and in round order.
  d += rotl32(e, 5) + SHA1_F0(a, b, c) + SHA1_W(0, 13, 8, 2) + 0x5a827999u;
  a = rotl32(a, 30);
  c += rotl32(d, 5) + SHA1_F0(e, a, b) + SHA1_W(1, 14, 9, 3) + 0x5a827999u;
  e = rotl32(e, 30);
  b += rotl32(c, 5) + SHA1_F0(d, e, a) + SHA1_W(2, 15, 10, 4) + 0x5a827999u;
  d = rotl32(d, 30);
  // Round 19 is the first to read back a computed word: 19 - 3 = 16, which lies in slot 16 mod 16
  // = 0. The other indices follow likewise: 19 - 8 = 11, 19 - 14 = 5, and 19 - 16 = 3, the slot
  // being replaced.
  a += rotl32(b, 5) + SHA1_F0(c, d, e) + SHA1_W(3, 0, 11, 5) + 0x5a827999u;
  c = rotl32(c, 30);
  // Rounds 20 to 39 switch to parity and a new constant; the ring carries on at slot 20 mod 16 =
  // 4.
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
  // Rounds 40 to 59 use majority, starting at slot 40 mod 16 = 8.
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
  // Rounds 60 to 79 return to parity with the last constant, starting at slot 60 mod 16 = 12.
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
  // The block's result is added to the old chaining value, not stored over it, so chain must stay
  // untouched until here.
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
// The target attribute allows these instructions in this function alone, so it may run only after
// the check in pick_compress. The state stays in register form across blocks and is converted once
// at each end; with zero blocks chain gets back the words it had.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_compress_shani(uint32_t* chain,
                                                                      const uint8_t* data,
                                                                      size_t blocks) noexcept {
  detail::Sha1Lanes s = detail::sha1_lanes_load(chain);
  for (; blocks != 0; --blocks, data += 64) {
    // Refilled for each block, because sha1_lanes_block uses the array up as its schedule.
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      // The unaligned load lets data start at any address; i = 3 reads bytes 48 to 63, the end of
      // the block.
      m[i] = detail::sha1_message_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)));
    }
    detail::sha1_lanes_block(s, m);
  }
  // Memory is written only here, so chain holds the old value while the loop runs.
  detail::sha1_lanes_store(s, chain);
}
#endif

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t) noexcept;

CompressFn pick_compress() noexcept {
#if defined(__x86_64__)
  if (detail::cpu_has_sha()) return sha1_compress_shani;
#endif
  return sha1_compress_portable;
}

// The static local is initialised once, even when several threads make the first call together, so
// the route can't change during a run.
CompressFn compress_impl() noexcept {
  static const CompressFn impl = pick_compress();
  return impl;
}

// The starting chaining value in the order chain[0] to chain[4]. It is passed to Sha1Ops as a
// template argument, so it needs static storage.
constexpr uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                   0xc3d2e1f0u};
using Sha1Ops = detail::MdOps<5, kSha1Init, sha1_compress, true>;

constexpr uint8_t kSha1Der[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                  0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

}  // namespace

// Each block starts from the chain the previous one left, so blocks must be taken in order; zero
// blocks leave chain as it was.
void sha1_compress_portable(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += 64) sha1_compress_one(chain, data);
}

void sha1_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  compress_impl()(chain, data, blocks);
}

// Compares the chosen pointer with the portable function, so it reports the route really taken. It
// may itself trigger the choice, and is false wherever the x86-64 route isn't built.
bool sha1_uses_sha_instructions() noexcept { return compress_impl() != &sha1_compress_portable; }

// The fields are filled by position, so their order must follow HashDesc. The 20 is the digest
// length in bytes, five words of four.
const HashDesc kSha1Desc = {"SHA1",          kHashSha1,     kSha1Der,
                            sizeof kSha1Der, 20,            sizeof(Sha1Ops::State),
                            4,               Sha1Ops::init, Sha1Ops::update,
                            Sha1Ops::final};

}  // namespace owl

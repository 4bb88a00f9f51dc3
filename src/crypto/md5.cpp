/*
 * Implements the MD5 block transform and plugs it into the shared buffering and padding code to
 * form a digest descriptor. Calls through the descriptor go to MdOps, which collects input into
 * 64-byte blocks and hands them to md5_compress, which runs the single-block function on each. The
 * two public transforms call that same function directly, so they do no padding or length counting
 * and the caller owns the chaining value. The code holds no mutable global state.
 */
#include "crypto/md5.h"

#include <bit>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/md_buffer.h"

namespace owl {

// load_le32 copies bytes in host order, so on a big-endian host every message word would come out
// byte-swapped and the digests would be wrong.
static_assert(std::endian::native == std::endian::little,
              "the digests read message words with little-endian loads");

namespace {

using detail::load_le32;
using detail::rotl32;

// 64 buffer bytes, 16 of chaining value and 8 of byte count, with no padding between them.
static_assert(sizeof(detail::MdState<4>) == 88);

// F, G, H, I of RFC 1321 section 3.4; F and G in their select forms.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Selects bit by bit: where z is 1 the result is x, where z is 0 it is y. This is F with the
// selector moved from the first argument to the last.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step: only `a` changes, and the other three registers are read. X##k pastes the index onto X
// to name a local such as X7, so k must be written as a plain decimal literal. The macro expands
// to two statements and ends in its own semicolon, so it can't be the body of an unbraced if or
// loop.
#define MD5_STEP(f, a, b, c, d, k, s, t) \
  a += f(b, c, d) + X##k + (t);          \
  a = rotl32(a, s) + b;

inline void md5_compress_one(uint32_t* chain, const uint8_t* p) noexcept {
  // The loads go through memcpy, so p needs no particular alignment.
  const uint32_t X0 = load_le32(p), X1 = load_le32(p + 4), X2 = load_le32(p + 8),
                 X3 = load_le32(p + 12), X4 = load_le32(p + 16), X5 = load_le32(p + 20),
                 X6 = load_le32(p + 24), X7 = load_le32(p + 28), X8 = load_le32(p + 32),
                 X9 = load_le32(p + 36), X10 = load_le32(p + 40), X11 = load_le32(p + 44),
                 X12 = load_le32(p + 48), X13 = load_le32(p + 52), X14 = load_le32(p + 56),
                 X15 = load_le32(p + 60);
  // The steps work on copies because the incoming chain values are needed again at the end, where
  // they are added to the result modulo 2^32.
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];

  // The register arguments rotate by one place per step, so four steps update a, d, c and b once
  // each and no values have to be moved. Step i of a round (from 0) reads word i in the first
  // round, (1 + 5i) mod 16 in the second, (5 + 3i) mod 16 in the third and 7i mod 16 in the
  // fourth; step 3 of the second round thus reads word 0. Each step depends on the one before, so
  // their order is fixed.
  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478u)
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756u)
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070dbu)
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceeeu)
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0fafu)
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62au)
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613u)
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501u)
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8u)
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7afu)
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1u)
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7beu)
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122u)
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193u)
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438eu)
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821u)

  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562u)
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340u)
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51u)
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aau)
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105du)
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453u)
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681u)
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8u)
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6u)
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6u)
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87u)
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14edu)
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905u)
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8u)
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9u)
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8au)

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942u)
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681u)
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122u)
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380cu)
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44u)
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9u)
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60u)
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70u)
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6u)
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fau)
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085u)
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05u)
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039u)
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5u)
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8u)
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665u)

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244u)
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97u)
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7u)
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039u)
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3u)
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92u)
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47du)
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1u)
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4fu)
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0u)
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314u)
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1u)
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82u)
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235u)
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bbu)
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391u)

  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

// Has the signature MdOps expects of its Compress parameter. Blocks are chained in order, and n =
// 0 leaves the chain untouched.
void md5_compress(uint32_t* chain, const uint8_t* blocks, size_t n) noexcept {
  for (; n != 0; --n, blocks += 64) md5_compress_one(chain, blocks);
}

using Md5Ops = detail::MdOps<4, kMd5Init, md5_compress, false>;

constexpr uint8_t kMd5Der[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

}  // namespace

// Viewing the words as bytes is allowed by the aliasing rules, and the loads rebuild the same
// numbers: 0x01020304 lies in memory as 04 03 02 01 and is read back as 0x01020304.
void md5_transform(std::span<uint32_t, 4> chain, std::span<const uint32_t, 16> block) noexcept {
  // On a little-endian host the words' bytes are the little-endian block.
  md5_compress_one(chain.data(), reinterpret_cast<const uint8_t*>(block.data()));
}

void md5_transform_bytes(std::span<uint32_t, 4> chain,
                         std::span<const uint8_t, 64> block) noexcept {
  md5_compress_one(chain.data(), block.data());
}

// The initializers are positional and must follow the field order of HashDesc. The digest is 16
// bytes (four 32-bit words), and the alignment of 4 is that of the state's uint32_t members.
const HashDesc kMd5Desc = {"MD5",        kHashMd5,       kMd5Der,
                           sizeof kMd5Der, 16,           sizeof(Md5Ops::State),
                           4,            Md5Ops::init, Md5Ops::update,
                           Md5Ops::final};

}  // namespace owl

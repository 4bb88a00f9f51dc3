/*
 * Computes the RIPEMD-160 hash and offers it to the program as one descriptor holding init, update
 * and final entry points. Those three come from the shared MdOps template, which is given the
 * start values and the block function defined here. The block function walks whole 64-byte blocks
 * and hands each to an inline routine that runs two separate 80-step lines over the same message
 * words and folds both into the chain. The five chain words are the only state carried from one
 * block to the next, so blocks must be processed in message order.
 */
#include "crypto/ripemd160.h"

#include <cstring>

#include "crypto/hash.h"
#include "crypto/md_buffer.h"

namespace owl {
namespace {

using detail::load_le32;
using detail::rotl32;

// Stops the build if the five-word state changes size, for example through a new member or
// different padding, so that such a change is noticed here and not at run time.
static_assert(sizeof(detail::MdState<5>) == 92);

// The five round functions work bit by bit on whole words. The left line takes them in the order
// F1 to F5, one for each 16 steps, and the right line in the order F5 to F1, so both use F3 in the
// middle round. Plain parity is used here: the result bit is 1 when an odd number of the three
// inputs are 1.
#define RMD_F1(x, y, z) ((x) ^ (y) ^ (z))
// A bitwise choice without a branch: where x is 1 the result is y, where x is 0 it is z. With x =
// 1, y = 0, z = 1 it gives 1 ^ (1 & 1) = 0, which is y.
#define RMD_F2(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Where y is 1 this is x ^ z, and where y is 0 it is the complement of z.
#define RMD_F3(x, y, z) (((x) | ~(y)) ^ (z))
// The same choice as F2 with the roles moved: z selects, giving x where z is 1 and y where it is
// 0.
#define RMD_F4(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
// Where z is 1 this is x ^ y, and where z is 0 it is the complement of x.
#define RMD_F5(x, y, z) ((x) ^ ((y) | ~(z)))
// One step changes only a and c; sums wrap modulo 2^32. The words are not shifted along
// afterwards. Instead the next call names them one place round: after (la, lb, lc, ld, le) comes
// (le, la, lb, lc, ld), so the fresh a is read as b. Five steps bring the names back to their
// start, and so do 80. The macro expands to three bare statements, so it cannot be the body of an
// if or loop without braces.
#define RMD_STEP(f, a, b, c, d, e, x, s) \
  a += f(b, c, d) + x;                   \
  a = rotl32(a, s) + e;                  \
  c = rotl32(c, 10);

// Updates the five words at chain from the 64 bytes at p. Steps of the left line (l names) and the
// right line (r names) alternate, but neither touches the other's variables, so only the order
// within a line affects the result. The message word order, additive constant and rotation count
// differ between the lines, and a single wrong entry changes the digest without any error.
inline void ripemd160_compress_one(uint32_t* chain, const uint8_t* p) noexcept {
  // The words are read least significant byte first whatever the host's byte order, so bytes 01 02
  // 03 04 become 0x04030201. Each word is used ten times, once per round in each line, hence the
  // single load up front. The last load covers bytes 60 to 63.
  const uint32_t X0 = load_le32(p), X1 = load_le32(p + 4), X2 = load_le32(p + 8),
                 X3 = load_le32(p + 12), X4 = load_le32(p + 16), X5 = load_le32(p + 20),
                 X6 = load_le32(p + 24), X7 = load_le32(p + 28), X8 = load_le32(p + 32),
                 X9 = load_le32(p + 36), X10 = load_le32(p + 40), X11 = load_le32(p + 44),
                 X12 = load_le32(p + 48), X13 = load_le32(p + 52), X14 = load_le32(p + 56),
                 X15 = load_le32(p + 60);
  // Work on copies: the old chain words must survive all the steps, because they are added in
  // again at the end.
  uint32_t la = chain[0], lb = chain[1], lc = chain[2], ld = chain[3], le = chain[4];
  // Both lines start from the same chain value, so this copy has to be taken before the first step
  // changes la.
  uint32_t ra = la, rb = lb, rc = lc, rd = ld, re = le;
  // The left and right lines interleaved, step by step.
  RMD_STEP(RMD_F1, la, lb, lc, ld, le, X0, 11)
  RMD_STEP(RMD_F5, ra, rb, rc, rd, re, X5 + 0x50a28be6u, 8)
  RMD_STEP(RMD_F1, le, la, lb, lc, ld, X1, 14)
  RMD_STEP(RMD_F5, re, ra, rb, rc, rd, X14 + 0x50a28be6u, 9)
  RMD_STEP(RMD_F1, ld, le, la, lb, lc, X2, 15)
  RMD_STEP(RMD_F5, rd, re, ra, rb, rc, X7 + 0x50a28be6u, 9)
  RMD_STEP(RMD_F1, lc, ld, le, la, lb, X3, 12)
  RMD_STEP(RMD_F5, rc, rd, re, ra, rb, X0 + 0x50a28be6u, 11)
  RMD_STEP(RMD_F1, lb, lc, ld, le, la, X4, 5)
  RMD_STEP(RMD_F5, rb, rc, rd, re, ra, X9 + 0x50a28be6u, 13)
  RMD_STEP(RMD_F1, la, lb, lc, ld, le, X5, 8)
  RMD_STEP(RMD_F5, ra, rb, rc, rd, re, X2 + 0x50a28be6u, 15)
  RMD_STEP(RMD_F1, le, la, lb, lc, ld, X6, 7)
  RMD_STEP(RMD_F5, re, ra, rb, rc, rd, X11 + 0x50a28be6u, 15)
  RMD_STEP(RMD_F1, ld, le, la, lb, lc, X7, 9)
  RMD_STEP(RMD_F5, rd, re, ra, rb, rc, X4 + 0x50a28be6u, 5)
  RMD_STEP(RMD_F1, lc, ld, le, la, lb, X8, 11)
  RMD_STEP(RMD_F5, rc, rd, re, ra, rb, X13 + 0x50a28be6u, 7)
  RMD_STEP(RMD_F1, lb, lc, ld, le, la, X9, 13)
  RMD_STEP(RMD_F5, rb, rc, rd, re, ra, X6 + 0x50a28be6u, 7)
  RMD_STEP(RMD_F1, la, lb, lc, ld, le, X10, 14)
  RMD_STEP(RMD_F5, ra, rb, rc, rd, re, X15 + 0x50a28be6u, 8)
  RMD_STEP(RMD_F1, le, la, lb, lc, ld, X11, 15)
  RMD_STEP(RMD_F5, re, ra, rb, rc, rd, X8 + 0x50a28be6u, 11)
  RMD_STEP(RMD_F1, ld, le, la, lb, lc, X12, 6)
  RMD_STEP(RMD_F5, rd, re, ra, rb, rc, X1 + 0x50a28be6u, 14)
  RMD_STEP(RMD_F1, lc, ld, le, la, lb, X13, 7)
  RMD_STEP(RMD_F5, rc, rd, re, ra, rb, X10 + 0x50a28be6u, 14)
  RMD_STEP(RMD_F1, lb, lc, ld, le, la, X14, 9)
  RMD_STEP(RMD_F5, rb, rc, rd, re, ra, X3 + 0x50a28be6u, 12)
  RMD_STEP(RMD_F1, la, lb, lc, ld, le, X15, 8)
  RMD_STEP(RMD_F5, ra, rb, rc, rd, re, X12 + 0x50a28be6u, 6)
  RMD_STEP(RMD_F2, le, la, lb, lc, ld, X7 + 0x5a827999u, 7)
  RMD_STEP(RMD_F4, re, ra, rb, rc, rd, X6 + 0x5c4dd124u, 9)
  RMD_STEP(RMD_F2, ld, le, la, lb, lc, X4 + 0x5a827999u, 6)
  RMD_STEP(RMD_F4, rd, re, ra, rb, rc, X11 + 0x5c4dd124u, 13)
  RMD_STEP(RMD_F2, lc, ld, le, la, lb, X13 + 0x5a827999u, 8)
  RMD_STEP(RMD_F4, rc, rd, re, ra, rb, X3 + 0x5c4dd124u, 15)
  RMD_STEP(RMD_F2, lb, lc, ld, le, la, X1 + 0x5a827999u, 13)
  RMD_STEP(RMD_F4, rb, rc, rd, re, ra, X7 + 0x5c4dd124u, 7)
  RMD_STEP(RMD_F2, la, lb, lc, ld, le, X10 + 0x5a827999u, 11)
  RMD_STEP(RMD_F4, ra, rb, rc, rd, re, X0 + 0x5c4dd124u, 12)
  RMD_STEP(RMD_F2, le, la, lb, lc, ld, X6 + 0x5a827999u, 9)
  RMD_STEP(RMD_F4, re, ra, rb, rc, rd, X13 + 0x5c4dd124u, 8)
  RMD_STEP(RMD_F2, ld, le, la, lb, lc, X15 + 0x5a827999u, 7)
  RMD_STEP(RMD_F4, rd, re, ra, rb, rc, X5 + 0x5c4dd124u, 9)
  RMD_STEP(RMD_F2, lc, ld, le, la, lb, X3 + 0x5a827999u, 15)
  RMD_STEP(RMD_F4, rc, rd, re, ra, rb, X10 + 0x5c4dd124u, 11)
  RMD_STEP(RMD_F2, lb, lc, ld, le, la, X12 + 0x5a827999u, 7)
  RMD_STEP(RMD_F4, rb, rc, rd, re, ra, X14 + 0x5c4dd124u, 7)
  RMD_STEP(RMD_F2, la, lb, lc, ld, le, X0 + 0x5a827999u, 12)
  RMD_STEP(RMD_F4, ra, rb, rc, rd, re, X15 + 0x5c4dd124u, 7)
  RMD_STEP(RMD_F2, le, la, lb, lc, ld, X9 + 0x5a827999u, 15)
  RMD_STEP(RMD_F4, re, ra, rb, rc, rd, X8 + 0x5c4dd124u, 12)
  RMD_STEP(RMD_F2, ld, le, la, lb, lc, X5 + 0x5a827999u, 9)
  RMD_STEP(RMD_F4, rd, re, ra, rb, rc, X12 + 0x5c4dd124u, 7)
  RMD_STEP(RMD_F2, lc, ld, le, la, lb, X2 + 0x5a827999u, 11)
  RMD_STEP(RMD_F4, rc, rd, re, ra, rb, X4 + 0x5c4dd124u, 6)
  RMD_STEP(RMD_F2, lb, lc, ld, le, la, X14 + 0x5a827999u, 7)
  RMD_STEP(RMD_F4, rb, rc, rd, re, ra, X9 + 0x5c4dd124u, 15)
  RMD_STEP(RMD_F2, la, lb, lc, ld, le, X11 + 0x5a827999u, 13)
  RMD_STEP(RMD_F4, ra, rb, rc, rd, re, X1 + 0x5c4dd124u, 13)
  RMD_STEP(RMD_F2, le, la, lb, lc, ld, X8 + 0x5a827999u, 12)
  RMD_STEP(RMD_F4, re, ra, rb, rc, rd, X2 + 0x5c4dd124u, 11)
  RMD_STEP(RMD_F3, ld, le, la, lb, lc, X3 + 0x6ed9eba1u, 11)
  RMD_STEP(RMD_F3, rd, re, ra, rb, rc, X15 + 0x6d703ef3u, 9)
  RMD_STEP(RMD_F3, lc, ld, le, la, lb, X10 + 0x6ed9eba1u, 13)
  RMD_STEP(RMD_F3, rc, rd, re, ra, rb, X5 + 0x6d703ef3u, 7)
  RMD_STEP(RMD_F3, lb, lc, ld, le, la, X14 + 0x6ed9eba1u, 6)
  RMD_STEP(RMD_F3, rb, rc, rd, re, ra, X1 + 0x6d703ef3u, 15)
  RMD_STEP(RMD_F3, la, lb, lc, ld, le, X4 + 0x6ed9eba1u, 7)
  RMD_STEP(RMD_F3, ra, rb, rc, rd, re, X3 + 0x6d703ef3u, 11)
  RMD_STEP(RMD_F3, le, la, lb, lc, ld, X9 + 0x6ed9eba1u, 14)
  RMD_STEP(RMD_F3, re, ra, rb, rc, rd, X7 + 0x6d703ef3u, 8)
  RMD_STEP(RMD_F3, ld, le, la, lb, lc, X15 + 0x6ed9eba1u, 9)
  RMD_STEP(RMD_F3, rd, re, ra, rb, rc, X14 + 0x6d703ef3u, 6)
  RMD_STEP(RMD_F3, lc, ld, le, la, lb, X8 + 0x6ed9eba1u, 13)
  RMD_STEP(RMD_F3, rc, rd, re, ra, rb, X6 + 0x6d703ef3u, 6)
  RMD_STEP(RMD_F3, lb, lc, ld, le, la, X1 + 0x6ed9eba1u, 15)
  RMD_STEP(RMD_F3, rb, rc, rd, re, ra, X9 + 0x6d703ef3u, 14)
  RMD_STEP(RMD_F3, la, lb, lc, ld, le, X2 + 0x6ed9eba1u, 14)
  RMD_STEP(RMD_F3, ra, rb, rc, rd, re, X11 + 0x6d703ef3u, 12)
  RMD_STEP(RMD_F3, le, la, lb, lc, ld, X7 + 0x6ed9eba1u, 8)
  RMD_STEP(RMD_F3, re, ra, rb, rc, rd, X8 + 0x6d703ef3u, 13)
  RMD_STEP(RMD_F3, ld, le, la, lb, lc, X0 + 0x6ed9eba1u, 13)
  RMD_STEP(RMD_F3, rd, re, ra, rb, rc, X12 + 0x6d703ef3u, 5)
  RMD_STEP(RMD_F3, lc, ld, le, la, lb, X6 + 0x6ed9eba1u, 6)
  RMD_STEP(RMD_F3, rc, rd, re, ra, rb, X2 + 0x6d703ef3u, 14)
  RMD_STEP(RMD_F3, lb, lc, ld, le, la, X13 + 0x6ed9eba1u, 5)
  RMD_STEP(RMD_F3, rb, rc, rd, re, ra, X10 + 0x6d703ef3u, 13)
  RMD_STEP(RMD_F3, la, lb, lc, ld, le, X11 + 0x6ed9eba1u, 12)
  RMD_STEP(RMD_F3, ra, rb, rc, rd, re, X0 + 0x6d703ef3u, 13)
  RMD_STEP(RMD_F3, le, la, lb, lc, ld, X5 + 0x6ed9eba1u, 7)
  RMD_STEP(RMD_F3, re, ra, rb, rc, rd, X4 + 0x6d703ef3u, 7)
  RMD_STEP(RMD_F3, ld, le, la, lb, lc, X12 + 0x6ed9eba1u, 5)
  RMD_STEP(RMD_F3, rd, re, ra, rb, rc, X13 + 0x6d703ef3u, 5)
  RMD_STEP(RMD_F4, lc, ld, le, la, lb, X1 + 0x8f1bbcdcu, 11)
  RMD_STEP(RMD_F2, rc, rd, re, ra, rb, X8 + 0x7a6d76e9u, 15)
  RMD_STEP(RMD_F4, lb, lc, ld, le, la, X9 + 0x8f1bbcdcu, 12)
  RMD_STEP(RMD_F2, rb, rc, rd, re, ra, X6 + 0x7a6d76e9u, 5)
  RMD_STEP(RMD_F4, la, lb, lc, ld, le, X11 + 0x8f1bbcdcu, 14)
  RMD_STEP(RMD_F2, ra, rb, rc, rd, re, X4 + 0x7a6d76e9u, 8)
  RMD_STEP(RMD_F4, le, la, lb, lc, ld, X10 + 0x8f1bbcdcu, 15)
  RMD_STEP(RMD_F2, re, ra, rb, rc, rd, X1 + 0x7a6d76e9u, 11)
  RMD_STEP(RMD_F4, ld, le, la, lb, lc, X0 + 0x8f1bbcdcu, 14)
  RMD_STEP(RMD_F2, rd, re, ra, rb, rc, X3 + 0x7a6d76e9u, 14)
  RMD_STEP(RMD_F4, lc, ld, le, la, lb, X8 + 0x8f1bbcdcu, 15)
  RMD_STEP(RMD_F2, rc, rd, re, ra, rb, X11 + 0x7a6d76e9u, 14)
  RMD_STEP(RMD_F4, lb, lc, ld, le, la, X12 + 0x8f1bbcdcu, 9)
  RMD_STEP(RMD_F2, rb, rc, rd, re, ra, X15 + 0x7a6d76e9u, 6)
  RMD_STEP(RMD_F4, la, lb, lc, ld, le, X4 + 0x8f1bbcdcu, 8)
  RMD_STEP(RMD_F2, ra, rb, rc, rd, re, X0 + 0x7a6d76e9u, 14)
  RMD_STEP(RMD_F4, le, la, lb, lc, ld, X13 + 0x8f1bbcdcu, 9)
  RMD_STEP(RMD_F2, re, ra, rb, rc, rd, X5 + 0x7a6d76e9u, 6)
  RMD_STEP(RMD_F4, ld, le, la, lb, lc, X3 + 0x8f1bbcdcu, 14)
  RMD_STEP(RMD_F2, rd, re, ra, rb, rc, X12 + 0x7a6d76e9u, 9)
  RMD_STEP(RMD_F4, lc, ld, le, la, lb, X7 + 0x8f1bbcdcu, 5)
  RMD_STEP(RMD_F2, rc, rd, re, ra, rb, X2 + 0x7a6d76e9u, 12)
  RMD_STEP(RMD_F4, lb, lc, ld, le, la, X15 + 0x8f1bbcdcu, 6)
  RMD_STEP(RMD_F2, rb, rc, rd, re, ra, X13 + 0x7a6d76e9u, 9)
  RMD_STEP(RMD_F4, la, lb, lc, ld, le, X14 + 0x8f1bbcdcu, 8)
  RMD_STEP(RMD_F2, ra, rb, rc, rd, re, X9 + 0x7a6d76e9u, 12)
  RMD_STEP(RMD_F4, le, la, lb, lc, ld, X5 + 0x8f1bbcdcu, 6)
  RMD_STEP(RMD_F2, re, ra, rb, rc, rd, X7 + 0x7a6d76e9u, 5)
  RMD_STEP(RMD_F4, ld, le, la, lb, lc, X6 + 0x8f1bbcdcu, 5)
  RMD_STEP(RMD_F2, rd, re, ra, rb, rc, X10 + 0x7a6d76e9u, 15)
  RMD_STEP(RMD_F4, lc, ld, le, la, lb, X2 + 0x8f1bbcdcu, 12)
  RMD_STEP(RMD_F2, rc, rd, re, ra, rb, X14 + 0x7a6d76e9u, 8)
  RMD_STEP(RMD_F5, lb, lc, ld, le, la, X4 + 0xa953fd4eu, 9)
  RMD_STEP(RMD_F1, rb, rc, rd, re, ra, X12, 8)
  RMD_STEP(RMD_F5, la, lb, lc, ld, le, X0 + 0xa953fd4eu, 15)
  RMD_STEP(RMD_F1, ra, rb, rc, rd, re, X15, 5)
  RMD_STEP(RMD_F5, le, la, lb, lc, ld, X5 + 0xa953fd4eu, 5)
  RMD_STEP(RMD_F1, re, ra, rb, rc, rd, X10, 12)
  RMD_STEP(RMD_F5, ld, le, la, lb, lc, X9 + 0xa953fd4eu, 11)
  RMD_STEP(RMD_F1, rd, re, ra, rb, rc, X4, 9)
  RMD_STEP(RMD_F5, lc, ld, le, la, lb, X7 + 0xa953fd4eu, 6)
  RMD_STEP(RMD_F1, rc, rd, re, ra, rb, X1, 12)
  RMD_STEP(RMD_F5, lb, lc, ld, le, la, X12 + 0xa953fd4eu, 8)
  RMD_STEP(RMD_F1, rb, rc, rd, re, ra, X5, 5)
  RMD_STEP(RMD_F5, la, lb, lc, ld, le, X2 + 0xa953fd4eu, 13)
  RMD_STEP(RMD_F1, ra, rb, rc, rd, re, X8, 14)
  RMD_STEP(RMD_F5, le, la, lb, lc, ld, X10 + 0xa953fd4eu, 12)
  RMD_STEP(RMD_F1, re, ra, rb, rc, rd, X7, 6)
  RMD_STEP(RMD_F5, ld, le, la, lb, lc, X14 + 0xa953fd4eu, 5)
  RMD_STEP(RMD_F1, rd, re, ra, rb, rc, X6, 8)
  RMD_STEP(RMD_F5, lc, ld, le, la, lb, X1 + 0xa953fd4eu, 12)
  RMD_STEP(RMD_F1, rc, rd, re, ra, rb, X2, 13)
  RMD_STEP(RMD_F5, lb, lc, ld, le, la, X3 + 0xa953fd4eu, 13)
  RMD_STEP(RMD_F1, rb, rc, rd, re, ra, X13, 6)
  RMD_STEP(RMD_F5, la, lb, lc, ld, le, X8 + 0xa953fd4eu, 14)
  RMD_STEP(RMD_F1, ra, rb, rc, rd, re, X14, 5)
  RMD_STEP(RMD_F5, le, la, lb, lc, ld, X11 + 0xa953fd4eu, 11)
  RMD_STEP(RMD_F1, re, ra, rb, rc, rd, X0, 15)
  RMD_STEP(RMD_F5, ld, le, la, lb, lc, X6 + 0xa953fd4eu, 8)
  RMD_STEP(RMD_F1, rd, re, ra, rb, rc, X3, 13)
  RMD_STEP(RMD_F5, lc, ld, le, la, lb, X15 + 0xa953fd4eu, 5)
  RMD_STEP(RMD_F1, rc, rd, re, ra, rb, X9, 11)
  RMD_STEP(RMD_F5, lb, lc, ld, le, la, X13 + 0xa953fd4eu, 6)
  RMD_STEP(RMD_F1, rb, rc, rd, re, ra, X11, 11)
  const uint32_t t = chain[1] + lc + rd;
  // Each new word is the sum of an old chain word, a left word and a right word, each taken from a
  // different position. The new chain[0] waits in t because the old one is still needed for
  // chain[4]. Going upward from chain[1], every assignment reads the next word before that word is
  // overwritten.
  chain[1] = chain[2] + ld + re;
  chain[2] = chain[3] + le + ra;
  chain[3] = chain[4] + la + rb;
  chain[4] = chain[0] + lb + rc;
  // Stored last, now that chain[4] has taken the old value.
  chain[0] = t;
}

#undef RMD_F1
#undef RMD_F2
#undef RMD_F3
#undef RMD_F4
#undef RMD_F5
#undef RMD_STEP

// Chain value before the first block, in the order chain[0] to chain[4]. It is a template argument
// of MdOps, so it must remain a constant with static storage.
constexpr uint32_t kRipemd160Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                        0xc3d2e1f0u};
using Ripemd160Ops = detail::MdOps<5, kRipemd160Init, ripemd160_compress, false>;

// The descriptor takes the length from sizeof, so it follows the declared bound of 15. If bytes
// are removed, lower the bound too, since C++ would silently fill the gap with zeros.
constexpr uint8_t kRipemd160Der[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                                       0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};

}  // namespace

// Runs blocks * 64 bytes through the chain, each block starting from the result of the one before:
// with blocks = 2, bytes 0 to 63 go first, then 64 to 127. Zero blocks leave the chain unchanged
// and read nothing. There is no padding or length handling here, so the caller must supply whole
// blocks. It stands outside the unnamed namespace, and MdOps names it further up, so a declaration
// has to come from an included header.
void ripemd160_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += 64) ripemd160_compress_one(chain, data);
}

// Filled by position, so the entries must keep the order of the members of HashDesc. The 20 is the
// digest length in bytes, five chain words of four bytes each. A const object at namespace scope
// is local to its source file unless an earlier declaration makes it extern.
const HashDesc kRipemd160Desc = {"RIPEMD160",          kHashRipemd160,
                                 kRipemd160Der,        sizeof kRipemd160Der,
                                 20,                   sizeof(Ripemd160Ops::State),
                                 4,                    Ripemd160Ops::init,
                                 Ripemd160Ops::update, Ripemd160Ops::final};

}  // namespace owl

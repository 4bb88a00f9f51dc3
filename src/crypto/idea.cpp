// IDEA (Lai and Massey), encryption direction. The schedule is the 52 16-bit encryption
// subkeys; the first eight are the key itself as big-endian words.
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/cipher_wash.h"

namespace owl {
namespace {

constexpr unsigned kSubkeys = 52;

struct IdeaSchedule {
  uint16_t k[kSubkeys];
};
static_assert(sizeof(IdeaSchedule) == 104);

// Multiplication modulo 65537 with 0 standing for 65536. CT: no branch on the operands.
inline uint16_t mul(uint32_t a, uint32_t b) noexcept {
  a |= static_cast<uint32_t>(a == 0) << 16;
  b |= static_cast<uint32_t>(b == 0) << 16;
  const uint64_t p = static_cast<uint64_t>(a) * b;  // at most 2^32
  const uint32_t lo = static_cast<uint32_t>(p & 0xffff);
  const uint32_t hi = static_cast<uint32_t>(p >> 16);
  return static_cast<uint16_t>(lo - hi + (lo < hi));
}

void idea_set_key(void* schedule, const uint8_t* key) noexcept {
  auto& s = *static_cast<IdeaSchedule*>(schedule);
  // The 128-bit key as two halves, rotated left by 25 bits after every eight subkeys.
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = (hi << 8) | key[i];
    lo = (lo << 8) | key[8 + i];
  }
  for (unsigned i = 0; i < kSubkeys; ++i) {
    if (i != 0 && i % 8 == 0) {
      const uint64_t nh = (hi << 25) | (lo >> 39);
      lo = (lo << 25) | (hi >> 39);
      hi = nh;
    }
    const unsigned j = i % 8;
    const uint64_t half = j < 4 ? hi : lo;
    s.k[i] = static_cast<uint16_t>(half >> (48 - 16 * (j % 4)));
  }
  hi = lo = 0;
}

void idea_encrypt(const void* schedule, const uint8_t* in, uint8_t* out) noexcept {
  const uint16_t* k = static_cast<const IdeaSchedule*>(schedule)->k;
  uint32_t x1 = (in[0] << 8) | in[1], x2 = (in[2] << 8) | in[3];
  uint32_t x3 = (in[4] << 8) | in[5], x4 = (in[6] << 8) | in[7];
  for (int round = 0; round < 8; ++round, k += 6) {
    x1 = mul(x1, k[0]);
    x2 = (x2 + k[1]) & 0xffff;
    x3 = (x3 + k[2]) & 0xffff;
    x4 = mul(x4, k[3]);
    const uint32_t t = mul(x1 ^ x3, k[4]);
    const uint32_t u = mul((t + (x2 ^ x4)) & 0xffff, k[5]);
    const uint32_t v = (t + u) & 0xffff;
    x1 ^= u;
    x4 ^= v;
    const uint32_t x2_old = x2;
    x2 = x3 ^ u;  // the middle words swap places between rounds
    x3 = x2_old ^ v;
  }
  // The output transform undoes the last swap.
  const uint32_t y1 = mul(x1, k[0]);
  const uint32_t y2 = (x3 + k[1]) & 0xffff;
  const uint32_t y3 = (x2 + k[2]) & 0xffff;
  const uint32_t y4 = mul(x4, k[3]);
  out[0] = static_cast<uint8_t>(y1 >> 8);
  out[1] = static_cast<uint8_t>(y1);
  out[2] = static_cast<uint8_t>(y2 >> 8);
  out[3] = static_cast<uint8_t>(y2);
  out[4] = static_cast<uint8_t>(y3 >> 8);
  out[5] = static_cast<uint8_t>(y3);
  out[6] = static_cast<uint8_t>(y4 >> 8);
  out[7] = static_cast<uint8_t>(y4);
}

void idea_wash(void* schedule, const uint8_t* bytes, size_t length) noexcept {
  // The current key is the first eight subkeys.
  const uint16_t* k = static_cast<const IdeaSchedule*>(schedule)->k;
  detail::wash_key16_from_words(kIdeaDesc, schedule, k, bytes, length);
}

}  // namespace

const CipherDesc kIdeaDesc = {"IDEA",       kCipherIdea,  8,        16,       sizeof(IdeaSchedule),
                              2,            idea_set_key, idea_encrypt, idea_wash};

}  // namespace owl

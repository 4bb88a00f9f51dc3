// Triple DES (DES-EDE with three keys, FIPS 46-3), encryption direction. Key parity bits
// are ignored. Each DES schedule holds 16 rounds of two words, with the 6-bit subkey
// groups already placed where the combined S-box/permutation tables index them.
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/cipher_wash.h"
#include "env/secure_mem.h"

namespace owl {
namespace {

constexpr uint8_t kSBox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// Bit positions are numbered from 1 at the most significant end, as in FIPS 46.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

struct SpTables {
  uint32_t sp[8][64];
};

// sp[i][x]: S-box i+1 on the 6-bit input x (bits in the order of the expansion), its four
// output bits put through P, and the word rotated left by one, because the rounds keep
// both halves rotated that way.
constexpr SpTables make_sp() {
  SpTables t{};
  for (int i = 0; i < 8; ++i) {
    for (int x = 0; x < 64; ++x) {
      const int row = ((x >> 4) & 2) | (x & 1);
      const int col = (x >> 1) & 15;
      const uint32_t s = static_cast<uint32_t>(kSBox[i][row * 16 + col]) << (28 - 4 * i);
      uint32_t p = 0;
      for (int j = 0; j < 32; ++j) {
        if (s & (0x80000000u >> (kP[j] - 1))) p |= 0x80000000u >> j;
      }
      t.sp[i][x] = (p << 1) | (p >> 31);
    }
  }
  return t;
}

constexpr SpTables kSp = make_sp();

using DesSchedule = uint32_t[32];

// One DES key schedule in encryption or decryption order.
void des_key(const uint8_t* key, bool decrypt, uint32_t* out) noexcept {
  uint8_t pc1[56];
  for (int i = 0; i < 56; ++i) {
    const int bit = kPc1[i] - 1;
    pc1[i] = (key[bit >> 3] >> (7 - (bit & 7))) & 1;
  }
  int shift = 0;
  for (int round = 0; round < 16; ++round) {
    shift += kShifts[round];
    uint8_t sub[48];
    for (int j = 0; j < 48; ++j) {
      const int b = kPc2[j] - 1;  // 0..27 from C, 28..55 from D, each rotated left
      sub[j] = b < 28 ? pc1[(b + shift) % 28] : pc1[28 + (b - 28 + shift) % 28];
    }
    uint32_t g[8];
    for (int i = 0; i < 8; ++i) {
      g[i] = 0;
      for (int j = 0; j < 6; ++j) g[i] = (g[i] << 1) | sub[6 * i + j];
    }
    const int slot = decrypt ? 15 - round : round;
    out[2 * slot] = (g[0] << 24) | (g[2] << 16) | (g[4] << 8) | g[6];
    out[2 * slot + 1] = (g[1] << 24) | (g[3] << 16) | (g[5] << 8) | g[7];
    secure_wipe(sub, sizeof sub);
    secure_wipe(g, sizeof g);
  }
  secure_wipe(pc1, sizeof pc1);
}

struct TripleDesSchedule {
  DesSchedule ks[3];  // encrypt with key 1, decrypt with key 2, encrypt with key 3
  uint8_t key[24];    // the raw key, read by the wash
};
static_assert(sizeof(TripleDesSchedule) == 408);

inline uint32_t rotr(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

// Sixteen rounds on the rotated halves; the halves come out unswapped.
inline void des_rounds(uint32_t& left, uint32_t& right, const uint32_t* k) noexcept {
  const auto& sp = kSp.sp;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i, k += 4) {
    uint32_t w = rotr(right, 4) ^ k[0];
    uint32_t f = sp[6][w & 0x3f] | sp[4][(w >> 8) & 0x3f] | sp[2][(w >> 16) & 0x3f] |
                 sp[0][(w >> 24) & 0x3f];
    w = right ^ k[1];
    f |= sp[7][w & 0x3f] | sp[5][(w >> 8) & 0x3f] | sp[3][(w >> 16) & 0x3f] |
         sp[1][(w >> 24) & 0x3f];
    left ^= f;
    w = rotr(left, 4) ^ k[2];
    f = sp[6][w & 0x3f] | sp[4][(w >> 8) & 0x3f] | sp[2][(w >> 16) & 0x3f] |
        sp[0][(w >> 24) & 0x3f];
    w = left ^ k[3];
    f |= sp[7][w & 0x3f] | sp[5][(w >> 8) & 0x3f] | sp[3][(w >> 16) & 0x3f] |
         sp[1][(w >> 24) & 0x3f];
    right ^= f;
  }
}

void tdes_set_key(void* schedule, const uint8_t* key) noexcept {
  auto& s = *static_cast<TripleDesSchedule*>(schedule);
  des_key(key, false, s.ks[0]);
  des_key(key + 8, true, s.ks[1]);
  des_key(key + 16, false, s.ks[2]);
  std::memcpy(s.key, key, 24);
}

void tdes_encrypt(const void* schedule, const uint8_t* in, uint8_t* out) noexcept {
  const auto& s = *static_cast<const TripleDesSchedule*>(schedule);
  uint32_t left = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  uint32_t right = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  uint32_t w;
  // Initial permutation as a sequence of bit-group swaps, leaving both halves rotated
  // left by one.
  w = ((left >> 4) ^ right) & 0x0f0f0f0fu; right ^= w; left ^= w << 4;
  w = ((left >> 16) ^ right) & 0x0000ffffu; right ^= w; left ^= w << 16;
  w = ((right >> 2) ^ left) & 0x33333333u; left ^= w; right ^= w << 2;
  w = ((right >> 8) ^ left) & 0x00ff00ffu; left ^= w; right ^= w << 8;
  right = (right << 1) | (right >> 31);
  w = (left ^ right) & 0xaaaaaaaau; left ^= w; right ^= w;
  left = (left << 1) | (left >> 31);

  // The final permutation of one pass and the initial permutation of the next cancel;
  // only the swap of the halves remains between passes.
  des_rounds(left, right, s.ks[0]);
  des_rounds(right, left, s.ks[1]);
  des_rounds(left, right, s.ks[2]);

  right = (right << 31) | (right >> 1);
  w = (left ^ right) & 0xaaaaaaaau; left ^= w; right ^= w;
  left = (left << 31) | (left >> 1);
  w = ((left >> 8) ^ right) & 0x00ff00ffu; right ^= w; left ^= w << 8;
  w = ((left >> 2) ^ right) & 0x33333333u; right ^= w; left ^= w << 2;
  w = ((right >> 16) ^ left) & 0x0000ffffu; left ^= w; right ^= w << 16;
  w = ((right >> 4) ^ left) & 0x0f0f0f0fu; left ^= w; right ^= w << 4;
  out[0] = static_cast<uint8_t>(right >> 24);
  out[1] = static_cast<uint8_t>(right >> 16);
  out[2] = static_cast<uint8_t>(right >> 8);
  out[3] = static_cast<uint8_t>(right);
  out[4] = static_cast<uint8_t>(left >> 24);
  out[5] = static_cast<uint8_t>(left >> 16);
  out[6] = static_cast<uint8_t>(left >> 8);
  out[7] = static_cast<uint8_t>(left);
}

struct TdesWashState {
  uint8_t* h;  // H1 || H2 || H3
  TripleDesSchedule* scratch;
};

// E_{a,b,c}(in): triple DES with keys a (encrypt), b (decrypt), c (encrypt).
void ede(TripleDesSchedule& scratch, const uint8_t* a, const uint8_t* b, const uint8_t* c,
         const uint8_t* in, uint8_t* out) noexcept {
  SecureArray<uint8_t, 24> k;
  std::memcpy(k.begin(), a, 8);
  std::memcpy(k.begin() + 8, b, 8);
  std::memcpy(k.begin() + 16, c, 8);
  tdes_set_key(&scratch, k.begin());
  tdes_encrypt(&scratch, in, out);
}

void tdes_wash_step(void* state, const uint8_t* m) noexcept {
  auto& s = *static_cast<TdesWashState*>(state);
  uint8_t* h1 = s.h;
  uint8_t* h2 = s.h + 8;
  uint8_t* h3 = s.h + 16;
  SecureArray<uint8_t, 8> t1, t2, t3;
  ede(*s.scratch, h3, h2, m, h1, t1.begin());
  for (int i = 0; i < 8; ++i) h1[i] ^= t1[i];
  ede(*s.scratch, h3, m, t1.begin(), h2, t2.begin());
  for (int i = 0; i < 8; ++i) h2[i] ^= t2[i];
  ede(*s.scratch, m, t2.begin(), t1.begin(), h3, t3.begin());
  for (int i = 0; i < 8; ++i) h3[i] ^= t3[i];
}

void tdes_wash(void* schedule, const uint8_t* bytes, size_t length) noexcept {
  auto& s = *static_cast<TripleDesSchedule*>(schedule);
  SecureArray<uint8_t, 24> h;
  std::memcpy(h.begin(), s.key, 24);
  SecureArray<uint32_t, sizeof(TripleDesSchedule) / 4> scratch;
  TdesWashState state{h.begin(), reinterpret_cast<TripleDesSchedule*>(scratch.begin())};
  detail::wash_blocks(bytes, length, tdes_wash_step, &state);
  tdes_set_key(schedule, h.begin());
}

}  // namespace

const CipherDesc k3DesDesc = {"3DES",       kCipher3Des,  8,           24,       sizeof(TripleDesSchedule),
                              4,            tdes_set_key, tdes_encrypt, tdes_wash};

}  // namespace owl

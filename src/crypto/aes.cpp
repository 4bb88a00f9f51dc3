#include "crypto/aes.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "env/secure_mem.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace owl {
namespace {

static_assert(sizeof(AesSchedule) == 244);

constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kOnes = 0x0101010101010101ull;

// Multiplication by x in GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1, in each
// byte of the word.
inline uint64_t xtime8(uint64_t a) noexcept { return ((a & kLow7) << 1) ^ (((a >> 7) & kOnes) * 0x1b); }

// Products of corresponding bytes in GF(2^8): shift-and-add over the eight bits of b,
// each selected by a mask rather than a branch.
inline uint64_t gmul8(uint64_t a, uint64_t b) noexcept {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kOnes) * 0xff);
    a = xtime8(a);
  }
  return r;
}

// Each byte rotated left by k (1 to 7) within itself.
inline uint64_t rotl8(uint64_t x, int k) noexcept {
  const uint64_t high = kOnes * ((0xffu << k) & 0xffu);
  return ((x << k) & high) | ((x >> (8 - k)) & ~high);
}

// The AES S-box on each byte: the inverse x^254 (0 goes to 0) by the addition chain
// 2, 3, 6, 12, 15, 30, 60, 120, 240, 252, 254, then the affine map of FIPS 197 5.1.1.
uint64_t sub_bytes8(uint64_t x) noexcept {
  const uint64_t x2 = gmul8(x, x);
  const uint64_t x3 = gmul8(x2, x);
  const uint64_t x6 = gmul8(x3, x3);
  const uint64_t x12 = gmul8(x6, x6);
  const uint64_t x15 = gmul8(x12, x3);
  uint64_t t = gmul8(x15, x15);  // 30
  t = gmul8(t, t);               // 60
  t = gmul8(t, t);               // 120
  t = gmul8(t, t);               // 240
  t = gmul8(t, x12);             // 252
  const uint64_t inv = gmul8(t, x2);
  return inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ (kOnes * 0x63);
}

inline uint32_t rotr32(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

// The state as 16 bytes, byte r + 4c in row r and column c (the input order of FIPS 197).
void encrypt_portable(const void* schedule, const uint8_t* in, uint8_t* out) noexcept {
  const auto& ks = *static_cast<const AesSchedule*>(schedule);
  const uint8_t* rk = ks.round_keys;
  SecureArray<uint8_t, 16> s, t;
  SecureArray<uint64_t, 2> half;
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ rk[i];
  for (uint32_t round = 1; round <= ks.rounds; ++round) {
    rk += 16;
    std::memcpy(half.begin(), s.begin(), 16);
    half[0] = sub_bytes8(half[0]);
    half[1] = sub_bytes8(half[1]);
    std::memcpy(s.begin(), half.begin(), 16);
    // ShiftRows: row r moves r columns to the left.
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = s[r + 4 * ((c + r) & 3)];
    }
    if (round != ks.rounds) {
      // MixColumns on each column as a little-endian word w (row 0 in the low byte):
      // b = 2 (w ^ w1) ^ w1 ^ w2 ^ w3, with wk the column rotated up by k rows.
      for (int c = 0; c < 4; ++c) {
        uint32_t w;
        std::memcpy(&w, t.begin() + 4 * c, 4);
        const uint32_t w1 = rotr32(w, 8), w2 = rotr32(w, 16), w3 = rotr32(w, 24);
        const uint32_t x = w ^ w1;
        const uint32_t x2 = ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1b);
        w = x2 ^ w1 ^ w2 ^ w3;
        std::memcpy(t.begin() + 4 * c, &w, 4);
      }
    }
    for (int i = 0; i < 16; ++i) s[i] = t[i] ^ rk[i];
  }
  std::memcpy(out, s.begin(), 16);
}

// The inverse S-box on each byte: the inverse of the affine map (b rotated by 1, 3 and 6,
// plus 05), then the inversion x^254, which is its own inverse.
uint64_t inv_sub_bytes8(uint64_t x) noexcept {
  const uint64_t y = rotl8(x, 1) ^ rotl8(x, 3) ^ rotl8(x, 6) ^ (kOnes * 0x05);
  const uint64_t y2 = gmul8(y, y);
  const uint64_t y3 = gmul8(y2, y);
  const uint64_t y6 = gmul8(y3, y3);
  const uint64_t y12 = gmul8(y6, y6);
  const uint64_t y15 = gmul8(y12, y3);
  uint64_t t = gmul8(y15, y15);
  t = gmul8(t, t);
  t = gmul8(t, t);
  t = gmul8(t, t);
  t = gmul8(t, y12);
  return gmul8(t, y2);
}

// The inverse cipher of FIPS 197 section 5.3 over the same schedule, portable only (it
// serves the key unwrap of a few blocks, not bulk data).
void decrypt_portable(const AesSchedule& ks, const uint8_t* in, uint8_t* out) noexcept {
  const uint8_t* rk = ks.round_keys + 16 * ks.rounds;
  SecureArray<uint8_t, 16> s, t;
  SecureArray<uint64_t, 2> half;
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ rk[i];
  for (uint32_t round = ks.rounds; round-- > 0;) {
    rk -= 16;
    // InvShiftRows: row r moves r columns to the right.
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = s[r + 4 * ((c - r) & 3)];
    }
    std::memcpy(half.begin(), t.begin(), 16);
    half[0] = inv_sub_bytes8(half[0]);
    half[1] = inv_sub_bytes8(half[1]);
    std::memcpy(t.begin(), half.begin(), 16);
    for (int i = 0; i < 16; ++i) s[i] = t[i] ^ rk[i];
    if (round != 0) {
      // InvMixColumns: b = 14 w ^ 11 w1 ^ 13 w2 ^ 9 w3, wk the column rotated up by k rows.
      for (int c = 0; c < 4; ++c) {
        uint32_t w;
        std::memcpy(&w, s.begin() + 4 * c, 4);
        const uint64_t b = gmul8(w, kOnes * 14) ^ gmul8(rotr32(w, 8), kOnes * 11) ^ gmul8(rotr32(w, 16), kOnes * 13) ^
                           gmul8(rotr32(w, 24), kOnes * 9);
        w = static_cast<uint32_t>(b);
        std::memcpy(s.begin() + 4 * c, &w, 4);
      }
    }
  }
  std::memcpy(out, s.begin(), 16);
}

// Key expansion (FIPS 197 section 5.2) over bytes; SubWord through the portable S-box.
void expand_key(AesSchedule& ks, const uint8_t* key, unsigned nk) noexcept {
  ks.rounds = nk + 6;
  const unsigned words = 4 * (ks.rounds + 1);
  uint8_t* w = ks.round_keys;
  std::memcpy(w, key, 4 * nk);
  uint8_t rcon = 1;
  for (unsigned i = nk; i < words; ++i) {
    uint8_t temp[4];
    std::memcpy(temp, w + 4 * (i - 1), 4);
    const bool rot = i % nk == 0;
    if (rot || (nk > 6 && i % nk == 4)) {
      uint64_t v = 0;
      if (rot) {
        const uint8_t r[4] = {temp[1], temp[2], temp[3], temp[0]};
        std::memcpy(&v, r, 4);
      } else {
        std::memcpy(&v, temp, 4);
      }
      v = sub_bytes8(v);
      std::memcpy(temp, &v, 4);
      if (rot) {
        temp[0] ^= rcon;
        rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
      }
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ temp[j];
    secure_wipe(temp, sizeof temp);
  }
}

void set_key128(void* schedule, const uint8_t* key) noexcept { expand_key(*static_cast<AesSchedule*>(schedule), key, 4); }
void set_key192(void* schedule, const uint8_t* key) noexcept { expand_key(*static_cast<AesSchedule*>(schedule), key, 6); }
void set_key256(void* schedule, const uint8_t* key) noexcept { expand_key(*static_cast<AesSchedule*>(schedule), key, 8); }

#if defined(__x86_64__)
template <unsigned kRounds>
__attribute__((target("aes,sse4.1,ssse3"))) void encrypt_ni(const void* schedule, const uint8_t* in,
                                                             uint8_t* out) noexcept {
  const auto* rk = static_cast<const AesSchedule*>(schedule)->round_keys;
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk)));
  for (unsigned r = 1; r < kRounds; ++r) {
    s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  }
  s = _mm_aesenclast_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * kRounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}
#endif

using EncryptFn = void (*)(const void*, const uint8_t*, uint8_t*);

template <unsigned kRounds>
EncryptFn pick_encrypt() noexcept {
#if defined(__x86_64__)
  if (detail::cpu_has_aes()) return encrypt_ni<kRounds>;
#endif
  return encrypt_portable;
}

}  // namespace

bool aes_uses_instructions() noexcept { return kAes128Desc.encrypt != &encrypt_portable; }

void aes_decrypt_block(const void* schedule, const uint8_t* in, uint8_t* out) noexcept {
  decrypt_portable(*static_cast<const AesSchedule*>(schedule), in, out);
}

// The registered descriptors pick their encryption once, when the program starts.
const CipherDesc kAes128Desc = {"AES128", kCipherAes128, 16, 16, sizeof(AesSchedule), 4,
                                set_key128, pick_encrypt<10>(), nullptr};
const CipherDesc kAes192Desc = {"AES192", kCipherAes192, 16, 24, sizeof(AesSchedule), 4,
                                set_key192, pick_encrypt<12>(), nullptr};
const CipherDesc kAes256Desc = {"AES256", kCipherAes256, 16, 32, sizeof(AesSchedule), 4,
                                set_key256, pick_encrypt<14>(), nullptr};

const CipherDesc kAes128PortableDesc = {"AES128", kCipherAes128, 16, 16, sizeof(AesSchedule), 4,
                                        set_key128, encrypt_portable, nullptr};
const CipherDesc kAes192PortableDesc = {"AES192", kCipherAes192, 16, 24, sizeof(AesSchedule), 4,
                                        set_key192, encrypt_portable, nullptr};
const CipherDesc kAes256PortableDesc = {"AES256", kCipherAes256, 16, 32, sizeof(AesSchedule), 4,
                                        set_key256, encrypt_portable, nullptr};

}  // namespace owl

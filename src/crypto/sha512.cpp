// SHA-384 and SHA-512 (FIPS 180-4 sections 6.4 and 6.5): 128-byte blocks, 64-bit words
// and a 128-bit message length.
#include <cstring>
#include <utility>

#include "crypto/cpu_features.h"
#include "crypto/hash.h"
#include "crypto/sha2.h"
#include "crypto/sha2_rounds.h"
#include "env/secure_mem.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace owl {
namespace {

constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

inline uint64_t load_be64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);  // little-endian hosts
}
inline void store_be64(uint8_t* p, uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// FIPS 180-4 section 4.1.3.
struct Params {
  using Word = uint64_t;
  static constexpr int kRounds = 80;
  static constexpr const uint64_t (&kK)[80] = owl::kK;
  static constexpr int kBig0[3] = {28, 34, 39};
  static constexpr int kBig1[3] = {14, 18, 41};
  static constexpr int kSmall0[3] = {1, 8, 7};
  static constexpr int kSmall1[3] = {19, 61, 6};
};

__attribute__((always_inline)) inline void compress_one(uint64_t* chain, const uint8_t* p,
                                                        uint64_t* w) noexcept {
  for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
  detail::sha2_compress_words<Params>(chain, w);
}

void compress_plain(uint64_t* chain, const uint8_t* data, size_t blocks) noexcept {
  uint64_t w[16];
  for (; blocks != 0; --blocks, data += 128) compress_one(chain, data, w);
  secure_wipe(w, sizeof w);
}

#if defined(__x86_64__)
// The same compiled for BMI2, whose three-operand rotations shorten every round.
__attribute__((target("bmi2"))) void compress_bmi2(uint64_t* chain, const uint8_t* data,
                                                   size_t blocks) noexcept {
  uint64_t w[16];
  for (; blocks != 0; --blocks, data += 128) compress_one(chain, data, w);
  secure_wipe(w, sizeof w);
}

// Sha2Round in BMI2 instructions for SHA-512, in an order of issue that puts the path from e
// to the next round's e first: Sigma1(e) and Ch(e, f, g), then T1 into d, then
// Sigma0(a) + Maj(a, b, c) into h. Rounds alone run about a tenth faster so than in the
// compiler's order of the same operations; here, beside the vector schedule, a few percent.
struct Bmi2Round {
  __attribute__((always_inline)) static void run(uint64_t a, uint64_t b, uint64_t& d, uint64_t e,
                                                 uint64_t f, uint64_t g, uint64_t& h, uint64_t& bc,
                                                 uint64_t k_plus_w) noexcept {
    uint64_t ab, t1, t2, t3;
    __asm__(
        "rorx $14, %[e], %[t1]\n\t"
        "rorx $18, %[e], %[t2]\n\t"
        "mov %[f], %[t3]\n\t"
        "xor %[g], %[t3]\n\t"
        "xor %[t2], %[t1]\n\t"
        "rorx $41, %[e], %[t2]\n\t"
        "and %[e], %[t3]\n\t"
        "add %[kw], %[h]\n\t"
        "xor %[g], %[t3]\n\t"   // Ch(e, f, g)
        "xor %[t2], %[t1]\n\t"  // Sigma1(e)
        "add %[t3], %[h]\n\t"
        "add %[t1], %[h]\n\t"  // T1
        "add %[h], %[d]\n\t"
        "rorx $28, %[a], %[t1]\n\t"
        "rorx $34, %[a], %[t2]\n\t"
        "mov %[a], %[ab]\n\t"
        "xor %[b], %[ab]\n\t"
        "xor %[t2], %[t1]\n\t"
        "rorx $39, %[a], %[t2]\n\t"
        "and %[ab], %[bc]\n\t"
        "xor %[t2], %[t1]\n\t"  // Sigma0(a)
        "xor %[b], %[bc]\n\t"   // Maj(a, b, c)
        "add %[bc], %[t1]\n\t"
        "add %[t1], %[h]"
        : [h] "+r"(h), [d] "+r"(d), [bc] "+r"(bc), [ab] "=&r"(ab), [t1] "=&r"(t1), [t2] "=&r"(t2),
          [t3] "=&r"(t3)
        : [a] "r"(a), [b] "r"(b), [e] "r"(e), [f] "r"(f), [g] "r"(g), [kw] "rm"(k_plus_w)
        : "cc");
    bc = ab;
  }
};

using Bmi2Working = detail::Sha2Working<Params, Bmi2Round>;

// The schedule of two blocks at once in AVX2 registers, ahead of the scalar rounds. Lane 0
// of each register carries a pair of words of the first block, lane 1 the same pair of the
// second: x[j % 8] holds W[2j] and W[2j + 1], and for j >= 8 neither depends on the other,
// since W[t] needs W[t - 2] at the nearest. The words go out with K added, as
// kw[4j .. 4j + 3] = first block's K + W at 2j and 2j + 1, then the second block's.

// The round constants as the schedule pairs are laid out: K[2j], K[2j + 1] twice from 4j.
struct KPairs {
  alignas(32) uint64_t k[160];
};
constexpr KPairs kKPairs = [] {
  KPairs p{};
  for (int i = 0; i < 160; ++i) p.k[i] = kK[2 * (i / 4) + (i & 1)];
  return p;
}();

// ror 1 ^ ror 8 ^ shr 7; the rotation by a whole byte is a byte shuffle.
__attribute__((target("avx2"), always_inline)) inline __m256i small0_x4(__m256i x) noexcept {
  const __m256i ror8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                        1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
  const __m256i r1 = _mm256_xor_si256(_mm256_srli_epi64(x, 1), _mm256_slli_epi64(x, 63));
  return _mm256_xor_si256(_mm256_xor_si256(r1, _mm256_shuffle_epi8(x, ror8)),
                          _mm256_srli_epi64(x, 7));
}

// ror 19 ^ ror 61 ^ shr 6.
__attribute__((target("avx2"), always_inline)) inline __m256i small1_x4(__m256i x) noexcept {
  const __m256i r19 = _mm256_xor_si256(_mm256_srli_epi64(x, 19), _mm256_slli_epi64(x, 45));
  const __m256i r61 = _mm256_xor_si256(_mm256_srli_epi64(x, 61), _mm256_slli_epi64(x, 3));
  return _mm256_xor_si256(_mm256_xor_si256(r19, r61), _mm256_srli_epi64(x, 6));
}

// Schedule words 2j and 2j + 1 of both blocks.
template <int j>
__attribute__((target("avx2"), always_inline)) inline void schedule_pair(__m256i (&x)[8],
                                                                         const uint8_t* p0,
                                                                         const uint8_t* p1,
                                                                         uint64_t* kw) noexcept {
  __m256i v;
  if constexpr (j < 8) {
    const __m256i byte_swap =
        _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                         7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * j))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * j)), 1);
    v = _mm256_shuffle_epi8(v, byte_swap);
  } else {
    const __m256i w15 = _mm256_alignr_epi8(x[(j - 7) & 7], x[j & 7], 8);  // W[t - 15], W[t - 14]
    const __m256i w7 = _mm256_alignr_epi8(x[(j - 3) & 7], x[(j - 4) & 7], 8);  // W[t - 7], W[t - 6]
    v = _mm256_add_epi64(_mm256_add_epi64(x[j & 7], small0_x4(w15)),
                         _mm256_add_epi64(w7, small1_x4(x[(j - 1) & 7])));
  }
  x[j & 7] = v;
  const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(kKPairs.k + 4 * j));
  _mm256_store_si256(reinterpret_cast<__m256i*>(kw + 4 * j), _mm256_add_epi64(v, k));
}

// Rounds 8g .. 8g + 7 of the first block, with the schedule four pairs ahead of them.
template <int g>
__attribute__((target("avx2,bmi2"), always_inline)) inline void first_block_group(
    Bmi2Working& s, __m256i (&x)[8], const uint8_t* p0, const uint8_t* p1, uint64_t* kw) noexcept {
  if constexpr (g < 8) {
    schedule_pair<4 * g + 8>(x, p0, p1, kw);
    schedule_pair<4 * g + 9>(x, p0, p1, kw);
    schedule_pair<4 * g + 10>(x, p0, p1, kw);
    schedule_pair<4 * g + 11>(x, p0, p1, kw);
  }
  // The rounds read K + W back from memory, as an operand of their additions; without this
  // the compiler moves each word out of its vector register, which is slower.
  __asm__ volatile("" ::: "memory");
  s.eight_rounds(8 * g, [kw](int t) { return kw[4 * (t >> 1) + (t & 1)]; });
}

// Compresses the block at p0 and, when `kTwo`, then the one at p1 (else p1 equals p0).
template <bool kTwo, int... G>
__attribute__((target("avx2,bmi2"), always_inline)) inline void compress_pair(
    uint64_t* chain, const uint8_t* p0, const uint8_t* p1, uint64_t* kw,
    std::integer_sequence<int, G...>) noexcept {
  __m256i x[8];
  schedule_pair<0>(x, p0, p1, kw);
  schedule_pair<1>(x, p0, p1, kw);
  schedule_pair<2>(x, p0, p1, kw);
  schedule_pair<3>(x, p0, p1, kw);
  schedule_pair<4>(x, p0, p1, kw);
  schedule_pair<5>(x, p0, p1, kw);
  schedule_pair<6>(x, p0, p1, kw);
  schedule_pair<7>(x, p0, p1, kw);
  Bmi2Working s(chain);
  (first_block_group<G>(s, x, p0, p1, kw), ...);
  s.add_to(chain);
  if constexpr (kTwo) {
    Bmi2Working s2(chain);
    (s2.eight_rounds(8 * G, [kw](int t) { return kw[4 * (t >> 1) + 2 + (t & 1)]; }), ...);
    s2.add_to(chain);
  }
}

__attribute__((target("avx2,bmi2"))) void compress_avx2(uint64_t* chain, const uint8_t* data,
                                                        size_t blocks) noexcept {
  alignas(32) uint64_t kw[160];
  for (; blocks >= 2; blocks -= 2, data += 256) {
    compress_pair<true>(chain, data, data + 128, kw, std::make_integer_sequence<int, 10>());
  }
  if (blocks != 0)
    compress_pair<false>(chain, data, data, kw, std::make_integer_sequence<int, 10>());
  secure_wipe(kw, sizeof kw);
}
#endif

using CompressFn = void (*)(uint64_t*, const uint8_t*, size_t) noexcept;

CompressFn pick_portable() noexcept {
#if defined(__x86_64__)
  if (detail::cpu_has_bmi2()) return compress_bmi2;
#endif
  return compress_plain;
}

CompressFn pick_compress() noexcept {
#if defined(__x86_64__)
  if (detail::cpu_has_avx2() && detail::cpu_has_bmi2()) return compress_avx2;
#endif
  return pick_portable();
}

CompressFn portable_impl() noexcept {
  static const CompressFn impl = pick_portable();
  return impl;
}

CompressFn compress_impl() noexcept {
  static const CompressFn impl = pick_compress();
  return impl;
}

// State of a running digest: block buffer, chaining value, byte count (low, high). The
// buffer position is the byte count modulo 128.
struct State {
  uint8_t buffer[128];
  uint64_t chain[8];
  uint64_t count_low;
  uint64_t count_high;
};

constexpr uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
constexpr uint64_t kSha384Init[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};

template <const uint64_t (&kInit)[8]>
void init(void* state) noexcept {
  auto& s = *static_cast<State*>(state);
  std::memset(s.buffer, 0, sizeof s.buffer);
  std::memcpy(s.chain, kInit, sizeof s.chain);
  s.count_low = 0;
  s.count_high = 0;
}

template <CompressFn Compress>
void update(void* state, const uint8_t* p, size_t n) noexcept {
  if (n == 0) return;  // p may be null
  auto& s = *static_cast<State*>(state);
  size_t pos = s.count_low & 127;
  const uint64_t old = s.count_low;
  s.count_low += n;
  s.count_high += (s.count_low < old);
  if (pos != 0) {
    const size_t need = 128 - pos;
    if (n < need) {
      std::memcpy(s.buffer + pos, p, n);
      return;
    }
    std::memcpy(s.buffer + pos, p, need);
    Compress(s.chain, s.buffer, 1);
    p += need;
    n -= need;
  }
  if (const size_t blocks = n / 128; blocks != 0) {
    Compress(s.chain, p, blocks);
    p += blocks * 128;
    n -= blocks * 128;
  }
  if (n != 0) std::memcpy(s.buffer, p, n);
}

template <CompressFn Compress>
const uint8_t* final(void* state) noexcept {
  auto& s = *static_cast<State*>(state);
  size_t pos = s.count_low & 127;
  s.buffer[pos++] = 0x80;
  if (pos > 112) {
    std::memset(s.buffer + pos, 0, 128 - pos);
    Compress(s.chain, s.buffer, 1);
    pos = 0;
  }
  std::memset(s.buffer + pos, 0, 112 - pos);
  store_be64(s.buffer + 112, (s.count_high << 3) | (s.count_low >> 61));
  store_be64(s.buffer + 120, s.count_low << 3);
  Compress(s.chain, s.buffer, 1);
  auto* out = reinterpret_cast<uint8_t*>(s.chain);
  for (int i = 0; i < 8; ++i) store_be64(out + 8 * i, s.chain[i]);
  return out;
}

// DigestInfo headers, RFC 4880 section 5.2.2.
constexpr uint8_t kSha512Der[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr uint8_t kSha384Der[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};

}  // namespace

void sha512_compress(uint64_t* chain, const uint8_t* data, size_t blocks) noexcept {
  compress_impl()(chain, data, blocks);
}

void sha512_compress_portable(uint64_t* chain, const uint8_t* data, size_t blocks) noexcept {
  portable_impl()(chain, data, blocks);
}

bool sha512_uses_vector_schedule() noexcept { return compress_impl() != portable_impl(); }

const HashDesc kSha512Desc = {
    "SHA512",      kHashSha512, kSha512Der,        sizeof kSha512Der,       64,
    sizeof(State), 8,           init<kSha512Init>, update<sha512_compress>, final<sha512_compress>};
const HashDesc kSha384Desc = {
    "SHA384",      kHashSha384, kSha384Der,        sizeof kSha384Der,       48,
    sizeof(State), 8,           init<kSha384Init>, update<sha512_compress>, final<sha512_compress>};
const HashDesc kSha512PortableDesc = {"SHA512",
                                      kHashSha512,
                                      kSha512Der,
                                      sizeof kSha512Der,
                                      64,
                                      sizeof(State),
                                      8,
                                      init<kSha512Init>,
                                      update<sha512_compress_portable>,
                                      final<sha512_compress_portable>};
const HashDesc kSha384PortableDesc = {"SHA384",
                                      kHashSha384,
                                      kSha384Der,
                                      sizeof kSha384Der,
                                      48,
                                      sizeof(State),
                                      8,
                                      init<kSha384Init>,
                                      update<sha512_compress_portable>,
                                      final<sha512_compress_portable>};

}  // namespace owl

/*
 * Runs CFB over whole 16-byte blocks with AES-NI intrinsics and offers the result to CfbContext as
 * tables of function pointers. The lookup at the end picks a table by descriptor, and the tables
 * are the same templates instantiated for 10, 12 and 14 rounds. A kernel copies the round keys out
 * of the schedule, carries the register and the block before it in vector variables, and writes
 * both back once after its loop. Where the lookup yields null, the caller's own block loop does
 * the work.
 */
#include "crypto/cfb_x86.h"

#include "crypto/aes.h"
#include "crypto/cpu_features.h"
#include "crypto/sha1_x86.h"
#include "env/secure_mem.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace owl::detail {

#if defined(__x86_64__)
namespace {

// Unaligned access, because the byte arrays of CfbContext and the callers' buffers promise no
// 16-byte alignment.
inline __m128i load(const uint8_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

/// The round keys of an AES schedule, in a local array that the kernel wipes at its end.
template <unsigned kRounds>
struct RoundKeys {
  // One key for the XOR before the first round plus one per round: 11 for kRounds = 10.
  __m128i k[kRounds + 1];
  explicit RoundKeys(const void* schedule) noexcept {
    // The cast is unchecked, so the schedule must come from the AES descriptor whose round count
    // is kRounds; cfb_kernels makes that match.
    const uint8_t* rk = static_cast<const AesSchedule*>(schedule)->round_keys;
    for (unsigned r = 0; r <= kRounds; ++r) k[r] = load(rk + 16 * r);
  }
  ~RoundKeys() { secure_wipe(k, sizeof k); }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;
};

template <unsigned kRounds>
__attribute__((target("aes,sse4.1,ssse3"), always_inline)) inline __m128i aes_block(const RoundKeys<kRounds>& keys,
                                                                                    __m128i s) noexcept {
  s = _mm_xor_si128(s, keys.k[0]);
#pragma GCC unroll 14
  for (unsigned r = 1; r < kRounds; ++r) s = _mm_aesenc_si128(s, keys.k[r]);
  // The last AES round omits MixColumns and so has its own instruction; with 10 rounds the loop
  // makes nine and this is the tenth.
  return _mm_aesenclast_si128(s, keys.k[kRounds]);
}

template <unsigned kRounds>
__attribute__((target("aes,sse4.1,ssse3"))) void encrypt_blocks(const void* schedule, uint8_t* prev, uint8_t* reg,
                                                                 const uint8_t* in, uint8_t* out,
                                                                 size_t blocks) noexcept {
  const RoundKeys<kRounds> keys(schedule);
  __m128i r = load(reg);
  // Loaded although the loop overwrites it, so that a call with no blocks stores prev back
  // unchanged.
  __m128i p = load(prev);
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    p = r;
    r = _mm_xor_si128(aes_block(keys, r), load(in));
    store(out, r);
  }
  store(prev, p);
  store(reg, r);
}

// Decryption has no chain: the keystream of block i is E(ciphertext i - 1), so four blocks
// go through the rounds side by side.
template <unsigned kRounds>
__attribute__((target("aes,sse4.1,ssse3"))) void decrypt_blocks(const void* schedule, uint8_t* prev, uint8_t* reg,
                                                                 const uint8_t* in, uint8_t* out,
                                                                 size_t blocks) noexcept {
  const RoundKeys<kRounds> keys(schedule);
  __m128i r = load(reg);
  __m128i p = load(prev);
  for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
    // All four ciphertext blocks are read before the first store, since out may be in and c0 to c2
    // are still needed as cipher inputs.
    const __m128i c0 = load(in), c1 = load(in + 16), c2 = load(in + 32), c3 = load(in + 48);
    __m128i s0 = _mm_xor_si128(r, keys.k[0]), s1 = _mm_xor_si128(c0, keys.k[0]);
    __m128i s2 = _mm_xor_si128(c1, keys.k[0]), s3 = _mm_xor_si128(c2, keys.k[0]);
#pragma GCC unroll 14
    for (unsigned k = 1; k < kRounds; ++k) {
      s0 = _mm_aesenc_si128(s0, keys.k[k]);
      s1 = _mm_aesenc_si128(s1, keys.k[k]);
      s2 = _mm_aesenc_si128(s2, keys.k[k]);
      s3 = _mm_aesenc_si128(s3, keys.k[k]);
    }
    store(out, _mm_xor_si128(_mm_aesenclast_si128(s0, keys.k[kRounds]), c0));
    store(out + 16, _mm_xor_si128(_mm_aesenclast_si128(s1, keys.k[kRounds]), c1));
    store(out + 32, _mm_xor_si128(_mm_aesenclast_si128(s2, keys.k[kRounds]), c2));
    store(out + 48, _mm_xor_si128(_mm_aesenclast_si128(s3, keys.k[kRounds]), c3));
    // The same state as four single steps would leave: the last keystream block was E(c2), and c3
    // is the new register. CfbContext::resync takes bytes from both.
    p = c2;
    r = c3;
  }
  // The zero to three blocks left over; of 7 blocks, four go above and three here.
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    const __m128i c = load(in);
    store(out, _mm_xor_si128(aes_block(keys, r), c));
    p = r;
    r = c;
  }
  store(prev, p);
  store(reg, r);
}

// The feedback chain waits on every AES round; the SHA-1 of the same 64 bytes has no
// dependence on it, so the processor runs the two side by side.
template <unsigned kRounds>
__attribute__((target("aes,sha,sse4.1,ssse3"))) void encrypt_sha1_pieces(const void* schedule, uint8_t* prev,
                                                                          uint8_t* reg, uint32_t* chain,
                                                                          const uint8_t* in, uint8_t* out,
                                                                          size_t pieces) noexcept {
  const RoundKeys<kRounds> keys(schedule);
  Sha1Lanes sha = sha1_lanes_load(chain);
  __m128i r = load(reg);
  __m128i p = load(prev);
  for (; pieces != 0; --pieces, in += 64, out += 64) {
    // Both the hash and the cipher work from this copy of the plaintext, so storing over in does
    // no harm.
    __m128i plain[4], words[4];
    for (int i = 0; i < 4; ++i) {
      plain[i] = load(in + 16 * i);
      words[i] = sha1_message_words(plain[i]);
    }
    sha1_lanes_block(sha, words);
    for (int i = 0; i < 4; ++i) {
      p = r;
      r = _mm_xor_si128(aes_block(keys, r), plain[i]);
      store(out + 16 * i, r);
    }
  }
  // Only the chaining value advances here; the digest's byte count is left to the caller, which
  // adds 64 per piece through md_count.
  sha1_lanes_store(sha, chain);
  store(prev, p);
  store(reg, r);
}

template <unsigned kRounds>
CfbKernels kernels_for(bool sha) noexcept {
  return {encrypt_blocks<kRounds>, decrypt_blocks<kRounds>, sha ? encrypt_sha1_pieces<kRounds> : nullptr};
}

struct AllKernels {
  CfbKernels aes128, aes192, aes256;
};

const AllKernels& all_kernels() noexcept {
  // Built on the first call and shared afterwards; the initialization of a local static is
  // thread-safe.
  static const AllKernels all = {kernels_for<10>(cpu_has_sha()), kernels_for<12>(cpu_has_sha()),
                                 kernels_for<14>(cpu_has_sha())};
  return all;
}

}  // namespace

const CfbKernels* cfb_kernels(const CipherDesc& desc) noexcept {
  // The feature test also requires SSSE3 and SSE4.1, which the kernels' target attributes let the
  // compiler use.
  if (!cpu_has_aes()) return nullptr;
  // Descriptors are compared by address, so a copy with equal contents gets null.
  if (&desc == &kAes128Desc) return &all_kernels().aes128;
  if (&desc == &kAes192Desc) return &all_kernels().aes192;
  if (&desc == &kAes256Desc) return &all_kernels().aes256;
  return nullptr;
}

#else

const CfbKernels* cfb_kernels(const CipherDesc&) noexcept { return nullptr; }

#endif

}  // namespace owl::detail

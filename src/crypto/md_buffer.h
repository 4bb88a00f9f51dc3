// The buffering and padding shared by MD5, SHA-1 and RIPEMD-160 (Merkle-Damgard with
// 64-byte blocks and a 64-bit length). Internal to the digest implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace owl::detail {

inline uint32_t load_le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86-64 and the other hosts we build on are little-endian
}
inline uint32_t load_be32(const uint8_t* p) noexcept { return __builtin_bswap32(load_le32(p)); }
inline void store_le32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_be32(uint8_t* p, uint32_t v) noexcept { store_le32(p, __builtin_bswap32(v)); }
inline uint32_t rotl32(uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

/// State of a running digest: block buffer, chaining value, byte count (low, high).
/// The buffer position is the byte count modulo 64.
template <size_t kWords>
struct MdState {
  uint8_t buffer[64];
  uint32_t chain[kWords];
  uint32_t count_low;
  uint32_t count_high;
};

/// Adds `n` bytes to the count, as an update of them does.
template <size_t kWords>
void md_count(MdState<kWords>& s, size_t n) noexcept {
  const uint32_t old = s.count_low;
  s.count_low += static_cast<uint32_t>(n);
  s.count_high += static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32) + (s.count_low < old);
}

/// `Compress(chain, blocks, n)` runs the block transform over n whole 64-byte blocks.
template <size_t kWords, void (*Compress)(uint32_t*, const uint8_t*, size_t)>
void md_update(MdState<kWords>& s, const uint8_t* p, size_t n) noexcept {
  if (n == 0) return;  // p may be null (an empty span): no memcpy from it
  size_t pos = s.count_low & 63;
  md_count(s, n);
  if (pos != 0) {
    size_t need = 64 - pos;
    if (n < need) {
      std::memcpy(s.buffer + pos, p, n);
      return;
    }
    std::memcpy(s.buffer + pos, p, need);
    Compress(s.chain, s.buffer, 1);
    p += need;
    n -= need;
  }
  if (size_t blocks = n / 64; blocks != 0) {
    Compress(s.chain, p, blocks);
    p += blocks * 64;
    n -= blocks * 64;
  }
  if (n != 0) std::memcpy(s.buffer, p, n);
}

/// Pads, runs the last transform(s) and turns the chaining value into the digest bytes in
/// place; returns a pointer to them.
template <size_t kWords, void (*Compress)(uint32_t*, const uint8_t*, size_t), bool kBigEndian>
const uint8_t* md_final(MdState<kWords>& s) noexcept {
  size_t pos = s.count_low & 63;
  s.buffer[pos++] = 0x80;
  if (pos > 56) {
    std::memset(s.buffer + pos, 0, 64 - pos);
    Compress(s.chain, s.buffer, 1);
    pos = 0;
  }
  std::memset(s.buffer + pos, 0, 56 - pos);
  uint32_t bits_low = s.count_low << 3;
  uint32_t bits_high = (s.count_high << 3) | (s.count_low >> 29);
  if constexpr (kBigEndian) {
    store_be32(s.buffer + 56, bits_high);
    store_be32(s.buffer + 60, bits_low);
  } else {
    store_le32(s.buffer + 56, bits_low);
    store_le32(s.buffer + 60, bits_high);
  }
  Compress(s.chain, s.buffer, 1);
  auto* out = reinterpret_cast<uint8_t*>(s.chain);
  for (size_t i = 0; i < kWords; ++i) {
    if constexpr (kBigEndian) {
      store_be32(out + 4 * i, s.chain[i]);
    } else {
      store_le32(out + 4 * i, s.chain[i]);
    }
  }
  return out;
}

/// The descriptor operations of a digest over MdState: init from the initial chaining
/// value `kInit`, update and final as above. The descriptor's context size is
/// sizeof(State).
template <size_t kWords, const uint32_t (&kInit)[kWords],
          void (*Compress)(uint32_t*, const uint8_t*, size_t), bool kBigEndian>
struct MdOps {
  using State = MdState<kWords>;

  static void init(void* state) noexcept {
    auto& s = *static_cast<State*>(state);
    std::memset(s.buffer, 0, sizeof s.buffer);
    std::memcpy(s.chain, kInit, sizeof s.chain);
    s.count_low = 0;
    s.count_high = 0;
  }
  static void update(void* state, const uint8_t* bytes, size_t length) noexcept {
    md_update<kWords, Compress>(*static_cast<State*>(state), bytes, length);
  }
  static const uint8_t* final(void* state) noexcept {
    return md_final<kWords, Compress, kBigEndian>(*static_cast<State*>(state));
  }
};

}  // namespace owl::detail

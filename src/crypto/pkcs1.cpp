#include "crypto/pkcs1.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr size_t kRandomChunk = 64;

// Byte at position i (from the least significant end); callers check i < k.
inline uint8_t at(std::span<const uint8_t> block, size_t i) { return block[block.size() - 1 - i]; }

// Copies the data at positions top, top - 1, ..., top - n + 1 (most significant first) into
// out, at most out.size() bytes.
void copy_down(std::span<const uint8_t> block, size_t top, size_t n, std::span<uint8_t> out) {
  size_t m = std::min(n, out.size());
  for (size_t j = 0; j < m; ++j) out[j] = at(block, top - j);
}

}  // namespace

int32_t pkcs1_encode(std::span<uint8_t> block, std::span<const uint8_t> data, int type,
                     RandomSource* random) {
  const size_t k = block.size();
  const size_t len = data.size();
  std::fill(block.begin(), block.end(), uint8_t{0});
  if (k < len + 3) return OWLERR_PUBKEY_TOOSMALL;
  if (type == 2 && random == nullptr) return OWLERR_BADPARAM;

  block[1] = static_cast<uint8_t>(type);
  // Filler: block[2 .. k - len - 2], i.e. positions len + 1 .. k - 3.
  std::span<uint8_t> filler = block.subspan(2, k - len - 3);
  if (type == 1) {
    std::fill(filler.begin(), filler.end(), uint8_t{0xFF});
  } else {
    SecureArray<uint8_t, kRandomChunk> chunk;
    for (size_t off = 0; off < filler.size(); off += kRandomChunk) {
      size_t n = std::min(kRandomChunk, filler.size() - off);
      random->get(std::span<uint8_t>(chunk.begin(), n), static_cast<unsigned>(8 * n));
      for (size_t j = 0; j < n; ++j) {
        while (chunk[j] == 0) random->get(std::span<uint8_t>(&chunk[j], 1), 8);
        filler[off + j] = chunk[j];
      }
    }
  }
  // block[k - len - 1] (position len) stays 0; the data fills the low end.
  if (len != 0) std::memcpy(block.data() + (k - len), data.data(), len);
  return 0;
}

int32_t pkcs1_decode(std::span<const uint8_t> block, int type, std::span<uint8_t> out) {
  const size_t k = block.size();
  // Every layout needs the leading 00 and the type byte, and one more byte for a separator.
  if (k < 3 || at(block, k - 1) != 0) return OWLERR_PK_CORRUPT;

  if (type == 2) {
    // Older layout 00, 19 data bytes, 00, non-zero filler, 02: needs position k - 21 >= 1.
    if (at(block, k - 2) == 1 && at(block, 0) == 2 && k >= 22) {
      size_t z = 1;
      while (z < k && at(block, z) != 0) ++z;  // position k - 1 is 0, so this stops
      if (z == k - 21) {
        copy_down(block, k - 2, 19, out);
        return 19;
      }
    }
    if (at(block, k - 2) != 2) return OWLERR_PK_CORRUPT;
    for (size_t z = k - 3 + 1; z-- > 0;) {
      if (at(block, z) == 0) {
        if (z != 0) copy_down(block, z - 1, z, out);
        return static_cast<int32_t>(z);
      }
    }
    return OWLERR_PK_CORRUPT;
  }

  if (type == 1) {
    if (at(block, k - 2) != 1) return OWLERR_PK_CORRUPT;
    // Older layout 00, 01, 16 digest bytes, 00, 0xFF filler, 01: needs position k - 19 >= 1.
    if (k >= 20 && at(block, 0) == 1 && at(block, k - 19) == 0) {
      bool filler_ok = true;
      for (size_t i = 1; i + 20 <= k; ++i) filler_ok &= (at(block, i) == 0xFF);
      if (filler_ok) {
        // A bare MD5 digest: returned behind MD5's DigestInfo header.
        const size_t prefix = kMd5Desc.der_prefix_length;
        std::memcpy(out.data(), kMd5Desc.der_prefix, std::min(out.size(), prefix));
        if (out.size() > prefix) copy_down(block, k - 3, 16, out.subspan(prefix));
        return static_cast<int32_t>(prefix + 16);
      }
    }
    for (size_t z = k - 3 + 1; z-- > 0;) {
      uint8_t b = at(block, z);
      if (b != 0xFF) {
        if (b != 0) return OWLERR_PK_CORRUPT;
        if (z != 0) copy_down(block, z - 1, z, out);
        return static_cast<int32_t>(z);
      }
    }
    return OWLERR_PK_CORRUPT;
  }
  return OWLERR_PK_CORRUPT;
}

namespace {

// All ones when a == b, else 0, without a branch.
inline uint32_t ct_eq(uint32_t a, uint32_t b) {
  const uint32_t x = a ^ b;
  return 0u - ((~x & (x - 1u)) >> 31);
}
inline uint32_t ct_mask(uint32_t bit) { return 0u - (bit & 1u); }
// 1 when a < b (both below 2^31), without a branch.
inline uint32_t ct_lt(uint32_t a, uint32_t b) { return (a - b) >> 31; }

}  // namespace

int32_t pkcs1_session_block(std::span<const uint8_t> block, std::span<uint8_t> out, size_t* length) {
  const size_t k = block.size();
  if (k < 12 || k >= (size_t{1} << 30) || out.size() < k - 11) return OWLERR_BADPARAM;
  uint32_t good = ct_eq(block[0], 0) & ct_eq(block[1], 2);
  // The first zero byte after the type: the separator.
  uint32_t looking = 0xFFFFFFFFu;
  uint32_t zero = 0;
  for (size_t i = 2; i < k; ++i) {
    const uint32_t is_zero = ct_eq(block[i], 0);
    zero |= static_cast<uint32_t>(i) & (looking & is_zero);
    looking &= ~is_zero;
  }
  good &= ~looking;
  good &= ct_mask(1u - ct_lt(zero, 10));  // at least 8 filler bytes
  const uint32_t start = zero + 1;
  const uint32_t n = static_cast<uint32_t>(k) - start;  // data length (garbage when not good)
  // out[j] = block[start + j], every byte of the block read for every position.
  const size_t m = k - 11;
  for (size_t j = 0; j < m; ++j) {
    uint32_t v = 0;
    for (size_t i = 11; i < k; ++i) v |= block[i] & ct_eq(static_cast<uint32_t>(i), start + static_cast<uint32_t>(j));
    out[j] = static_cast<uint8_t>(v);
  }
  // The session-key block: cipher byte, key, a checksum of the key bytes.
  const uint32_t data_mask = ct_mask(1u - ct_lt(n, 4));
  uint32_t sum = 0, want = 0;
  for (size_t j = 1; j < m; ++j) {
    const uint32_t jj = static_cast<uint32_t>(j);
    sum += out[j] & ct_mask(ct_lt(jj, n - 2));
    want |= (static_cast<uint32_t>(out[j]) << 8) & ct_eq(jj, n - 2) & 0xFF00u;
    want |= out[j] & ct_eq(jj, n - 1) & 0xFFu;
  }
  good &= data_mask & ct_eq(sum & 0xFFFFu, want);
  if (good == 0) {
    secure_wipe(out);
    return OWLERR_PK_CORRUPT;
  }
  *length = n - 2;
  secure_wipe(out.subspan(n - 2));
  return 0;
}

}  // namespace owl

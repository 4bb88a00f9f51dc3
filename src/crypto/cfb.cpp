#include "crypto/cfb.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "crypto/cfb_x86.h"
#include "crypto/hash.h"
#include "crypto/md_buffer.h"
#include "crypto/sha1.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

// Whole blocks of B bytes (8 or 16) at a time: P = R, R = E(R); the output is E(R) ^ input,
// and the ciphertext (the output when encrypting, the input when decrypting) becomes the
// register. Advances `in` and `out` and returns the bytes left (fewer than B).
template <unsigned B, bool kDecrypt>
size_t whole_blocks(void (*encrypt)(const void*, const uint8_t*, uint8_t*), const void* schedule,
                    uint8_t* prev, uint8_t* reg, const uint8_t*& in, uint8_t*& out, size_t length) noexcept {
  constexpr unsigned kWords = B / 8;
  for (; length >= B; length -= B, in += B, out += B) {
    std::memcpy(prev, reg, B);
    encrypt(schedule, reg, reg);
    uint64_t r[kWords], x[kWords];
    std::memcpy(r, reg, B);
    std::memcpy(x, in, B);
    for (unsigned i = 0; i < kWords; ++i) r[i] ^= x[i];
    std::memcpy(reg, kDecrypt ? x : r, B);
    std::memcpy(out, r, B);
  }
  return length;
}

}  // namespace

CfbContext::CfbContext(const CipherDesc& desc) noexcept : cipher_(desc) {
  assert(desc.block_size != 0 && desc.block_size <= kMaxBlock);
  std::memset(prev_, 0, sizeof prev_);
  std::memset(reg_, 0, sizeof reg_);
}

std::unique_ptr<CfbContext> CfbContext::create(const CipherDesc* desc) noexcept {
  if (desc == nullptr || desc->block_size > kMaxBlock || desc->block_size == 0) return nullptr;
  return std::unique_ptr<CfbContext>(new (std::nothrow) CfbContext(*desc));
}

CfbContext::~CfbContext() {
  secure_wipe(prev_, sizeof prev_);
  secure_wipe(reg_, sizeof reg_);
}

void CfbContext::init(std::span<const uint8_t> key, std::span<const uint8_t> iv) noexcept {
  // A key or IV, when given, is read in full: key_size and block_size bytes.
  assert(key.empty() || key.size() >= desc().key_size);
  assert(iv.empty() || iv.size() >= desc().block_size);
  if (!key.empty()) cipher_.set_key(key);
  std::memset(reg_, 0, sizeof reg_);
  if (!iv.empty()) std::memcpy(reg_, iv.data(), desc().block_size);
  remaining_ = 0;
}

// P = R; R = E(R): the register becomes the next keystream block.
inline void CfbContext::next_block() noexcept {
  std::memcpy(prev_, reg_, desc().block_size);
  cipher_.encrypt_block(reg_, reg_);
}

void CfbContext::encrypt(const uint8_t* in, uint8_t* out, size_t length) noexcept {
  const unsigned b = desc().block_size;
  // The keystream left over from the previous call.
  for (; length != 0 && remaining_ != 0; --length, --remaining_) {
    uint8_t& r = reg_[b - remaining_];
    r ^= *in++;
    *out++ = r;
  }
  if (b == 8) {
    length = whole_blocks<8, false>(desc().encrypt, cipher_.schedule().data(), prev_, reg_, in, out, length);
  } else if (b == 16) {
    if (const detail::CfbKernels* k = detail::cfb_kernels(desc()); k != nullptr) {
      const size_t blocks = length / 16;
      k->encrypt(cipher_.schedule().data(), prev_, reg_, in, out, blocks);
      in += 16 * blocks;
      out += 16 * blocks;
      length -= 16 * blocks;
    }
    length = whole_blocks<16, false>(desc().encrypt, cipher_.schedule().data(), prev_, reg_, in, out, length);
  } else {
    for (; length >= b; length -= b) {
      next_block();
      for (unsigned i = 0; i < b; ++i) {
        reg_[i] ^= *in++;
        *out++ = reg_[i];
      }
    }
  }
  if (length != 0) {
    next_block();
    remaining_ = b;
    for (; length != 0; --length, --remaining_) {
      uint8_t& r = reg_[b - remaining_];
      r ^= *in++;
      *out++ = r;
    }
  }
}

void CfbContext::decrypt(const uint8_t* in, uint8_t* out, size_t length) noexcept {
  const unsigned b = desc().block_size;
  for (; length != 0 && remaining_ != 0; --length, --remaining_) {
    uint8_t& r = reg_[b - remaining_];
    const uint8_t c = *in++;
    *out++ = r ^ c;
    r = c;
  }
  if (b == 8) {
    length = whole_blocks<8, true>(desc().encrypt, cipher_.schedule().data(), prev_, reg_, in, out, length);
  } else if (b == 16) {
    if (const detail::CfbKernels* k = detail::cfb_kernels(desc()); k != nullptr) {
      const size_t blocks = length / 16;
      k->decrypt(cipher_.schedule().data(), prev_, reg_, in, out, blocks);
      in += 16 * blocks;
      out += 16 * blocks;
      length -= 16 * blocks;
    }
    length = whole_blocks<16, true>(desc().encrypt, cipher_.schedule().data(), prev_, reg_, in, out, length);
  } else {
    for (; length >= b; length -= b) {
      next_block();
      for (unsigned i = 0; i < b; ++i) {
        const uint8_t c = *in++;
        *out++ = reg_[i] ^ c;
        reg_[i] = c;
      }
    }
  }
  if (length != 0) {
    next_block();
    remaining_ = b;
    for (; length != 0; --length, --remaining_) {
      uint8_t& r = reg_[b - remaining_];
      const uint8_t c = *in++;
      *out++ = r ^ c;
      r = c;
    }
  }
}

void CfbContext::encrypt_hashing(const uint8_t* in, uint8_t* out, size_t length, HashContext& sha1) noexcept {
  const detail::CfbKernels* k = detail::cfb_kernels(desc());
  if (k != nullptr && k->encrypt_sha1 != nullptr && &sha1.desc() == &kSha1Desc && sha1_uses_sha_instructions()) {
    auto& s = *static_cast<detail::MdState<5>*>(sha1.raw_state());
    // Up to the digest's next block boundary the two run apart (the digest first: `in`
    // may be `out`).
    const size_t head = std::min<size_t>(length, (64 - (s.count_low & 63)) & 63);
    sha1.update(in, head);
    encrypt(in, out, head);
    in += head;
    out += head;
    length -= head;
    // Together while both stand at a block boundary (always, when the digest and the
    // cipher started on the same stream).
    if (remaining_ == 0 && (s.count_low & 63) == 0 && length >= 64) {
      const size_t pieces = length / 64;
      k->encrypt_sha1(cipher_.schedule().data(), prev_, reg_, s.chain, in, out, pieces);
      detail::md_count(s, 64 * pieces);
      in += 64 * pieces;
      out += 64 * pieces;
      length -= 64 * pieces;
    }
  }
  sha1.update(in, length);
  encrypt(in, out, length);
}

void CfbContext::resync() noexcept {
  const unsigned b = desc().block_size;
  const unsigned u = remaining_;
  if (u == 0) return;
  // The used b - u bytes of R are the newest ciphertext; the last u bytes of P are the
  // ciphertext just before them.
  std::memmove(reg_ + u, reg_, b - u);
  std::memcpy(reg_, prev_ + (b - u), u);
  remaining_ = 0;
}

void CfbContext::wash(std::span<const uint8_t> bytes) noexcept {
  const unsigned b = desc().block_size;
  cipher_.wash(bytes);
  unsigned j = 0;
  for (uint8_t d : bytes) {
    reg_[j++] ^= d;
    if (j == b) {
      cipher_.encrypt_block(reg_, reg_);
      j = 0;
    }
  }
  const auto low = static_cast<uint8_t>(bytes.size());
  for (; j < b; ++j) reg_[j] ^= low;
  cipher_.encrypt_block(reg_, reg_);
  remaining_ = 0;
}

void CfbContext::wipe() noexcept {
  cipher_.wipe();
  secure_wipe(prev_, sizeof prev_);
  secure_wipe(reg_, sizeof reg_);
  remaining_ = 0;
}

}  // namespace owl

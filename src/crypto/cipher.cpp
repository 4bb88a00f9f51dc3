/*
 * Maps cipher numbers to descriptors, holds one cipher's key schedule, and hashes arbitrary bytes
 * into a new 16-byte key. A context pairs a descriptor pointer with a fixed-size schedule buffer,
 * which is copied whole and wiped on destruction. For the hash, wash_key16 hands its chaining
 * value to wash_blocks, which pads the input and calls key16_step per 8-byte block; the final
 * value becomes the key.
 */
#include "crypto/cipher.h"

#include <cstring>

#include "crypto/cipher_wash.h"
#include "env/secure_mem.h"

namespace owl {
namespace {

// Indexed by the cipher number of packets; entry 0 is empty.
const CipherDesc* const kCipherTable[10] = {
    nullptr,       // 0: none (plaintext)
    &kIdeaDesc,    // 1: IDEA
    &k3DesDesc,    // 2: triple DES, three keys, EDE
    &kCast5Desc,   // 3: CAST5, 128-bit key
    nullptr,       // 4: Blowfish, not supported
    nullptr,       // 5: reserved
    nullptr,       // 6: reserved
    &kAes128Desc,  // 7: AES, 128-bit key
    &kAes192Desc,  // 8: AES, 192-bit key
    &kAes256Desc,  // 9: AES, 256-bit key
};

}  // namespace

const CipherDesc* cipher_by_number(unsigned number) noexcept {
  return number < std::size(kCipherTable) ? kCipherTable[number] : nullptr;
}

// Keeps only the address of desc, so the descriptor must outlive this context and its copies.
CipherContext::CipherContext(const CipherDesc& desc) noexcept : desc_(&desc) {
  std::memset(schedule_, 0, sizeof schedule_);
}

CipherContext::CipherContext(const CipherContext& other) noexcept : desc_(other.desc_) {
  std::memcpy(schedule_, other.schedule_, sizeof schedule_);
}

CipherContext& CipherContext::operator=(const CipherContext& other) noexcept {
  if (this != &other) {
    desc_ = other.desc_;
    std::memcpy(schedule_, other.schedule_, sizeof schedule_);
  }
  return *this;
}

CipherContext::~CipherContext() { secure_wipe(schedule_, sizeof schedule_); }

void CipherContext::wipe() noexcept { secure_wipe(schedule_, sizeof schedule_); }

namespace detail {

// Padding is 0x80 and a 16-bit big-endian byte count, so lengths are recorded modulo 65536. The
// count needs bytes 6 and 7: a 13-byte input has tail 5 and fits in one last block, while 14 bytes
// put 0x80 at index 6 and force an extra block.
void wash_blocks(const uint8_t* bytes, size_t length,
                 void (*step)(void* state, const uint8_t* block), void* state) noexcept {
  SecureArray<uint8_t, 8> block;
  size_t pos = 0;
  for (; length - pos >= 8; pos += 8) step(state, bytes + pos);
  const size_t tail = length - pos;
  if (tail != 0) std::memcpy(block.begin(), bytes + pos, tail);
  block[tail] = 0x80;
  if (8 - (tail + 1) < 2) {
    step(state, block.begin());
    std::memset(block.begin(), 0, 8);
  }
  block[6] = static_cast<uint8_t>(length >> 8);
  block[7] = static_cast<uint8_t>(length);
  step(state, block.begin());
}

namespace {

struct Key16WashState {
  const CipherDesc* desc;
  uint8_t* h;         // H1 = h[0..7], H2 = h[8..15]
  void* scratch;      // schedule for K1 and K2
};

void key16_step(void* state, const uint8_t* m) noexcept {
  auto& s = *static_cast<Key16WashState*>(state);
  SecureArray<uint8_t, 16> k;
  SecureArray<uint8_t, 8> t1, t2;
  std::memcpy(k.begin(), s.h + 8, 8);
  std::memcpy(k.begin() + 8, m, 8);
  s.desc->set_key(s.scratch, k.begin());
  s.desc->encrypt(s.scratch, s.h, t1.begin());
  std::memcpy(k.begin(), m, 8);
  std::memcpy(k.begin() + 8, t1.begin(), 8);
  s.desc->set_key(s.scratch, k.begin());
  s.desc->encrypt(s.scratch, s.h + 8, t2.begin());
  // Both halves change only now, because the second encryption still needs the old H2.
  for (int i = 0; i < 8; ++i) {
    s.h[i] ^= t1[i];
    s.h[8 + i] ^= t2[i];
  }
}

}  // namespace

// On entry h supplies the starting chaining value; on return it is zeroed, so callers cannot reuse
// it.
void wash_key16(const CipherDesc& desc, void* schedule, std::span<uint8_t, 16> h,
                const uint8_t* bytes, size_t length) noexcept {
  SecureArray<uint64_t, kMaxCipherContextSize / 8> scratch;
  Key16WashState state{&desc, h.data(), scratch.begin()};
  wash_blocks(bytes, length, key16_step, &state);
  desc.set_key(schedule, h.data());
  secure_wipe(h.data(), h.size());
}

}  // namespace detail
}  // namespace owl

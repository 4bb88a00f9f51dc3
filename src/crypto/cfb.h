// Cipher feedback mode (CFB) over one of the block ciphers of crypto/cipher.h, with
// the resynchronisation of RFC 1991 / RFC 2440 messages and the wash that rekeys the
// cipher from arbitrary data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/cipher.h"
#include "crypto/hash.h"

namespace owl {

class CfbContext {
 public:
  /// The largest block size a CFB context can hold.
  static constexpr size_t kMaxBlock = 20;

  /// A context with a zero schedule and zero register. `desc.block_size` must be at most
  /// kMaxBlock (true of every registered cipher); see create() for the checked form.
  explicit CfbContext(const CipherDesc& desc) noexcept;
  /// The same, or null when `desc` is null, its block exceeds kMaxBlock, or memory runs out.
  static std::unique_ptr<CfbContext> create(const CipherDesc* desc) noexcept;

  CfbContext(const CfbContext& other) noexcept = default;  // a clone, schedule included
  CfbContext& operator=(const CfbContext& other) noexcept = default;
  ~CfbContext();

  const CipherDesc& desc() const noexcept { return cipher_.desc(); }
  CipherContext& cipher() noexcept { return cipher_; }
  const CipherContext& cipher() const noexcept { return cipher_; }

  /// Sets the key (key_size bytes) when `key` is not empty; zeroes the register, then
  /// copies block_size bytes of `iv` into it when `iv` is not empty; remaining becomes 0.
  void init(std::span<const uint8_t> key, std::span<const uint8_t> iv) noexcept;

  /// Encrypts or decrypts `length` bytes (any number, 0 included); `in` and `out` may be
  /// the same buffer. The state afterwards depends only on the total bytes processed.
  void encrypt(const uint8_t* in, uint8_t* out, size_t length) noexcept;
  void decrypt(const uint8_t* in, uint8_t* out, size_t length) noexcept;
  void encrypt(std::span<uint8_t> bytes) noexcept { encrypt(bytes.data(), bytes.data(), bytes.size()); }
  void decrypt(std::span<uint8_t> bytes) noexcept { decrypt(bytes.data(), bytes.data(), bytes.size()); }

  /// Encrypts as encrypt() does and runs the same plaintext through `sha1`, a running
  /// SHA-1, as its update would (the detection code of RFC 4880 section 5.14 is the SHA-1
  /// of the plaintext the cipher encrypts). With AES and SHA-1 on the processor's
  /// instructions both run in one pass over the bytes; otherwise one after the other.
  void encrypt_hashing(const uint8_t* in, uint8_t* out, size_t length, HashContext& sha1) noexcept;

  /// Makes the register the last block_size ciphertext bytes, so that the next byte
  /// starts a fresh block. Does nothing at a block boundary.
  void resync() noexcept;

  /// Rekeys the cipher from `bytes` (the cipher's own wash), XORs them into the register
  /// with an encryption after every block, pads with the length's low byte and encrypts
  /// the register once more. A wash of no bytes still changes the key and the register.
  void wash(std::span<const uint8_t> bytes) noexcept;

  /// Zeroes the schedule, both blocks and the count; the cipher stays the same.
  void wipe() noexcept;

  /// The feedback register and the block before its last encryption (block_size bytes).
  std::span<const uint8_t> reg() const noexcept { return {reg_, desc().block_size}; }
  std::span<const uint8_t> previous() const noexcept { return {prev_, desc().block_size}; }
  /// Bytes of the current keystream block not yet used.
  unsigned remaining() const noexcept { return remaining_; }

  /// Raw access for a generator built on the context (the X9.17 generator keeps its V in
  /// the register, its R in the other block and its unused R bytes in the count).
  uint8_t* reg_data() noexcept { return reg_; }
  uint8_t* previous_data() noexcept { return prev_; }
  void set_remaining(unsigned n) noexcept { remaining_ = n; }

 private:
  void next_block() noexcept;

  CipherContext cipher_;
  uint8_t prev_[kMaxBlock];
  uint8_t reg_[kMaxBlock];
  unsigned remaining_ = 0;
};

}  // namespace owl

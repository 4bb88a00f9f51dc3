// Block ciphers: constant descriptor records looked up by the number found in packets, and
// cipher contexts (a descriptor plus its key schedule). Only the encryption direction of
// each cipher exists; bulk encryption and decryption run in CFB mode (crypto/cfb.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace owl {

struct CipherDesc {
  const char* name;
  uint8_t number;  // as in packets
  unsigned block_size;
  unsigned key_size;      // bytes that set_key takes
  unsigned context_size;  // bytes of key schedule
  unsigned context_alignment;
  /// Expands key_size bytes of key into the schedule.
  void (*set_key)(void* schedule, const uint8_t* key);
  /// Encrypts one block; `in` and `out` may be the same buffer.
  void (*encrypt)(const void* schedule, const uint8_t* in, uint8_t* out);
  /// Replaces the key by a digest of the current key and `bytes`, then re-expands the
  /// schedule (the rekeying that the X9.17 generator is built on).
  void (*wash)(void* schedule, const uint8_t* bytes, size_t length);
};

inline constexpr uint8_t kCipherIdea = 1;
inline constexpr uint8_t kCipher3Des = 2;
inline constexpr uint8_t kCipherCast5 = 3;
inline constexpr uint8_t kCipherAes128 = 7;
inline constexpr uint8_t kCipherAes192 = 8;
inline constexpr uint8_t kCipherAes256 = 9;

/// Largest schedule, block and key of any registered cipher.
inline constexpr size_t kMaxCipherContextSize = 408;
inline constexpr size_t kMaxCipherBlockSize = 16;
inline constexpr size_t kMaxCipherKeySize = 32;

extern const CipherDesc kIdeaDesc;
extern const CipherDesc k3DesDesc;
extern const CipherDesc kCast5Desc;
extern const CipherDesc kAes128Desc;
extern const CipherDesc kAes192Desc;
extern const CipherDesc kAes256Desc;

/// The descriptor for a packet's cipher number (1 to 3, and 7 to 9 for AES), or null for
/// any other number. The AES descriptors have no wash.
const CipherDesc* cipher_by_number(unsigned number) noexcept;

/// A cipher and its key schedule. The schedule lives inside the object and starts all
/// zero; copying the context copies the schedule (a clone). Destruction wipes it.
class CipherContext {
 public:
  explicit CipherContext(const CipherDesc& desc) noexcept;
  CipherContext(const CipherContext& other) noexcept;
  CipherContext& operator=(const CipherContext& other) noexcept;
  ~CipherContext();

  const CipherDesc& desc() const noexcept { return *desc_; }

  /// Sets a key of desc().key_size bytes.
  void set_key(std::span<const uint8_t> key) noexcept { desc_->set_key(schedule_, key.data()); }
  void encrypt_block(const uint8_t* in, uint8_t* out) const noexcept {
    desc_->encrypt(schedule_, in, out);
  }
  void wash(std::span<const uint8_t> bytes) noexcept {
    if (desc_->wash != nullptr) desc_->wash(schedule_, bytes.data(), bytes.size());
  }
  /// Zeroes the schedule.
  void wipe() noexcept;

  std::span<const uint8_t> schedule() const noexcept { return {schedule_, desc_->context_size}; }

 private:
  const CipherDesc* desc_;
  alignas(8) uint8_t schedule_[kMaxCipherContextSize];
};

}  // namespace owl

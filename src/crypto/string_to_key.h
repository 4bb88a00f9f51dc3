// String-to-key: turning pass phrases into keys with the specifiers of RFC 2440 section
// 3.6 (simple, salted, iterated and salted), their encoding inside packets, and the
// iteration count byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/hash.h"
#include "env/result.h"

namespace owl {

struct Env;
class RandomSource;

inline constexpr uint8_t kS2kSimple = 0;
inline constexpr uint8_t kS2kSalted = 1;
inline constexpr uint8_t kS2kIterated = 3;

/// The number of bytes an iteration count byte stands for:
/// (16 + (c AND 15)) << ((c >> 4) + 6).
uint32_t s2k_count_bytes(uint8_t count_byte) noexcept;

/// The count byte for a byte count: 0 up to 1024, 0xFF from 0x3E00000 on, else the
/// rounded mantissa and exponent of the count (32768 gives 0x60, which stands for 65536;
/// 2047 gives 0x20). Counts whose byte would pass 0xFF give 0xFF.
uint8_t s2k_count_byte(uint32_t bytes) noexcept;

/// One string-to-key specifier and the settings it runs under. A plain value: copying
/// copies the specifier; the salt is wiped when the object goes.
class StringToKey {
 public:
  /// Parses a specifier at the start of `bytes` (bytes after it are left alone).
  /// Errors: empty or one byte OWLERR_BAD_STRING2KEY; kind 2 or above 3
  /// OWLERR_UNK_STRING2KEY; unknown hash OWLERR_BAD_HASHNUM; a salted kind cut short
  /// OWLERR_BAD_STRING2KEY. The specifier's length is encoded().size().
  static Result<StringToKey> parse(const Env* env, std::span<const uint8_t> bytes) noexcept;
  /// The length of the specifier at the start of `bytes` (2, 10 or 11), or the error that
  /// parse() would give.
  [[nodiscard]] static int32_t parse_length(std::span<const uint8_t> bytes) noexcept;

  static StringToKey simple(const Env* env, const HashDesc& hash) noexcept;
  static StringToKey salted(const Env* env, const HashDesc& hash,
                            std::span<const uint8_t, 8> salt) noexcept;
  static StringToKey iterated(const Env* env, const HashDesc& hash,
                              std::span<const uint8_t, 8> salt, uint8_t count_byte) noexcept;
  /// Iterated and salted with the count byte for `bytes` (see s2k_count_byte).
  static StringToKey iterated_bytes(const Env* env, const HashDesc& hash,
                                    std::span<const uint8_t, 8> salt, uint32_t bytes) noexcept;
  /// For new secret keys: iterated and salted over SHA-1, 8 salt bytes drawn with
  /// accounting from `random`, the count byte for 32768 bytes (0x60).
  static StringToKey default_for_keys(const Env* env, RandomSource& random) noexcept;
  /// Simple over MD5, the conversion of older secret keys.
  static StringToKey default_simple(const Env* env) noexcept;

  StringToKey(const StringToKey&) noexcept = default;
  StringToKey& operator=(const StringToKey&) noexcept = default;
  ~StringToKey();

  /// Fills `key` from the pass phrase. With D the digest size, ceil(key.size() / D)
  /// digests are concatenated; digest i is first fed i zero bytes, then every digest the
  /// same material (the pass phrase; the salt and the pass phrase; or salt and pass phrase
  /// repeated up to the count, which is at least 8 + the pass-phrase length). Returns 0,
  /// or OWLERR_NOMEM.
  [[nodiscard]] int32_t derive(std::span<const uint8_t> passphrase,
                               std::span<uint8_t> key) const noexcept;
  [[nodiscard]] int32_t derive(std::string_view passphrase, std::span<uint8_t> key) const noexcept {
    return derive({reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()}, key);
  }

  /// The encoded specifier (kind, hash, [salt], [count byte]) for writing into packets.
  std::span<const uint8_t> encoded() const noexcept { return {spec_, length_}; }
  uint8_t kind() const noexcept { return spec_[0]; }
  const HashDesc& hash() const noexcept { return *hash_; }
  const Env* env() const noexcept { return env_; }
  /// Bytes hashed by an iterated specifier before the pass-phrase minimum (0 otherwise).
  uint32_t count() const noexcept { return kind() == kS2kIterated ? s2k_count_bytes(spec_[10]) : 0; }

 private:
  StringToKey(const Env* env, const HashDesc& hash) noexcept : env_(env), hash_(&hash) {}

  const Env* env_;
  const HashDesc* hash_;
  uint8_t spec_[11] = {};
  uint8_t length_ = 0;
};

}  // namespace owl

// The cipher that protects the secret part of a key: a CFB context keyed from the pass
// phrase by a string-to-key, with the IV stored in the material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "env/result.h"
#include "env/secure_mem.h"

namespace owl {

class RandomSource;
class CfbContext;
struct Env;

class Protection {
 public:
  ~Protection();
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  /// Opens the protection of a material whose protection byte (not 0) was just read
  /// (255 or 254: a cipher byte and a specifier follow; 254 also means the secret part
  /// ends in its SHA-1 hash instead of the checksum, RFC 4880 section 5.5.3);
  /// `pos` is the offset after it and is advanced past the cipher byte, the specifier and
  /// the IV. Errors: OWLERR_KEY_SHORT (cut off), the specifier's parse errors,
  /// OWLERR_BAD_CIPHERNUM, OWLERR_NOMEM.
  static Result<std::unique_ptr<Protection>> open(std::span<const uint8_t> material, size_t& pos,
                                                  uint8_t protection_byte, const Env* env,
                                                  std::span<const uint8_t> pass_phrase);

  /// A new protection for re-encoding: cipher `cipher`; with `simple`, the simple
  /// string-to-key over MD5 (protection byte = cipher number), else the salted and
  /// iterated one over SHA-1 (8 salt bytes from `random`, count byte for 32768 bytes),
  /// under protection byte 254 with `sha1_check` and 255 without. A fresh IV is drawn from
  /// `random` with accounting.
  static Result<std::unique_ptr<Protection>> create(uint8_t cipher, bool simple, const Env* env,
                                                    RandomSource& random, std::span<const uint8_t> pass_phrase,
                                                    bool sha1_check = false);

  /// True for protection byte 254: the secret part ends in a SHA-1 hash of its plain
  /// bytes (20 bytes, encrypted with them) instead of the two-byte checksum.
  bool sha1_check() const { return sha1_check_; }

  /// Bytes write_header writes: the protection byte, the cipher byte and specifier when
  /// not simple, and the IV.
  size_t header_size() const;
  /// Writes those bytes into `out` and returns their number.
  size_t write_header(std::span<uint8_t> out) const;

  void encrypt(std::span<uint8_t> bytes);
  void decrypt(std::span<uint8_t> bytes);
  void resync();

 private:
  Protection() = default;
  std::unique_ptr<CfbContext> cfb_;
  uint8_t cipher_ = 0;
  bool simple_ = true;
  bool sha1_check_ = false;
  SecureArray<uint8_t, 11> specifier_;
  size_t specifier_length_ = 0;
  SecureArray<uint8_t, 20> iv_;
  size_t block_size_ = 0;
};

}  // namespace owl

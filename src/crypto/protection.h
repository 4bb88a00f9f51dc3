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

  /// Opens the protection of a material whose protection byte (not 0) was just read;
  /// `pos` is the offset after it and is advanced past the cipher byte, the specifier and
  /// the IV. Errors: OWLERR_KEY_SHORT (cut off), the specifier's parse errors,
  /// OWLERR_BAD_CIPHERNUM, OWLERR_NOMEM.
  static Result<std::unique_ptr<Protection>> open(std::span<const uint8_t> material, size_t& pos,
                                                  uint8_t protection_byte, const Env* env,
                                                  std::span<const uint8_t> pass_phrase);

  /// A new protection for re-encoding: cipher `cipher`; with `simple`, the simple
  /// string-to-key over MD5 (protection byte = cipher number), else the salted and
  /// iterated one over SHA-1 (8 salt bytes from `random`, count byte for 32768 bytes). A
  /// fresh IV is drawn from `random` with accounting.
  static Result<std::unique_ptr<Protection>> create(uint8_t cipher, bool simple, const Env* env,
                                                    RandomSource& random, std::span<const uint8_t> pass_phrase);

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
  SecureArray<uint8_t, 11> specifier_;
  size_t specifier_length_ = 0;
  SecureArray<uint8_t, 20> iv_;
  size_t block_size_ = 0;
};

}  // namespace owl

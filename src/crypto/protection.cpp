/*
 * Turns a pass phrase into a keyed CFB context for the secret part of a key, and keeps the header
 * from which that context can be rebuilt. Opening parses the cipher, the string-to-key specifier
 * and the IV from existing material; creating draws a fresh IV, and takes a new specifier unless
 * the simple form is asked for. Both end by deriving the key and loading it together with the IV,
 * so an object that is handed out is ready for use.
 */
#include "crypto/protection.h"

#include <algorithm>
#include <optional>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "crypto/string_to_key.h"
#include "env/errors.h"

namespace owl {

namespace {

// Any other protection byte is itself the cipher number and implies the simple string-to-key, with
// no specifier in the material.
constexpr uint8_t kProtectionSpecifier = 255;
constexpr uint8_t kProtectionSha1 = 254;
using ProtectionResult = Result<std::unique_ptr<Protection>>;

}  // namespace

// Defined here because the header only forward-declares CfbContext, and unique_ptr needs the
// complete type to delete it.
Protection::~Protection() = default;

// Keys the CFB context from the pass phrase through the string-to-key and the IV.
static int32_t key_context(CfbContext& cfb, const StringToKey& s2k, std::span<const uint8_t> pass_phrase,
                           std::span<const uint8_t> iv) {
  SecureArray<uint8_t, kMaxCipherKeySize> key;
  // The array fits the largest key, but only the cipher's own key size is derived and loaded, so
  // `cfb` must already belong to the right cipher.
  std::span<uint8_t> k(key.begin(), cfb.desc().key_size);
  int32_t rc = s2k.derive(pass_phrase, k);
  if (rc != 0) return rc;
  cfb.init(k, iv);
  return 0;
}

ProtectionResult Protection::open(std::span<const uint8_t> material, size_t& pos, uint8_t protection_byte,
                                  const Env* env, std::span<const uint8_t> pass_phrase) {
  std::unique_ptr<Protection> p(new Protection());
  std::optional<StringToKey> s2k;
  uint8_t cipher = protection_byte;
  if (protection_byte == kProtectionSpecifier || protection_byte == kProtectionSha1) {
    p->sha1_check_ = protection_byte == kProtectionSha1;
    // Needs pos <= material.size() on entry, since the unsigned subtraction would wrap otherwise.
    if (material.size() - pos < 1) return ProtectionResult::failure(OWLERR_KEY_SHORT);
    cipher = material[pos++];
    std::span<const uint8_t> rest = material.subspan(pos);
    int32_t len = StringToKey::parse_length(rest);
    if (len < 0) return ProtectionResult::failure(len);
    // Checked before pos moves, so pos stays within the material and the subtraction in the IV
    // test below cannot wrap.
    if (static_cast<size_t>(len) > rest.size()) return ProtectionResult::failure(OWLERR_KEY_SHORT);
    auto parsed = StringToKey::parse(env, rest);
    if (!parsed.ok()) return ProtectionResult::failure(parsed.code());
    s2k.emplace(parsed.value());
    pos += static_cast<size_t>(len);
    p->simple_ = false;
  } else {
    s2k.emplace(StringToKey::default_simple(env));
  }
  const CipherDesc* desc = cipher_by_number(cipher);
  if (desc == nullptr) return ProtectionResult::failure(OWLERR_BAD_CIPHERNUM);
  const size_t block = desc->block_size;
  if (block > p->iv_.size()) return ProtectionResult::failure(OWLERR_BAD_CIPHERNUM);
  // The IV is one cipher block long, so its size is known only after the cipher lookup. With an
  // 11-byte specifier and an 8-byte block, pos advances by 1 + 11 + 8 = 20 in all. A failure may
  // leave pos partly advanced.
  if (material.size() - pos < block) return ProtectionResult::failure(OWLERR_KEY_SHORT);
  p->cfb_ = CfbContext::create(desc);
  if (!p->cfb_) return ProtectionResult::failure(OWLERR_NOMEM);
  p->cipher_ = cipher;
  p->block_size_ = block;
  std::copy_n(material.begin() + static_cast<std::ptrdiff_t>(pos), block, p->iv_.begin());
  pos += block;
  if (!p->simple_) {
    p->specifier_length_ = s2k->encoded().size();
    std::copy(s2k->encoded().begin(), s2k->encoded().end(), p->specifier_.begin());
  }
  // Nothing is compared with a check value here: a wrong pass phrase just gives a different key,
  // and shows only when the decrypted secret part is checked.
  int32_t rc = key_context(*p->cfb_, *s2k, pass_phrase, std::span<const uint8_t>(p->iv_.begin(), block));
  if (rc != 0) return ProtectionResult::failure(rc);
  return p;
}

ProtectionResult Protection::create(uint8_t cipher, bool simple, const Env* env, RandomSource& random,
                                    std::span<const uint8_t> pass_phrase, bool sha1_check) {
  const CipherDesc* desc = cipher_by_number(cipher);
  std::unique_ptr<Protection> p(new Protection());
  if (desc == nullptr || desc->block_size > p->iv_.size()) return ProtectionResult::failure(OWLERR_BAD_CIPHERNUM);
  p->cfb_ = CfbContext::create(desc);
  if (!p->cfb_) return ProtectionResult::failure(OWLERR_NOMEM);
  p->cipher_ = cipher;
  p->simple_ = simple;
  // The simple form has its cipher number in the protection byte, which leaves no way to signal
  // 254, so the request for a hash is dropped.
  p->sha1_check_ = !simple && sha1_check;
  p->block_size_ = desc->block_size;
  StringToKey s2k = simple ? StringToKey::default_simple(env) : StringToKey::default_for_keys(env, random);
  if (!simple) {
    p->specifier_length_ = s2k.encoded().size();
    std::copy(s2k.encoded().begin(), s2k.encoded().end(), p->specifier_.begin());
  }
  std::span<uint8_t> iv(p->iv_.begin(), p->block_size_);
  random.get_accounted(iv);
  int32_t rc = key_context(*p->cfb_, s2k, pass_phrase, iv);
  if (rc != 0) return ProtectionResult::failure(rc);
  return p;
}

// With an 11-byte specifier and an 8-byte block this is 1 + 1 + 11 + 8 = 21; the simple form takes
// 1 + 8 = 9.
size_t Protection::header_size() const { return 1 + (simple_ ? 0 : 1 + specifier_length_) + block_size_; }

// `out` must hold header_size() bytes. The order is the one open() reads back, except that its
// caller consumes the protection byte first.
size_t Protection::write_header(std::span<uint8_t> out) const {
  size_t pos = 0;
  if (simple_) {
    out[pos++] = cipher_;
  } else {
    out[pos++] = sha1_check_ ? kProtectionSha1 : kProtectionSpecifier;
    out[pos++] = cipher_;
    std::copy_n(specifier_.begin(), specifier_length_, out.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += specifier_length_;
  }
  std::copy_n(iv_.begin(), block_size_, out.begin() + static_cast<std::ptrdiff_t>(pos));
  return pos + block_size_;
}

// CFB chains from one call to the next, so pieces must be passed in the order they have in the
// material.
void Protection::encrypt(std::span<uint8_t> bytes) { cfb_->encrypt(bytes); }
void Protection::decrypt(std::span<uint8_t> bytes) { cfb_->decrypt(bytes); }
void Protection::resync() { cfb_->resync(); }

}  // namespace owl

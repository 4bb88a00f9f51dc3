// Secret key material and its protection (RFC 2440 section 5.5.3):
//
//   public MPIs | protection byte | [cipher byte, string-to-key specifier] | [IV] |
//   secret MPIs | checksum (2 bytes, sum of the plain secret MPI bytes)
//
// Protection byte 0: not protected; 255: a cipher byte and a specifier follow; 254: the
// same, and a SHA-1 hash of the plain secret MPIs (20 bytes) replaces the checksum
// (RFC 4880 section 5.5.3, version 4 keys only); any other value is the cipher number
// itself with the simple string-to-key over MD5.
//
// Two layouts of the encrypted part exist. Version 2 and 3 RSA keys encrypt only the value
// bytes of each MPI, with a CFB resync before each one, and leave the bit counts and the
// checksum in clear. Version 4 keys (every algorithm) encrypt the whole secret part, bit
// counts and checksum included, as one CFB stream.
#include <algorithm>
#include <memory>
#include <optional>

#include "crypto/dsa_group.h"
#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pk_internal.h"
#include "crypto/protection.h"
#include "crypto/pubkey.h"
#include "crypto/random_source.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr uint8_t kProtectionNone = 0;
constexpr uint8_t kCipherDefaultOlder = 1;  // IDEA
constexpr uint8_t kCipherDefaultNewer = 7;  // AES-128
constexpr size_t kSha1CheckSize = 20;
constexpr int32_t kUserPriority = 14;       // above: user file, command line, preferences

// Reads the secret MPIs of a material, decrypting as the layout says and summing the plain
// bytes (and hashing them when the material ends in a SHA-1 check).
class SecretReader {
 public:
  SecretReader(std::span<const uint8_t> material, size_t pos, Protection* protection, bool older,
               HashContext* hash)
      : material_(material), pos_(pos), protection_(protection), older_(older), hash_(hash) {}

  // 1 read, 0 when the MPI does not fit in what is left, negative on memory.
  int read(BigNum& number) {
    std::span<const uint8_t> rest = material_.subspan(pos_);
    if (rest.size() < 2) return 0;
    SecureArray<uint8_t, 2> head;
    head[0] = rest[0];
    head[1] = rest[1];
    bool stream = protection_ != nullptr && !older_;
    if (protection_ != nullptr && older_) protection_->resync();
    if (stream) protection_->decrypt(head.span());
    size_t n = mpi_value_bytes((head[0] << 8) | head[1]);
    if (n > rest.size() - 2) return 0;
    SecureBytes value(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    if (protection_ != nullptr) protection_->decrypt(value);
    sum_ += head[0] + head[1];
    for (uint8_t b : value) sum_ += b;
    if (hash_ != nullptr) {
      hash_->update(head.span());
      hash_->update(value);
    }
    if (number.set_small(0) != 0 || number.import_be(value) != 0) return -1;
    pos_ += 2 + n;
    return 1;
  }

  size_t remaining() const { return material_.size() - pos_; }

  // The stored checksum, decrypted in the stream layout.
  uint16_t stored_checksum() {
    SecureArray<uint8_t, 2> c;
    c[0] = material_[pos_];
    c[1] = material_[pos_ + 1];
    if (protection_ != nullptr && !older_) protection_->decrypt(c.span());
    return static_cast<uint16_t>((c[0] << 8) | c[1]);
  }
  uint16_t sum() const { return static_cast<uint16_t>(sum_); }

  // Whether the stored SHA-1 check (decrypted from the stream) equals the hash of the
  // plain bytes read. CT: compared without early exit.
  bool sha1_matches() {
    SecureArray<uint8_t, kSha1CheckSize> stored;
    std::copy_n(material_.begin() + static_cast<std::ptrdiff_t>(pos_), kSha1CheckSize, stored.begin());
    protection_->decrypt(stored.span());
    const std::span<const uint8_t> digest = hash_->final();
    uint8_t diff = 0;
    for (size_t i = 0; i < kSha1CheckSize; ++i) diff |= static_cast<uint8_t>(stored[i] ^ digest[i]);
    return diff == 0;
  }

 private:
  std::span<const uint8_t> material_;
  size_t pos_;
  Protection* protection_;
  bool older_;
  HashContext* hash_;
  uint32_t sum_ = 0;
};

}  // namespace

class SecretMaterial {
 public:
  // The unlock of a material: 1, 0 or a negative code. Public components are read into the
  // key; the secret ones are stored only on success.
  static int32_t unlock(SecKey& key, std::span<const uint8_t> material, const Env* env,
                        std::span<const uint8_t> pass_phrase) {
    int32_t end = key.read_public(material, true);
    if (end < 0) return end;
    std::vector<BigNum>& comps = key.components_;
    size_t pos = static_cast<size_t>(end);
    const uint8_t protection_byte = material[pos];
    const bool is_protected = protection_byte != kProtectionNone;
    const bool have_pass = !pass_phrase.empty();
    if (is_protected != have_pass) return 0;

    std::unique_ptr<Protection> protection;
    ++pos;
    if (is_protected) {
      auto opened = Protection::open(material, pos, protection_byte, env, pass_phrase);
      if (!opened.ok()) return opened.code();
      protection = std::move(opened).value();
    }
    const bool older = key.older_layout();
    const bool sha1_check = protection != nullptr && protection->sha1_check();
    // The SHA-1 check exists only in the stream layout of version 4 keys.
    if (sha1_check && older) return OWLERR_KEY_UNSUPP;
    std::optional<HashContext> hash;
    if (sha1_check) hash.emplace(kSha1Desc);
    SecretReader reader(material, pos, protection.get(), older, hash ? &*hash : nullptr);
    const size_t secret_count = comps.size() - key.public_count_;
    std::vector<BigNum> secret(secret_count);
    for (BigNum& s : secret) {
      int rc = reader.read(s);
      if (rc < 0) return OWLERR_NOMEM;
      // In clear, or with clear bit counts, a missing MPI is a damaged key; in the stream
      // layout a wrong pass phrase garbles the bit counts, so it is a refusal.
      if (rc == 0) return (protection != nullptr && !older) ? 0 : OWLERR_KEY_SHORT;
    }
    const size_t trailer = sha1_check ? kSha1CheckSize : 2;
    if (reader.remaining() != trailer) {
      if (protection != nullptr && !older) return 0;
      return reader.remaining() > trailer ? OWLERR_KEY_LONG : OWLERR_KEY_SHORT;
    }
    const bool sum_ok = sha1_check ? reader.sha1_matches() : reader.stored_checksum() == reader.sum();
    int32_t checked = key.check_secret(secret);
    if (checked < 0) return checked;
    if (checked == 0 || !sum_ok) return 0;
    for (size_t i = 0; i < secret_count; ++i) comps[key.public_count_ + i] = std::move(secret[i]);
    key.locked_ = false;
    return 1;
  }

  static int32_t reencode(SecKey& key, const Env* env, RandomSource* random, std::span<const uint8_t> pass_phrase) {
    if (key.locked_) return OWLERR_KEY_ISLOCKED;
    const std::vector<BigNum>& comps = key.components_;
    size_t size = 3 + key.public_size();
    for (size_t i = key.public_count_; i < comps.size(); ++i) size += mpi_size(comps[i]);
    const bool older = key.older_layout();
    std::unique_ptr<Protection> protection;
    if (!pass_phrase.empty()) {
      if (random == nullptr) return OWLERR_BADPARAM;
      int32_t priority = 0;
      int32_t configured = env != nullptr ? env_get_int(env, ENV_CIPHERNUM, &priority) : 0;
      uint8_t cipher = older ? kCipherDefaultOlder : kCipherDefaultNewer;
      if (env != nullptr && priority > kUserPriority) cipher = static_cast<uint8_t>(std::clamp(configured, 0, 255));
      // Version 4 keys end in the SHA-1 check (protection byte 254).
      auto made = Protection::create(cipher, older, env, *random, pass_phrase, !older);
      if (!made.ok()) return OWLERR_NOMEM;
      protection = std::move(made).value();
      size += protection->header_size() - 1;  // replaces the protection byte counted above
      if (protection->sha1_check()) size += kSha1CheckSize - 2;
    }
    SecureBytes out(size);
    size_t pos = 0;
    pos += key.write_public(out);
    if (protection == nullptr) {
      out[pos++] = kProtectionNone;
    } else {
      pos += protection->write_header(std::span<uint8_t>(out).subspan(pos));
    }
    uint32_t sum = 0;
    const bool sha1_check = protection != nullptr && protection->sha1_check();
    std::optional<HashContext> hash;
    if (sha1_check) hash.emplace(kSha1Desc);
    for (size_t i = key.public_count_; i < comps.size(); ++i) {
      std::span<uint8_t> mpi = std::span<uint8_t>(out).subspan(pos, mpi_size(comps[i]));
      write_mpi(comps[i], mpi);
      for (uint8_t b : mpi) sum += b;
      if (hash) hash->update(mpi);
      if (protection != nullptr) {
        if (older) {
          protection->resync();
          protection->encrypt(mpi.subspan(2));
        } else {
          protection->encrypt(mpi);
        }
      }
      pos += mpi.size();
    }
    if (sha1_check) {
      std::span<uint8_t> check = std::span<uint8_t>(out).subspan(pos, kSha1CheckSize);
      const std::span<const uint8_t> digest = hash->final();
      std::copy(digest.begin(), digest.end(), check.begin());
      protection->encrypt(check);
      pos += kSha1CheckSize;
    } else {
      out[pos] = static_cast<uint8_t>(sum >> 8);
      out[pos + 1] = static_cast<uint8_t>(sum);
      if (protection != nullptr && !older) protection->encrypt(std::span<uint8_t>(out).subspan(pos, 2));
      pos += 2;
    }
    out.resize(pos);
    key.encoded_.swap(out);
    return 0;
  }
};

int32_t SecKey::read_public(std::span<const uint8_t> material, bool store) {
  size_t end = 0;
  if (is_rsa_algorithm(algorithm_)) {
    // n and e: only the lengths are looked at here.
    for (int i = 0; i < 2; ++i) {
      if (material.size() - end < 2) return OWLERR_KEY_SHORT;
      size_t n = 2 + mpi_value_bytes((material[end] << 8) | material[end + 1]);
      if (n > material.size() - end) return OWLERR_KEY_SHORT;
      end += n;
    }
    if (end >= material.size() || material.size() < 5) return OWLERR_KEY_SHORT;
  } else {
    int32_t len = scan_mpis(material, static_cast<unsigned>(public_count_));
    if (len < 0) return len;
    if (static_cast<size_t>(len) >= material.size()) return OWLERR_KEY_SHORT;
    end = static_cast<size_t>(len);
  }
  if (!store) return static_cast<int32_t>(end);
  size_t pos = 0;
  for (size_t i = 0; i < public_count_; ++i) {
    int32_t used = read_mpi(components_[i], material.subspan(pos));
    if (used < 0) return used;
    if (used == 0) return OWLERR_KEY_SHORT;
    pos += static_cast<size_t>(used);
  }
  return static_cast<int32_t>(pos);
}

size_t SecKey::public_size() const {
  size_t n = 0;
  for (size_t i = 0; i < public_count_; ++i) n += mpi_size(components_[i]);
  return n;
}

size_t SecKey::write_public(std::span<uint8_t> out) const {
  size_t pos = 0;
  for (size_t i = 0; i < public_count_; ++i) pos += write_mpi(components_[i], out.subspan(pos));
  return pos;
}

int32_t SecKey::unlock(const Env* env, std::span<const uint8_t> pass_phrase) {
  return SecretMaterial::unlock(*this, encoded_, env, pass_phrase);
}

int32_t SecKey::reencode(const Env* env, RandomSource* random, std::span<const uint8_t> pass_phrase) {
  return SecretMaterial::reencode(*this, env, random, pass_phrase);
}

int32_t SecKey::load(std::span<const uint8_t> material) {
  encoded_.assign(material.begin(), material.end());
  int32_t rc = unlock(nullptr, {});
  // DSA groups up to 1024 bits and those of FIPS 186-3.
  if (algorithm_ == kPkDsa && components_.size() > 1 &&
      !dsa_group_supported(static_cast<unsigned>(components_[0].bit_length()),
                           static_cast<unsigned>(components_[1].bit_length()))) {
    return OWLERR_KEY_UNSUPP;
  }
  if (rc == OWLERR_PUBKEY_UNIMP) return rc;
  if (rc < 0) return OWLERR_NOMEM;
  // Without a pass phrase a protected key is refused; an unprotected one only when its
  // secret part fails the checks, and such a key is not made.
  if (rc == 0 && material[static_cast<size_t>(read_public(material, false))] == kProtectionNone) return OWLERR_NOMEM;
  return 0;
}

}  // namespace owl

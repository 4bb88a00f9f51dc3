// Public and secret key objects for RSA (algorithms 1, 2, 3), ElGamal (16, shown to users as
// "Diffie-Hellman") and DSA (17, shown as "DSS"). The key database and the message pipeline
// reach any key through the same operations; which uses an encrypt-only or sign-only RSA
// key may serve is the key database's business, not these objects'.
//
// Signature checks return 1 for valid and 0 for not valid; negative codes are kept for
// material that cannot be parsed as MPIs and for resource failures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/pk_algorithm.h"
#include "env/result.h"
#include "env/secure_mem.h"

namespace owl {

class RandomSource;
struct HashDesc;
struct Env;
namespace pk_detail {
struct KeyAccess;
}

/// Bits of a random subgroup exponent for a modulus of `modulus_bits` bits, E(b): for
/// b <= 3840, 297 - floor((149760 - b * floor((13824 - b) / 256)) / 768); above,
/// floor(b / 32) + 177. E(1024) = 169, E(2048) = 225.
unsigned subgroup_exponent_bits(unsigned modulus_bits);

/// A key made from public key material (one object per use, owned by the caller).
class PubKey {
 public:
  virtual ~PubKey() = default;
  PubKey(const PubKey&) = delete;
  PubKey& operator=(const PubKey&) = delete;

  uint8_t algorithm() const { return algorithm_; }
  /// Filled in by the key database after creation.
  std::array<uint8_t, 8> key_id{};

  /// The public components in wire order: n, e (RSA); p, g, y (ElGamal); p, q, g, y (DSA).
  std::span<const BigNum> components() const { return components_; }

  /// Bytes that encrypt may write, or OWLERR_PUBKEY_UNIMP (DSA).
  virtual int32_t max_encrypted_size() const = 0;
  /// Encrypts the session-key block (cipher algorithm byte, then the key bytes; the
  /// checksum is added here) into encrypted-session-key material. `out` must hold
  /// max_encrypted_size() bytes and is used as working space.
  [[nodiscard]] virtual int32_t encrypt(std::span<const uint8_t> block, std::span<uint8_t> out,
                                        size_t* out_length, RandomSource& random) = 0;
  /// Checks signature material against a digest: 1 valid, 0 not valid, negative error.
  /// `signature_type` is not used by any algorithm.
  [[nodiscard]] virtual int32_t verify(uint8_t signature_type, std::span<const uint8_t> material,
                                       const HashDesc& hash, std::span<const uint8_t> digest) = 0;
  /// Bytes of the public material (the component MPIs; for elliptic-curve keys the curve
  /// OID, the point and the KDF parameters).
  virtual size_t material_size() const;
  /// Writes the public material into `out` (material_size() bytes); returns the length.
  virtual size_t write_material(std::span<uint8_t> out) const;

 protected:
  friend struct pk_detail::KeyAccess;
  PubKey(uint8_t algorithm, size_t count) : algorithm_(algorithm), components_(count) {}
  uint8_t algorithm_;
  std::vector<BigNum> components_;
};

/// A key made from secret key material or by key generation (one object per use).
///
/// The encoded material is the key's material from the first public MPI to the end of the
/// secret part (the body of a secret key packet after its algorithm byte), as read or as last
/// re-encoded. The secret components are present only while the key is unlocked; they are
/// wiped when it is locked or destroyed.
class SecKey {
 public:
  virtual ~SecKey() = default;
  SecKey(const SecKey&) = delete;
  SecKey& operator=(const SecKey&) = delete;

  uint8_t algorithm() const { return algorithm_; }
  /// Filled in by the key database after creation.
  std::array<uint8_t, 8> key_id{};

  /// Version byte of the key packet the material belongs to. Versions 2 and 3 of RSA keys
  /// use the older protection layout (RFC 2440 section 5.5.3); version 4 keys of every
  /// algorithm the stream layout.
  uint8_t packet_version() const { return packet_version_; }
  void set_packet_version(uint8_t version) { packet_version_ = version; }

  /// Public components in wire order, then the secret ones: n, e, d, p, q, u (RSA);
  /// p, g, y, x (ElGamal); p, q, g, y, x (DSA). The secret ones are 0 while locked.
  std::span<const BigNum> components() const { return components_; }
  size_t public_count() const { return public_count_; }

  /// A new PubKey with copies of the public components, the same algorithm and key ID.
  virtual Result<std::unique_ptr<PubKey>> make_public_key() const;
  bool is_locked() const { return locked_; }
  /// Decrypts and checks the secret part: 1 unlocked, 0 refused (wrong or missing pass
  /// phrase, a check failed), negative error. An empty pass phrase means none.
  [[nodiscard]] int32_t unlock(const Env* env, std::span<const uint8_t> pass_phrase);
  /// Locks the key and wipes the secret components.
  void lock();

  /// k - 3 bytes (k = bytes of the modulus) when it has at least 17 bits, else 0;
  /// OWLERR_PUBKEY_UNIMP for DSA.
  virtual int32_t max_decrypted_size() const = 0;
  /// Decrypts encrypted-session-key material into `out`: the cipher algorithm byte and the
  /// session key; *out_length gets their count. A locked key is first unlocked with the
  /// pass phrase (refused: OWLERR_KEY_ISLOCKED). Fails with OWLERR_KEYDB_BUFFERTOOSHORT
  /// when the decrypted block does not fit in `out` (nothing is written then).
  [[nodiscard]] virtual int32_t decrypt(const Env* env, std::span<const uint8_t> material,
                                        std::span<uint8_t> out, size_t* out_length,
                                        std::span<const uint8_t> pass_phrase) = 0;
  /// k + 2 (RSA), 2 * bytes(q) + 4 (DSA), OWLERR_PUBKEY_UNIMP (ElGamal).
  virtual int32_t max_signature_size() const = 0;
  /// Signs a digest; `out` must hold max_signature_size() bytes. The key must be unlocked.
  [[nodiscard]] virtual int32_t sign(const HashDesc& hash, std::span<const uint8_t> digest,
                                     std::span<uint8_t> out, size_t* out_length,
                                     RandomSource& random) = 0;
  /// Rebuilds the encoded material from the components, protected under the pass phrase
  /// when one is given (non-empty), else unprotected. The key must be unlocked
  /// (OWLERR_KEY_ISLOCKED). Salt and IV come from `random`, which may be null only when no
  /// pass phrase is given. `env` gives the configured cipher (`ciphernum`) and may be null.
  [[nodiscard]] int32_t reencode(const Env* env, RandomSource* random, std::span<const uint8_t> pass_phrase);
  size_t encoded_length() const { return encoded_.size(); }
  /// Copies the encoded material into `out` (at least encoded_length() bytes) and returns
  /// its length; a smaller buffer gets nothing and the result is 0.
  size_t copy_encoded(std::span<uint8_t> out) const;
  std::span<const uint8_t> encoded() const { return encoded_; }

  /// Key generation: takes over every component (public and secret, in the order of
  /// components()) and leaves the key unlocked, with no encoded material yet.
  void install(std::span<BigNum> components);

  /// Creation from packet material: copies it and runs an unlock without pass phrase.
  /// Returns 0 or a negative code (see create_secret_key).
  [[nodiscard]] int32_t load(std::span<const uint8_t> material);

 protected:
  SecKey(uint8_t algorithm, size_t public_count, size_t secret_count, uint8_t packet_version)
      : algorithm_(algorithm),
        packet_version_(packet_version),
        public_count_(public_count),
        components_(public_count + secret_count) {}

  /// Wipes what an algorithm keeps beside the components (called by lock).
  virtual void forget_derived() {}

  /// Algorithm checks on freshly read secret components (0 when they do not belong to the
  /// public ones, 1 when they do, negative on memory).
  virtual int32_t check_secret(std::span<BigNum> secret) const = 0;
  /// The public part of a material: the bytes it takes (a negative code when it does not
  /// fit or leaves nothing after it), and with `store`, its fields read into the key. The
  /// default reads public_count() MPIs.
  virtual int32_t read_public(std::span<const uint8_t> material, bool store);
  /// Bytes of the public part as write_public writes it.
  virtual size_t public_size() const;
  /// Writes the public part into `out` (public_size() bytes); returns the length.
  virtual size_t write_public(std::span<uint8_t> out) const;

  /// True when this key's secret part uses the older layout (clear bit counts and checksum,
  /// a resync before each MPI).
  bool older_layout() const;

  friend class SecretMaterial;
  friend struct pk_detail::KeyAccess;

  uint8_t algorithm_;
  uint8_t packet_version_;
  size_t public_count_;
  bool locked_ = true;
  std::vector<BigNum> components_;
  SecureBytes encoded_;
};

/// Creates a public key from its material (the public MPIs; bytes after them are ignored).
/// 1, 2 and 3 select RSA; 18, 19 and 22 the elliptic-curve keys (OWLERR_KEY_UNSUPP for a
/// curve not known here or not serving the algorithm, OWLERR_PUBKEY_UNIMP for one whose
/// arithmetic is not built); other numbers than 16 and 17 give OWLERR_KEY_PKALG.
Result<std::unique_ptr<PubKey>> create_public_key(uint8_t algorithm, std::span<const uint8_t> material);

/// Creates a secret key from its material (first public MPI to the end of the secret key
/// packet) of a key packet with the given version byte. The material is copied and
/// validated by an unlock without pass phrase: an unprotected key comes back unlocked, a
/// protected one locked. Failures are OWLERR_NOMEM, except OWLERR_KEY_PKALG for an unknown
/// algorithm, OWLERR_KEY_UNSUPP for a DSA group above 1024 bits other than those of
/// FIPS 186-3 (dsa_group_supported) and OWLERR_PUBKEY_UNIMP for an elliptic-curve key on a
/// curve not known or not built here.
Result<std::unique_ptr<SecKey>> create_secret_key(uint8_t algorithm, std::span<const uint8_t> material,
                                                  uint8_t packet_version);

/// Bytes taken by the public MPIs (elliptic-curve keys: the public fields) at the start of
/// `material`, a scanning error, or 0 for algorithms other than 1, 2, 3, 16, 17, 18, 19, 22.
[[nodiscard]] int32_t public_material_length(uint8_t algorithm, std::span<const uint8_t> material);

/// An empty secret key object of an algorithm (locked, no material), for key generation.
Result<std::unique_ptr<SecKey>> make_seckey_object(uint8_t algorithm, uint8_t packet_version);

}  // namespace owl

/*
 * Turns a pass phrase or a secret key into the session key of encrypted data, and builds the
 * packet bodies that carry such a key to a recipient. Results travel as a cipher byte followed by
 * key bytes in a buffer of the caller, with the return value giving the length, or a negative
 * error. Both directions of ECDH share the choice of KDF hash and wrap cipher, so that they arrive
 * at the same wrapping key. The packet builders write the layouts that the recovering functions
 * take apart, so a change of an offset, checksum or padding rule on one side has to be made on the
 * other.
 */
#include "pipeline/session_key.h"

#include <algorithm>

#include "crypto/cfb.h"
#include "crypto/ec_curve.h"
#include "crypto/ec_key.h"
#include "crypto/ecdh_kdf.h"
#include "crypto/pk_algorithm.h"
#include "crypto/random_source.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "crypto/string_to_key.h"
#include "env/errors.h"
#include "pipeline/passphrase_list.h"

namespace owl {

namespace {

constexpr size_t kPublicKeyMaterial = 10;  // version, key ID (8), algorithm
constexpr uint8_t kSymmetricVersion = 4;
constexpr uint8_t kPublicKeyVersion = 3;

/// The session-key block of ECDH: cipher byte, key, checksum, then the padding of PKCS #5
/// (n bytes of value n). Returns the length of cipher byte and key copied into `out`, or
/// OWLERR_ESK_CHECKSUM. The padding and the checksum are checked without branching on
/// their values.
int32_t finish_padded_block(std::span<const uint8_t> m, std::span<uint8_t> out) {
  const size_t len = m.size();
  if (len < 8) return OWLERR_ESK_CHECKSUM;
  // The last byte gives the padding length. For a 16-byte key, the cipher byte, key and checksum
  // take 19 bytes and the padding 5, so len is 24 and pad is 5.
  const size_t pad = m[len - 1];
  // At least 4 bytes must remain in front of the padding: the cipher byte, one key byte and the
  // two checksum bytes.
  uint32_t bad = static_cast<uint32_t>(pad == 0) | static_cast<uint32_t>(pad + 4 > len);
  // A padding length already found bad is replaced by 1, so that len - pad_checked below cannot
  // wrap around when pad exceeds len.
  const size_t pad_checked = bad != 0 ? 1 : pad;
  // The loop visits the whole block whatever the padding length is, and mismatches collect in bad
  // instead of ending it early.
  for (size_t i = 0; i < len; ++i) {
    const uint32_t in_pad = static_cast<uint32_t>(i >= len - pad_checked);
    bad |= in_pad & static_cast<uint32_t>(m[i] != pad);
  }
  if (bad != 0) return OWLERR_ESK_CHECKSUM;
  const size_t block = len - pad;  // cipher byte, key, checksum
  const CipherDesc* cipher = cipher_by_number(m[0]);
  // The size of the named cipher's key has to account for the block exactly: with a 16-byte key, 1
  // + 16 + 2 = 19.
  if (cipher == nullptr || block != 1 + size_t{cipher->key_size} + 2) return OWLERR_ESK_CHECKSUM;
  uint32_t sum = 0;
  // The checksum covers the key bytes alone: index 0 is the cipher byte, and the last two bytes
  // hold the sum itself, modulo 65536, high byte first.
  for (size_t i = 1; i + 2 < block; ++i) sum += m[i];
  const uint32_t want = (uint32_t{m[block - 2]} << 8) | m[block - 1];
  if (((sum & 0xFFFF) ^ want) != 0) return OWLERR_ESK_CHECKSUM;
  if (out.size() < block - 2) return OWLERR_KEYDB_BUFFERTOOSHORT;
  std::copy_n(m.begin(), block - 2, out.begin());
  return static_cast<int32_t>(block - 2);
}

/// The point MPI of ECDH material at its start: its value bytes and the bytes it takes.
int32_t read_point(std::span<const uint8_t> material, std::span<const uint8_t>& point) {
  if (material.size() < 3) return OWLERR_ESK_TOOSHORT;
  const size_t bits = (size_t{material[0]} << 8) | material[1];
  // The MPI header counts bits, so the byte count is rounded up: 263 bits give 270 / 8 = 33 bytes,
  // and the function returns 35 with the header.
  const size_t bytes = (bits + 7) / 8;
  if (bytes == 0 || 2 + bytes > material.size()) return OWLERR_ESK_TOOSHORT;
  // point is a view into material, so it is valid just as long as the packet's bytes are.
  point = material.subspan(2, bytes);
  return static_cast<int32_t>(2 + bytes);
}

/// The KDF hash and key-wrap cipher of an ECDH key's parameters (1, hash, cipher).
int32_t kdf_choice(const EcPublicFields& fields, const HashDesc*& hash, const CipherDesc*& wrap) {
  if (fields.kdf.size() < 3 || fields.kdf[0] != 1) return OWLERR_KEY_MPI;
  hash = hash_by_number(fields.kdf[1]);
  wrap = cipher_by_number(fields.kdf[2]);
  if (hash == nullptr) return OWLERR_BAD_HASHNUM;
  // The RFC 3394 key wrap is built on a cipher with 16-byte blocks, so ciphers with another block
  // size cannot serve here.
  if (wrap == nullptr || wrap->block_size != 16) return OWLERR_BAD_CIPHERNUM;
  // The wrapping key is taken from the digest: a 20-byte digest could not fill a 32-byte key.
  if (hash->digest_size < wrap->key_size) return OWLERR_BAD_HASHNUM;
  return 0;
}

/// ECDH (RFC 6637 section 8) on the receiving side: the shared secret of our secret and
/// the sender's ephemeral point, the KDF over the recipient's parameters and fingerprint,
/// the unwrap, the padding and the checksum.
int32_t ecdh_session_key(SecKey& secret, std::span<const uint8_t> material, std::span<const uint8_t, 20> fingerprint,
                         std::span<uint8_t> key) {
  if (secret.is_locked()) return OWLERR_KEY_ISLOCKED;
  const EcPublicFields* fields = ec_public_fields(secret);
  if (fields == nullptr || fields->curve == nullptr || fields->curve->ops == nullptr ||
      fields->curve->ops->agree == nullptr)
    return OWLERR_PUBKEY_UNIMP;
  std::span<const uint8_t> point;
  int32_t used = read_point(material, point);
  if (used < 0) return used;
  std::span<const uint8_t> rest = material.subspan(static_cast<size_t>(used));
  // After the point comes one length byte and then the wrapped key, which must end exactly where
  // the material ends; a shorter or longer remainder gets its own error.
  if (rest.empty() || rest[0] + size_t{1} > rest.size()) return OWLERR_ESK_TOOSHORT;
  if (rest[0] + size_t{1} < rest.size()) return OWLERR_ESK_TOOLONG;
  std::span<const uint8_t> wrapped = rest.subspan(1);
  // Key wrap works in 8-byte units and adds 8 bytes of integrity check, so the smallest wrapped
  // form is 16 bytes of data plus 8.
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return OWLERR_ESK_CHECKSUM;
  const HashDesc* hash = nullptr;
  const CipherDesc* wrap = nullptr;
  int32_t e = kdf_choice(*fields, hash, wrap);
  if (e != 0) return e;
  SecureBytes shared;
  e = fields->curve->ops->agree(*fields->curve, secret.components()[0], point, shared);
  // A point the curve refuses is reported with the same code as a block that fails its checks.
  if (e != 0) return e == OWLERR_KEY_MPI ? OWLERR_ESK_CHECKSUM : e;
  SecureArray<uint8_t, kMaxCipherKeySize> kek;
  std::span<uint8_t> k(kek.begin(), wrap->key_size);
  try {
    const std::vector<uint8_t> param = ecdh_kdf_param(*fields, fingerprint);
    e = ecdh_kdf(*hash, shared, param, k);
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  if (e != 0) return e;
  // Unwrapping removes the 8 integrity bytes: 48 wrapped bytes leave a padded block of 40.
  SecureBytes m(wrapped.size() - 8);
  e = aes_key_unwrap(k, wrapped, m);
  if (e != 0) return e;
  return finish_padded_block(m, key);
}

/// Derives key_size bytes for `cipher` into key[1..] after the cipher byte.
int32_t derived_session_key(const StringToKey& s2k, const CipherDesc& cipher, std::span<const uint8_t> passphrase,
                            std::span<uint8_t> key) {
  // The size is checked before deriving, because key.subspan below needs room for the cipher byte
  // and the full key.
  if (key.size() < 1 + size_t{cipher.key_size}) return OWLERR_KEYDB_BUFFERTOOSHORT;
  int32_t e = s2k.derive(passphrase, key.subspan(1, cipher.key_size));
  if (e != 0) {
    secure_wipe(key);
    return e;
  }
  key[0] = cipher.number;
  return static_cast<int32_t>(cipher.key_size + 1);
}

}  // namespace

// Negative results are errors that concern the packet or the buffer, while 0 means that this pass
// phrase does not fit. try_passphrases relies on the difference: it stops at the former and goes
// on to the next pass phrase after the latter.
int32_t session_key_from_passphrase(const SessionKeyEntry& entry, const Env* env,
                                    std::span<const uint8_t> passphrase, std::span<uint8_t> key) {
  if (entry.type == kEskNone) {
    // RFC 1991: encrypted data alone is keyed by the MD5 of the pass phrase, under IDEA.
    return derived_session_key(StringToKey::default_simple(env), kIdeaDesc, passphrase, key);
  }
  if (entry.type != kEskPassphrase) return OWLERR_BADPARAM;

  std::span<const uint8_t> body(entry.body);
  if (body.size() < 2) return OWLERR_ESK_TOOSHORT;
  if (body[0] != kSymmetricVersion) return OWLERR_ESK_VERSION;
  const CipherDesc* cipher = cipher_by_number(body[1]);
  if (cipher == nullptr) return OWLERR_BAD_CIPHERNUM;
  Result<StringToKey> s2k = StringToKey::parse(env, body.subspan(2));
  if (!s2k) return s2k.code();
  // The specifier has no length field in the packet, so its parsed size tells where the encrypted
  // key starts. An iterated and salted one takes 11 bytes, which puts the encrypted key at offset
  // 13.
  std::span<const uint8_t> encrypted = body.subspan(2 + s2k->encoded().size());
  if (encrypted.empty()) return derived_session_key(*s2k, *cipher, passphrase, key);

  // RFC 2440 section 5.3: the derived key decrypts the cipher byte and session key.
  if (encrypted.size() > key.size()) return OWLERR_KEYDB_BUFFERTOOSHORT;
  SecureArray<uint8_t, kMaxCipherKeySize> derived;
  std::span<uint8_t> k = std::span<uint8_t>(derived.begin(), cipher->key_size);
  int32_t e = s2k->derive(passphrase, k);
  if (e != 0) return e;
  // The packet's cipher protects just the session key. The cipher of the data is the one named by
  // the first decrypted byte, and the two may differ.
  CfbContext cfb(*cipher);
  cfb.init(k, {});
  cfb.decrypt(encrypted.data(), key.data(), encrypted.size());
  // A wrong pass phrase shows as a cipher byte we lack or a key of another size.
  const CipherDesc* inner = cipher_by_number(key[0]);
  // A wrong pass phrase can pass this test by chance, when the garbage starts with a known cipher
  // number of the right key size; the later trial of the key has to sort that out.
  if (inner == nullptr || encrypted.size() != 1 + size_t{inner->key_size}) {
    secure_wipe(key);
    return 0;
  }
  return static_cast<int32_t>(encrypted.size());
}

// The entry's header is checked first, then the work splits by the algorithm of the secret key:
// ECDH goes through ecdh_session_key, everything else through SecKey::decrypt followed by the
// check of cipher byte and length.
int32_t session_key_from_secret_key(const SessionKeyEntry& entry, const Env* env, SecKey& secret,
                                    std::span<uint8_t> key, std::span<const uint8_t> fingerprint) {
  if (entry.type < kEskPublicKey) return OWLERR_BADPARAM;
  // A body of exactly 10 bytes is refused too, since it would leave no encrypted material.
  if (entry.body.size() <= kPublicKeyMaterial) return OWLERR_ESK_TOOSHORT;
  if (entry.body[0] != kPublicKeyVersion) return OWLERR_ESK_VERSION;
  std::span<const uint8_t> material = std::span<const uint8_t>(entry.body).subspan(kPublicKeyMaterial);
  // The RSA algorithm numbers count as one family here, so a packet and a key may carry different
  // ones of them; otherwise the numbers must be equal.
  if (entry.body[9] != secret.algorithm() &&
      !(is_rsa_algorithm(entry.body[9]) && is_rsa_algorithm(secret.algorithm())))
    return OWLERR_KEY_PKALG;
  if (secret.algorithm() == kPkEcdh) {
    if (fingerprint.size() != 20) return OWLERR_BADPARAM;
    return ecdh_session_key(secret, material, fingerprint.first<20>(), key);
  }
  size_t length = 0;
  int32_t e = secret.decrypt(env, material, key, &length, {});
  // Padding, size and checksum failures look alike to the sender of the packet.
  if (e == OWLERR_RSA_CORRUPT || e == OWLERR_PK_CORRUPT) e = OWLERR_ESK_CHECKSUM;
  if (e < 0) {
    secure_wipe(key);
    return e;
  }
  // key[0] is looked at after a non-empty result alone, since otherwise it would be whatever the
  // buffer held before.
  const CipherDesc* cipher = length > 0 ? cipher_by_number(key[0]) : nullptr;
  if (cipher == nullptr || length != 1 + size_t{cipher->key_size}) {
    secure_wipe(key);
    // An unknown cipher byte has its own code; an empty block or a known cipher with a key of
    // another size counts as a failed check.
    return cipher == nullptr && length > 0 ? OWLERR_BAD_CIPHERNUM : OWLERR_ESK_CHECKSUM;
  }
  return static_cast<int32_t>(length);
}

// The candidates are written one after another into the same key buffer, each replacing the one
// before, so on acceptance the buffer already holds the right key.
int32_t try_passphrases(const PassphraseList& list, const SessionKeyEntry& entry, TryKey try_key, void* arg,
                        std::span<uint8_t> key, size_t* key_length) {
  if (entry.type >= kEskPublicKey || try_key == nullptr) return OWLERR_BADPARAM;
  for (size_t i = 0; i < list.size(); ++i) {
    int32_t n = session_key_from_passphrase(entry, nullptr, list[i], key);
    if (n < 0) {
      secure_wipe(key);
      return n;
    }
    if (n == 0) continue;
    // The length is stored before the candidate is tried, so after a return of 0 it may still be
    // that of a rejected key; it has meaning with a return of 1.
    if (key_length != nullptr) *key_length = static_cast<size_t>(n);
    if (try_key(arg, key.first(static_cast<size_t>(n))) == 0) return 1;
  }
  secure_wipe(key);
  return 0;
}

namespace {

/// ECDH on the sending side (RFC 6637 section 8): an ephemeral key pair on the recipient's
/// curve, the shared secret with the recipient's point, the KDF and the wrap of the block
/// (cipher byte, key, checksum) padded as PKCS #5 to a multiple of 8 bytes.
int32_t ecdh_material(PubKey& recipient, std::span<const uint8_t, 20> fingerprint, std::span<const uint8_t> session,
                      RandomSource& random, SecureBytes& material) {
  const EcPublicFields* fields = ec_public_fields(recipient);
  if (fields == nullptr || fields->curve == nullptr || fields->curve->ops == nullptr ||
      fields->curve->ops->agree == nullptr || fields->curve->ops->generate == nullptr)
    return OWLERR_PUBKEY_UNIMP;
  const HashDesc* hash = nullptr;
  const CipherDesc* wrap = nullptr;
  int32_t e = kdf_choice(*fields, hash, wrap);
  if (e != 0) return e;
  const EcCurve& curve = *fields->curve;
  BigNum ephemeral;
  std::vector<uint8_t> point;
  SecureBytes shared;
  SecureArray<uint8_t, kMaxCipherKeySize> kek;
  std::span<uint8_t> k(kek.begin(), wrap->key_size);
  try {
    e = curve.ops->generate(curve, ephemeral, point, random);
    if (e == 0) e = curve.ops->agree(curve, ephemeral, fields->point, shared);
    if (e != 0) return e;
    // The parameters and fingerprint must be the same ones the receiver feeds into its KDF, or the
    // unwrap fails there.
    const std::vector<uint8_t> param = ecdh_kdf_param(*fields, fingerprint);
    e = ecdh_kdf(*hash, shared, param, k);
    if (e != 0) return e;
    const size_t block = session.size() + 2;
    // The padding is 1 to 8 bytes, never 0, because the receiver reads its length from the last
    // byte: a block of 19 gets 5, a block of 24 gets 8.
    const size_t pad = 8 - block % 8;
    SecureBytes m(block + pad);
    std::copy(session.begin(), session.end(), m.begin());
    uint32_t sum = 0;
    // The sum starts at 1 to leave out the cipher byte, as finish_padded_block does.
    for (size_t i = 1; i < session.size(); ++i) sum += session[i];
    m[session.size()] = static_cast<uint8_t>(sum >> 8);
    m[session.size() + 1] = static_cast<uint8_t>(sum);
    std::fill(m.begin() + static_cast<std::ptrdiff_t>(block), m.end(), static_cast<uint8_t>(pad));
    // The wrapped length goes into a single byte, and the bit count below reads point[0].
    if (point.empty() || m.size() + 8 > 255) return OWLERR_BADPARAM;
    unsigned top = 8;
    while (top > 0 && (point[0] >> (top - 1)) == 0) --top;
    // MPI bit counts leave out the leading zero bits of the first byte: a 65-byte point starting
    // with 0x04 has 8 * 64 + 3 = 515 bits.
    const size_t bits = 8 * (point.size() - 1) + top;
    // In order: bit count, point, length byte, wrapped block. A 65-byte point and a 40-byte padded
    // block make 2 + 65 + 1 + 48 = 116 bytes.
    material.resize(2 + point.size() + 1 + m.size() + 8);
    material[0] = static_cast<uint8_t>(bits >> 8);
    material[1] = static_cast<uint8_t>(bits);
    std::copy(point.begin(), point.end(), material.begin() + 2);
    const size_t at = 2 + point.size();
    material[at] = static_cast<uint8_t>(m.size() + 8);
    return aes_key_wrap(k, m, std::span<uint8_t>(material).subspan(at + 1));
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

}  // namespace

// The encrypted material is completed in a buffer of its own before body is resized, so a failed
// encryption leaves body as it was.
int32_t public_key_session_packet(PubKey& recipient, std::span<const uint8_t> fingerprint,
                                  std::span<const uint8_t> session, RandomSource& random, SecureBytes& body) {
  const CipherDesc* cipher = session.empty() ? nullptr : cipher_by_number(session[0]);
  if (cipher == nullptr || session.size() != 1 + size_t{cipher->key_size}) return OWLERR_BADPARAM;
  SecureBytes material;
  int32_t e = 0;
  try {
    if (recipient.algorithm() == kPkEcdh) {
      if (fingerprint.size() != 20) return OWLERR_BADPARAM;
      e = ecdh_material(recipient, fingerprint.first<20>(), session, random, material);
    } else {
      const int32_t room = recipient.max_encrypted_size();
      if (room < 0) return room;
      // The buffer starts at the largest size the key can produce and is cut to the actual length
      // once the encryption has succeeded.
      material.resize(static_cast<size_t>(room));
      size_t length = 0;
      e = recipient.encrypt(session, material, &length, random);
      if (e == 0) material.resize(length);
    }
    if (e != 0) return e;
    body.resize(kPublicKeyMaterial + material.size());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  body[0] = kPublicKeyVersion;
  // The 8 key ID bytes fill offsets 1 to 8, which puts the algorithm at 9 and the material at 10,
  // where session_key_from_secret_key reads them.
  std::copy(recipient.key_id.begin(), recipient.key_id.end(), body.begin() + 1);
  body[9] = recipient.algorithm();
  std::copy(material.begin(), material.end(), body.begin() + kPublicKeyMaterial);
  return 0;
}

// The cipher parameter is the one the derived key is used with; a given session names its own
// cipher in its first byte, and its size is checked against that one.
int32_t passphrase_session_packet(const Env* env, std::span<const uint8_t> passphrase, const CipherDesc& cipher,
                                  std::span<const uint8_t> session, uint32_t count, RandomSource& random,
                                  SecureBytes& body) {
  if (!session.empty()) {
    const CipherDesc* inner = cipher_by_number(session[0]);
    if (inner == nullptr || session.size() != 1 + size_t{inner->key_size}) return OWLERR_BADPARAM;
  }
  SecureArray<uint8_t, 8> salt;
  random.get_accounted(salt.span());
  const StringToKey s2k = StringToKey::iterated_bytes(env, kSha256Desc, salt.span(), count);
  const std::span<const uint8_t> s2k_bytes = s2k.encoded();
  try {
    // With an 11-byte specifier and a 33-byte session, the body is 2 + 11 + 33 = 46 bytes.
    body.resize(2 + s2k_bytes.size() + session.size());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  body[0] = kSymmetricVersion;
  body[1] = cipher.number;
  std::copy(s2k_bytes.begin(), s2k_bytes.end(), body.begin() + 2);
  // Without a session the pass phrase is not used here at all: the salt and count in the specifier
  // are what the receiver needs to derive the key.
  if (session.empty()) return 0;
  // RFC 4880 section 5.3: the derived key encrypts the cipher byte and the session key
  // (CFB, zero IV).
  SecureArray<uint8_t, kMaxCipherKeySize> derived;
  std::span<uint8_t> k(derived.begin(), cipher.key_size);
  int32_t e = s2k.derive(passphrase, k);
  if (e != 0) return e;
  CfbContext cfb(cipher);
  cfb.init(k, {});
  // The output starts right behind the specifier, where session_key_from_passphrase looks for it.
  cfb.encrypt(session.data(), body.data() + 2 + s2k_bytes.size(), session.size());
  return 0;
}

}  // namespace owl

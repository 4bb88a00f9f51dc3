/*
 * Recovers a message's session key from a listed session-key entry, either with a pass phrase or
 * with a secret key. Pass-phrase results start with the cipher byte, followed by the key, and the
 * functions return the length or a negative error. Trying a list of pass phrases repeats the
 * derivation and leaves the caller's callback to decide which key fits.
 */
#include "pipeline/session_key.h"

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "crypto/string_to_key.h"
#include "env/errors.h"
#include "pipeline/passphrase_list.h"

namespace owl {

namespace {

constexpr size_t kPublicKeyMaterial = 10;  // version, key ID (8), algorithm

/// Derives key_size bytes for `cipher` into key[1..] after the cipher byte.
int32_t derived_session_key(const StringToKey& s2k, const CipherDesc& cipher, std::span<const uint8_t> passphrase,
                            std::span<uint8_t> key) {
  // The cipher byte needs room too: a 16-byte key takes 17 bytes, which is also the length
  // returned.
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

int32_t session_key_from_passphrase(const SessionKeyEntry& entry, const Env* env,
                                    std::span<const uint8_t> passphrase, std::span<uint8_t> key) {
  if (entry.type == kEskNone) {
    // RFC 1991: encrypted data alone is keyed by the MD5 of the pass phrase, under IDEA.
    return derived_session_key(StringToKey::default_simple(env), kIdeaDesc, passphrase, key);
  }
  if (entry.type != kEskPassphrase) return OWLERR_BADPARAM;

  std::span<const uint8_t> body(entry.body);
  if (body.size() < 2) return OWLERR_ESK_TOOSHORT;
  const CipherDesc* cipher = cipher_by_number(body[1]);
  if (cipher == nullptr) return OWLERR_BAD_CIPHERNUM;
  Result<StringToKey> s2k = StringToKey::parse(env, body.subspan(2));
  if (!s2k) return s2k.code();
  // The string-to-key specifier varies in length, so its encoded size locates what follows. If
  // nothing follows, the derived key is itself the session key.
  std::span<const uint8_t> encrypted = body.subspan(2 + s2k->encoded().size());
  if (encrypted.empty()) return derived_session_key(*s2k, *cipher, passphrase, key);

  // RFC 2440 section 5.3: the derived key decrypts the cipher byte and session key.
  if (encrypted.size() > key.size()) return OWLERR_KEYDB_BUFFERTOOSHORT;
  SecureArray<uint8_t, kMaxCipherKeySize> derived;
  // The array fits the largest cipher key; only the part this cipher uses is derived and passed
  // on.
  std::span<uint8_t> k = std::span<uint8_t>(derived.begin(), cipher->key_size);
  int32_t e = s2k->derive(passphrase, k);
  if (e != 0) return e;
  CfbContext cfb(*cipher);
  cfb.init(k, {});
  // A wrong pass phrase also decrypts to something, without an error here, so the result needs
  // testing by the caller.
  cfb.decrypt(encrypted.data(), key.data(), encrypted.size());
  return static_cast<int32_t>(encrypted.size());
}

int32_t session_key_from_secret_key(const SessionKeyEntry& entry, const Env* env, SecKey& secret,
                                    std::span<uint8_t> key) {
  if (entry.type < kEskPublicKey) return OWLERR_BADPARAM;
  // At least one byte must follow the fixed fields, so a body of exactly 10 bytes is too short.
  if (entry.body.size() <= kPublicKeyMaterial) return OWLERR_ESK_TOOSHORT;
  size_t length = 0;
  int32_t e = secret.decrypt(env, std::span<const uint8_t>(entry.body).subspan(kPublicKeyMaterial), key,
                             &length, {});
  if (e < 0) return e;
  return static_cast<int32_t>(length);
}

int32_t try_passphrases(const PassphraseList& list, const SessionKeyEntry& entry, TryKey try_key, void* arg,
                        std::span<uint8_t> key, size_t* key_length) {
  if (entry.type >= kEskPublicKey || try_key == nullptr) return OWLERR_BADPARAM;
  for (size_t i = 0; i < list.size(); ++i) {
    int32_t n = session_key_from_passphrase(entry, nullptr, list[i], key);
    if (n < 0) {
      secure_wipe(key);
      // An error ends the search at once, without trying older pass phrases.
      return n;
    }
    if (n == 0) continue;
    // Set before the key is tested, so the length is meaningful only when 1 is returned.
    if (key_length != nullptr) *key_length = static_cast<size_t>(n);
    // The callback accepts a key by returning 0; that key then stays in the buffer for the caller.
    if (try_key(arg, key.first(static_cast<size_t>(n))) == 0) return 1;
  }
  // No candidate fitted, so the last rejected key must not remain in the caller's buffer.
  secure_wipe(key);
  return 0;
}

}  // namespace owl

// Recovering the session key of encrypted data (RFC 2440 sections 5.1, 5.3 and 5.7): from
// a pass phrase through the string-to-key specifier of a symmetric session-key packet,
// from the traditional pass-phrase key of encrypted data that has no session-key packet,
// or from a secret key through a public-key session-key packet.
//
// A session key is written as the cipher algorithm byte followed by the key bytes, the
// form the message parser opens encrypted data with. A wrong pass phrase is not detected
// here: the caller's check of the encrypted-data prefix rejects the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "env/secure_mem.h"

namespace owl {

struct Env;
class SecKey;
class PassphraseList;

/// Session-key entry types.
inline constexpr uint32_t kEskNone = 0;         // encrypted data without a session-key packet
inline constexpr uint32_t kEskPassphrase = 1;   // symmetric session-key packet (tag 3)
inline constexpr uint32_t kEskPublicKey = 0x100;  // + public-key algorithm (tag 1)

/// One session-key packet as the message parser lists it: its type and a copy of its body.
struct SessionKeyEntry {
  uint32_t type = kEskNone;
  SecureBytes body;
};

/// The session key a pass phrase gives for `entry`, into `key` (cipher byte, key bytes).
/// Returns the length written or an error:
///   type 1: body = version, cipher, string-to-key specifier, [encrypted session key].
///     Unknown cipher OWLERR_BAD_CIPHERNUM; a body too short for the cipher byte
///     OWLERR_ESK_TOOSHORT; specifier errors as StringToKey::parse. Without an encrypted
///     session key the derived key itself is the session key (cipher byte + key length);
///     with one, the derived key decrypts it (CFB, zero IV).
///   type 0: simple MD5 string-to-key, IDEA: 1 and 16 derived bytes.
///   other types: OWLERR_BADPARAM.
/// OWLERR_KEYDB_BUFFERTOOSHORT when `key` cannot hold the result. Derived keys are wiped.
[[nodiscard]] int32_t session_key_from_passphrase(const SessionKeyEntry& entry, const Env* env,
                                                  std::span<const uint8_t> passphrase, std::span<uint8_t> key);

/// The session key of a public-key session-key entry (type 0x100 + algorithm): `secret`
/// (unlocked) decrypts the packet's integer, the body from offset 10 on (after version,
/// key ID and algorithm). Returns the length written into `key`, OWLERR_BADPARAM for
/// another entry type, OWLERR_ESK_TOOSHORT for a body of 10 bytes or less, or the key's
/// error (OWLERR_KEY_ISLOCKED, OWLERR_KEYDB_BUFFERTOOSHORT, ...).
[[nodiscard]] int32_t session_key_from_secret_key(const SessionKeyEntry& entry, const Env* env, SecKey& secret,
                                                  std::span<uint8_t> key);

/// Offers a candidate session key; returns 0 when it is accepted.
using TryKey = int32_t (*)(void* arg, std::span<const uint8_t> key);

/// Derives the session key of `entry` from each pass phrase of `list`, newest first, and
/// offers each to `try_key`. Returns 1 when one was accepted (it stays in `key`, its length
/// in *key_length), 0 when none was, or the first derivation error; OWLERR_BADPARAM for a
/// public-key entry. Except after an acceptance, `key` is wiped.
[[nodiscard]] int32_t try_passphrases(const PassphraseList& list, const SessionKeyEntry& entry, TryKey try_key,
                                      void* arg, std::span<uint8_t> key, size_t* key_length);

}  // namespace owl

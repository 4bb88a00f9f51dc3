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
///   type 1: body = version (4, else OWLERR_ESK_VERSION), cipher, string-to-key specifier,
///     [encrypted session key]. Unknown cipher OWLERR_BAD_CIPHERNUM; a body too short for the cipher byte
///     OWLERR_ESK_TOOSHORT; specifier errors as StringToKey::parse. Without an encrypted
///     session key the derived key itself is the session key (cipher byte + key length);
///     with one, the derived key decrypts it (CFB, zero IV); a result that is no known
///     cipher byte followed by a key of its size (a wrong pass phrase) gives 0.
///   type 0: simple MD5 string-to-key, IDEA: 1 and 16 derived bytes.
///   other types: OWLERR_BADPARAM.
/// OWLERR_KEYDB_BUFFERTOOSHORT when `key` cannot hold the result. Derived keys are wiped.
[[nodiscard]] int32_t session_key_from_passphrase(const SessionKeyEntry& entry, const Env* env,
                                                  std::span<const uint8_t> passphrase, std::span<uint8_t> key);

/// The session key of a public-key session-key entry (type 0x100 + algorithm, a version
/// 3 packet): `secret` (unlocked) opens the packet's material, the body from offset 10 on
/// (after version, key ID and algorithm). RSA and ElGamal: PKCS #1 block type 2 and the
/// checksum; ECDH (RFC 6637 section 8): the shared secret of the secret and the sender's
/// ephemeral point, the KDF over the key's parameters and `fingerprint` (the recipient
/// key's 20-byte fingerprint, required for ECDH and not read otherwise), AES key unwrap,
/// the PKCS #5 padding and the checksum. Returns the length written into `key` (cipher
/// byte, key bytes), or:
///   OWLERR_BADPARAM another entry type (or ECDH without a 20-byte fingerprint);
///   OWLERR_ESK_TOOSHORT / OWLERR_ESK_TOOLONG material cut short or running on;
///   OWLERR_ESK_VERSION a version other than 3;  OWLERR_KEY_PKALG the packet's algorithm is
///   not the key's;  OWLERR_ESK_CHECKSUM the decrypted block does not check (padding,
///   unwrap, size or checksum: a wrong key or a damaged packet, one code for all);
///   OWLERR_BAD_CIPHERNUM a block that checks but names a cipher we lack;
///   the key's own errors (OWLERR_KEY_ISLOCKED, OWLERR_KEYDB_BUFFERTOOSHORT, ...).
/// `key` is wiped on failure.
[[nodiscard]] int32_t session_key_from_secret_key(const SessionKeyEntry& entry, const Env* env, SecKey& secret,
                                                  std::span<uint8_t> key,
                                                  std::span<const uint8_t> fingerprint = {});

/// Offers a candidate session key; returns 0 when it is accepted.
using TryKey = int32_t (*)(void* arg, std::span<const uint8_t> key);

/// Derives the session key of `entry` from each pass phrase of `list`, newest first, and
/// offers each to `try_key`. Returns 1 when one was accepted (it stays in `key`, its length
/// in *key_length), 0 when none was, or the first derivation error; OWLERR_BADPARAM for a
/// public-key entry. Except after an acceptance, `key` is wiped.
[[nodiscard]] int32_t try_passphrases(const PassphraseList& list, const SessionKeyEntry& entry, TryKey try_key,
                                      void* arg, std::span<uint8_t> key, size_t* key_length);

// ---- the sender's side ------------------------------------------------------------------

class PubKey;
struct CipherDesc;
class RandomSource;

/// The body of a version 3 public-key session-key packet that gives `session` (cipher
/// byte, key bytes) to `recipient`, named in it by recipient.key_id: RSA and ElGamal
/// through PubKey::encrypt (PKCS #1 block type 2 with the checksum); ECDH on Curve25519 or
/// a NIST curve by RFC 6637 section 8 (an ephemeral key pair on the recipient's curve, the
/// KDF over its parameters and `fingerprint`, the recipient key's 20 bytes, and AES key
/// wrap of cipher byte, key and checksum padded as PKCS #5). Returns 0 or an error
/// (OWLERR_BADPARAM for a session of the wrong size or ECDH without a fingerprint,
/// OWLERR_PUBKEY_UNIMP for a key that cannot encrypt, the key's errors).
[[nodiscard]] int32_t public_key_session_packet(PubKey& recipient, std::span<const uint8_t> fingerprint,
                                                std::span<const uint8_t> session, RandomSource& random,
                                                SecureBytes& body);

/// The body of a version 4 symmetric-key session-key packet: `cipher`, an iterated and
/// salted string-to-key over SHA-256 hashing `count` bytes (rounded as s2k_count_byte
/// does) with 8 salt bytes from `random`. With a `session` (cipher byte, key bytes) the
/// derived key encrypts it into the packet (CFB, zero IV), so that one session key may
/// also go to public keys; without one the derived key itself is the session key
/// (session_key_from_passphrase of the body gives it). Returns 0 or an error.
[[nodiscard]] int32_t passphrase_session_packet(const Env* env, std::span<const uint8_t> passphrase,
                                                const CipherDesc& cipher, std::span<const uint8_t> session,
                                                uint32_t count, RandomSource& random, SecureBytes& body);

}  // namespace owl

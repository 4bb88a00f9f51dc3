// Operations that change keys. Each follows one pattern: the handle must not be deleted
// (OWLERR_KEYDB_OBJECT_DELETED), the key must be live where the operation needs it
// (OWLERR_BADPARAM; OWLERR_KEYDB_CERTIFYINGKEY_DEAD for a signing key), the database
// writable (OWLERR_KEYDB_KEYDBREADONLY) and a secret present where one is needed
// (OWLERR_NO_SECKEY). The change is made into a working set of the key and its
// descendants, new packets going to the pool's memory file; that set is added to the
// database, the key's handles are rebuilt and every sorted list of the database is told.
// A failing operation adds nothing to the database.
//
// Pass phrases are bytes; an empty span means none. Hash, time and version settings
// (hashnum, tzfix, version, myname) and the randomness of operations given none come from
// the context of the database's pool (keydb_context.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/prime.h"
#include "env/result.h"
#include "keydb/key_db.h"

namespace owl {

class RandomPool;
class RandomSource;
struct EcCurve;

using PassPhrase = std::span<const uint8_t>;

/// The longest validity whose seconds fit the 32-bit expiration field.
inline constexpr unsigned kMaxValidityDays = 0xFFFFFFFFu / 86400u;  // 49710

struct KeyGenParams {
  uint8_t algorithm = 17;       // 1 RSA, 17 DSA, 19 ECDSA or 22 EdDSA
  unsigned bits = 1024;         // 512..4096 (RSA and DSA)
  const EcCurve* curve = nullptr;  // ECDSA and EdDSA: a curve that serves the algorithm
  unsigned validity_days = 0;   // 0: never expires; at most kMaxValidityDays
  std::string_view user_id;     // 1..256 bytes
  PassPhrase pass_phrase;       // protects the new secret when not empty
  Progress progress;
  /// The randomness to use; nullptr takes the random pool of the database's context and
  /// requires its estimate to cover the bits needed (OWLERR_KEYDB_NEEDMOREBITS).
  RandomSource* random = nullptr;
  bool fast = true;             // tabled ElGamal groups where there is one
};

/// Generates a key pair and adds the key, its secret, the user ID and its
/// self-certification to set's database. Returns the new key handle.
Result<KeyHandle*> key_generate(KeySet* set, const KeyGenParams& params);

struct SubkeyGenParams {
  uint8_t algorithm = 16;       // 16 ElGamal (for a DSA key), 18 ECDH (for an ECDSA or EdDSA key) or 1 RSA
  unsigned bits = 2048;         // 512..4096 (RSA and ElGamal)
  const EcCurve* curve = nullptr;  // ECDH: a curve that serves it; null: Curve25519 for an
                                   // Ed25519 key, the key's own curve for an ECDSA key
  unsigned validity_days = 0;
  PassPhrase pass_phrase;       // protects the new subkey's secret
  PassPhrase key_pass_phrase;   // unlocks the key, which signs the binding
  Progress progress;
  RandomSource* random = nullptr;
  bool fast = true;
};

/// Generates an encryption subkey, ElGamal for a DSA key, ECDH for an ECDSA or EdDSA key
/// (with the KDF parameters RFC 6637 recommends for its curve) or RSA for any key
/// (OWLERR_BADPARAM for other combinations), bound to it by a 0x18 signature. The key's
/// other subkeys stay.
Result<SubKeyHandle*> key_generate_subkey(KeyHandle* key, const SubkeyGenParams& params);

struct RandomBitsNeeded {
  unsigned needed = 0;  // for the whole generation
  unsigned more = 0;    // beyond what the random pool now holds
};
/// Random bits a key of (algorithm, bits) needs, and how many more than random's estimate
/// (null: an empty pool).
RandomBitsNeeded key_random_bits_needed(const RandomPool* random, uint8_t algorithm, unsigned bits);

/// Adds a user ID (at most 1023 bytes) self-certified by key.
Result<UserIdHandle*> key_add_user_id(KeyHandle* key, std::string_view text,
                                      PassPhrase pass_phrase);
/// Gives key a new validity: `seconds` after its creation (0: never expires), by a new
/// self-certification of every user ID the key certified and a new binding of each live
/// encryption subkey, each with the expiration and the subpackets of the one it replaces.
/// An expired key can be renewed; a revoked one gives OWLERR_KEYDB_ALREADY_REVOKED, a
/// version 3 key (its validity is in its key packet) OWLERR_BADPARAM.
[[nodiscard]] int key_set_validity(KeyHandle* key, uint32_t seconds, PassPhrase pass_phrase);
/// Makes name its key's first user ID.
[[nodiscard]] int key_set_primary_user_id(UserIdHandle* name);

/// Removal: the object must be a member of the database (OWLERR_KEYDB_OBJECTREADONLY);
/// a key's last user ID cannot be removed (OWLERR_BADPARAM).
[[nodiscard]] int key_remove(KeyHandle* key);
[[nodiscard]] int key_remove_subkey(SubKeyHandle* subkey);
[[nodiscard]] int key_remove_user_id(UserIdHandle* name);
[[nodiscard]] int key_remove_cert(CertHandle* cert);

/// Certifies name (type 0x10) with signer, or without one with the default signing key of
/// the name's database. Only the signer's newest signature on the name counts: a
/// certification that the signer revoked can be made anew (OWLERR_KEYDB_DUPLICATE_CERT
/// while one of its certifications stands); the new one is made at least a second after
/// the revocation, so that it is the newer.
Result<CertHandle*> key_sign_user_id(UserIdHandle* name, KeyHandle* signer,
                                     PassPhrase pass_phrase);

/// Why a key or a certification is revoked (RFC 4880 section 5.2.3.23).
enum RevocationCode : uint8_t {
  kRevokeNoReason = 0,
  kRevokeSuperseded = 1,
  kRevokeCompromised = 2,
  kRevokeRetired = 3,
  kRevokeUserIdInvalid = 32,  // for certification revocations
};
struct RevocationReason {
  uint8_t code = kRevokeNoReason;
  std::string_view text;  // a line of text, at most kMaxReasonText bytes
};
inline constexpr size_t kMaxReasonText = 255;

/// What key_revoke would refuse before it asks for the secret: OWLERR_KEYDB_ALREADY_REVOKED,
/// OWLERR_KEYDB_KEY_EXPIRED, OWLERR_NO_SECKEY (no secret), OWLERR_KEYDB_KEYDBREADONLY; 0
/// when the key can be revoked.
[[nodiscard]] int key_revoke_check(KeyHandle* key);
/// The key revokes itself (0x20) / its subkey (0x28), with the reason (subpacket 29) in the
/// version 4 form. A revoked key or subkey gives OWLERR_KEYDB_ALREADY_REVOKED and an
/// expired key OWLERR_KEYDB_KEY_EXPIRED; neither changes anything.
[[nodiscard]] int key_revoke(KeyHandle* key, PassPhrase pass_phrase, const RevocationReason& reason = {});
[[nodiscard]] int key_revoke_subkey(SubKeyHandle* subkey, PassPhrase pass_phrase,
                                    const RevocationReason& reason = {});
/// The signer of cert, found in signers, revokes it (0x30) with the reason "user ID
/// information no longer valid" (32). A certification already revoked gives
/// OWLERR_KEYDB_ALREADY_REVOKED, unless again (the user asked for one more revocation).
[[nodiscard]] int key_revoke_cert(CertHandle* cert, KeySet* signers, PassPhrase pass_phrase,
                                  bool again = false);

/// Re-protects the secret of a key or subkey under a new pass phrase.
[[nodiscard]] int key_change_pass_phrase(KeyHandle* key, PassPhrase old_phrase,
                                         PassPhrase new_phrase);
[[nodiscard]] int key_change_pass_phrase(SubKeyHandle* subkey, PassPhrase old_phrase,
                                         PassPhrase new_phrase);
/// Whether pass_phrase unlocks the secret of key (an unprotected secret takes any): 0,
/// OWLERR_KEYDB_BADPASSPHRASE, or OWLERR_NO_SECKEY without a secret. Changes nothing.
[[nodiscard]] int key_check_pass_phrase(KeyHandle* key, PassPhrase pass_phrase);

/// Owner trust 1..6.
[[nodiscard]] int key_set_owner_trust(KeyHandle* key, int level);
/// Makes a key with a secret axiomatic; with check, the secret must unlock with
/// pass_phrase first.
[[nodiscard]] int key_set_axiomatic(KeyHandle* key, bool check, PassPhrase pass_phrase);
[[nodiscard]] int key_clear_axiomatic(KeyHandle* key);
[[nodiscard]] int key_disable(KeyHandle* key);
[[nodiscard]] int key_enable(KeyHandle* key);

/// The key that made cert, in cert's database, or nullptr.
KeyHandle* key_cert_signer(CertHandle* cert);

struct RecoveryKey {
  KeyHandle* key = nullptr;
  uint8_t class_byte = 0;
  uint8_t algorithm = 0;
};
/// The message-recovery key a key's newest good self-certification asks for (hashed
/// subpacket 10); OWLERR_NO_RECOVERYKEY when there is none or it cannot be found.
Result<RecoveryKey> key_recovery_key(KeyHandle* key);

/// The default signing key of set (the myname option, else the only key with a secret
/// that can sign), or nullptr.
KeyHandle* key_default_signing_key(KeySet* set);

}  // namespace owl

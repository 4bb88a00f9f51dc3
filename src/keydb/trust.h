// Trust and validity: checking the signatures on keys, propagating trust from the
// user's axiomatic keys through certifications by trusted introducers, and reading and
// setting the trust bytes that record the outcome (keys: owner trust and the revoked,
// disabled, expired and axiomatic bits; user IDs: validity and use-approved;
// signatures: checked, good and the signer's owner trust).
//
// set is the database's members (the objects whose signatures count); now is seconds
// since 1970. Trust bytes changed here are marked changed (and their files
// trust-changed), so the next commit of a trusted keyring writes them.
#pragma once

#include <cstdint>

#include "keydb/ring_pool.h"

namespace owl {

// Trust byte bits of keys.
inline constexpr uint8_t kKeyTrustOwnerMask = 0x07;
inline constexpr uint8_t kKeyTrustRevoked = 0x10;
inline constexpr uint8_t kKeyTrustDisabled = 0x20;
inline constexpr uint8_t kKeyTrustExpired = 0x40;
inline constexpr uint8_t kKeyTrustAxiomatic = 0x80;
/// RingKey::run_trust: the axiomatic mark is suspended for this run (no secret of the key
/// in a database that includes a secret keyring). Read keys through key_is_axiomatic and
/// key_owner_trust, which honour it, rather than through the trust byte.
inline constexpr uint8_t kKeyRunAxiomaticLost = 0x01;
// Trust byte bits of user IDs.
inline constexpr uint8_t kNameTrustValidityMask = 0x03;
inline constexpr uint8_t kNameTrustApproved = 0x80;
// Trust byte bits of signatures.
inline constexpr uint8_t kSigTrustOwnerMask = 0x07;
inline constexpr uint8_t kSigTrustChecked = 0x20;
inline constexpr uint8_t kSigTrustGood = 0x40;

/// Called after each signature checked (may be null).
using TrustProgress = void (*)(void* arg, const RingSig* sig);

/// Verifies the signatures of set's members: untested ones only, or all with recheck.
/// Returns 0 or the first failure that is not a key-format problem of a signer.
[[nodiscard]] int check_signatures(RingPool& pool, const RingSet* set, bool recheck,
                                   TrustProgress progress = nullptr, void* arg = nullptr);
/// The same for the member signatures of set, with their signers taken from signers (a
/// larger set, such as the whole database, of which set is a part).
[[nodiscard]] int check_signatures_of(RingPool& pool, const RingSet* set, const RingSet* signers,
                                      bool recheck);

/// The full trust computation over set at time now: the number of member keys whose
/// owner trust is undefined, or a negative code.
///
/// secret_ring_included tells that a secret keyring is part of the database set is the
/// members of: only then does an axiomatic key without a secret in set lose its mark, and
/// only for this run (kKeyRunAxiomaticLost): the stored trust byte keeps the user's
/// setting, in case the secret is missing for a passing reason. Owner trust and the
/// axiomatic bit change in stored trust bytes only by a verified revocation or expiry.
[[nodiscard]] int compute_trust(RingPool& pool, const RingSet* set, int64_t now,
                                bool secret_ring_included = false);

// ---- Keys.
/// Owner trust 0..7 (computed on demand when the byte is not valid).
int key_owner_trust(RingPool& pool, const RingSet* set, RingKey* key);
/// Sets owner trust 0..7 (refused for a revoked or expired key: OWLERR_BADPARAM).
[[nodiscard]] int set_owner_trust(RingPool& pool, const RingSet* set, RingKey* key, int level,
                                  int64_t now);
bool key_is_axiomatic(const RingKey* key);
/// Makes key axiomatic with owner trust 7 (keeping the disabled, expired and unassigned
/// bits): 0 when it already is; OWLERR_BADPARAM without a secret in set or for a revoked
/// or expired key.
[[nodiscard]] int set_axiomatic(RingPool& pool, const RingSet* set, RingKey* key, int64_t now);
/// Clears the axiomatic bit and the owner trust (nothing when not axiomatic).
[[nodiscard]] int clear_axiomatic(RingPool& pool, RingKey* key);
bool key_is_revoked(RingPool& pool, const RingSet* set, RingKey* key);
bool key_is_disabled(const RingKey* key);
[[nodiscard]] int set_disabled(RingPool& pool, RingKey* key, bool disabled);
/// The newest self-signature of a key or subkey that is verified good (by its hashed
/// creation time; a later one in the ring at the same second): a certification of one of
/// its user IDs or a direct-key signature for a top-level key, a binding for a subkey.
/// Revocations and others' certifications never count. nullptr when none.
const RingSig* newest_self_signature(const RingKey* key);
/// When the key expires (64-bit seconds), or 0 when it never does: the creation time plus
/// the validity days of a version 2 or 3 key packet (or of a key made in this run), else
/// plus the key expiration time of its newest good self-signature of version 4 (none
/// there: never, whatever older ones said), to the second.
int64_t key_expiration(RingPool& pool, const RingKey* key);
/// The key flags (RFC 4880 section 5.2.3.21) of the newest good self-signature, or -1
/// when it carries none.
int key_usage_flags(const RingKey* key);
inline constexpr int kKeyFlagCertify = 0x01;
inline constexpr int kKeyFlagSign = 0x02;
inline constexpr int kKeyFlagEncryptCommunications = 0x04;
inline constexpr int kKeyFlagEncryptStorage = 0x08;
bool key_is_expired(RingPool& pool, const RingKey* key, int64_t now);
/// A subkey carries a good binding signature by its top-level key (checked on demand);
/// one without is never used.
bool subkey_is_bound(RingPool& pool, const RingSet* set, RingKey* subkey, int64_t now);
/// A subkey is usable for encryption: not revoked nor expired, its binding signature by
/// its top-level key is checked (on demand) and good, and the key flags of its newest
/// good binding, when it has them, allow encryption.
bool subkey_is_usable(RingPool& pool, const RingSet* set, RingKey* subkey, int64_t now);

// ---- User IDs.
/// Validity 0..3: 1 for a revoked or expired key, 3 for an axiomatic one, else the
/// computed validity, found on demand when the byte is neither valid nor changed (with the
/// certification types and depth limit of the full computation).
int name_validity(RingPool& pool, const RingSet* set, RingName* name, int64_t now);
[[nodiscard]] int approve_name(RingPool& pool, RingName* name);

// ---- Certifications.
/// The key revoked this user ID: its newest good signature by the key itself on it is a
/// certification revocation (0x30; at the same second the revocation wins), not a newer
/// self-certification.
bool name_is_revoked(const RingSet* set, const RingName* name);
/// For listings: 12 does not parse, 8 signer unknown, 11 not checked, 13 checked and
/// bad, else the owner trust 0..7 of the signer (of its top-level key for a subkey).
int sig_state(RingPool& pool, const RingSet* set, RingSig* sig);
/// The signer made a checked, good certification revocation (0x30) on the same parent,
/// not older than sig (a revocation made in the same second counts).
bool sig_is_revoked(RingPool& pool, const RingSet* set, const RingSig* sig);

}  // namespace owl

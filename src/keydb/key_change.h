// The machinery every change of a key goes through: the checks, the working set of the
// key and its descendants, secret keys unlocked for signing, new packets in the memory
// file, and handing the working set to the database.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/pubkey.h"
#include "env/result.h"
#include "env/secure_mem.h"
#include "keydb/key_db.h"
#include "keydb/key_ops.h"

namespace owl {

class RandomSource;
struct HashDesc;

/// A change in progress. Objects made into the memory file are listed in made and
/// deleted again unless the change is finished.
class KeyChange {
 public:
  explicit KeyChange(KeyDB* db) : db_(db) {}
  ~KeyChange();
  KeyChange(const KeyChange&) = delete;
  KeyChange& operator=(const KeyChange&) = delete;

  KeyDB* db() const { return db_; }
  RingPool& pool() const { return db_->pool(); }
  RingSet* work() const { return work_; }

  /// Starts the working set with key and every descendant of it that is a member.
  [[nodiscard]] int begin(RingKey* key);
  /// Records a new object (deleted again when the change is abandoned) and adds it to the
  /// working set, with its packet body in the memory file.
  [[nodiscard]] int take(RingObject* o, std::span<const uint8_t> body);
  /// Hands the working set to the database, rebuilds handles, checks the new signatures
  /// and tells the sorted lists.
  [[nodiscard]] int finish();

 private:
  KeyDB* db_;
  RingSet* work_ = nullptr;
  std::vector<RingObject*> made_;
  bool finished_ = false;
};

/// OWLERR_KEYDB_KEYDBREADONLY unless db takes changes.
int check_writable(KeyDB* db);
/// The same, and OWLERR_KEYDB_KEYDBREADONLY for a database without a secret keyring.
int check_secrets_writable(KeyDB* db);
/// OWLERR_BADPARAM for a revoked or expired key.
int check_live(KeyDB* db, RingKey* key);

/// The secret of key in db, unlocked with pass_phrase when protected: OWLERR_NO_SECKEY
/// without one, OWLERR_KEYDB_BADPASSPHRASE when a protected secret gets none or a wrong
/// one.
Result<std::unique_ptr<SecKey>> unlock_secret(KeyDB* db, RingKey* key, PassPhrase pass_phrase);

struct SigExtras {
  uint32_t key_expiration = 0;               // seconds
  bool explicit_expiration = false;          // the expiration subpacket also for 0 (never)
  std::span<const uint8_t> preferred;        // preferred algorithms (subpacket 11)
  std::span<const uint8_t> subpackets;       // further hashed subpackets, encoded
  bool version4 = false;                     // a version 4 signature in any case
  uint32_t not_before = 0;                   // the creation time is at least this
  RandomSource* random = nullptr;            // the operation's randomness; null: the context's
};

/// True unless the user set `version` below 4: signatures are then version 4 with the
/// issuer fingerprint, self-signatures say what the key is (self_sig.h), and new RSA keys
/// are version 4 keys. The older forms stay for the user who asks for them.
bool modern_forms(const RingPool& pool);

/// Signs target (a user ID, a key or a subkey) with signer's unlocked secret and adds
/// the signature under target in change's working set. In the modern form
/// (modern_forms(pool)) the signature is version 4 and names its issuer by fingerprint when
/// the signer is a version 4 key. The digest is `hashnum` (SHA-256 by default); a DSA
/// signer takes SHA-256 instead of a digest shorter than its q or outside SHA-1 and SHA-2
/// (RFC 4880 section 13.6).
Result<RingSig*> add_signature(KeyChange& change, RingKey* signer, SecKey& secret,
                               RingObject* target, uint8_t type, const SigExtras& extras);

/// The version byte of a key's packet (0 when it cannot be read).
uint8_t key_packet_version(RingPool& pool, RingKey* key);
/// Makes signer axiomatic in its database when it is not already (after it signed).
void make_signer_axiomatic(KeyHandle* signer);

/// The digest signer signs with (hashnum, as its algorithm allows; see add_signature), or
/// null with *code set.
const HashDesc* signing_hash(RingPool& pool, RingKey* signer, int* code);
/// The creation time of a new signature in db: its clock with the tzfix setting.
uint32_t signing_time(KeyDB* db);

/// Random source of an operation: the given one, or the pool's context's (nullptr when
/// there is neither; the operation then fails with OWLERR_KEYDB_NEEDMOREBITS).
RandomSource* operation_random(const RingPool& pool, RandomSource* given);

}  // namespace owl

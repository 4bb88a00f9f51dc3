// The key object interface: the face of the key database that commands work with.
//
// A KeyDB is one database (keyring files joined as a union, a memory database, or a
// read-only view of imported key data) over its backend (keydb_backend.h). A KeySet is a
// filtered view of a database; a KeyList is the keys of a set in a sort order; a KeyIter
// is a cursor over a list that also walks a key's subkeys, user IDs and the
// certifications on a user ID. These four are reference counted (Ref<T> holds one
// reference). Key, subkey, user-ID and certification handles belong to their KeyDB and
// stay valid as long as it lives: a handle whose object was removed is kept but marked
// deleted, and every property read or operation on it gives OWLERR_KEYDB_OBJECT_DELETED.
//
// Every property is read by number (KeyProperty); the operations that change keys are in
// key_ops.h. Failures are negative OWLERR_* codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "env/errors.h"
#include "env/result.h"
#include "keydb/keydb_backend.h"
#include "keydb/ring_pool.h"

namespace owl {

class KeyDB;
class KeySet;
class KeyList;
class KeyIter;
class KeyHandle;
class SubKeyHandle;
class UserIdHandle;
class CertHandle;

/// Holds one reference to a KeyDB, KeySet, KeyList or KeyIter (anything with add_ref and
/// release); releases it when destroyed.
template <typename T>
class Ref {
 public:
  Ref() = default;
  /// Takes over a reference the caller already holds.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  /// Adds a reference of its own.
  static Ref share(T* p) {
    if (p != nullptr) p->add_ref();
    return adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) p_->add_ref();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  /// Gives up the reference without releasing it.
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() { Ref().swap_with(*this); }

 private:
  void swap_with(Ref& o) { std::swap(p_, o.p_); }
  T* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Properties by number.

enum KeyProperty : int {
  // Keys and subkeys.
  kPropKeyId = 10,            // number: low 32 bits of the key ID; data: the 8-byte key ID
  kPropFingerprint = 11,      // data: 16 bytes (version 2/3 RSA) or 20 bytes
  kPropAlgorithm = 12,        // number: public-key algorithm (2 and 3 read as 1)
  kPropBits = 13,             // number: key bits
  kPropOwnerTrust = 14,       // number (key only): owner trust; undefined/unknown read as 2
  kPropValidity = 15,         // number (key only): highest validity of its user IDs
  kPropCreated = 16,          // time
  kPropExpiration = 17,       // time: creation plus validity days, or 0
  kPropHasSecret = 18,        // flag
  kPropAxiomatic = 19,        // flag (key only)
  kPropRevoked = 20,          // flag
  kPropDisabled = 21,         // flag
  kPropParsesCleanly = 22,    // flag: the key packet parses cleanly
  kPropExpired = 23,          // flag: expiration set and before now
  kPropNeedsPassPhrase = 24,  // flag: the secret is protected (OWLERR_NO_SECKEY without one)
  kPropCanSign = 25,          // flag: by algorithm
  kPropCanEncrypt = 26,       // flag: by algorithm, or through a usable subkey
  kPropCurve = 27,            // data: the curve OID of an elliptic-curve key (empty for others)
  kPropBound = 28,            // flag (subkey): a good binding signature by its key
  // User IDs.
  kPropUserIdText = 30,      // data
  kPropUserIdValidity = 31,  // number: 0..3
  kPropUserIdRevoked = 32,   // number: 1 when the key revoked it (its newest self-signature
                             // on it is a good revocation), else 0
  // Certifications.
  kPropCertSignerId = 50,       // number: low 32 bits / data: 8 bytes of the signer's key ID
  kPropCertCreated = 51,        // time
  kPropCertRevoked = 52,        // flag: a good, not older revocation by the same signer
  kPropCertParsesCleanly = 53,  // flag
  kPropCertChecked = 54,        // flag
  kPropCertGood = 55,           // flag: verified good
  kPropCertSignerSecret = 56,   // flag: the signer's secret key is present
  kPropCertType = 57,           // number: signature type (0x10..0x13)
  kPropCertDigest = 58,         // number: digest algorithm
};

// Numbers, times and flags of the property table; any other number (or a property of
// another kind, such as a time asked as a flag) gives OWLERR_KEYDB_INVALIDPROPERTY.
Result<uint32_t> get_number(KeyHandle* key, int property);
Result<uint32_t> get_number(SubKeyHandle* subkey, int property);
Result<uint32_t> get_number(UserIdHandle* name, int property);
Result<uint32_t> get_number(CertHandle* cert, int property);
Result<int64_t> get_time(KeyHandle* key, int property);
Result<int64_t> get_time(SubKeyHandle* subkey, int property);
Result<int64_t> get_time(CertHandle* cert, int property);
Result<bool> get_flag(KeyHandle* key, int property);
Result<bool> get_flag(SubKeyHandle* subkey, int property);
Result<bool> get_flag(CertHandle* cert, int property);
/// Data properties: copies as much as fits into out and returns the full length.
Result<size_t> get_data(KeyHandle* key, int property, std::span<uint8_t> out);
Result<size_t> get_data(SubKeyHandle* subkey, int property, std::span<uint8_t> out);
Result<size_t> get_data(UserIdHandle* name, int property, std::span<uint8_t> out);
Result<size_t> get_data(CertHandle* cert, int property, std::span<uint8_t> out);
/// The same data properties, whole.
Result<std::vector<uint8_t>> get_data(KeyHandle* key, int property);
Result<std::vector<uint8_t>> get_data(SubKeyHandle* subkey, int property);
Result<std::vector<uint8_t>> get_data(UserIdHandle* name, int property);
Result<std::vector<uint8_t>> get_data(CertHandle* cert, int property);

// ---------------------------------------------------------------------------------------
// Handles. Made by the KeyDB only; never freed while it lives.

/// What every handle has: its ring object (nullptr once deleted), the deleted mark and a
/// reference count (handles live as long as their database, whatever the count).
template <typename Ring>
class ObjectHandle {
 public:
  Ring* ring() const { return ring_; }
  bool deleted() const { return deleted_; }
  void add_ref() { ++refs_; }
  void release() {
    if (refs_ > 0) --refs_;
  }

 protected:
  ObjectHandle() = default;
  Ring* ring_ = nullptr;
  bool deleted_ = false;
  uint32_t refs_ = 0;
};

/// A top-level key. Its subkey, user-ID and certification handles are built on first use
/// and rebuilt when the key gains or loses objects.
class KeyHandle : public ObjectHandle<RingKey> {
 public:
  KeyDB* db() const { return db_; }
  /// The key's subkeys / user IDs in ring order. Handles of objects that left the
  /// database drop out of these lists (and are marked deleted) when the key is rebuilt.
  std::span<SubKeyHandle* const> subkeys();
  std::span<UserIdHandle* const> user_ids();
  /// The first non-deleted user ID, or nullptr for a key without any.
  UserIdHandle* primary_user_id();

 private:
  friend class KeyDB;
  friend struct KeyDbAccess;
  KeyHandle() = default;
  KeyDB* db_ = nullptr;
  bool built_ = false;
  uint32_t mark_ = 0;  // sync generation that last saw the key
  std::vector<SubKeyHandle*> subkeys_;
  std::vector<UserIdHandle*> names_;
};

class SubKeyHandle : public ObjectHandle<RingKey> {
 public:
  KeyHandle* key() const { return key_; }

 private:
  friend class KeyDB;
  friend struct KeyDbAccess;
  SubKeyHandle() = default;
  KeyHandle* key_ = nullptr;
};

class UserIdHandle : public ObjectHandle<RingName> {
 public:
  KeyHandle* key() const { return key_; }
  /// Certifications (types 0x10..0x13) on this user ID, in ring order.
  std::span<CertHandle* const> certs() const { return certs_; }

 private:
  friend class KeyDB;
  friend struct KeyDbAccess;
  UserIdHandle() = default;
  KeyHandle* key_ = nullptr;
  std::vector<CertHandle*> certs_;
};

class CertHandle : public ObjectHandle<RingSig> {
 public:
  UserIdHandle* user_id() const { return owner_; }

 private:
  friend class KeyDB;
  friend struct KeyDbAccess;
  CertHandle() = default;
  UserIdHandle* owner_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Databases.

class KeyDB {
 public:
  KeyDbKind kind() const { return backend_->kind(); }
  RingPool& pool() const { return backend_->pool(); }
  KeyDbBackend& backend() const { return *backend_; }
  bool is_writable() const { return backend_->is_writable(); }
  bool is_dirty() const { return backend_->is_dirty(); }
  /// False for a database opened over a public keyring alone: operations that would
  /// create or change secret keys are refused (OWLERR_KEYDB_KEYDBREADONLY).
  bool holds_secrets() const { return holds_secrets_; }
  /// The frozen set of the database's members (valid until the next change), or nullptr
  /// with the code in the pool's last error.
  const RingSet* members() const { return backend_->members(); }

  /// Key handles of the database in the order of the pool's key list.
  std::span<KeyHandle* const> keys();
  /// The handle of a top-level ring key of this database, or nullptr.
  KeyHandle* handle_of(const RingKey* key);

  /// Verifies the signatures not yet checked (all with recheck) and recomputes trust.
  [[nodiscard]] int check(bool recheck);
  /// The same for the signatures of the given keys only (their user IDs and subkeys);
  /// trust is still recomputed over the whole database.
  [[nodiscard]] int check_keys(bool recheck, std::span<KeyHandle* const> keys);
  [[nodiscard]] int commit();
  /// Forgets uncommitted changes (handles of objects that went are marked deleted).
  [[nodiscard]] int revert();
  [[nodiscard]] int reload();

  /// Seconds since 1970 used for expiry and trust: the clock of the pool's context (the
  /// system's when it names none), unless tests fixed it.
  int64_t now() const;
  void set_fixed_time(int64_t t) { fixed_time_ = t; }

  void add_ref() { ++refs_; }
  void release();

 private:
  friend struct KeyDbAccess;
  friend class KeySet;
  KeyDB(std::unique_ptr<KeyDbBackend> backend, bool holds_secrets);
  ~KeyDB();
  KeyDB(const KeyDB&) = delete;
  KeyDB& operator=(const KeyDB&) = delete;

  /// Verifies the signatures of verify, then computes trust over members.
  [[nodiscard]] int check_within(const RingSet* verify, const RingSet* members, bool recheck);

  struct State;
  std::unique_ptr<KeyDbBackend> backend_;
  std::unique_ptr<State> state_;
  bool holds_secrets_ = true;
  int64_t fixed_time_ = 0;
  uint32_t refs_ = 1;
};

/// Makes a KeyDB over a backend and gives its whole-database set. holds_secrets false
/// marks a database without a secret keyring.
Result<Ref<KeySet>> keydb_from_backend(std::unique_ptr<KeyDbBackend> backend,
                                       bool holds_secrets = true);

/// Opens the default keyrings (public trusted, secret), writable, as one union; checks
/// the untested signatures, computes trust and commits before returning.
Result<Ref<KeySet>> keydb_open_default(RingPool& pool, std::string_view pubring,
                                       std::string_view secring);

struct KeyringsOpenFlags {
  /// Writable: the exclusive locks, missing keyrings created, changes committed by the
  /// command. Read-only: shared locks that never wait, nothing created or written.
  bool writable = true;
  /// Check untested signatures and compute trust before returning. Nothing is written:
  /// in a writable database what changed reaches the keyrings with the command's commit,
  /// in a read-only one it stays in memory.
  bool check_and_compute = true;
  /// Read-only: a missing public keyring is an error (OWLERR_NO_FILE); a keyring named
  /// by the user must exist for a command that only reads it.
  bool must_exist = false;
};
/// Opens a public keyring and, when secring is not empty, a secret keyring. Without a
/// secret keyring the database refuses operations on secret keys (holds_secrets()).
/// Opening never writes.
Result<Ref<KeySet>> keydb_open_keyrings(RingPool& pool, std::string_view pubring,
                                        std::string_view secring, KeyringsOpenFlags flags);

/// Read-only databases over imported key data (untrusted): key packets in a buffer, or
/// the bytes of a binary key file (OWLERR_NO_FILE when it cannot be opened). Armored key
/// files are decoded to packets by the key-file import first.
Result<Ref<KeySet>> keydb_open_import_buffer(RingPool& pool, std::span<const uint8_t> bytes);
Result<Ref<KeySet>> keydb_open_import_file(RingPool& pool, std::string_view path);
/// The same over key data the database takes over, or over a key file read in place
/// from start on (see open_import_file_backend).
Result<Ref<KeySet>> keydb_open_import_owned(RingPool& pool, SecureBytes&& bytes);
Result<Ref<KeySet>> keydb_open_import_source(RingPool& pool, std::unique_ptr<KeyFileSource> file, int64_t start);

/// A new empty memory database.
Result<Ref<KeySet>> keydb_new_empty(RingPool& pool);
/// A memory database holding every key of set with all its objects.
Result<Ref<KeySet>> keydb_copy(KeySet* set);
/// A memory database holding every key of each set with all its objects.
Result<Ref<KeySet>> keydb_union(std::span<KeySet* const> sets);

/// Adds every key of src, with all its objects, to dest's database.
[[nodiscard]] int keydb_add_keys(KeySet* dest, KeySet* src);
/// Removes every key of keys from set's database.
[[nodiscard]] int keydb_remove_keys(KeySet* set, KeySet* keys);
/// Adds the objects of set (frozen, over db's pool) to db's backend and brings db's
/// handles and sorted lists in line with it: the first failure, or 0.
[[nodiscard]] int keydb_add_ring_set(KeyDB* db, const RingSet* set);

/// The code of the pool's last failure, or OWLERR_NOMEM when none was stored (an
/// allocation that failed before the pool could record anything).
inline int pool_code(RingPool& pool) {
  const int code = pool.last_error().code;
  return code < 0 ? code : OWLERR_NOMEM;
}

// ---------------------------------------------------------------------------------------
// Sets.

enum class KeySetKind : uint8_t { whole = 1, user_id = 2, key_id = 3, fingerprint = 4, address = 5 };

class KeySet {
 public:
  KeyDB* db() const { return db_; }
  KeySetKind kind() const { return kind_; }
  /// Whether key (a non-deleted handle of this set's database) is a member.
  bool is_member(const KeyHandle* key) const;
  /// Number of member keys.
  size_t count() const;
  /// The member keys in the database's order: one pass over the database, kept while
  /// neither its handles nor the pool's tree change (a command counts its keys, then
  /// lists them).
  const std::vector<KeyHandle*>& members_now() const;
  /// The member key with that 8-byte key ID, or nullptr.
  KeyHandle* lookup(std::span<const uint8_t, 8> key_id);

  /// Keys of this (whole-database) set with a non-deleted user ID that contains text (at
  /// most 256 bytes, ASCII case-insensitive). A filter of a filter: OWLERR_BADPARAM.
  Result<Ref<KeySet>> filter_user_id(std::string_view text);
  /// Keys whose key ID, or the key ID of one of whose subkeys, ends with id (4 or 8 bytes).
  Result<Ref<KeySet>> filter_key_id(std::span<const uint8_t> id);
  /// Keys whose fingerprint, or a subkey's, is fp (16 or 20 bytes).
  Result<Ref<KeySet>> filter_fingerprint(std::span<const uint8_t> fp);
  /// Keys with a non-deleted user ID whose e-mail address (the text between its last "<"
  /// and the ">" after it, or the whole user ID when it has no "<") is address, ASCII
  /// case ignored.
  Result<Ref<KeySet>> filter_address(std::string_view address);
  /// A key text: a fingerprint (parse_fingerprint_text), "0x" and hex digits (key ID),
  /// "<address>" (filter_address), anything else a user-ID fragment. OWLERR_BADPARAM for
  /// an invalid key-ID text, "0x" alone or a text above 256 bytes.
  Result<Ref<KeySet>> filter_text(std::string_view text);

  void add_ref() { ++refs_; }
  void release();

 private:
  friend struct KeyDbAccess;
  friend class KeyDB;
  friend class KeyList;
  KeySet() = default;
  ~KeySet() = default;
  KeyDB* db_ = nullptr;
  KeySetKind kind_ = KeySetKind::whole;
  std::vector<uint8_t> filter_;  // user-ID text or key-ID bytes
  std::vector<KeyList*> lists_;
  // What members_now() found, and the state it holds for.
  struct MemberMemo {
    bool valid = false;
    uint32_t generation = 0;
    uint64_t tree_changes = 0;
    uint64_t frees = 0;
    uint64_t sets_made = 0;
    const RingSet* members = nullptr;
    std::vector<KeyHandle*> keys;
  };
  mutable MemberMemo memo_;
  uint32_t refs_ = 1;
};

/// Parses a key-ID text ("0x" or "0X" and 1..16 hex digits, more digits use the last 16):
/// 4 or 8 bytes, or OWLERR_BADPARAM. Texts without the prefix are not key-ID texts
/// (OWLERR_BADPARAM as well; callers test the prefix first).
Result<std::vector<uint8_t>> parse_key_id_text(std::string_view text);
/// Whether text starts with "0x" or "0X".
bool is_key_id_text(std::string_view text);
/// A fingerprint as users write it: 32 or 40 hexadecimal digits, with or without "0x"
/// before them, blanks allowed around and between them (as the long listing groups
/// them). 16 or 20 bytes, or an empty vector when text is no fingerprint.
std::vector<uint8_t> parse_fingerprint_text(std::string_view text);

// ---------------------------------------------------------------------------------------
// Lists.

enum class KeyOrder : int {
  none = 1,
  user_id_ascending = 2,
  user_id_descending = 3,
  key_id_ascending = 4,
  key_id_descending = 5,
  validity_highest = 6,
  validity_lowest = 7,
  trust_highest = 8,
  trust_lowest = 9,
  bits_largest = 10,
  bits_smallest = 11,
  created_newest = 12,
  created_oldest = 13,
};

class KeyList {
 public:
  /// The keys of set in order (ties broken by key ID ascending); holds a reference to
  /// set. OWLERR_BADPARAM for an order outside 1..13.
  static Result<Ref<KeyList>> create(KeySet* set, KeyOrder order);

  KeySet* set() const { return set_; }
  KeyOrder order() const { return order_; }
  size_t count() const { return keys_.size(); }
  KeyHandle* at(size_t i) const { return i < keys_.size() ? keys_[i] : nullptr; }
  std::span<KeyHandle* const> keys() const { return keys_; }

  void add_ref() { ++refs_; }
  void release();

 private:
  friend struct KeyDbAccess;
  friend class KeyIter;
  KeyList() = default;
  ~KeyList() = default;
  KeySet* set_ = nullptr;
  KeyOrder order_ = KeyOrder::none;
  std::vector<KeyHandle*> keys_;
  std::vector<KeyIter*> iters_;
  uint32_t refs_ = 1;
};

/// Compares the primary user IDs of a and b as the user-ID orders do: letters and digits
/// only, ASCII case ignored; a key without a user ID sorts as an empty one.
int compare_user_id_order(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ---------------------------------------------------------------------------------------
// Iterators.

class KeyIter {
 public:
  /// An iterator before the first key of list; holds a reference to list.
  static Result<Ref<KeyIter>> create(KeyList* list);
  /// A new iterator at the same place.
  Result<Ref<KeyIter>> copy() const;

  KeyList* list() const { return list_; }
  void rewind();
  /// Index of the current key (-1 before the first).
  long index() const { return index_; }
  /// Moves to key; OWLERR_BADPARAM when the list does not hold it.
  [[nodiscard]] int seek(KeyHandle* key);

  /// Next / previous non-deleted key (nullptr at the end); moving rewinds the lower levels.
  KeyHandle* next_key();
  KeyHandle* previous_key();
  SubKeyHandle* next_subkey();
  SubKeyHandle* previous_subkey();
  void rewind_subkey();
  UserIdHandle* next_user_id();
  UserIdHandle* previous_user_id();
  void rewind_user_id();
  /// Certifications need a current user ID (nullptr otherwise).
  CertHandle* next_cert();
  CertHandle* previous_cert();
  void rewind_cert();

  KeyHandle* key() const { return key_; }
  SubKeyHandle* subkey() const { return sub_index_ >= 0 ? subkey_ : nullptr; }
  UserIdHandle* user_id() const { return name_index_ >= 0 ? name_ : nullptr; }
  CertHandle* cert() const { return cert_index_ >= 0 ? cert_ : nullptr; }

  void add_ref() { ++refs_; }
  void release();

 private:
  friend struct KeyDbAccess;
  friend class KeyList;
  KeyIter() = default;
  ~KeyIter() = default;
  void reset_lower();
  KeyList* list_ = nullptr;
  long index_ = -1;
  KeyHandle* key_ = nullptr;
  long sub_index_ = -1;
  SubKeyHandle* subkey_ = nullptr;
  long name_index_ = -1;
  UserIdHandle* name_ = nullptr;
  long cert_index_ = -1;
  CertHandle* cert_ = nullptr;
  uint32_t refs_ = 1;
};

}  // namespace owl

// Internals shared by the key-object sources: the database's handle store and the
// helpers that keep handles, sets and sorted lists in step with the backend.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/errors.h"
#include "keydb/key_db.h"

namespace owl {

struct KeyDB::State {
  // Storage of every handle ever made; handles are never freed while the database lives.
  // Key handles in blocks of kKeyBlock: a ring of many keys makes (and at the end frees)
  // a few hundred blocks, not one allocation per key.
  static constexpr size_t kKeyBlock = 512;
  std::vector<std::unique_ptr<KeyHandle[]>> key_store;
  size_t key_block_used = kKeyBlock;  // handles taken from the last block
  std::vector<std::unique_ptr<SubKeyHandle>> sub_store;
  std::vector<std::unique_ptr<UserIdHandle>> name_store;
  std::vector<std::unique_ptr<CertHandle>> cert_store;
  uint32_t generation = 0;
  /// Live key handles in the order of the pool's key list.
  std::vector<KeyHandle*> keys;
  std::unordered_map<const RingKey*, KeyHandle*> by_ring;
  /// Live key handles sorted by key ID (low 4 bytes, then high 4), made on first lookup.
  std::vector<KeyHandle*> by_key_id;
  bool by_key_id_valid = false;
  /// Normalised primary user IDs for the user-ID orders, made on demand.
  std::unordered_map<const KeyHandle*, std::string> sort_names;
  std::vector<KeySet*> sets;
};

struct KeyDbAccess {
  static KeyDB::State& state(KeyDB* db) { return *db->state_; }
  static KeyDB* make_db(std::unique_ptr<KeyDbBackend> backend, bool holds_secrets);
  static KeySet* make_set(KeyDB* db, KeySetKind kind, std::vector<uint8_t> filter);

  /// Brings the key handles in line with the backend's members: new member keys get
  /// handles, keys that left are marked deleted. With changed, only keys of that set have
  /// their lower handles rebuilt; without, every built key.
  [[nodiscard]] static int sync(KeyDB* db, const RingSet* changed);
  /// Rebuilds the subkey, user-ID and certification handles of key.
  static void build(KeyHandle* key);
  static void mark_deleted(KeyHandle* key);
  /// Moves a user-ID handle and its certification handles over to copies of their
  /// objects (pairs of old and new signatures).
  static void repoint(UserIdHandle* name, RingName* copy,
                      const std::vector<std::pair<RingSig*, RingSig*>>& sigs);
  /// Re-sorts every sorted list of the database (and refreshes their membership), keeping
  /// iterators on their handles.
  static void notify(KeyDB* db);
  /// Sync then notify; the result of sync.
  [[nodiscard]] static int changed(KeyDB* db, const RingSet* changed);

  static void fill_list(KeyList* list);
  static void fix_iterators(KeyList* list, const std::vector<KeyHandle*>& before);
  static void unregister_list(KeyList* list);
  static void unregister_iter(KeyIter* it);
  static const std::string& sort_name(KeyHandle* key);
};

/// The current members, or nullptr.
inline const RingSet* db_members(const KeyDB* db) { return db->members(); }

/// The secret child of key (a key or subkey) that is a member of set, or nullptr.
RingSecret* member_secret(const RingSet* set, RingKey* key);
/// Whether the ring key's algorithm can sign / encrypt.
bool algorithm_can_sign(uint8_t pkalg);
bool algorithm_can_encrypt(uint8_t pkalg);

/// Whether hay contains needle, ASCII letters compared without regard to case.
bool contains_ignoring_case(std::span<const uint8_t> hay, std::span<const uint8_t> needle);
inline std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

/// Letters and digits of a user ID, lower-cased: the key the user-ID orders sort by.
std::string user_id_sort_key(std::span<const uint8_t> text);

}  // namespace owl

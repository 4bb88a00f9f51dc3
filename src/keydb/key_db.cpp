// Databases and their handles: making a KeyDB over a backend, keeping one key handle per
// member key, building the lower handles on demand and marking handles deleted when
// their objects leave the database.
#include "keydb/key_db.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <type_traits>

#include "keydb/byte_source.h"
#include "keydb/key_db_internal.h"
#include "keydb/sig_packet.h"
#include "keydb/trust.h"

namespace owl {

namespace {

// Compares addresses only, so a handle whose object is gone (ring() is nullptr) never matches a
// live object. The scan is linear, over the handles of one key or one user ID.
template <typename H>
H* find_handle(const std::vector<H*>& v, const void* ring) {
  for (H* h : v) {
    if (h->ring() == ring) return h;
  }
  return nullptr;
}

}  // namespace

KeyDB::KeyDB(std::unique_ptr<KeyDbBackend> backend, bool holds_secrets)
    : backend_(std::move(backend)), state_(std::make_unique<State>()), holds_secrets_(holds_secrets) {}

// Defined here because State is only declared in the header, and unique_ptr needs the complete
// type to destroy it.
KeyDB::~KeyDB() = default;

// The count starts at 1 for whoever made the database. The release that takes it to 0 destroys the
// object, so the caller must not touch it afterwards.
void KeyDB::release() {
  if (refs_ > 0 && --refs_ == 0) delete this;
}

int64_t KeyDB::now() const {
  // Zero means "not fixed", so a test cannot fix the time at 0 itself.
  if (fixed_time_ != 0) return fixed_time_;
  const KeyDbContext& c = pool().context();
  return c.clock != nullptr ? c.clock() : static_cast<int64_t>(std::time(nullptr));
}

// The span looks into a vector that sync() replaces, so fetch it again after any add, remove,
// revert or reload. The handles it lists stay valid.
std::span<KeyHandle* const> KeyDB::keys() { return state_->keys; }

KeyHandle* KeyDB::handle_of(const RingKey* key) {
  const auto it = state_->by_ring.find(key);
  return it == state_->by_ring.end() ? nullptr : it->second;
}

int KeyDB::check(bool recheck) {
  const RingSet* members = backend_->members();
  if (members == nullptr) return pool_code(pool());
  return check_within(members, members, recheck);
}

int KeyDB::check_keys(bool recheck, std::span<KeyHandle* const> keys) {
  const RingSet* members = backend_->members();
  if (members == nullptr) return pool_code(pool());
  ScopedRingSet chosen(ring_set_create(pool()));
  if (!chosen) return pool_code(pool());
  for (KeyHandle* k : keys) {
    // A deleted handle has no ring object to look up, so it is passed over, as are null entries
    // and keys of other databases. If nothing is left, no signature is chosen but trust is still
    // recomputed.
    if (k == nullptr || k->deleted() || !members->is_member(k->ring())) continue;
    const int added = chosen->add_with_descendants(members, k->ring());
    if (added < 0) return added;
  }
  return check_within(chosen.get(), members, recheck);
}

// Signatures go first because trust is computed from their results. A failure in either step
// returns before notify().
int KeyDB::check_within(const RingSet* verify, const RingSet* members, bool recheck) {
  int rc = check_signatures_of(pool(), verify, members, recheck);
  if (rc < 0) return rc;
  // Import databases are made with holds_secrets true, so the test of kind() is what turns this
  // argument off for them.
  rc = compute_trust(pool(), members, now(), holds_secrets_ && kind() != KeyDbKind::import);
  if (rc < 0) return rc;
  KeyDbAccess::notify(this);
  return 0;
}

int KeyDB::commit() { return backend_->commit(); }

int KeyDB::revert() {
  const int rc = backend_->revert();
  // Runs even when the backend failed, since the tree may have changed part of the way. nullptr
  // stands for "any key may have changed", and the backend's code takes precedence over that of
  // the sync.
  const int sync = KeyDbAccess::changed(this, nullptr);
  return rc < 0 ? rc : sync;
}

int KeyDB::reload() {
  const int rc = backend_->reload();
  const int sync = KeyDbAccess::changed(this, nullptr);
  return rc < 0 ? rc : sync;
}

// ---- Handles.

std::span<SubKeyHandle* const> KeyHandle::subkeys() {
  // A deleted key is not rebuilt: it returns the list it had last, whose handles are marked
  // deleted too, or an empty one if it was never built.
  if (!built_ && !deleted_) KeyDbAccess::build(this);
  return subkeys_;
}

std::span<UserIdHandle* const> KeyHandle::user_ids() {
  if (!built_ && !deleted_) KeyDbAccess::build(this);
  return names_;
}

UserIdHandle* KeyHandle::primary_user_id() {
  for (UserIdHandle* n : user_ids()) {
    if (!n->deleted()) return n;
  }
  return nullptr;
}

KeyDB* KeyDbAccess::make_db(std::unique_ptr<KeyDbBackend> backend, bool holds_secrets) {
  return new KeyDB(std::move(backend), holds_secrets);
}

// Nothing is freed here: the stores keep the handles, and the key keeps its lists, so pointers
// held by callers can still be asked whether they are deleted.
void KeyDbAccess::mark_deleted(KeyHandle* key) {
  KeyDB::State& st = state(key->db_);
  // Must come before ring_ is cleared, because the ring pointer is the map's key.
  if (key->ring_ != nullptr) st.by_ring.erase(key->ring_);
  st.sort_names.erase(key);
  key->deleted_ = true;
  key->ring_ = nullptr;
  for (SubKeyHandle* s : key->subkeys_) {
    s->deleted_ = true;
    s->ring_ = nullptr;
  }
  for (UserIdHandle* n : key->names_) {
    n->deleted_ = true;
    n->ring_ = nullptr;
    for (CertHandle* c : n->certs_) {
      c->deleted_ = true;
      c->ring_ = nullptr;
    }
  }
}

// Moves existing handles onto the objects that replaced theirs, so callers' pointers carry on
// instead of being marked deleted. sigs holds (old, new) pairs; a certification not named in it
// keeps its object.
void KeyDbAccess::repoint(UserIdHandle* name, RingName* copy,
                          const std::vector<std::pair<RingSig*, RingSig*>>& sigs) {
  name->ring_ = copy;
  for (CertHandle* c : name->certs_) {
    for (const auto& [from, to] : sigs) {
      // The scan goes on after a match, so pairs must not chain: with (a, b) followed by (b, c), a
      // handle on a would end on c.
      if (c->ring_ == from) c->ring_ = to;
    }
  }
}

// Walks the key's children in ring order, reusing the handle of each object that had one, so
// pointers stay the same across rebuilds. It serves both the first use and later refreshes from
// sync().
void KeyDbAccess::build(KeyHandle* key) {
  KeyDB* db = key->db_;
  KeyDB::State& st = state(db);
  const RingSet* members = db->members();
  // built_ stays as it was, so a first build that stops here is tried again on the next use.
  if (key->ring_ == nullptr || members == nullptr) return;
  // The handle already made for ring, or a new one from store.
  auto reuse = [](auto& store, const auto& old, RingObject* ring, auto init) {
    using H = std::remove_pointer_t<typename std::decay_t<decltype(old)>::value_type>;
    H* h = find_handle(old, ring);
    if (h == nullptr) {
      store.emplace_back(new H());
      h = store.back().get();
      init(h);
    }
    return h;
  };
  // Handles of objects that are gone are marked deleted (a user ID's certifications too).
  auto drop_missing = [](const auto& old, const auto& kept) {
    for (auto* h : old) {
      if (std::find(kept.begin(), kept.end(), h) != kept.end()) continue;
      h->deleted_ = true;
      h->ring_ = nullptr;
      // Decided at compile time, because only user-ID handles have certs_.
      if constexpr (std::is_same_v<std::decay_t<decltype(*h)>, UserIdHandle>) {
        for (CertHandle* c : h->certs_) {
          c->deleted_ = true;
          c->ring_ = nullptr;
        }
      }
    }
  };
  std::vector<SubKeyHandle*> subs;
  std::vector<UserIdHandle*> names;
  for (RingObject* c = key->ring_->down; c != nullptr; c = c->next) {
    // The tree belongs to the pool, while members says which of its objects are in this database,
    // so a linked object may still have to be skipped.
    if (!members->is_member(c)) continue;
    if (c->is_subkey()) {
      subs.push_back(reuse(st.sub_store, key->subkeys_, c, [&](SubKeyHandle* h) {
        h->key_ = key;
        h->ring_ = as_key(c);
      }));
    } else if (c->is_user_id()) {
      UserIdHandle* h = reuse(st.name_store, key->names_, c, [&](UserIdHandle* n) {
        n->key_ = key;
        n->ring_ = as_name(c);
      });
      std::vector<CertHandle*> certs;
      for (RingObject* s = c->down; s != nullptr; s = s->next) {
        if (!s->is_sig() || !members->is_member(s)) continue;
        const uint8_t type = as_sig(s)->type;
        // Revocations and other signatures on the user ID get no handle: type 0x13 is listed, 0x30
        // is not.
        if (type < kSigCertGeneric || type > kSigCertPositive) continue;
        certs.push_back(reuse(st.cert_store, h->certs_, s, [&](CertHandle* ch) {
          ch->owner_ = h;
          ch->ring_ = as_sig(s);
        }));
      }
      // Needs the old list, so it must run before certs_ is replaced. The same holds for the
      // subkey and user-ID lists below.
      drop_missing(h->certs_, certs);
      h->certs_ = std::move(certs);
      names.push_back(h);
    }
  }
  drop_missing(key->subkeys_, subs);
  drop_missing(key->names_, names);
  key->subkeys_ = std::move(subs);
  key->names_ = std::move(names);
  key->built_ = true;
  st.sort_names.erase(key);
}

// Works by mark and sweep. With generation 7, every member key found in the pool gets mark_ 7, and
// a key of the previous list still at 6 has left the database and is marked deleted. Without a
// member set it returns early and leaves the handles as they were.
int KeyDbAccess::sync(KeyDB* db, const RingSet* changed) {
  KeyDB::State& st = state(db);
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  const uint32_t gen = ++st.generation;
  std::vector<KeyHandle*> keys;
  keys.reserve(st.keys.size() + 1);
  // Room for every key the pool indexes (subkeys and signers' placeholders too): the map
  // of a large ring is not rehashed over and over as it fills.
  st.by_ring.reserve(db->pool().indexed_keys());
  for (RingKey* k = db->pool().keys(); k != nullptr; k = as_key(k->next)) {
    if (!members->is_member(k)) continue;
    auto it = st.by_ring.find(k);
    if (it == st.by_ring.end()) {
      // The handle first, then the map entry: memory running out on the way leaves no
      // entry without a handle.
      if (st.key_block_used == KeyDB::State::kKeyBlock) {
        std::unique_ptr<KeyHandle[]> block(new KeyHandle[KeyDB::State::kKeyBlock]);
        st.key_store.push_back(std::move(block));
        st.key_block_used = 0;
      }
      // Handles sit in fixed blocks that do not move when key_store grows, so this address stays
      // good for the life of the database.
      KeyHandle* fresh = &st.key_store.back()[st.key_block_used++];
      fresh->db_ = db;
      fresh->ring_ = k;
      it = st.by_ring.emplace(k, fresh).first;
    }
    KeyHandle* h = it->second;
    h->mark_ = gen;
    keys.push_back(h);
    // Goes by the top-level key alone: a changed set holding a new signature but not its key would
    // leave that key's handles as they were. Keys not yet built are left for their first use.
    if (changed == nullptr || changed->is_member(k)) {
      st.sort_names.erase(h);
      if (h->built_) build(h);
    }
  }
  // st.keys is still the previous list here, so this must come before the new one is moved in.
  for (KeyHandle* h : st.keys) {
    if (h->mark_ != gen && !h->deleted_) mark_deleted(h);
  }
  st.keys = std::move(keys);
  st.by_key_id_valid = false;
  return 0;
}

// Listeners are notified even when the sync failed.
int KeyDbAccess::changed(KeyDB* db, const RingSet* changed) {
  const int rc = sync(db, changed);
  notify(db);
  return rc;
}

// ---- Opening databases.

Result<Ref<KeySet>> keydb_from_backend(std::unique_ptr<KeyDbBackend> backend, bool holds_secrets) {
  if (backend == nullptr) return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  KeyDB* db = nullptr;
  KeySet* set = nullptr;
  try {
    db = KeyDbAccess::make_db(std::move(backend), holds_secrets);
    set = KeyDbAccess::make_set(db, KeySetKind::whole, {});
  } catch (const std::bad_alloc&) {
    // db is still null if making the database itself ran out of memory; otherwise this drops the
    // creator's reference and destroys it.
    if (db != nullptr) db->release();
    return Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  }
  db->release();  // the set holds the database now
  // Adopted before the sync, so that a failure there releases the set on return.
  Ref<KeySet> ref = Ref<KeySet>::adopt(set);
  const int rc = KeyDbAccess::sync(db, nullptr);
  if (rc < 0) return Result<Ref<KeySet>>::failure(rc);
  return ref;
}

namespace {

// Check untested signatures and compute trust, in memory: the command's commit writes
// what changed (in a read-only database nothing is ever written).
Result<Ref<KeySet>> check_and_compute(Result<Ref<KeySet>> opened) {
  if (!opened.ok()) return opened;
  const int rc = opened.value()->db()->check(false);
  if (rc < 0) return Result<Ref<KeySet>>::failure(rc);
  return opened;
}

}  // namespace

Result<Ref<KeySet>> keydb_open_default(RingPool& pool, std::string_view pubring,
                                       std::string_view secring) {
  return keydb_open_keyrings(pool, pubring, secring, KeyringsOpenFlags{});
}

Result<Ref<KeySet>> keydb_open_keyrings(RingPool& pool, std::string_view pubring,
                                        std::string_view secring, KeyringsOpenFlags flags) {
  Result<Ref<KeySet>> opened = Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  // Without a secret keyring the public one is opened alone and the database is marked as holding
  // no secrets. must_exist is passed on in this branch only.
  if (secring.empty()) {
    KeyringOpenFlags pub_flags;
    pub_flags.trusted = true;
    pub_flags.writable = flags.writable;
    pub_flags.must_exist = flags.must_exist;
    auto pub = open_keyring_backend(pool, pubring, pub_flags);
    if (!pub.ok()) return Result<Ref<KeySet>>::failure(pub.code());
    opened = keydb_from_backend(std::move(pub.value()), false);
  } else {
    auto both = open_default_keyrings(pool, pubring, secring, flags.writable);
    if (!both.ok()) return Result<Ref<KeySet>>::failure(both.code());
    opened = keydb_from_backend(std::move(both.value()), true);
  }
  if (!flags.check_and_compute) return opened;
  return check_and_compute(std::move(opened));
}

Result<Ref<KeySet>> keydb_open_import_buffer(RingPool& pool, std::span<const uint8_t> bytes) {
  auto backend = open_import_backend(pool, bytes);
  if (!backend.ok()) return Result<Ref<KeySet>>::failure(backend.code());
  return keydb_from_backend(std::move(backend.value()), true);
}

Result<Ref<KeySet>> keydb_open_import_owned(RingPool& pool, SecureBytes&& bytes) {
  auto backend = open_import_backend_owned(pool, std::move(bytes));
  if (!backend.ok()) return Result<Ref<KeySet>>::failure(backend.code());
  return keydb_from_backend(std::move(backend.value()), true);
}

Result<Ref<KeySet>> keydb_open_import_source(RingPool& pool, std::unique_ptr<KeyFileSource> file, int64_t start) {
  auto backend = open_import_file_backend(pool, std::move(file), start);
  if (!backend.ok()) return Result<Ref<KeySet>>::failure(backend.code());
  return keydb_from_backend(std::move(backend.value()), true);
}

Result<Ref<KeySet>> keydb_open_import_file(RingPool& pool, std::string_view path) {
  SecureBytes bytes;
  const int32_t rc = read_key_file(path, bytes);
  if (rc < 0) return Result<Ref<KeySet>>::failure(rc);
  return keydb_open_import_buffer(pool, bytes);
}

Result<Ref<KeySet>> keydb_new_empty(RingPool& pool) {
  auto backend = make_memory_backend(pool);
  if (!backend.ok()) return Result<Ref<KeySet>>::failure(backend.code());
  return keydb_from_backend(std::move(backend.value()), true);
}

// The new database uses the pool of the first set, and ring objects are shared by pointer, so all
// the sets must be over that pool. A null set after the first is refused by keydb_add_keys(), and
// the partly filled database is then dropped.
Result<Ref<KeySet>> keydb_union(std::span<KeySet* const> sets) {
  if (sets.empty() || sets[0] == nullptr) return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  auto made = keydb_new_empty(sets[0]->db()->pool());
  if (!made.ok()) return made;
  for (KeySet* s : sets) {
    const int rc = keydb_add_keys(made.value().get(), s);
    if (rc < 0) return Result<Ref<KeySet>>::failure(rc);
  }
  return made;
}

Result<Ref<KeySet>> keydb_copy(KeySet* set) {
  KeySet* one[] = {set};
  return keydb_union(one);
}

// Gathers the chosen keys into one working set and adds it in a single step, so an error while
// gathering leaves dest unchanged.
int keydb_add_keys(KeySet* dest, KeySet* src) {
  if (dest == nullptr || src == nullptr) return OWLERR_BADPARAM;
  KeyDB* db = dest->db();
  if (!db->is_writable()) return OWLERR_KEYDB_KEYDBREADONLY;
  RingPool& pool = db->pool();
  const RingSet* from = src->db()->members();
  if (from == nullptr) return pool_code(pool);
  ScopedRingSet work(ring_set_create(pool));
  if (!work) return pool_code(pool);
  const KeyDbContext& context = pool.context();
  // Counting can take a pass over the database, so it is done only when someone listens to the
  // progress. With three keys the reports are 1, 2 and 3 of 3.
  const size_t total = context.check_progress != nullptr ? src->count() : 0;
  size_t done = 0;
  for (KeyHandle* k : src->db()->keys()) {
    if (!src->is_member(k)) continue;
    const int rc = work->add_with_descendants(from, k->ring());
    if (rc < 0) return rc;
    if (context.check_progress != nullptr) context.check_progress(context.check_progress_arg, ++done, total);
  }
  // keydb_add_ring_set() requires a frozen set.
  work->freeze();
  return keydb_add_ring_set(db, work.get());
}

int keydb_add_ring_set(KeyDB* db, const RingSet* set) {
  if (db == nullptr || set == nullptr) return OWLERR_BADPARAM;
  const int rc = db->backend().add(set);
  // Only keys in set can have gained objects, so the others keep their built lists.
  const int sync = KeyDbAccess::changed(db, set);
  return rc < 0 ? rc : sync;
}

// A key goes only if it is in both sets. keys may come from another database over the same pool,
// since the match is made through the ring object.
int keydb_remove_keys(KeySet* set, KeySet* keys) {
  if (set == nullptr || keys == nullptr) return OWLERR_BADPARAM;
  KeyDB* db = set->db();
  if (!db->is_writable()) return OWLERR_KEYDB_KEYDBREADONLY;
  // Collected first, so that every membership test sees the database before anything is removed.
  std::vector<RingKey*> doomed;
  for (KeyHandle* k : keys->db()->keys()) {
    if (!keys->is_member(k)) continue;
    KeyHandle* mine = db->handle_of(k->ring());
    if (mine != nullptr && set->is_member(mine)) doomed.push_back(mine->ring());
  }
  int rc = 0;
  for (RingKey* k : doomed) {
    const int r = db->backend().remove(k);
    // One failure does not stop the rest; with several, the last code is returned.
    if (r < 0) rc = r;
  }
  const int sync = KeyDbAccess::changed(db, nullptr);
  return rc < 0 ? rc : sync;
}

}  // namespace owl

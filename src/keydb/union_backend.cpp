// The union backend: several databases seen as one (the public and secret keyrings).
#include <memory>
#include <new>
#include <vector>

#include "env/errors.h"
#include "keydb/keydb_backend.h"
#include "keydb/keyring_file.h"

namespace owl {

namespace {

// Hands a change to every member, whatever the others answered; a failure of any is the
// result.
template <typename F>
int change_every_member(const std::vector<std::unique_ptr<KeyDbBackend>>& members, F change) {
  int result = 0;
  for (const auto& m : members) {
    const int rc = change(*m);
    // A later failure overwrites an earlier one: answers of 0, -5 and -7 give -7.
    if (rc != 0) result = rc;
  }
  return result;
}

}  // namespace

UnionBackend::~UnionBackend() {
  drop_cache();
  // Members go in reverse order of joining, the last opened first.
  while (!members_.empty()) members_.pop_back();
}

// Called wherever the members' contents may differ afterwards. The null pointer makes members()
// build a new union on its next call and keeps the old set from being destroyed twice.
void UnionBackend::drop_cache() {
  ring_set_destroy(cache_);
  cache_ = nullptr;
}

bool UnionBackend::is_writable() const {
  for (const auto& m : members_) {
    if (m->is_writable()) return true;
  }
  return false;
}

bool UnionBackend::is_member(const RingObject* o) const {
  for (const auto& m : members_) {
    if (m->is_member(o)) return true;
  }
  return false;
}

// The union is built on first demand and kept. The caller gets a borrowed pointer that lasts until
// the next drop_cache(), so it must not be held across add, remove, commit, revert, reload or
// add_member. On nullptr nothing is cached, and the next call tries again.
const RingSet* UnionBackend::members() {
  if (cache_ != nullptr) return cache_;
  RingSet* acc = nullptr;
  for (const auto& m : members_) {
    const RingSet* s = m->members();
    if (s == nullptr) {
      ring_set_destroy(acc);
      return nullptr;
    }
    RingSet* next = ring_set_union(acc, s);
    // The old accumulator goes whether or not the union worked, so neither path leaks it; s
    // belongs to the member and is left alone.
    ring_set_destroy(acc);
    if (next == nullptr) return nullptr;
    acc = next;
  }
  if (acc == nullptr) {
    // No member: an empty frozen set.
    RingSet* empty = ring_set_create(pool());
    if (empty == nullptr) return nullptr;
    acc = ring_set_difference(empty, empty);
    ring_set_destroy(empty);
    if (acc == nullptr) return nullptr;
  }
  cache_ = acc;
  return cache_;
}

// Members that accept the set keep it even if another refuses, as nothing is rolled back. The
// cache is therefore dropped and the union marked dirty whatever the result.
int UnionBackend::add(const RingSet* set) {
  const int result = change_every_member(members_, [&](KeyDbBackend& m) { return m.add(set); });
  drop_cache();
  dirty_ = true;
  return result;
}

// A change to an object does not alter which objects the union holds, so the cache is kept and a
// set handed out by members() stays valid.
int UnionBackend::changed(RingObject* o) {
  const int result = change_every_member(members_, [&](KeyDbBackend& m) { return m.changed(o); });
  dirty_ = true;
  notify_changed(o);
  return result;
}

int UnionBackend::remove(RingObject* o) {
  const int result = change_every_member(members_, [&](KeyDbBackend& m) { return m.remove(o); });
  drop_cache();
  dirty_ = true;
  return result;
}

bool UnionBackend::holds_secret_keys() const {
  for (const auto& m : members_) {
    if (m->holds_secret_keys()) return true;
  }
  return false;
}

int UnionBackend::commit() {
  int first = 0;
  // The keyring files switch together; other members commit on their own.
  std::vector<KeyDbBackend*> rings;
  for (const auto& m : members_) {
    if (m->kind() == KeyDbKind::keyring_file) {
      rings.push_back(m.get());
    } else {
      const int rc = m->commit();
      // Negative codes alone count as failures here, and the earliest is returned: -3 followed by
      // -7 gives -3. Later members and the keyring files are still committed.
      if (rc < 0 && first == 0) first = rc;
    }
  }
  const int rc = commit_keyrings_as_one(pool().context(), rings);
  if (rc < 0 && first == 0) first = rc;
  bool still_dirty = false;
  for (const auto& m : members_) still_dirty = still_dirty || m->is_dirty();
  drop_cache();
  // A member whose commit failed keeps its changes pending, and so does the union.
  dirty_ = still_dirty;
  return first;
}

int UnionBackend::revert() {
  int first = 0;
  for (const auto& m : members_) {
    const int rc = m->revert();
    if (rc < 0 && first == 0) first = rc;
  }
  drop_cache();
  dirty_ = false;
  return first;
}

int UnionBackend::reload() {
  int first = 0;
  // The old union goes before the members replace their contents.
  drop_cache();
  for (const auto& m : members_) {
    const int rc = m->reload();
    if (rc < 0 && first == 0) first = rc;
  }
  dirty_ = false;
  return first;
}

int UnionBackend::add_member(std::unique_ptr<KeyDbBackend> member) {
  // A member must share the union's pool, whose ring sets members() combines. The union owns the
  // member once it has joined; on failure the member is destroyed with the parameter.
  if (!member || &member->pool() != &pool()) return pool().fail(OWLERR_BADPARAM);
  try {
    members_.push_back(std::move(member));
  } catch (const std::bad_alloc&) {
    return pool().fail(OWLERR_NOMEM);
  }
  drop_cache();
  return 0;
}

std::unique_ptr<UnionBackend> make_union_backend(RingPool& pool) {
  try {
    return std::make_unique<UnionBackend>(pool);
  } catch (const std::bad_alloc&) {
    pool.fail(OWLERR_NOMEM);
    return nullptr;
  }
}

int union_add_member(UnionBackend& u, std::unique_ptr<KeyDbBackend> member) {
  return u.add_member(std::move(member));
}

KeyDbBackend& as_backend(UnionBackend& u) { return u; }

Result<std::unique_ptr<KeyDbBackend>> open_default_keyrings(RingPool& pool, std::string_view pubring,
                                                            std::string_view secring, bool writable) {
  using R = Result<std::unique_ptr<KeyDbBackend>>;
  std::unique_ptr<UnionBackend> u = make_union_backend(pool);
  if (!u) return R::failure(OWLERR_NOMEM);
  KeyringOpenFlags pub;
  pub.trusted = true;
  pub.writable = writable;
  auto p = open_keyring_backend(pool, pubring, pub);
  if (!p.ok()) return R::failure(p.code());
  // The public ring joins first, so the loops reach it first and the destructor closes it last. An
  // early return below destroys u and with it the ring that has already joined.
  int rc = u->add_member(std::move(*p));
  if (rc < 0) return R::failure(rc);
  KeyringOpenFlags sec;
  sec.secret = true;
  sec.writable = writable;
  auto s = open_keyring_backend(pool, secring, sec);
  if (!s.ok()) return R::failure(s.code());
  rc = u->add_member(std::move(*s));
  if (rc < 0) return R::failure(rc);
  return std::unique_ptr<KeyDbBackend>(std::move(u));
}

}  // namespace owl

// The memory backend: a mutable set of the pool, always writable, nothing to commit.
#include <new>

#include "env/errors.h"
#include "keydb/keydb_backend.h"

namespace owl {

namespace {

// Keeps a set of pool objects in memory with no file behind it, so commit(), revert() and reload()
// just return 0. Changes go to set_, while members() hands out cache_, a copy made when first
// asked for and dropped by add() and remove(). Both sets belong to the backend and go with it.
class MemoryBackend final : public KeyDbBackend {
 public:
  MemoryBackend(RingPool& pool, RingSet* set) : KeyDbBackend(pool), set_(set) {}
  ~MemoryBackend() override {
    ring_set_destroy(cache_);
    ring_set_destroy(set_);
  }

  KeyDbKind kind() const override { return KeyDbKind::memory; }
  bool is_writable() const override { return true; }
  bool is_member(const RingObject* o) const override { return set_->is_member(o); }
  bool is_dirty() const override { return false; }
  const RingSet* members() override {
    // The pointer handed out is good until the next add() or remove().
    if (cache_ == nullptr) cache_ = ring_set_copy(set_);
    return cache_;
  }
  int add(const RingSet* set) override {
    if (set == nullptr) return pool().fail(OWLERR_BADPARAM);
    drop_cache();
    const int n = set_->add_all(set);
    // Counts are not passed on: the caller sees 0 or a negative code.
    return n < 0 ? n : 0;
  }
  // Membership stays the same, so the cached copy is kept.
  int changed(RingObject* o) override {
    notify_changed(o);
    return 0;
  }
  int remove(RingObject* o) override {
    if (o == nullptr) return pool().fail(OWLERR_BADPARAM);
    drop_cache();
    const int n = set_->remove(o);
    return n < 0 ? n : 0;
  }
  int commit() override { return 0; }
  int revert() override { return 0; }
  int reload() override { return 0; }

 private:
  void drop_cache() {
    ring_set_destroy(cache_);
    cache_ = nullptr;
  }
  RingSet* set_;
  RingSet* cache_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<KeyDbBackend>> make_memory_backend(RingPool& pool) {
  using R = Result<std::unique_ptr<KeyDbBackend>>;
  RingSet* set = ring_set_create(pool);
  if (set == nullptr) return R::failure(pool.last_error().code < 0 ? pool.last_error().code : OWLERR_NOMEM);
  try {
    return std::unique_ptr<KeyDbBackend>(std::make_unique<MemoryBackend>(pool, set));
  } catch (const std::bad_alloc&) {
    // No backend was built to own the set, so it is released here.
    ring_set_destroy(set);
    return R::failure(pool.fail(OWLERR_NOMEM));
  }
}

}  // namespace owl

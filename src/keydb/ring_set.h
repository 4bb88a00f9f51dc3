// Ring sets: working views of the pool. An object is a member of a set when its mask
// shares a bit with the set's mask. A mutable set owns exactly one bit and is changed
// by add and remove; a frozen set never changes again and may carry several bits (the
// union of the sets it was made from) or none (empty). Files (RingFile) are sets too:
// their members are the objects they hold.
//
// Sets are made and released through the pool; every operation that returns a set
// returns nullptr on failure and leaves the code in the pool's last error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "keydb/ring_object.h"

namespace owl {

enum class RingSetState : uint8_t { mutable_set = 0, frozen = 1, iterator = 2, file = 3, freed = 4 };

/// Member counts of a set.
struct RingCounts {
  /// by_level[1] top-level keys, [2] their children, [3] grandchildren.
  std::array<size_t, 4> by_level{};
  /// by_kind[k] for RingKind k (1 key and subkey, 2 secret, 3 user ID, 4 signature,
  /// 5 unknown).
  std::array<size_t, 6> by_kind{};
  size_t keys = 0;     // top-level keys
  size_t subkeys = 0;  // subkeys
  size_t total = 0;
};

class RingSet {
 public:
  RingPool* pool() const { return pool_; }
  RingMask mask() const { return mask_; }
  RingSetState state() const { return state_; }
  bool is_mutable() const { return state_ == RingSetState::mutable_set; }
  bool is_member(const RingObject* o) const { return o != nullptr && (o->mask & mask_) != 0; }
  /// Next set in the pool's list (internal use and debugging).
  RingSet* next_in_pool() const { return next_; }

  /// A mutable set becomes frozen. Frozen sets (and files) are left as they are.
  void freeze();

  /// Marks o and each ancestor up to its top-level key, stopping at the first ancestor
  /// already in the set. Needs a mutable set: else OWLERR_BADPARAM.
  [[nodiscard]] int add(RingObject* o);
  /// Adds o (with its ancestors) and every descendant of o that is a member of src;
  /// returns how many objects were added, or a negative code.
  [[nodiscard]] int add_with_descendants(const RingSet* src, RingObject* o);
  /// Every member of src joins (with its ancestors); returns how many were added.
  [[nodiscard]] int add_all(const RingSet* src);
  /// Removes o and all its descendants from the set. Objects left only in the memory
  /// file (and in no other set) are deleted from the pool. Returns how many objects
  /// left the set.
  [[nodiscard]] int remove(RingObject* o);
  /// Removes every member of src; objects left only in the memory file are deleted.
  [[nodiscard]] int remove_all(const RingSet* src);

  /// Counts the members, by level and by kind.
  RingCounts count() const;

 protected:
  friend class RingPool;
  friend class RingIterator;
  RingSet() = default;
  ~RingSet() = default;

  RingSet* next_ = nullptr;
  RingPool* pool_ = nullptr;
  RingMask mask_ = 0;
  RingSetState state_ = RingSetState::freed;
};

// Making and releasing sets. All return nullptr on failure (code in the pool's last
// error: OWLERR_NO_KEYBITS when no bit is free even after garbage collection,
// OWLERR_NOMEM).

/// A new empty mutable set with a fresh bit.
RingSet* ring_set_create(RingPool& pool);
/// A frozen set with the same mask as s.
RingSet* ring_set_copy(const RingSet* s);
/// Frozen copy of a with b's bits added; a missing a gives a copy of b.
RingSet* ring_set_union(const RingSet* a, const RingSet* b);
/// Objects in both a and b, as a frozen set.
RingSet* ring_set_intersection(const RingSet* a, const RingSet* b);
/// Objects of a that are not in b, as a frozen set.
RingSet* ring_set_difference(const RingSet* a, const RingSet* b);
/// Releases a set (not a file; files are closed through the pool). nullptr is ignored.
void ring_set_destroy(RingSet* s);

/// Releases a set when the scope ends.
class ScopedRingSet {
 public:
  explicit ScopedRingSet(RingSet* s = nullptr) : s_(s) {}
  ~ScopedRingSet() { ring_set_destroy(s_); }
  ScopedRingSet(const ScopedRingSet&) = delete;
  ScopedRingSet& operator=(const ScopedRingSet&) = delete;
  RingSet* get() const { return s_; }
  RingSet* operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  RingSet* release() {
    RingSet* s = s_;
    s_ = nullptr;
    return s;
  }
  void reset(RingSet* s = nullptr) {
    ring_set_destroy(s_);
    s_ = s;
  }

 private:
  RingSet* s_;
};

}  // namespace owl

// A cursor over the members of a set, level by level: level 1 top-level keys, level 2
// their children, level 3 grandchildren (signatures on user IDs and subkeys, secrets of
// subkeys). Level 0 is "before everything". The iterator carries the mask of the set
// it walks and keeps that set's bits in use while it lives.
#pragma once

#include <array>

#include "keydb/ring_set.h"

namespace owl {

class RingIterator : public RingSet {
 public:
  /// An iterator over s at level 0, or nullptr (code in the pool's last error).
  static RingIterator* create(const RingSet* s);
  /// Releases the iterator. nullptr is ignored.
  static void destroy(RingIterator* it);

  /// Next at level n (1..3). When the iterator is above level n, moves down to the first
  /// member child of the level n-1 object (the first member key for n = 1); otherwise to
  /// the next member sibling. Returns n, or 0 when there is none (or when the level n-1
  /// object cannot have children); on 0 the position is unchanged.
  int next(int n);
  /// Previous member sibling at level n (the iterator must be at level n or below).
  /// Returns n and resets the levels below, or 0 and moves one level up.
  int previous(int n);
  /// Next object in depth-first order: into the first member child when the current
  /// object can have children, else the next member sibling, climbing up when a list
  /// ends. Returns the new level, or 0 at the end (the iterator then rests at level 1
  /// with no object).
  int next_depth_first();
  /// Positions the iterator on o and its ancestors; returns o's level (0 when o is null).
  int seek(RingObject* o);

  int level() const { return level_; }
  /// The current object at level n (1..3), or nullptr.
  RingObject* object(int n) const { return (n >= 1 && n <= 3) ? cur_[n] : nullptr; }
  /// The current object at the current level.
  RingObject* current() const { return object(level_); }
  /// Sets the level to n (0..3) and clears the levels below it.
  void set_level(int n);

 private:
  friend class RingPool;
  RingIterator() = default;
  ~RingIterator() = default;
  RingObject* first_member(RingObject* o) const;
  RingObject* children_of_level(int n) const;

  int level_ = 0;
  std::array<RingObject*, 4> cur_{};  // [1..3]
};

/// Releases an iterator when the scope ends.
class ScopedRingIterator {
 public:
  explicit ScopedRingIterator(RingIterator* it = nullptr) : it_(it) {}
  ~ScopedRingIterator() { RingIterator::destroy(it_); }
  ScopedRingIterator(const ScopedRingIterator&) = delete;
  ScopedRingIterator& operator=(const ScopedRingIterator&) = delete;
  RingIterator* get() const { return it_; }
  RingIterator* operator->() const { return it_; }
  explicit operator bool() const { return it_ != nullptr; }

 private:
  RingIterator* it_;
};

}  // namespace owl

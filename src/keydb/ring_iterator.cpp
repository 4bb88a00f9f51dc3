/*
 * Moves a cursor through the pool's key tree by following sibling and child links. cur_ holds the
 * path from the key down and level_ says how deep the cursor stands. The stepping methods skip
 * objects outside the set whose mask was copied at creation, while seek does not test membership.
 * Successful moves end in set_level, which drops the deeper entries so that no child outlives a
 * change of parent.
 */
#include "keydb/ring_iterator.h"

#include "keydb/ring_pool.h"

namespace owl {

RingIterator* RingIterator::create(const RingSet* s) {
  if (s == nullptr) return nullptr;
  RingIterator* it = s->pool()->alloc_iterator_record();
  if (it == nullptr) return nullptr;
  it->mask_ = s->mask();
  return it;
}

void RingIterator::destroy(RingIterator* it) {
  if (it == nullptr || it->state_ != RingSetState::iterator) return;
  it->pool_->free_iterator_record(it);
}

RingObject* RingIterator::first_member(RingObject* o) const {
  while (o != nullptr && !is_member(o)) o = o->next;
  return o;
}

// The head of the sibling list at level n, or nullptr when the level n-1 object is
// missing or cannot have children.
RingObject* RingIterator::children_of_level(int n) const {
  if (n == 1) return pool_->keys();
  RingObject* parent = cur_[static_cast<size_t>(n - 1)];
  if (parent == nullptr || !parent->can_have_children()) return nullptr;
  return parent->down;
}

void RingIterator::set_level(int n) {
  if (n < 0) n = 0;
  if (n > 3) n = 3;
  level_ = n;
  for (int i = n + 1; i <= 3; ++i) cur_[static_cast<size_t>(i)] = nullptr;
}

int RingIterator::next(int n) {
  if (n < 1 || n > 3) return 0;
  if (level_ < n) {
    // Level n needs a parent at level n-1: from level 1, next(3) returns 0 while next(2) enters
    // the key's children.
    if (level_ < n - 1) return 0;
    RingObject* first = first_member(children_of_level(n));
    if (first == nullptr) return 0;
    cur_[static_cast<size_t>(n)] = first;
    set_level(n);
    return n;
  }
  RingObject* cur = cur_[static_cast<size_t>(n)];
  if (cur == nullptr) return 0;
  RingObject* x = first_member(cur->next);
  if (x == nullptr) return 0;
  cur_[static_cast<size_t>(n)] = x;
  set_level(n);
  return n;
}

int RingIterator::previous(int n) {
  if (n < 1 || n > 3 || level_ < n) return 0;
  RingObject* cur = cur_[static_cast<size_t>(n)];
  RingObject* prev = nullptr;
  if (cur != nullptr) {
    // Siblings are linked forward only, so the scan starts at the head and keeps the last member
    // seen before cur.
    for (RingObject* o = children_of_level(n); o != nullptr && o != cur; o = o->next) {
      if (is_member(o)) prev = o;
    }
  }
  if (prev != nullptr) {
    cur_[static_cast<size_t>(n)] = prev;
    set_level(n);
    return n;
  }
  cur_[static_cast<size_t>(n)] = nullptr;
  set_level(n - 1);
  return 0;
}

int RingIterator::next_depth_first() {
  if (level_ == 0) {
    if (next(1) == 1) return 1;
    cur_[1] = nullptr;
    set_level(1);
    return 0;
  }
  RingObject* cur = cur_[static_cast<size_t>(level_)];
  if (cur == nullptr) return 0;
  if (level_ < 3 && cur->can_have_children()) {
    RingObject* c = first_member(cur->down);
    if (c != nullptr) {
      cur_[static_cast<size_t>(level_ + 1)] = c;
      set_level(level_ + 1);
      return level_;
    }
  }
  for (int l = level_; l >= 1; --l) {
    RingObject* x = first_member(cur_[static_cast<size_t>(l)]->next);
    if (x != nullptr) {
      cur_[static_cast<size_t>(l)] = x;
      set_level(l);
      return l;
    }
  }
  // Level 1 with no object marks the end: this method then keeps returning 0 until the cursor is
  // moved, for instance by set_level(0).
  cur_[1] = nullptr;
  set_level(1);
  return 0;
}

int RingIterator::seek(RingObject* o) {
  if (o == nullptr) return 0;
  const int lvl = o->level();
  if (lvl > 3) return 0;
  RingObject* x = o;
  for (int l = lvl; l >= 1; --l) {
    cur_[static_cast<size_t>(l)] = x;
    x = x->parent();
  }
  set_level(lvl);
  return lvl;
}

}  // namespace owl

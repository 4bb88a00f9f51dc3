/*
 * Changes, counts and combines sets by working on the mask bits of the pool's objects. Adding
 * marks bits upwards through parents, while removal goes down the tree through the pool's
 * delete_subtree. Combining two sets is done on their masks alone where those settle the answer;
 * otherwise the pool is walked and a fresh bit marks the result. Bits and set records come from
 * the pool, and results are made in a's pool, so both operands must belong to the same one.
 */
#include "keydb/ring_set.h"

#include "keydb/ring_iterator.h"
#include "keydb/ring_pool.h"

namespace owl {

void RingSet::freeze() {
  if (state_ == RingSetState::mutable_set) state_ = RingSetState::frozen;
}

int RingSet::add(RingObject* o) {
  if (!is_mutable() || o == nullptr) return pool_->fail(OWLERR_BADPARAM);
  int n = 0;
  for (RingObject* x = o; x != nullptr; x = x->parent()) {
    // A member's ancestors are members too, so the climb can end here. Adding a signature under a
    // new user ID of a key already in the set returns 2.
    if ((x->mask & mask_) != 0) break;
    x->mask |= mask_;
    ++n;
  }
  return n;
}

int RingSet::add_with_descendants(const RingSet* src, RingObject* o) {
  if (!is_mutable() || o == nullptr) return pool_->fail(OWLERR_BADPARAM);
  int n = add(o);
  if (n < 0) return n;
  walk_tree(o, [&](RingObject* d) {
    // add cannot fail here, as its conditions were checked above, and it counts only newly marked
    // objects, so an ancestor pulled in by one descendant isn't counted twice.
    if (d != o && (src == nullptr || src->is_member(d)) && !is_member(d)) n += add(d);
  });
  return n;
}

int RingSet::add_all(const RingSet* src) {
  if (!is_mutable() || src == nullptr) return pool_->fail(OWLERR_BADPARAM);
  int n = 0;
  walk_pool(*pool_, [&](RingObject* o) {
    if (src->is_member(o) && !is_member(o)) n += add(o);
  });
  return n;
}

int RingSet::remove(RingObject* o) {
  if (!is_mutable() || o == nullptr) return pool_->fail(OWLERR_BADPARAM);
  int n = 0;
  // Counted first, because delete_subtree takes the bits away and may delete the objects.
  walk_tree(o, [&](RingObject* d) {
    if (is_member(d)) ++n;
  });
  pool_->delete_subtree(o, false, mask_);
  return n;
}

int RingSet::remove_all(const RingSet* src) {
  if (!is_mutable() || src == nullptr) return pool_->fail(OWLERR_BADPARAM);
  int n = 0;
  walk_pool(*pool_, [&](RingObject* o) {
    if (is_member(o) && src->is_member(o)) ++n;
  });
  for (RingObject* k = pool_->keys(); k != nullptr;) {
    // Read before the call, which may delete k.
    RingObject* next = k->next;
    pool_->delete_subtree(k, false, mask_, src);
    k = next;
  }
  return n;
}

RingCounts RingSet::count() const {
  RingCounts c;
  walk_pool(*pool_, [&](RingObject* o) {
    if (!is_member(o)) return;
    const int level = o->level();
    // A subkey adds one each to by_level[2], by_kind[1], subkeys and total.
    if (level <= 3) ++c.by_level[static_cast<size_t>(level)];
    ++c.by_kind[static_cast<size_t>(o->kind())];
    if (o->is_top_key()) ++c.keys;
    if (o->is_subkey()) ++c.subkeys;
    ++c.total;
  });
  return c;
}

// ---------------------------------------------------------------------------------

namespace {

RingSet* new_frozen(RingPool& pool, RingMask mask) {
  return pool.alloc_set_record(mask, RingSetState::frozen);
}

// A frozen set with a fresh bit marking every object for which in(o) holds; an empty
// frozen set (the bit given back) when there is none.
template <typename In>
RingSet* new_marked(RingPool& pool, In&& in) {
  // The record comes first: making it may run the purge, whose collection would take
  // back a bit that no live set owns yet.
  RingSet* s = pool.alloc_set_record(0, RingSetState::frozen);
  if (s == nullptr) return nullptr;
  const int bit = pool.allocate_bit();
  if (bit < 0) {
    pool.free_set_record(s);
    return nullptr;
  }
  const RingMask m = static_cast<RingMask>(1u << bit);
  bool any = false;
  walk_pool(pool, [&](RingObject* o) {
    if (in(o)) {
      o->mask |= m;
      any = true;
    }
  });
  if (any) {
    // Until this call the record has mask 0 and does not own the bit, so nothing that may purge
    // can be put between allocate_bit and here.
    pool.set_record_mask(s, m);
  } else {
    pool.release_bit(bit);
  }
  return s;
}

}  // namespace

RingSet* ring_set_create(RingPool& pool) {
  // The record is made before the bit for the same reason as in new_marked.
  RingSet* s = pool.alloc_set_record(0, RingSetState::mutable_set);
  if (s == nullptr) return nullptr;
  const int bit = pool.allocate_bit();
  if (bit < 0) {
    pool.free_set_record(s);
    return nullptr;
  }
  pool.set_record_mask(s, static_cast<RingMask>(1u << bit));
  return s;
}

RingSet* ring_set_copy(const RingSet* s) {
  if (s == nullptr) return nullptr;
  return new_frozen(*s->pool(), s->mask());
}

RingSet* ring_set_union(const RingSet* a, const RingSet* b) {
  if (a == nullptr) return ring_set_copy(b);
  if (b == nullptr) return ring_set_copy(a);
  // Masks 0x02 and 0x04 give 0x06, which matches objects carrying either bit, so no object is
  // touched.
  return new_frozen(*a->pool(), static_cast<RingMask>(a->mask() | b->mask()));
}

RingSet* ring_set_intersection(const RingSet* a, const RingSet* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  const RingMask am = a->mask(), bm = b->mask();
  // With a 0x06 and b 0x0E, each bit of a is also in b, so a's members all belong to b and a is
  // the answer.
  if ((am & ~bm) == 0) return ring_set_copy(a);
  if ((bm & ~am) == 0) return ring_set_copy(b);
  // ANDing the masks would not do: an object with mask 0x06 is in both 0x02 and 0x04, which share
  // no bit.
  return new_marked(*a->pool(), [&](const RingObject* o) { return a->is_member(o) && b->is_member(o); });
}

RingSet* ring_set_difference(const RingSet* a, const RingSet* b) {
  if (a == nullptr) return nullptr;
  if (b == nullptr || b->mask() == 0) return ring_set_copy(a);
  if ((a->mask() & ~b->mask()) == 0) return new_frozen(*a->pool(), 0);
  // Dropping b's bits from a's mask is not enough: with a 0x06 and b 0x04, an object with mask
  // 0x06 would stay in through 0x02.
  return new_marked(*a->pool(), [&](const RingObject* o) { return a->is_member(o) && !b->is_member(o); });
}

void ring_set_destroy(RingSet* s) {
  if (s == nullptr) return;
  switch (s->state()) {
    case RingSetState::mutable_set:
    case RingSetState::frozen:
      s->pool()->free_set_record(s);
      break;
    // RingSet has no virtual destructor, so the state tells which type to release.
    case RingSetState::iterator:
      RingIterator::destroy(static_cast<RingIterator*>(s));
      break;
    default:
      break;  // files are closed through the pool; freed records are left alone
  }
}

}  // namespace owl

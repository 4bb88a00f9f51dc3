/*
 * Walks sets of pool objects as a tree of up to three levels: keys, what hangs on a key, and what
 * hangs on that. The iterator keeps one current object for each level plus the level it stands on,
 * and next, previous, seek and next_depth_first all move that same state, so the order of calls
 * matters throughout. Objects outside the set are passed over. Each test starts from a fresh small
 * ring, built in SetUp, whose file serves as the set holding everything.
 */
#include "keydb/ring_iterator.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "keydb/ring_pool.h"
#include "keydb/ring_util.h"

namespace owl {
namespace {

class RingIteratorTest : public testing::Test {
 protected:
  void SetUp() override { r.build(pool); }
  std::vector<std::pair<int, RingObject*>> depth_first(const RingSet* s) {
    std::vector<std::pair<int, RingObject*>> v;
    ScopedRingIterator it(RingIterator::create(s));
    int l;
    while ((l = it->next_depth_first()) != 0) v.emplace_back(l, it->current());
    // The end state is checked on every walk: back at level 1 with no current object, and a
    // further call returns 0 again.
    EXPECT_EQ(it->level(), 1);
    EXPECT_EQ(it->current(), nullptr);
    EXPECT_EQ(it->next_depth_first(), 0);  // stays at the end
    return v;
  }
  RingPool pool;
  test::SmallRing r;
};

TEST_F(RingIteratorTest, DepthFirstVisitsMembersInTreeOrder) {
  using V = std::vector<std::pair<int, RingObject*>>;
  EXPECT_EQ(depth_first(r.file),
            (V{{1, r.alice},         {2, r.alice_secret},     {2, r.alice_revocation},
               {2, r.alice_name},    {3, r.alice_self},       {3, r.bob_on_alice},
               {2, r.alice_sub},     {3, r.alice_sub_secret}, {3, r.alice_binding},
               {1, r.bob},           {2, r.bob_name},         {3, r.bob_self}}));
  // Only members: bob's certification of alice and what leads to it, and bob's key.
  ScopedRingSet s(ring_set_create(pool));
  // Adding a signature also brings in its user ID and key, hence 3. Adding a key brings in none of
  // its children, hence 1 for bob, and the walk shows him alone.
  ASSERT_EQ(s->add(r.bob_on_alice), 3);
  ASSERT_EQ(s->add(r.bob), 1);
  EXPECT_EQ(depth_first(s.get()),
            (V{{1, r.alice}, {2, r.alice_name}, {3, r.bob_on_alice}, {1, r.bob}}));
  ScopedRingSet empty(ring_set_create(pool));
  EXPECT_TRUE(depth_first(empty.get()).empty());
}

TEST_F(RingIteratorTest, NextByLevel) {
  ScopedRingIterator it(RingIterator::create(r.file));
  EXPECT_EQ(it->level(), 0);
  // next(2) steps through the children of the current level 1 object, so next(1) has to come
  // first.
  EXPECT_EQ(it->next(2), 0);  // nothing at level 1 yet
  EXPECT_EQ(it->next(1), 1);
  EXPECT_EQ(it->object(1), r.alice);
  EXPECT_EQ(it->next(2), 2);
  EXPECT_EQ(it->object(2), r.alice_secret);
  EXPECT_EQ(it->next(3), 0);  // a secret has no children
  // The failed next(3) left level 2 where it was, so this goes on to the revocation and the
  // following call to the user ID.
  EXPECT_EQ(it->next(2), 2);
  EXPECT_EQ(it->next(2), 2);
  EXPECT_EQ(it->object(2), r.alice_name);
  EXPECT_EQ(it->next(3), 3);
  EXPECT_EQ(it->object(3), r.alice_self);
  EXPECT_EQ(it->next(3), 3);
  EXPECT_EQ(it->object(3), r.bob_on_alice);
  EXPECT_EQ(it->next(3), 0);
  EXPECT_EQ(it->object(3), r.bob_on_alice);  // unchanged after the end of a list
  EXPECT_EQ(it->next(2), 2);
  EXPECT_EQ(it->object(2), r.alice_sub);
  EXPECT_EQ(it->object(3), nullptr);  // moving at level 2 clears level 3
  // The subkey was the last child. Running out at level 2 doesn't disturb level 1, so next(1)
  // still moves from alice to bob.
  EXPECT_EQ(it->next(2), 0);
  EXPECT_EQ(it->next(1), 1);
  EXPECT_EQ(it->object(1), r.bob);
  EXPECT_EQ(it->level(), 1);
  EXPECT_EQ(it->next(1), 0);
}

TEST_F(RingIteratorTest, PreviousStepsBackThenClimbs) {
  ScopedRingIterator it(RingIterator::create(r.file));
  ASSERT_EQ(it->seek(r.bob_on_alice), 3);
  EXPECT_EQ(it->object(2), r.alice_name);
  EXPECT_EQ(it->object(1), r.alice);
  EXPECT_EQ(it->previous(3), 3);
  EXPECT_EQ(it->current(), r.alice_self);
  // Returning 0 here doesn't mean the position is lost: the iterator now stands on the parent,
  // ready for previous(2).
  EXPECT_EQ(it->previous(3), 0);  // first of its list: one level up
  EXPECT_EQ(it->level(), 2);
  EXPECT_EQ(it->current(), r.alice_name);
  EXPECT_EQ(it->previous(2), 2);
  EXPECT_EQ(it->current(), r.alice_revocation);
  ASSERT_EQ(it->next(1), 1);  // bob
  EXPECT_EQ(it->previous(1), 1);
  EXPECT_EQ(it->current(), r.alice);
  EXPECT_EQ(it->object(2), nullptr);
  // Alice is the first key, so there is nothing to climb to except level 0, the state of a new
  // iterator.
  EXPECT_EQ(it->previous(1), 0);
  EXPECT_EQ(it->level(), 0);

  // Previous skips objects that are not members.
  ScopedRingSet s(ring_set_create(pool));
  ASSERT_GT(s->add(r.alice_revocation), 0);
  // The user ID lies between these two children but isn't in the set, so previous must step over
  // it.
  ASSERT_GT(s->add(r.alice_sub), 0);
  ScopedRingIterator it2(RingIterator::create(s.get()));
  ASSERT_EQ(it2->seek(r.alice_sub), 2);
  EXPECT_EQ(it2->previous(2), 2);
  EXPECT_EQ(it2->current(), r.alice_revocation);
}

TEST_F(RingIteratorTest, SeekThenGoOnInDepthFirstOrder) {
  ScopedRingIterator it(RingIterator::create(r.file));
  EXPECT_EQ(it->seek(r.alice_binding), 3);
  EXPECT_EQ(it->object(2), r.alice_sub);
  // The binding is the last object under alice, so the walk climbs two levels and goes on with the
  // next key.
  EXPECT_EQ(it->next_depth_first(), 1);
  EXPECT_EQ(it->current(), r.bob);
  EXPECT_EQ(it->seek(r.bob), 1);
  EXPECT_EQ(it->object(2), nullptr);
  // Level 0 means before the first key, so the walk starts over although bob was current.
  it->set_level(0);
  EXPECT_EQ(it->next_depth_first(), 1);
  EXPECT_EQ(it->current(), r.alice);
}

TEST_F(RingIteratorTest, AnIteratorKeepsItsBitsInUse) {
  RingSet* s = ring_set_create(pool);
  ASSERT_EQ(s->add(r.bob_self), 3);
  // Saved now, because the set can't be asked for its mask once it is destroyed.
  const RingMask bit = s->mask();
  RingIterator* it = RingIterator::create(s);
  ring_set_destroy(s);
  // The iterator still holds the bit, so this collection must neither free it nor clear it from
  // the members.
  pool.garbage_collect();
  EXPECT_NE(pool.in_use_mask() & bit, 0);
  EXPECT_TRUE(it->is_member(r.bob_self));
  RingIterator::destroy(it);
  // With the last holder gone, the collection frees the bit and removes it from every object, so a
  // later set won't inherit old members.
  pool.garbage_collect();
  EXPECT_EQ(pool.in_use_mask() & bit, 0);
  EXPECT_EQ(r.bob_self->mask & bit, 0);
}

}  // namespace
}  // namespace owl

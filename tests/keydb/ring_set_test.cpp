#include "keydb/ring_set.h"

#include <gtest/gtest.h>

#include "env/errors.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_util.h"

namespace owl {
namespace {

class RingSetTest : public testing::Test {
 protected:
  void SetUp() override { r.build(pool); }
  RingPool pool;
  test::SmallRing r;
};

TEST_F(RingSetTest, AddMarksAncestorsUpToTheFirstOneAlreadyIn) {
  ScopedRingSet s(ring_set_create(pool));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_mutable());
  EXPECT_EQ(s->add(r.alice_binding), 3);  // binding, subkey, alice
  EXPECT_TRUE(s->is_member(r.alice_sub));
  EXPECT_TRUE(s->is_member(r.alice));
  EXPECT_FALSE(s->is_member(r.alice_sub_secret));
  EXPECT_EQ(s->add(r.alice_self), 2);  // alice is in already: the walk stops there
  EXPECT_EQ(s->add(r.alice_self), 0);

  s->freeze();
  EXPECT_EQ(s->state(), RingSetState::frozen);
  EXPECT_EQ(s->add(r.bob), OWLERR_BADPARAM);
  EXPECT_EQ(s->remove(r.alice), OWLERR_BADPARAM);
}

TEST_F(RingSetTest, AddWithDescendantsTakesOnlyMembersOfTheSource) {
  ScopedRingSet src(ring_set_create(pool));
  ASSERT_EQ(src->add(r.bob_on_alice), 3);
  ASSERT_EQ(src->add(r.alice_sub_secret), 2);
  ScopedRingSet s(ring_set_create(pool));
  // alice, her user ID, bob's signature, the subkey and its secret (not alice's own).
  EXPECT_EQ(s->add_with_descendants(src.get(), r.alice), 5);
  EXPECT_TRUE(s->is_member(r.bob_on_alice));
  EXPECT_FALSE(s->is_member(r.alice_self));
  EXPECT_FALSE(s->is_member(r.alice_secret));
  EXPECT_FALSE(s->is_member(r.alice_binding));
  // The file as source: everything under alice joins.
  ScopedRingSet all(ring_set_create(pool));
  EXPECT_EQ(all->add_with_descendants(r.file, r.alice), 9);
  EXPECT_EQ(all->add_all(r.file), 3);  // bob's three objects
  RingCounts c = all->count();
  EXPECT_EQ(c.total, 12u);
  EXPECT_EQ(c.keys, 2u);
  EXPECT_EQ(c.subkeys, 1u);
  EXPECT_EQ(c.by_level[1], 2u);
  EXPECT_EQ(c.by_level[2], 5u);  // secret, revocation, user ID, subkey; bob's user ID
  EXPECT_EQ(c.by_level[3], 5u);
  EXPECT_EQ(c.by_kind[static_cast<size_t>(RingKind::sig)], 5u);
  EXPECT_EQ(c.by_kind[static_cast<size_t>(RingKind::secret)], 2u);
  EXPECT_EQ(c.by_kind[static_cast<size_t>(RingKind::name)], 2u);
  EXPECT_EQ(c.by_kind[static_cast<size_t>(RingKind::key)], 3u);
}

TEST_F(RingSetTest, RemoveTakesDescendantsAndDeletesWhatOnlyMemoryHeld) {
  ScopedRingSet s(ring_set_create(pool));
  ScopedRingSet other(ring_set_create(pool));
  ASSERT_EQ(s->add_all(r.file), 12);
  // A new certification made in memory, held by s and by other.
  RingSig* fresh = pool.new_sig(r.bob_name, r.alice);
  const uint8_t body[] = {4, 0x10};
  ASSERT_EQ(pool.set_memory_packet(fresh, body), 0);
  ASSERT_EQ(s->add(fresh), 1);
  ASSERT_EQ(other->add(fresh), 3);

  EXPECT_EQ(s->remove(r.bob), 4);  // bob, his user ID, two signatures
  EXPECT_FALSE(s->is_member(r.bob_name));
  EXPECT_TRUE(s->is_member(r.alice));
  EXPECT_TRUE(r.file->is_member(r.bob_self));  // the file keeps its objects
  EXPECT_TRUE(other->is_member(fresh));       // still held by the other set

  // Removing it from the other set too leaves it in the memory file alone: deleted.
  const size_t before = pool.object_count();
  EXPECT_EQ(other->remove(r.bob), 3);
  EXPECT_EQ(pool.object_count(), before - 1);
  EXPECT_EQ(r.bob_name->down, r.bob_self);
  EXPECT_EQ(r.bob_self->next, nullptr);
}

TEST_F(RingSetTest, RemoveAllTakesTheSourcesMembersOnly) {
  ScopedRingSet s(ring_set_create(pool));
  ASSERT_EQ(s->add_all(r.file), 12);
  ScopedRingSet sigs(ring_set_create(pool));
  ASSERT_EQ(sigs->add(r.alice_self), 3);
  EXPECT_EQ(s->remove_all(sigs.get()), 3);
  EXPECT_FALSE(s->is_member(r.alice_self));
  EXPECT_FALSE(s->is_member(r.alice));
  EXPECT_TRUE(s->is_member(r.bob_on_alice));  // not in the source: stays
  EXPECT_EQ(pool.object_count(), 12u);        // the file holds everything: nothing deleted
}

TEST_F(RingSetTest, Algebra) {
  ScopedRingSet a(ring_set_create(pool));
  ScopedRingSet b(ring_set_create(pool));
  ASSERT_EQ(a->add(r.alice_self), 3);  // alice, her user ID, her self-signature
  ASSERT_EQ(b->add(r.bob_on_alice), 3);
  ASSERT_EQ(b->add(r.bob_self), 3);

  ScopedRingSet u(ring_set_union(a.get(), b.get()));
  EXPECT_EQ(u->state(), RingSetState::frozen);
  EXPECT_EQ(u->mask(), a->mask() | b->mask());
  EXPECT_EQ(u->count().total, 7u);
  ScopedRingSet u2(ring_set_union(nullptr, b.get()));
  EXPECT_EQ(u2->mask(), b->mask());

  const RingMask in_use = pool.in_use_mask();
  ScopedRingSet i(ring_set_intersection(a.get(), b.get()));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->count().total, 2u);  // alice and her user ID
  EXPECT_TRUE(i->is_member(r.alice_name));
  EXPECT_FALSE(i->is_member(r.alice_self));
  EXPECT_NE(i->mask() & ~in_use, 0);  // a fresh bit
  // Bits of one inside the other: a copy, no new bit.
  ScopedRingSet iu(ring_set_intersection(a.get(), u.get()));
  EXPECT_EQ(iu->mask(), a->mask());

  ScopedRingSet d(ring_set_difference(b.get(), a.get()));
  EXPECT_EQ(d->count().total, 4u);  // bob's signature on alice, bob, his user ID and sig
  EXPECT_FALSE(d->is_member(r.alice));
  ScopedRingSet d_empty(ring_set_difference(a.get(), u.get()));
  EXPECT_EQ(d_empty->mask(), 0);
  ScopedRingSet d_copy(ring_set_difference(a.get(), nullptr));
  EXPECT_EQ(d_copy->mask(), a->mask());
  ScopedRingSet c(ring_set_copy(b.get()));
  EXPECT_EQ(c->mask(), b->mask());
  EXPECT_EQ(c->state(), RingSetState::frozen);
}

TEST_F(RingSetTest, IntersectionOfDisjointSetsIsEmptyAndGivesItsBitBack) {
  ScopedRingSet a(ring_set_create(pool));
  ScopedRingSet b(ring_set_create(pool));
  ASSERT_EQ(a->add(r.alice_secret), 2);
  ASSERT_EQ(b->add(r.bob_self), 3);
  const RingMask in_use = pool.in_use_mask();
  ScopedRingSet i(ring_set_intersection(a.get(), b.get()));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->mask(), 0);
  EXPECT_EQ(i->state(), RingSetState::frozen);
  EXPECT_EQ(pool.in_use_mask(), in_use);
  // A difference that leaves nothing behaves the same.
  ScopedRingSet a2(ring_set_copy(a.get()));
  ScopedRingSet d(ring_set_difference(a.get(), r.file));
  EXPECT_EQ(d->mask(), 0);
  EXPECT_EQ(pool.in_use_mask(), in_use);
}

TEST_F(RingSetTest, FilesAreReadLikeSets) {
  EXPECT_EQ(r.file->state(), RingSetState::file);
  EXPECT_EQ(r.file->count().total, 12u);
  ScopedRingSet copy(ring_set_copy(r.file));
  EXPECT_TRUE(copy->is_member(r.bob_self));
  ring_set_destroy(r.file);  // ignored: files are closed through the pool
  EXPECT_EQ(r.file->state(), RingSetState::file);
}

}  // namespace
}  // namespace owl

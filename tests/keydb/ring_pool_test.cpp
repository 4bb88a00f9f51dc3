#include "keydb/ring_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "env/env.h"
#include "env/errors.h"
#include "keydb/ring_iterator.h"
#include "keydb/ring_set.h"
#include "keydb/ring_util.h"

namespace owl {
namespace {

using test::key_id;

// Lists direct children only, in the order of their sibling links.
std::vector<RingObject*> children(const RingObject* o) {
  std::vector<RingObject*> v;
  for (RingObject* c = o->first_child(); c != nullptr; c = c->next) v.push_back(c);
  return v;
}

TEST(RingPool, ChildrenFollowTheTreeOrder) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  // secret, direct signatures, user IDs, then subkeys - whatever the order of making.
  EXPECT_EQ(children(r.alice), (std::vector<RingObject*>{r.alice_secret, r.alice_revocation,
                                                         r.alice_name, r.alice_sub}));
  EXPECT_EQ(children(r.alice_name), (std::vector<RingObject*>{r.alice_self, r.bob_on_alice}));
  EXPECT_EQ(children(r.alice_sub),
            (std::vector<RingObject*>{r.alice_sub_secret, r.alice_binding}));

  // A second secret goes first; a new user ID after the last user ID; an unknown packet
  // at the end; a new signature after the last signature.
  RingSecret* s2 = pool.new_secret(r.alice, 0x5555);
  RingName* n2 = pool.new_name(r.alice, 4, 0x6666);
  RingUnknown* u = pool.new_unknown(r.alice, 0xB8, 0x7777);
  RingSig* direct2 = pool.new_sig(r.alice, r.bob);
  EXPECT_EQ(children(r.alice),
            (std::vector<RingObject*>{s2, r.alice_secret, r.alice_revocation, direct2,
                                      r.alice_name, n2, r.alice_sub, u}));

  // Moves the user ID ahead of the other user IDs only; secrets and direct signatures stay in
  // front of it.
  pool.make_primary_name(n2);
  EXPECT_EQ(children(r.alice),
            (std::vector<RingObject*>{s2, r.alice_secret, r.alice_revocation, direct2, n2,
                                      r.alice_name, r.alice_sub, u}));
  pool.make_primary_name(n2);  // already first: nothing moves
  EXPECT_EQ(r.alice_revocation->next, direct2);

  EXPECT_EQ(pool.keys(), r.alice);  // made last, so first in the key list
  EXPECT_EQ(r.alice->next, r.bob);
  EXPECT_EQ(r.alice_self->signer(), r.alice);
  // The flag marks a signature attached straight to a key, as opposed to one on a user ID.
  EXPECT_TRUE(r.alice_revocation->flags & kRingFlagSigOnKey);
  EXPECT_FALSE(r.alice_self->flags & kRingFlagSigOnKey);
  // Levels count from 1 at the top key: alice, her subkey, then the binding. top_key climbs all
  // the way up, past the subkey.
  EXPECT_EQ(r.alice_binding->level(), 3);
  EXPECT_EQ(r.alice_binding->top_key(), r.alice);
  EXPECT_EQ(u->kind(), RingKind::unknown);
  EXPECT_EQ(r.alice_sub->kind(), RingKind::key);
  EXPECT_TRUE(r.alice_sub->is_subkey());
}

TEST(RingPool, ObjectsStayCompact) {
  EXPECT_LE(sizeof(RingKey), 64u);
  EXPECT_LE(sizeof(RingName), 64u);
  EXPECT_LE(sizeof(RingSig), 56u);
  // A ring of 10,000 keys with 100,000 signatures costs at most 64 bytes per object.
  RingPool pool;
  RingFile* f = pool.open_file(nullptr);
  std::vector<RingKey*> keys;
  int64_t pos = 0;
  for (uint32_t i = 0; i < 10000; ++i) {
    // The IDs vary with i in both arguments, so every key is distinct and the key index is filled
    // widely.
    RingKey* k = pool.new_key(17, key_id(i, static_cast<uint8_t>(i)));
    ASSERT_EQ(pool.set_position(k, f, pos += 100), 0);
    RingName* n = pool.new_name(k, 20, i);
    ASSERT_EQ(pool.set_position(n, f, pos += 100), 0);
    for (uint32_t j = 0; j < 10; ++j) {
      // The first signature is the key's own and the rest come from earlier keys. The very first
      // key has no earlier ones and signs for itself, which also avoids a modulo by zero.
      RingKey* signer = j == 0 ? k : keys.empty() ? k : keys[(i * 7 + j) % keys.size()];
      RingSig* s = pool.new_sig(n, signer);
      ASSERT_EQ(pool.set_position(s, f, pos += 100), 0);
    }
    keys.push_back(k);
  }
  // 10,000 keys, each with one user ID and ten signatures, make 12 objects per key.
  EXPECT_EQ(pool.object_count(), 120000u);
  EXPECT_LE(pool.structure_bytes() / pool.object_count(), 64u);
}

TEST(RingPool, KeyIndexFindsRsaVariantsAsRsa) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  EXPECT_EQ(pool.find_key_in_pool(1, key_id(1)), r.alice);
  EXPECT_EQ(pool.find_key_in_pool(3, key_id(1)), r.alice);  // sign-only RSA counts as 1
  // The key ID alone isn't enough: the algorithm must match as well, with the RSA variants treated
  // as one.
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(1)), nullptr);
  EXPECT_EQ(pool.find_key_in_pool(16, key_id(3)), r.alice_sub);  // subkeys are indexed
  EXPECT_EQ(pool.find_key(r.file, 17, key_id(2)), r.bob);
  ScopedRingSet empty(ring_set_create(pool));
  // The pool knows bob, but the search is limited to members of the given set, and this one is
  // empty.
  EXPECT_EQ(pool.find_key(empty.get(), 17, key_id(2)), nullptr);

  // Same first byte: one bucket, both found.
  RingKey* k2 = pool.new_key(17, key_id(99, 0));
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(99, 0)), k2);
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(2)), r.bob);
  // A rebuild must find the same keys again, subkeys and shared buckets included.
  pool.rebuild_key_index();
  EXPECT_EQ(pool.find_key_in_pool(16, key_id(3)), r.alice_sub);
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(99, 0)), k2);
}

// The index grows with the keys: every key stays found through the growth, after a
// deletion and after a rebuild, also among key IDs that share their leading bytes.
TEST(RingPool, KeyIndexGrowsAndFindsEveryKey) {
  RingPool pool;
  std::vector<RingKey*> keys;
  for (uint32_t n = 0; n < 5000; ++n) keys.push_back(pool.new_key(1, key_id(n, 0x42)));
  EXPECT_EQ(pool.indexed_keys(), 5000u);
  for (uint32_t n = 0; n < 5000; n += 7) ASSERT_EQ(pool.find_key_in_pool(1, key_id(n, 0x42)), keys[n]) << n;
  pool.delete_object(keys[10]);
  EXPECT_EQ(pool.find_key_in_pool(1, key_id(10, 0x42)), nullptr);
  EXPECT_EQ(pool.indexed_keys(), 4999u);
  pool.rebuild_key_index();
  EXPECT_EQ(pool.indexed_keys(), 4999u);
  EXPECT_EQ(pool.find_key_in_pool(1, key_id(4999, 0x42)), keys[4999]);
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(4999, 0x42)), nullptr);
}

TEST(RingPool, SignerIndexListsSignaturesByTheirMaker) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  auto made_by = [](const RingKey* k) {
    std::vector<RingSig*> v;
    for (RingSig* s = k->sigs_made(); s != nullptr; s = s->signer_next) v.push_back(s);
    return v;
  };
  pool.rebuild_signer_index();
  // In tree order.
  EXPECT_EQ(made_by(r.alice),
            (std::vector<RingSig*>{r.alice_revocation, r.alice_self, r.alice_binding}));
  EXPECT_EQ(made_by(r.bob), (std::vector<RingSig*>{r.bob_on_alice, r.bob_self}));
  EXPECT_EQ(r.alice_sub->sigs_made(), nullptr);  // subkeys head no list

  // A rebuild with nothing changed leaves the lists as they are; one after a change puts
  // a signature made since (linked at its signer's head) back in tree order, also when
  // the rebuild before it had nothing to do.
  pool.rebuild_signer_index();
  EXPECT_EQ(made_by(r.bob), (std::vector<RingSig*>{r.bob_on_alice, r.bob_self}));
  RingSig* alice_on_bob = pool.new_sig(r.bob_name, r.alice);
  EXPECT_EQ(made_by(r.alice).front(), alice_on_bob);
  pool.rebuild_signer_index();
  EXPECT_EQ(made_by(r.alice), (std::vector<RingSig*>{r.alice_revocation, r.alice_self,
                                                     r.alice_binding, alice_on_bob}));
  pool.rebuild_signer_index();
  EXPECT_EQ(made_by(r.alice).back(), alice_on_bob);
}

TEST(RingPool, PlaceholderSignerBecomesASubkeyWhenItsPacketShowsUp) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  RingKey* unknown = pool.find_or_make_signer(17, key_id(50));
  ASSERT_NE(unknown, nullptr);
  // A mask of 0 says that no file or set holds the key; it exists only because something names it
  // as a signer.
  EXPECT_EQ(unknown->mask, 0);
  // Asking again must return the same object, or signatures by one signer would be spread over
  // duplicates.
  EXPECT_EQ(pool.find_or_make_signer(17, key_id(50)), unknown);
  RingSig* s = pool.new_sig(r.bob_name, unknown);
  // A new signature is linked to its signer at once, without a rebuild of the index.
  EXPECT_EQ(unknown->sigs_made(), s);

  // The object is moved, not replaced, so signatures that already point to it stay valid, as the
  // signer check below confirms.
  ASSERT_EQ(pool.make_subkey(unknown, r.bob), 0);
  EXPECT_TRUE(unknown->is_subkey());
  EXPECT_EQ(unknown->parent(), r.bob);
  EXPECT_EQ(children(r.bob).back(), unknown);
  // It must have left the list of top keys, or it would be reachable in two places.
  for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) EXPECT_NE(k, unknown);
  EXPECT_EQ(s->signer(), unknown);
  // A key with children cannot be moved.
  EXPECT_EQ(pool.make_subkey(r.alice, r.bob), OWLERR_BADPARAM);
}

TEST(RingPool, PositionsPerFileAndTheEarliestFileIsChosen) {
  RingPool pool;
  RingFile* a = pool.open_file(nullptr);
  RingFile* b = pool.open_file(nullptr);
  RingFile* c = pool.open_file(nullptr);
  ASSERT_TRUE(a && b && c);
  RingKey* k = pool.new_key(1, key_id(1));
  ASSERT_EQ(pool.set_position(k, c, 300), 0);
  EXPECT_EQ(pool.choose_file(k), c);
  ASSERT_EQ(pool.set_position(k, a, 100), 0);
  // Needs more than 32 bits, so it shows that large offsets are kept whole.
  ASSERT_EQ(pool.set_position(k, b, int64_t{1} << 40), 0);
  ASSERT_EQ(pool.set_position(k, a, 111), 0);  // replaces a's entry
  int64_t p = 0;
  ASSERT_TRUE(pool.position(k, a->slot(), &p));
  EXPECT_EQ(p, 111);
  ASSERT_TRUE(pool.position(k, b->slot(), &p));
  EXPECT_EQ(p, int64_t{1} << 40);
  ASSERT_TRUE(pool.position(k, c->slot(), &p));
  EXPECT_EQ(p, 300);
  // set_position also marks the object as held by that file.
  EXPECT_EQ(k->mask, a->mask() | b->mask() | c->mask());
  // The choice goes by the order in which the files were opened, not by the order in which
  // positions were set: c got its position first.
  EXPECT_EQ(pool.choose_file(k), a);
  // The second argument leaves files out, so a caller can go on to the next one until none is left
  // and the result is null.
  EXPECT_EQ(pool.choose_file(k, a->mask()), b);
  EXPECT_EQ(pool.choose_file(k, a->mask() | b->mask()), c);
  EXPECT_EQ(pool.choose_file(k, a->mask() | b->mask() | c->mask()), nullptr);

  // Closing a frees its slot; a file opened into that slot later comes last.
  ASSERT_EQ(pool.close_file(a), 0);
  EXPECT_FALSE(pool.position(k, a->slot(), &p));
  ASSERT_TRUE(pool.position(k, c->slot(), &p));
  EXPECT_EQ(p, 300);
  RingFile* d = pool.open_file(nullptr);
  ASSERT_EQ(d, a);  // the lowest free bit
  ASSERT_EQ(pool.set_position(k, d, 5), 0);
  // d has the lowest bit but was opened last, so age and not bit order must decide.
  EXPECT_EQ(pool.choose_file(k), b);
  EXPECT_EQ(pool.choose_file(k, b->mask() | c->mask()), d);
}

TEST(RingPool, KeyIsReadFromAFileWithoutItsSecret) {
  RingPool pool;
  RingFile* sec = pool.open_file(nullptr);
  RingFile* pub = pool.open_file(nullptr);
  RingKey* k = pool.new_key(1, key_id(1));
  RingSecret* s = pool.new_secret(k, 1);
  ASSERT_EQ(pool.set_position(k, sec, 0), 0);
  ASSERT_EQ(pool.set_position(s, sec, 0), 0);
  // Tells from the secret's own mask which files hold secret material for this key.
  EXPECT_EQ(pool.files_with_secret(k), sec->mask());
  RingLocation loc = pool.locate(k);
  EXPECT_EQ(loc.file, sec);
  EXPECT_EQ(loc.object, s);  // only the secret ring holds it: its secret packet is read

  ASSERT_EQ(pool.set_position(k, pub, 40), 0);
  loc = pool.locate(k);
  // By opening order alone sec would win. The object returned is now the key itself, so its public
  // packet is read at offset 40.
  EXPECT_EQ(loc.file, pub);  // the earlier file holds the secret, so the public one wins
  EXPECT_EQ(loc.object, k);
  EXPECT_EQ(loc.position, 40);
}

TEST(RingPool, ClosingAFileHeldByALiveSetIsRefused) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  RingSet* s = ring_set_create(pool);
  ASSERT_EQ(s->add(r.bob_self), 3);  // the signature, its user ID and bob
  // The set's members belong to this file, so closing would leave the set with dangling objects.
  // The refusal changes nothing, and the same call succeeds once the set is gone.
  EXPECT_EQ(pool.close_file(r.file), -1);
  ring_set_destroy(s);
  EXPECT_EQ(pool.close_file(r.file), 0);
  EXPECT_EQ(pool.keys(), nullptr);
  EXPECT_EQ(pool.object_count(), 0u);
  // The memory file is always there and keeps its bit when every other file is closed.
  EXPECT_EQ(pool.file_mask(), kMemoryFileMask);
}

TEST(RingPool, ClosingKeepsSignersAsPlaceholdersAndObjectsOfOtherFiles) {
  RingPool pool;
  RingFile* a = pool.open_file(nullptr);
  RingFile* b = pool.open_file(nullptr);
  // a holds signer S only as the maker of a signature on K; b holds K too.
  RingKey* k = pool.new_key(1, key_id(1));
  RingName* n = pool.new_name(k, 3, 9);
  // The signer gets no position in either file, so only the signature keeps it in the pool.
  RingKey* signer = pool.find_or_make_signer(17, key_id(2));
  RingSig* sig = pool.new_sig(n, signer);
  for (RingObject* o : std::initializer_list<RingObject*>{k, n, sig}) {
    ASSERT_EQ(pool.set_position(o, a, 1), 0);
    ASSERT_EQ(pool.set_position(o, b, 2), 0);
  }
  RingKey* only_a = pool.new_key(1, key_id(3));
  ASSERT_EQ(pool.set_position(only_a, a, 3), 0);
  int hook_calls = 0;
  // A lambda without captures converts to a plain function pointer, so the counter is passed
  // through the argument.
  a->set_close_hook([](RingFile*, void* arg) { ++*static_cast<int*>(arg); }, &hook_calls);
  // The trouble entry refers to sig, so closing has to cope with entries that point at objects.
  ASSERT_EQ(a->add_trouble(OWLERR_TROUBLE_DUPSIG, sig, 1, 0), 0);

  ASSERT_EQ(pool.close_file(a), 0);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(pool.find_key_in_pool(1, key_id(3)), nullptr);  // held by a alone: gone
  EXPECT_EQ(pool.find_key_in_pool(1, key_id(1)), k);
  EXPECT_EQ(k->mask, b->mask());
  EXPECT_EQ(signer->mask, 0);
  // The signature is still held by b and needs its maker, so the placeholder stays although a is
  // closed.
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(2)), signer);

  // Now the signature goes too, and with it the last reason to keep the signer.
  ASSERT_EQ(pool.close_file(b), 0);
  EXPECT_EQ(pool.keys(), nullptr);  // nothing signs anything any more
}

// At the end of the process files close without the pool being taken apart: the close
// hooks run once each, the objects stay until the pool goes (as wholes, under ASan with
// nothing leaked).
TEST(RingPool, TeardownClosesFilesWithoutUnlinkingObjects) {
  int hook_calls = 0;
  {
    RingPool pool;
    test::SmallRing r;
    r.build(pool);
    RingFile* second = pool.open_file(nullptr);
    ASSERT_EQ(pool.set_position(r.bob, second, 5), 0);
    const auto count = [](RingFile*, void* arg) { ++*static_cast<int*>(arg); };
    r.file->set_close_hook(count, &hook_calls);
    second->set_close_hook(count, &hook_calls);
    const size_t objects = pool.object_count();
    pool.begin_teardown();
    ASSERT_EQ(pool.close_file(r.file), 0);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(pool.object_count(), objects);
    EXPECT_EQ(pool.file_mask(), static_cast<RingMask>(kMemoryFileMask | second->mask()));
  }
  EXPECT_EQ(hook_calls, 2);  // the second file's hook ran once, at destruction
}

TEST(RingPool, SubkeyThatSignedOutlivesItsFileAsAPlaceholder) {
  RingPool pool;
  RingFile* a = pool.open_file(nullptr);
  RingFile* b = pool.open_file(nullptr);
  RingKey* k = pool.new_key(1, key_id(1));
  // The third argument makes this a subkey of k.
  RingKey* sub = pool.new_key(17, key_id(2), k);
  ASSERT_EQ(pool.set_position(k, a, 0), 0);
  ASSERT_EQ(pool.set_position(sub, a, 1), 0);
  RingKey* other = pool.new_key(1, key_id(3));
  RingName* n = pool.new_name(other, 1, 1);
  RingSig* s = pool.new_sig(n, sub);  // made by the subkey
  for (RingObject* o : std::initializer_list<RingObject*>{other, n, s}) {
    ASSERT_EQ(pool.set_position(o, b, 0), 0);
  }
  ASSERT_EQ(pool.close_file(a), 0);
  // File a held both the key and its subkey. The parent is deleted, but s in file b still points
  // to the subkey, so that is moved up to be a top key with mask 0 and stays in the index.
  ASSERT_EQ(s->signer(), sub);  // still a live object
  EXPECT_TRUE(sub->is_top_key());
  EXPECT_EQ(sub->mask, 0);
  EXPECT_EQ(pool.find_key_in_pool(17, key_id(2)), sub);
  EXPECT_EQ(pool.find_key_in_pool(1, key_id(1)), nullptr);
}

TEST(RingPool, SixteenthSetCollectsGarbageThenRunsOutOfBits) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);  // one file bit
  std::vector<RingSet*> sets;
  // The memory file and the ring's file take two of the 16 bits, so 14 sets use up the rest.
  for (int i = 0; i < 14; ++i) {
    RingSet* s = ring_set_create(pool);
    ASSERT_NE(s, nullptr) << i;
    sets.push_back(s);
  }
  EXPECT_EQ(pool.in_use_mask(), 0xFFFF);
  EXPECT_EQ(ring_set_create(pool), nullptr);
  EXPECT_EQ(pool.last_error().code, OWLERR_NO_KEYBITS);
  // Files draw on the same 16 bits, so opening one fails as well.
  EXPECT_EQ(pool.open_file(nullptr), nullptr);

  // A released set's bit comes back only through garbage collection, which creating
  // the next set runs by itself.
  ASSERT_EQ(sets[3]->add(r.bob_name), 2);
  const RingMask freed = sets[3]->mask();
  ring_set_destroy(sets[3]);
  EXPECT_EQ(pool.in_use_mask(), 0xFFFF);
  RingSet* again = ring_set_create(pool);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->mask(), freed);
  EXPECT_FALSE(again->is_member(r.bob_name));  // the collection cleared the old bit
  EXPECT_FALSE(again->is_member(r.bob));
  sets[3] = again;
  // The new set took the place of the released one in the vector, so each live set is destroyed
  // exactly once.
  for (RingSet* s : sets) ring_set_destroy(s);
}

TEST(RingPool, GarbageCollectionDeletesObjectsOnlyInTheMemoryFile) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  RingSet* s = ring_set_create(pool);
  // A new user ID made in memory and held by a set only.
  RingName* fresh = pool.new_name(r.bob, 3, 77);
  const uint8_t body[] = {'x', 'y', 'z'};
  // This puts the user ID in the memory file, which doesn't keep an object alive by itself; here
  // the set does that.
  ASSERT_EQ(pool.set_memory_packet(fresh, body), 0);
  RingSig* fresh_sig = pool.new_sig(fresh, r.alice);
  ASSERT_EQ(pool.set_memory_packet(fresh_sig, body), 0);
  ASSERT_EQ(s->add(fresh_sig), 3);  // with its user ID and bob
  EXPECT_TRUE(s->is_member(r.bob));
  auto fetched = pool.fetch(fresh);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(std::vector<uint8_t>(fetched->begin(), fetched->end()),
            std::vector<uint8_t>(body, body + 3));

  const size_t before = pool.object_count();
  ring_set_destroy(s);
  EXPECT_TRUE(pool.garbage_collect());
  // The user ID and its signature go. Bob was in the set as well but stays, because his file still
  // holds him.
  EXPECT_EQ(pool.object_count(), before - 2);
  EXPECT_EQ(children(r.bob).size(), 1u);  // the file's user ID stays
  // The set's bit must be gone from objects that survive too.
  EXPECT_EQ(r.bob->mask, r.file->mask());
  EXPECT_FALSE(pool.garbage_collect());  // nothing more to free
}

TEST(RingPool, PurgeDropsCachedUserIdsFirst) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  const uint8_t body[] = {'a', 'l', 'i', 'c', 'e'};
  ASSERT_EQ(pool.cache_name(r.alice_name, r.file, body), 0);
  EXPECT_TRUE(r.alice_name->is_cached());
  EXPECT_TRUE(pool.purge());
  EXPECT_FALSE(r.alice_name->is_cached());
  // The CRC has to survive the drop, since a later read from the file is checked against it.
  EXPECT_EQ(r.alice_name->crc, 0x2222u);
  EXPECT_TRUE(r.file->strings().empty());
  EXPECT_FALSE(pool.purge());  // no cache, no garbage
}

TEST(RingPool, OutOfMemoryIsNomemAfterThePurgeHadItsChance) {
  RingPool pool;
  test::SmallRing r;
  r.build(pool);
  const uint8_t body[] = {'a', 'l', 'i', 'c', 'e'};
  ASSERT_EQ(pool.cache_name(r.alice_name, r.file, body), 0);
  // Fill what is left of the current chunks, then allow no new chunk.
  pool.structure_arena().set_limit(pool.structure_arena().bytes_held());
  pool.key_arena().set_limit(pool.key_arena().bytes_held());
  RingKey* k = nullptr;
  for (int i = 0; i < 100 && (k = pool.new_key(1, key_id(1000 + i))) != nullptr; ++i) {
  }
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(pool.last_error().code, OWLERR_NOMEM);
  // Keys have an arena of their own: the other objects fill the structure arena.
  RingName* n = nullptr;
  for (int i = 0; i < 1000 && (n = pool.new_name(r.bob, 5, 0)) != nullptr; ++i) {
  }
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(pool.last_error().code, OWLERR_NOMEM);
  EXPECT_FALSE(r.alice_name->is_cached());  // the purge dropped the cache first
  const RingMask in_use = pool.in_use_mask();
  EXPECT_EQ(ring_set_create(pool), nullptr);
  EXPECT_EQ(pool.last_error().code, OWLERR_NOMEM);
  EXPECT_EQ(pool.in_use_mask(), in_use);  // no bit lost
  // Lifting the limit, everything works again.
  pool.structure_arena().set_limit(0);
  pool.key_arena().set_limit(0);
  ScopedRingSet s(ring_set_create(pool));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->add(r.bob_self), 3);
}

TEST(RingPool, TroublesKeepTheirOrder) {
  RingPool pool;
  RingFile* f = pool.open_file(nullptr);
  // Entries are added at the end of the list, so reading from troubles() gives them in the order
  // they were reported.
  ASSERT_EQ(f->add_trouble(OWLERR_TROUBLE_UNXSIG, nullptr, 0, 0), 0);
  ASSERT_EQ(f->add_trouble(OWLERR_TROUBLE_KEY2BIG, nullptr, 10, 4097), 0);
  ASSERT_EQ(f->trouble_count(), 2u);
  EXPECT_EQ(f->troubles()->code, OWLERR_TROUBLE_UNXSIG);
  EXPECT_EQ(f->troubles()->next->number, 4097u);
  EXPECT_EQ(f->troubles()->next->next, nullptr);
  f->set_file_flags(kRingFileIncomplete | kRingFileDirty);
  EXPECT_TRUE(f->incomplete());
  EXPECT_TRUE(f->dirty());
  ASSERT_EQ(pool.close_file(f), 0);
  // The pool hands out the same RingFile object again, so flags and troubles of the closed file
  // must have been reset.
  RingFile* g = pool.open_file(nullptr);
  EXPECT_EQ(g, f);
  EXPECT_FALSE(g->incomplete());  // a fresh slot starts clean
  EXPECT_EQ(g->trouble_count(), 0u);
  // The memory file belongs to the pool itself and can't be closed by a caller.
  EXPECT_EQ(pool.close_file(pool.memory_file()), OWLERR_BADPARAM);
}

TEST(RingPool, TrustSettingsAreClamped) {
  RingPool pool;
  EXPECT_EQ(pool.cert_depth(), 4);
  EXPECT_EQ(pool.marginals_needed(), 2);
  EXPECT_EQ(pool.completes_needed(), 1);
  // Values are limited to 0 through 255: 300 becomes 255 and -5 becomes 0, while 2 fits and is
  // kept.
  pool.set_trust_settings(2, 300, -5);
  EXPECT_EQ(pool.cert_depth(), 2);
  EXPECT_EQ(pool.marginals_needed(), 255);
  EXPECT_EQ(pool.completes_needed(), 0);

  std::unique_ptr<Env, EnvDeleter> env(env_create());
  ASSERT_TRUE(env);
  ASSERT_EQ(env_set_int(env.get(), ENV_CERT_DEPTH, 3, 20), 0);
  ASSERT_EQ(env_set_int(env.get(), ENV_MARGINALS_NEEDED, 400, 20), 0);
  ASSERT_EQ(env_set_int(env.get(), ENV_COMPLETES_NEEDED, 2, 20), 0);
  // Settings read from an environment pass through the same limits, so 400 becomes 255.
  RingPool from_env(env.get());
  EXPECT_EQ(from_env.cert_depth(), 3);
  EXPECT_EQ(from_env.marginals_needed(), 255);
  EXPECT_EQ(from_env.completes_needed(), 2);
  // A null environment is allowed and leaves the defaults in place.
  RingPool no_env(nullptr);
  EXPECT_EQ(no_env.cert_depth(), 4);
}

}  // namespace
}  // namespace owl

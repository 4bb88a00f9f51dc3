// Key objects over fixture keyrings: sets and filters, the sort orders, iterators and
// properties by number.
#include "keydb/key_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/errors.h"
#include "keydb/key_db_internal.h"
#include "keydb/keydb_util.h"
#include "keydb/packet_util.h"
#include "keydb/ring_reader.h"
#include "keydb/trust.h"

namespace owl {
namespace {

using test::Bytes;

// A failed read is recorded with a non-fatal EXPECT and gives an empty string, because a gtest
// ASSERT can only be used in a function returning void. Callers carry on and compare against that
// empty text.
std::string text_of(UserIdHandle* n) {
  auto d = get_data(n, kPropUserIdText);
  EXPECT_TRUE(d.ok());
  return d.ok() ? std::string(d.value().begin(), d.value().end()) : std::string();
}

std::string primary_of(KeyHandle* k) {
  UserIdHandle* n = k->primary_user_id();
  return n == nullptr ? std::string("<none>") : text_of(n);
}

std::string first_word(KeyHandle* k) {
  const std::string s = primary_of(k);
  return s.substr(0, s.find(' '));
}

// The full eight-byte key ID as 16 hex digits. Tests that need only the low four bytes take
// substr(8) of it.
std::string hex_id(KeyHandle* k) {
  auto d = get_data(k, kPropKeyId);
  EXPECT_TRUE(d.ok());
  return d.ok() ? test::to_hex(d.value()) : std::string();
}

// Fixture that opens keyring files as a key set over one pool. The tests keep their sets in local
// variables, so those references are released before the fixture's pool_ is destroyed.
class KeyDbTest : public ::testing::Test {
 protected:
  // Each named file becomes a ring of its own, in the order given. Failures are recorded but do
  // not stop the test; the result is then an empty Ref, which is why each caller asserts on the
  // set before using it.
  Ref<KeySet> open(const std::vector<std::string>& files, bool writable = true) {
    std::vector<Bytes> rings;
    for (const auto& f : files) {
      rings.push_back(test::read_keydb_file(f));
      // An empty ring would otherwise surface later as a puzzling key count, so the file name is
      // reported here.
      EXPECT_FALSE(rings.back().empty()) << f;
    }
    auto backend = std::make_unique<test::FakeBackend>(pool_, rings, writable);
    // The raw pointer has to be taken before the move on the next line, which leaves the local
    // unique_ptr null.
    backend_ = backend.get();
    auto set = keydb_from_backend(std::move(backend));
    EXPECT_TRUE(set.ok());
    return set.ok() ? std::move(set.value()) : Ref<KeySet>();
  }

  // Lists the set in the given order and reduces each key to its first word, so that an expected
  // order can be written as plain names. If the list can't be made, a failure is recorded and the
  // result is empty.
  std::vector<std::string> words(KeySet* set, KeyOrder order) {
    auto list = KeyList::create(set, order);
    EXPECT_TRUE(list.ok());
    std::vector<std::string> out;
    if (!list.ok()) return out;
    for (KeyHandle* k : list.value()->keys()) out.push_back(first_word(k));
    return out;
  }

  RingPool pool_;
  // Borrowed, not owned: ownership of the backend passes to keydb_from_backend, and each call of
  // open replaces this pointer.
  test::FakeBackend* backend_ = nullptr;
};

TEST_F(KeyDbTest, WholeSetCountsAndLooksUpKeys) {
  Ref<KeySet> set = open({"all-public.pkr"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->count(), 9u);
  const Bytes dave = test::from_hex("11A847CD08E92B33");
  // lookup takes a span of fixed length 8, so the hex text must decode to at least eight bytes;
  // the span does not check this itself.
  KeyHandle* k = set->lookup(std::span<const uint8_t, 8>(dave.data(), 8));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(first_word(k), "Dave");
  // Differs from Dave's ID only in the last byte (34 instead of 33), so a lookup that compared
  // only the leading bytes would wrongly find him.
  const Bytes nobody = test::from_hex("11A847CD08E92B34");
  EXPECT_EQ(set->lookup(std::span<const uint8_t, 8>(nobody.data(), 8)), nullptr);
}

// Checking chosen keys verifies their signatures (those on their user IDs and subkeys)
// and no others; checking the database verifies every one.
TEST_F(KeyDbTest, CheckingChosenKeysVerifiesOnlyTheirSignatures) {
  Ref<KeySet> set = open({"all-public.pkr"});
  ASSERT_TRUE(set);
  // Eight digits select by the low four bytes of the key ID, here the tail of 11A847CD08E92B33.
  auto chosen = set->filter_text("0x08E92B33");
  ASSERT_TRUE(chosen.ok());
  auto list = KeyList::create(chosen.value().get(), KeyOrder::none);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value()->keys().size(), 1u);
  // The ring object behind the handle. The counting below walks the pool itself and recognises
  // Dave by comparing this pointer.
  RingKey* dave = list.value()->keys()[0]->ring();
  // Whatever the file said, nothing counts as verified to begin with.
  walk_pool(pool_, [](RingObject* o) {
    // Clears the whole trust value, including kSigTrustChecked, so a bit counted later can only
    // have been set by the check calls in this test.
    if (o->is_sig()) o->trust = 0;
  });
  // Counts signatures as a pair of verified and total, either for Dave's key alone (true) or for
  // all the other keys in the pool (false).
  auto verified = [&](bool of_dave) {
    size_t n = 0, all = 0;
    for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
      // Skips Dave when the others are wanted, and the others when Dave is wanted.
      if ((k == dave) != of_dave) continue;
      walk_tree(k, [&](RingObject* o) {
        if (!o->is_sig()) return;
        ++all;
        n += (o->trust & kSigTrustChecked) != 0;
      });
    }
    // Guards against an empty comparison: with no signatures at all, "verified equals total" would
    // hold as 0 == 0.
    EXPECT_GT(all, 0u);
    return std::pair(n, all);
  };
  ASSERT_EQ(set->db()->check_keys(true, list.value()->keys()), 0);
  auto [dave_done, dave_all] = verified(true);
  EXPECT_EQ(dave_done, dave_all);
  // The half that shows the check was limited: Dave's signatures are done, and not one belonging
  // to another key was touched.
  EXPECT_EQ(verified(false).first, 0u);
  ASSERT_EQ(set->db()->check(true), 0);
  auto [others_done, others_all] = verified(false);
  EXPECT_EQ(others_done, others_all);
}

TEST_F(KeyDbTest, FiltersByUserIdTextAndKeyIdText) {
  Ref<KeySet> set = open({"all-public.pkr"});
  ASSERT_TRUE(set);
  struct Case {
    const char* text;
    std::vector<std::string> want;  // in user-ID order
  } cases[] = {
      {"ALICE@EXAMPLE", {"Alice"}},
      {"example.org", {"Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan"}},
      {"(work)", {"Frank"}},  // a second user ID counts too
      {"0x08E92B33", {"Dave"}},
      {"0x11a847cd08e92b33", {"Dave"}},
      {"0xE92B33", {}},  // padded to 00 E9 2B 33: no key ends so
      {"0x2B33", {}},
      {"nobody", {}},
  };
  // Each text is checked twice, through a sorted list made from the filter and through the
  // filter's own count, so the two ways of reading a filter must agree.
  for (const Case& c : cases) {
    auto f = set->filter_text(c.text);
    ASSERT_TRUE(f.ok()) << c.text;
    EXPECT_EQ(words(f.value().get(), KeyOrder::user_id_ascending), c.want) << c.text;
    EXPECT_EQ(f.value()->count(), c.want.size()) << c.text;
  }
  // After the 0x prefix the text must be hex digits, and at least one of them. Anything else is an
  // error, not a search for the literal text.
  for (const char* bad : {"0x", "0xZZ", "0x12G4"}) {
    EXPECT_EQ(set->filter_text(bad).code(), OWLERR_BADPARAM) << bad;
  }
  // Overlong text is refused outright; it is not cut short and matched.
  EXPECT_EQ(set->filter_text(std::string(300, 'a')).code(), OWLERR_BADPARAM);
  auto f = set->filter_text("alice");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value()->filter_text("alice").code(), OWLERR_BADPARAM);  // no filter of a filter
}

// The pool may hold more of a key than the database does (a key file read beside the
// keyring): a filter matches on the database's own user IDs and subkeys only.
TEST_F(KeyDbTest, FiltersMatchOnlyTheDatabasesOwnObjects) {
  Ref<KeySet> set = open({"all-public.pkr"});
  ASSERT_TRUE(set);
  // The second file is built from the keyring's own first key packet, copied byte for byte, so it
  // describes the same key and not merely a similar one. Packet tags 6, 13 and 14 are OpenPGP's
  // public key, user ID and public subkey.
  const std::vector<test::RawPacket> packets = test::split_packets(test::read_keydb_file("all-public.pkr"));
  const Bytes key = test::nth_body(packets, 6, 0);
  ASSERT_FALSE(key.empty());
  const std::string outsider = "Zed Outsider <zed@example.net>";
  Bytes file = test::packet(6, key);
  test::append(file, test::packet(13, Bytes(outsider.begin(), outsider.end())));
  test::append(file, test::packet(14, test::rsa_key_body(4, 1500000000, Bytes(128, 0xC5), {0x01, 0x01})));
  MemoryByteSource src(file);
  int32_t rc = 0;
  // The opened file is given a pointer to src, a local variable, so it is closed at the end of the
  // test while src still exists.
  RingFile* other = open_ring_file(pool_, &src, false, &rc);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(rc, 0);
  // The subkey only the other file holds.
  std::string sub_id;
  walk_pool(pool_, [&](RingObject* o) {
    // Picks out the added subkey as the one in the pool that is not a member of the database, and
    // keeps its key ID as filter text.
    if (o->is_subkey() && !set->db()->members()->is_member(o)) sub_id = "0x" + test::to_hex(as_key(o)->keyid);
  });
  // Proves that the extra subkey really reached the pool. Had it been dropped on reading, a count
  // of zero below would show nothing.
  ASSERT_FALSE(sub_id.empty());
  for (const std::string& text : {std::string("Zed Outsider"), std::string("<zed@example.net>"), sub_id}) {
    auto f = set->filter_text(text);
    ASSERT_TRUE(f.ok()) << text;
    EXPECT_EQ(f.value()->count(), 0u) << text;
  }
  // What the database holds of that key is still found.
  const Bytes uid = test::nth_body(packets, 13, 0);
  // The counterpart to the zero counts: the whole text of the key's own user ID still matches
  // exactly one key, so the filter has not lost the key because of the second file.
  auto own = set->filter_text(std::string(uid.begin(), uid.end()));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value()->count(), 1u);
  ASSERT_EQ(pool_.close_file(other), 0);
}

// The pairs [ and {, and @ and `, differ by 0x20, just as upper and lower case letters do. Folding
// case by setting that bit on every byte would make them equal, so they show that only letters may
// be folded. In "aaab" the match at offset 0 fails on the third byte, and the search has to resume
// at offset 1, not after the bytes already read.
TEST(UserIdMatch, ContainsIgnoringAsciiCase) {
  struct Case {
    const char* hay;
    const char* needle;
    bool want;
  } cases[] = {
      {"Alice Example <alice@example.org>", "ALICE@EXAMPLE", true},
      {"Alice Example <alice@example.org>", "example.ORG>", true},  // at the very end
      {"aaab", "aab", true},                                         // a false start first
      {"Zed", "zED", true},
      {"Zed", "zEDs", false},  // longer than the text
      {"a[b", "A[B", true},
      {"a[b", "a{b", false},  // only letters fold: [ is not {
      {"@home", "`home", false},
      {"anything", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    const std::string hay(c.hay), needle(c.needle);
    EXPECT_EQ(contains_ignoring_case(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hay.data()), hay.size()),
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(needle.data()),
                                                              needle.size())),
              c.want)
        << c.hay << " / " << c.needle;
  }
}

// Up to 8 digits give four bytes and 9 or more give eight, filled with zeros on the left. So
// "0x123" becomes 00000123, while the nine digits of "0x123456789" become 0000000123456789. An odd
// number of digits is allowed.
TEST_F(KeyDbTest, KeyIdTextsPadToFourOrEightBytes) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"0x1234", "00001234"},
      {"0X12", "00000012"},
      {"0x123", "00000123"},
      {"0x12345678", "12345678"},
      {"0x123456789", "0000000123456789"},
      {"0x0123456789ABCDEF", "0123456789ABCDEF"},
      {"0xFF0123456789ABCDEF", "0123456789ABCDEF"},  // only the last 16 digits count
  };
  for (const Case& c : cases) {
    auto id = parse_key_id_text(c.text);
    ASSERT_TRUE(id.ok()) << c.text;
    EXPECT_EQ(test::to_hex(id.value()), c.bytes) << c.text;
  }
}

TEST_F(KeyDbTest, OrdersSortAndBreakTiesByKeyId) {
  Ref<KeySet> set = open({"all-public.pkr"});
  ASSERT_TRUE(set);
  const std::vector<std::string> by_name = {"Alice", "Bob",   "Carol", "Dave", "Erin",
                                            "Frank", "Grace", "Heidi", "Ivan"};
  EXPECT_EQ(words(set.get(), KeyOrder::user_id_ascending), by_name);
  EXPECT_EQ(words(set.get(), KeyOrder::user_id_descending),
            std::vector<std::string>(by_name.rbegin(), by_name.rend()));

  // Key IDs compare on their low four bytes first.
  auto list = KeyList::create(set.get(), KeyOrder::key_id_ascending);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> low;
  // Drops the first 8 of 16 digits, leaving the low four bytes. The strings have equal length and
  // one letter case, so sorting them as text is the same as sorting the numbers.
  for (KeyHandle* k : list.value()->keys()) low.push_back(hex_id(k).substr(8));
  EXPECT_TRUE(std::is_sorted(low.begin(), low.end()));
  auto down = KeyList::create(set.get(), KeyOrder::key_id_descending);
  ASSERT_TRUE(down.ok());
  // Compares handle pointers, not contents: two lists made from one set give out the same
  // KeyHandle for the same key. With nine keys, index 8 is the last.
  EXPECT_EQ(down.value()->at(0), list.value()->at(8));

  // Bits: Erin's 2048-bit key first; the 1024-bit rest by key ID.
  auto bits = KeyList::create(set.get(), KeyOrder::bits_largest);
  ASSERT_TRUE(bits.ok());
  EXPECT_EQ(first_word(bits.value()->at(0)), "Erin");
  // Starts at 2 because Erin is at 0, and the first pair of equal-sized keys is at 1 and 2. The
  // tie-break runs upwards by key ID even though the sizes run from large to small.
  for (size_t i = 2; i < bits.value()->count(); ++i) {
    EXPECT_LT(hex_id(bits.value()->at(i - 1)).substr(8), hex_id(bits.value()->at(i)).substr(8));
  }
  auto small = KeyList::create(set.get(), KeyOrder::bits_smallest);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(first_word(small.value()->at(8)), "Erin");

  // Creation times: Heidi's key was made last, on 2018-04-01.
  auto newest = KeyList::create(set.get(), KeyOrder::created_newest);
  ASSERT_TRUE(newest.ok());
  for (size_t i = 1; i < newest.value()->count(); ++i) {
    // Equal creation times are allowed, hence "not less" and not "greater".
    EXPECT_GE(get_time(newest.value()->at(i - 1), kPropCreated).value(),
              get_time(newest.value()->at(i), kPropCreated).value());
  }
  auto oldest = KeyList::create(set.get(), KeyOrder::created_oldest);
  ASSERT_TRUE(oldest.ok());
  EXPECT_EQ(oldest.value()->at(0), newest.value()->at(8));

  // Numbers outside the known orders, above and below, are refused when the list is created; there
  // is no fallback to an unsorted list.
  EXPECT_EQ(KeyList::create(set.get(), static_cast<KeyOrder>(14)).code(), OWLERR_BADPARAM);
  EXPECT_EQ(KeyList::create(set.get(), static_cast<KeyOrder>(0)).code(), OWLERR_BADPARAM);
}

// Everything but letters and digits is skipped before comparing. "<bob@x>" and "Bob X" both reduce
// to bobx and are equal; "Al-ice" reduces to alice, which comes before alicf; "A b" reduces to ab,
// so "b" comes after it.
TEST(KeyOrderTest, UserIdsCompareOnLettersAndDigitsIgnoringCase) {
  auto cmp = [](const std::string& a, const std::string& b) {
    return compare_user_id_order(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                                 std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  };
  EXPECT_EQ(cmp("<bob@x>", "Bob X"), 0);
  EXPECT_EQ(cmp("\"Zed\" <z>", "zed z"), 0);
  EXPECT_LT(cmp("Al-ice", "alicf"), 0);
  EXPECT_LT(cmp("", "a"), 0);
  EXPECT_GT(cmp("b", "A b"), 0);
}

TEST_F(KeyDbTest, KeysWithoutUserIdAndOfUnknownAlgorithmsAreKept) {
  Ref<KeySet> set = open({"dave-rsa1024.pkr", "ed25519-v4-sample.pkr"});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->count(), 2u);
  auto list = KeyList::create(set.get(), KeyOrder::user_id_ascending);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value()->count(), 2u);
  KeyHandle* unnamed = list.value()->at(0);  // sorts as an empty user ID
  // A null primary user ID is a normal state for a key, and code using handles must allow for it.
  EXPECT_EQ(unnamed->primary_user_id(), nullptr);
  EXPECT_EQ(get_number(unnamed, kPropAlgorithm).value(), 22u);
  EXPECT_EQ(get_number(unnamed, kPropValidity).value(), 0u);
  EXPECT_TRUE(get_flag(unnamed, kPropCanSign).value());  // EdDSA signs
  EXPECT_FALSE(get_flag(unnamed, kPropCanEncrypt).value());
  auto fp = get_data(unnamed, kPropFingerprint);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp.value().size(), 20u);
  // Its key ID is the low 64 bits of that fingerprint.
  EXPECT_EQ(test::to_hex(fp.value()).substr(24), hex_id(unnamed));
  EXPECT_EQ(first_word(list.value()->at(1)), "Dave");
  auto desc = KeyList::create(set.get(), KeyOrder::user_id_descending);
  ASSERT_TRUE(desc.ok());
  // The empty user ID takes part in the ordinary comparison, so it moves to the end when the order
  // is reversed; it is not pinned to the front.
  EXPECT_EQ(desc.value()->at(1), unnamed);
}

// The version 3 row shows that a fingerprint can't stand in for a key ID: C0262A4255205B67 does
// not occur in its MD5 fingerprint, whereas in the version 4 rows the ID is the fingerprint's
// tail.
TEST_F(KeyDbTest, KeyPropertiesByNumber) {
  Ref<KeySet> set = open({"all-public.pkr", "oscar-v3-rsa1024.pkr"});
  ASSERT_TRUE(set);
  struct Case {
    const char* key_id;
    uint32_t algorithm;
    uint32_t bits;
    const char* fingerprint;
  } cases[] = {
      // Version 4 RSA: the 20-byte fingerprint.
      {"11A847CD08E92B33", 1, 1024, "B4ED373990F46EFDA48EF6D411A847CD08E92B33"},
      {"749FBF3C9FBA9858", 1, 2048, "6ADAD54453C3FC7C72C149B3749FBF3C9FBA9858"},
      {"6F1140C465A36D5D", 17, 1024, "B4CC41678992AB8251DC0FD26F1140C465A36D5D"},
      // Version 3 RSA: the 16-byte MD5 fingerprint.
      {"C0262A4255205B67", 1, 1024, "9164ED8A61EADF3D26D7304C3836F469"},
  };
  for (const Case& c : cases) {
    const Bytes id = test::from_hex(c.key_id);
    KeyHandle* k = set->lookup(std::span<const uint8_t, 8>(id.data(), 8));
    ASSERT_NE(k, nullptr) << c.key_id;
    // Read as a number, the key ID is only its low 32 bits, most significant byte first: bytes 4
    // to 7 of 11A847CD08E92B33 give 0x08E92B33. The full eight bytes come from get_data.
    EXPECT_EQ(get_number(k, kPropKeyId).value(),
              (uint32_t{id[4]} << 24) | (uint32_t{id[5]} << 16) | (uint32_t{id[6]} << 8) | id[7]);
    EXPECT_EQ(get_number(k, kPropAlgorithm).value(), c.algorithm) << c.key_id;
    EXPECT_EQ(get_number(k, kPropBits).value(), c.bits) << c.key_id;
    auto fp = get_data(k, kPropFingerprint);
    ASSERT_TRUE(fp.ok());
    EXPECT_EQ(test::to_hex(fp.value()), c.fingerprint);
    // A short buffer gets what fits and learns the full length.
    uint8_t four[4] = {};
    // The returned size is that of the whole property, not of what was copied: for a version 4 key
    // it is 20 although only four bytes were written. A caller can compare it with its buffer to
    // notice truncation.
    auto n = get_data(k, kPropFingerprint, std::span<uint8_t>(four));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), fp.value().size());
    EXPECT_EQ(test::to_hex(four, 4), std::string(c.fingerprint).substr(0, 8));
    EXPECT_TRUE(get_flag(k, kPropParsesCleanly).value());
    EXPECT_FALSE(get_flag(k, kPropHasSecret).value());
    // Without a secret key the question has no answer, so it is an error and not false. Callers
    // should ask kPropHasSecret first.
    EXPECT_EQ(get_flag(k, kPropNeedsPassPhrase).code(), OWLERR_NO_SECKEY);
  }
  KeyHandle* any = set->db()->keys()[0];
  // Numbers that name no property are reported as errors by both getters; neither returns zero or
  // false for them.
  for (int bad : {0, 9, 27, 29, 32, 49, 57}) {
    EXPECT_EQ(get_number(any, bad).code(), OWLERR_KEYDB_INVALIDPROPERTY) << bad;
    EXPECT_EQ(get_flag(any, bad).code(), OWLERR_KEYDB_INVALIDPROPERTY) << bad;
  }
  // A valid number is still refused when asked through the getter of another type: a time is not a
  // flag, and a flag is not a time.
  EXPECT_EQ(get_flag(any, kPropCreated).code(), OWLERR_KEYDB_INVALIDPROPERTY);
  EXPECT_EQ(get_time(any, kPropRevoked).code(), OWLERR_KEYDB_INVALIDPROPERTY);
}

TEST_F(KeyDbTest, SecretPresenceAndProtection) {
  struct Case {
    const char* file;
    bool protected_secret;
  } cases[] = {
      {"alice-secret-clear.skr", false},
      {"alice-secret-cast5-iterated.skr", true},
      {"dave-secret-cast5-simple.skr", true},
      {"dave-secret-clear.skr", false},
  };
  for (const Case& c : cases) {
    // A fresh pool for each case. The files include the same owner's key both in the clear and
    // protected, and a shared pool could bring the two forms together. It is declared before the
    // backend and the set, so it outlives both.
    RingPool pool;
    auto backend = std::make_unique<test::FakeBackend>(
        pool, std::vector<Bytes>{test::read_keydb_file(c.file)});
    auto set = keydb_from_backend(std::move(backend));
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(set.value()->count(), 1u) << c.file;
    KeyHandle* k = set.value()->db()->keys()[0];
    EXPECT_TRUE(get_flag(k, kPropHasSecret).value()) << c.file;
    EXPECT_EQ(get_flag(k, kPropNeedsPassPhrase).value(), c.protected_secret) << c.file;
    // Subkeys carry their own secret parts, so presence and protection are asked of each one and
    // not inferred from the primary key.
    for (SubKeyHandle* s : k->subkeys()) {
      EXPECT_TRUE(get_flag(s, kPropHasSecret).value()) << c.file;
      EXPECT_EQ(get_flag(s, kPropNeedsPassPhrase).value(), c.protected_secret) << c.file;
    }
  }
}

TEST_F(KeyDbTest, IteratorWalksKeysSubkeysUserIdsAndCertifications) {
  Ref<KeySet> set = open({"all-public.pkr"});
  ASSERT_TRUE(set);
  auto list = KeyList::create(set.get(), KeyOrder::user_id_ascending);
  ASSERT_TRUE(list.ok());
  auto made = KeyIter::create(list.value().get());
  ASSERT_TRUE(made.ok());
  KeyIter* it = made.value().get();
  // A new iterator stands before the first key, so next_key must be called before anything below
  // key level can be reached.
  EXPECT_EQ(it->index(), -1);
  EXPECT_EQ(it->next_user_id(), nullptr);  // no key yet
  std::vector<std::string> seen;
  while (KeyHandle* k = it->next_key()) seen.push_back(first_word(k));
  EXPECT_EQ(seen.size(), 9u);
  // Running off the end leaves no current key but does not reset the iterator: previous_key steps
  // back onto the last one, at index 8 of nine.
  EXPECT_EQ(it->key(), nullptr);
  ASSERT_NE(it->previous_key(), nullptr);
  EXPECT_EQ(first_word(it->key()), "Ivan");
  EXPECT_EQ(it->index(), 8);

  // Ivan: two subkeys, one user ID with its self-certification.
  ASSERT_NE(it->next_subkey(), nullptr);
  ASSERT_NE(it->next_subkey(), nullptr);
  EXPECT_EQ(it->next_subkey(), nullptr);
  // Subkeys behave like keys here: after the end has been passed, stepping back gives a subkey
  // again.
  EXPECT_NE(it->previous_subkey(), nullptr);
  EXPECT_EQ(it->cert(), nullptr);
  // Certifications hang from user IDs, so the subkey position reached above doesn't help;
  // next_user_id has to come first.
  EXPECT_EQ(it->next_cert(), nullptr);  // needs a user ID
  UserIdHandle* ivan = it->next_user_id();
  ASSERT_NE(ivan, nullptr);
  CertHandle* self = it->next_cert();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(it->next_cert(), nullptr);
  EXPECT_EQ(self->user_id(), ivan);

  // Bob: the self-certification and Alice's.
  it->rewind();
  ASSERT_NE(it->next_key(), nullptr);  // Alice
  // Taken while the iterator stands on Alice. The copy has its own position, so moving the
  // original on to Bob leaves it where it was.
  auto copy = it->copy();
  ASSERT_TRUE(copy.ok());
  ASSERT_NE(it->next_key(), nullptr);
  EXPECT_EQ(first_word(it->key()), "Bob");
  EXPECT_EQ(first_word(copy.value()->key()), "Alice");
  ASSERT_NE(it->next_user_id(), nullptr);
  std::vector<std::string> signers;
  while (CertHandle* c = it->next_cert()) {
    auto id = get_data(c, kPropCertSignerId);
    ASSERT_TRUE(id.ok());
    signers.push_back(test::to_hex(id.value()));
    EXPECT_TRUE(get_flag(c, kPropCertParsesCleanly).value());
    EXPECT_GT(get_time(c, kPropCertCreated).value(), 1500000000);
  }
  // The order counts as well as the content: Bob's own certification comes first, then Alice's.
  EXPECT_EQ(signers, (std::vector<std::string>{"BCBD609B6D20693A", "6F1140C465A36D5D"}));
  // The handle comes from the copy, but it is good for the original too, since both walk the same
  // list.
  EXPECT_EQ(it->seek(copy.value()->key()), 0);
  EXPECT_EQ(it->index(), 0);
  EXPECT_EQ(it->user_id(), nullptr);  // seeking rewinds the lower levels
}

}  // namespace
}  // namespace owl

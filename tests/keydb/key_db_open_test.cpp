// Key objects over real keyring files: opening with check-and-compute, trust-derived
// properties, a public keyring alone, imported key data, and generated keys that survive
// a commit and a fresh read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/errors.h"
#include "exchange/key_import.h"
#include "keydb/key_db.h"
#include "keydb/key_ops.h"
#include "keydb/keydb_util.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

using test::Bytes;
using test::by_id;
using test::phrase;

// Tests key objects on keyring files written into a temporary directory made anew for every test.
// A test first puts fixture bytes at the paths it needs, then gives a RingPool its context with
// use(), and only then opens keyrings on that pool. Changes go through the key functions and reach
// the files at commit(). What must be on disk is checked from the files themselves, as raw bytes
// or packets, or by opening the same paths on a fresh pool that shares nothing loaded with the
// first. The 16-digit key IDs pick fixture keys out of an opened set.
constexpr const char* kAlice = "6F1140C465A36D5D";
constexpr const char* kBob = "BCBD609B6D20693A";
constexpr const char* kGrace = "987AAB24EA9E15E3";
constexpr const char* kHeidi = "FE1F0E10A9FEA215";
constexpr const char* kIvan = "1BB9F4721195BCFD";

class KeyringFiles : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. Only
  // the directory is made here: pub_ and sec_ are just paths, and a test that writes no secret
  // keyring starts without one.
  void SetUp() override {
    char tmpl[] = "/tmp/owl-keyobj-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pub_ = dir_ + "/pubring.pkr";
    sec_ = dir_ + "/secring.skr";
    env_.reset(env_create());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  /// Gives pool this run's settings and randomness, as the front end does.
  void use(RingPool& pool) {
    // The context holds a plain pointer to the environment env_ owns. That is sound because the
    // pools are locals of the test body and are destroyed before the fixture's members.
    KeyDbContext context;
    context.env = env_.get();
    context.random = &global_random_pool();
    pool.set_context(context);
  }
  // Replaces the whole contents of the file. The stream closes on return, so the bytes are in the
  // file before the caller opens it.
  void write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  bool has_trust_packets(const std::string& path) {
    for (const auto& p : test::split_packets(test::read_file_bytes(path))) {
      // Tag 12 is the OpenPGP trust packet. The file is split directly, not read through a key
      // database, so the answer shows what is stored and not what was computed in memory.
      if (p.tag == 12) return true;
    }
    return false;
  }

  std::string dir_, pub_, sec_;
  EnvHandle env_;
};

TEST_F(KeyringFiles, OpeningChecksAndComputesTrustTheCommitWritesIt) {
  write(pub_, test::read_keydb_file("all-public.pkr"));
  write(sec_, test::read_keydb_file("alice-secret-clear.skr"));
  // The fixture starts without trust packets, so those found after the commit can only have been
  // written by it.
  ASSERT_FALSE(has_trust_packets(pub_));
  RingPool pool;
  use(pool);
  auto opened = keydb_open_default(pool, pub_, sec_);
  ASSERT_TRUE(opened.ok()) << opened.code();
  KeySet* set = opened.value().get();
  EXPECT_TRUE(set->db()->holds_secrets());
  EXPECT_EQ(set->count(), 9u);
  // Trust computed while opening does not count as a change: the database is not dirty, yet the
  // commit below still writes that trust out.
  EXPECT_FALSE(set->db()->is_dirty());
  EXPECT_FALSE(has_trust_packets(pub_));  // opening never writes
  ASSERT_EQ(set->db()->commit(), 0);
  EXPECT_TRUE(has_trust_packets(pub_));  // the computed trust goes with a commit

  // Bob's user ID carries Alice's certification, checked and good.
  UserIdHandle* bob = by_id(set, kBob)->primary_user_id();
  ASSERT_EQ(bob->certs().size(), 2u);
  for (CertHandle* c : bob->certs()) {
    EXPECT_TRUE(get_flag(c, kPropCertChecked).value());
    EXPECT_TRUE(get_flag(c, kPropCertGood).value());
    EXPECT_FALSE(get_flag(c, kPropCertRevoked).value());
  }
  EXPECT_TRUE(get_flag(bob->certs()[1], kPropCertSignerSecret).value());  // Alice's
  EXPECT_FALSE(get_flag(bob->certs()[0], kPropCertSignerSecret).value());

  EXPECT_TRUE(get_flag(by_id(set, kGrace), kPropRevoked).value());
  EXPECT_FALSE(get_flag(by_id(set, kHeidi), kPropRevoked).value());
  EXPECT_TRUE(get_flag(by_id(set, kHeidi), kPropExpired).value());
  // The expiration is an absolute time in seconds, not a duration: 1522576800 plus one day of
  // 86400 seconds gives 1522663200. That is in the past, which is why the expired flag above is
  // set.
  EXPECT_EQ(get_time(by_id(set, kHeidi), kPropExpiration).value(), 1522576800 + 86400);
  EXPECT_EQ(key_set_owner_trust(by_id(set, kGrace), 5), OWLERR_BADPARAM);  // not for a revoked key
  KeyHandle* ivan = by_id(set, kIvan);
  ASSERT_EQ(ivan->subkeys().size(), 2u);
  EXPECT_TRUE(get_flag(ivan->subkeys()[0], kPropRevoked).value());
  EXPECT_FALSE(get_flag(ivan->subkeys()[1], kPropRevoked).value());
  EXPECT_TRUE(get_flag(ivan, kPropCanEncrypt).value());  // through the valid subkey
  EXPECT_TRUE(get_flag(ivan, kPropCanSign).value());

  // Alice's certification of Bob, revoked, reads as revoked.
  KeyHandle* alice = by_id(set, kAlice);
  EXPECT_TRUE(get_flag(alice, kPropHasSecret).value());
  ASSERT_EQ(key_revoke_cert(bob->certs()[1], set, {}), 0);
  EXPECT_TRUE(get_flag(bob->certs()[1], kPropCertRevoked).value());
  EXPECT_EQ(key_revoke_cert(bob->certs()[1], set, {}), OWLERR_KEYDB_ALREADY_REVOKED);  // nothing more to do
  // The revocation was made after the last commit, so the revert takes back just that. The
  // certification handle obtained before it is still used afterwards, now reading as not revoked.
  ASSERT_EQ(set->db()->revert(), 0);
  EXPECT_FALSE(get_flag(bob->certs()[1], kPropCertRevoked).value());
}

TEST_F(KeyringFiles, GeneratedKeysSurviveCommitAndReadBackGood) {
  write(pub_, test::read_keydb_file("all-public.pkr"));
  {
    // The inner block ends the life of the first pool and its key set before the files are opened
    // again, so everything checked after it comes from the files.
    RingPool pool;
    use(pool);
    auto opened = keydb_open_default(pool, pub_, sec_);  // no secret keyring yet: made empty
    ASSERT_TRUE(opened.ok()) << opened.code();
    KeySet* set = opened.value().get();
    KeyGenParams params;
    // Algorithm 17 is DSA, which can sign but not encrypt; the encryption ability checked after
    // the reload therefore has to come from the subkey generated below.
    params.algorithm = 17;
    params.bits = 1024;
    params.user_id = "Greta Generated <greta@example.org>";
    params.pass_phrase = phrase("greta");
    params.random = &global_random_pool();
    auto key = key_generate(set, params);
    ASSERT_TRUE(key.ok()) << key.code();
    SubkeyGenParams sub;
    sub.bits = 2048;
    sub.pass_phrase = phrase("greta");
    sub.key_pass_phrase = phrase("greta");
    sub.random = &global_random_pool();
    ASSERT_TRUE(key_generate_subkey(key.value(), sub).ok());
    ASSERT_TRUE(key_add_user_id(key.value(), "Greta at Home", phrase("greta")).ok());
    // The new key certifies Bob, which makes it axiomatic.
    ASSERT_TRUE(key_sign_user_id(by_id(set, kBob)->primary_user_id(), key.value(), phrase("greta")).ok());
    EXPECT_TRUE(set->db()->is_dirty());
    ASSERT_EQ(set->db()->commit(), 0);
  }
  RingPool pool;
  use(pool);
  auto opened = keydb_open_default(pool, pub_, sec_);
  ASSERT_TRUE(opened.ok()) << opened.code();
  KeySet* set = opened.value().get();
  // The nine fixture keys and the new one. The subkey and the second user ID belong to that key
  // and are not counted.
  EXPECT_EQ(set->count(), 10u);
  // Just the first user ID contains this text; "Greta at Home" has no address. The single match is
  // nevertheless the whole key, with both user IDs.
  auto found = set->filter_text("greta@example");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value()->count(), 1u);
  auto list = KeyList::create(found.value().get(), KeyOrder::none);
  ASSERT_TRUE(list.ok());
  KeyHandle* greta = list.value()->at(0);
  EXPECT_TRUE(get_flag(greta, kPropHasSecret).value());
  EXPECT_TRUE(get_flag(greta, kPropNeedsPassPhrase).value());
  EXPECT_TRUE(get_flag(greta, kPropAxiomatic).value());  // it certified a key
  ASSERT_EQ(greta->user_ids().size(), 2u);
  for (UserIdHandle* n : greta->user_ids()) {
    // A user ID made here carries one certification, the key's own, so a good one shows that the
    // self-signature survived being written and read back.
    ASSERT_EQ(n->certs().size(), 1u);
    EXPECT_TRUE(get_flag(n->certs()[0], kPropCertGood).value());
    EXPECT_EQ(get_number(n, kPropUserIdValidity).value(), 3u);
  }
  ASSERT_EQ(greta->subkeys().size(), 1u);
  EXPECT_TRUE(get_flag(greta->subkeys()[0], kPropHasSecret).value());
  EXPECT_TRUE(get_flag(greta, kPropCanEncrypt).value());
  // Bob's user ID is now valid through the axiomatic key's certification.
  EXPECT_EQ(get_number(by_id(set, kBob)->primary_user_id(), kPropUserIdValidity).value(), 3u);
  // The refused attempt must leave the key as it was: the change just below still succeeds with
  // the old phrase "greta".
  EXPECT_EQ(key_change_pass_phrase(greta, phrase("wrong"), phrase("x")), OWLERR_KEYDB_BADPASSPHRASE);

  // A new pass phrase and primary user ID are written back too.
  ASSERT_EQ(key_change_pass_phrase(greta, phrase("greta"), phrase("new greta")), 0);
  // The primary key and its subkey are protected separately, so each needs its own change. Without
  // this line the subkey would still open with "greta", and the last two checks of this test would
  // fail.
  ASSERT_EQ(key_change_pass_phrase(greta->subkeys()[0], phrase("greta"), phrase("new greta")), 0);
  UserIdHandle* home = greta->user_ids()[1];
  ASSERT_EQ(key_set_primary_user_id(home), 0);
  ASSERT_EQ(set->db()->commit(), 0);
  // A third pool reads the second commit from disk while the second pool is still open, so the new
  // phrase and primary user ID cannot come from objects already in memory.
  RingPool again;
  use(again);
  auto reopened = keydb_open_default(again, pub_, sec_);
  ASSERT_TRUE(reopened.ok()) << reopened.code();
  auto g = reopened.value()->filter_text("greta@example");
  ASSERT_TRUE(g.ok());
  auto l = KeyList::create(g.value().get(), KeyOrder::none);
  ASSERT_TRUE(l.ok() && l.value()->count() == 1);
  KeyHandle* k = l.value()->at(0);
  auto text = get_data(k->primary_user_id(), kPropUserIdText);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::string(text.value().begin(), text.value().end()), "Greta at Home");
  UserIdHandle* erin = by_id(reopened.value().get(), "749FBF3C9FBA9858")->primary_user_id();
  // The old phrase is tried first and must fail without harm, since the same certification is then
  // made with the new one.
  EXPECT_EQ(key_sign_user_id(erin, k, phrase("greta")).code(), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_TRUE(key_sign_user_id(erin, k, phrase("new greta")).ok());
  EXPECT_EQ(key_change_pass_phrase(k->subkeys()[0], phrase("greta"), {}), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_EQ(key_change_pass_phrase(k->subkeys()[0], phrase("new greta"), {}), 0);
}

TEST_F(KeyringFiles, PublicKeyringAloneRefusesSecretChanges) {
  write(pub_, test::read_keydb_file("all-public.pkr"));
  RingPool pool;
  use(pool);
  // The empty path means no secret keyring. The default flags still give a writable database, so
  // the refusal below comes from the lack of secrets and not from a keyring opened read-only.
  auto opened = keydb_open_keyrings(pool, pub_, "", KeyringsOpenFlags{});
  ASSERT_TRUE(opened.ok()) << opened.code();
  KeySet* set = opened.value().get();
  EXPECT_FALSE(set->db()->holds_secrets());
  EXPECT_TRUE(set->db()->is_writable());
  KeyGenParams params;
  params.algorithm = 1;
  params.user_id = "Nobody";
  params.random = &global_random_pool();
  EXPECT_EQ(key_generate(set, params).code(), OWLERR_KEYDB_KEYDBREADONLY);
  // The count is still nine: the refused generation left no partly made key behind.
  EXPECT_EQ(set->count(), 9u);
  ASSERT_EQ(key_set_owner_trust(by_id(set, kBob), 5), 0);
  ASSERT_EQ(set->db()->commit(), 0);
  // The open was never told of sec_, so the commit of the trust change must not bring that file
  // into being.
  EXPECT_FALSE(std::filesystem::exists(sec_));
}

TEST_F(KeyringFiles, ImportedKeyDataIsReadOnlyAndCanBeAdded) {
  write(pub_, test::read_keydb_file("alice-dsa1024-elg2048.pkr"));
  const std::string import = dir_ + "/dave.pkr";
  write(import, test::read_keydb_file("dave-rsa1024.pkr"));
  RingPool pool;
  use(pool);
  auto opened = keydb_open_default(pool, pub_, sec_);
  ASSERT_TRUE(opened.ok()) << opened.code();
  auto from_file = keydb_open_import_file(pool, import);
  ASSERT_TRUE(from_file.ok()) << from_file.code();
  auto from_buffer = keydb_open_import_buffer(pool, test::read_keydb_file("erin-rsa2048.pkr"));
  ASSERT_TRUE(from_buffer.ok()) << from_buffer.code();
  EXPECT_FALSE(from_file.value()->db()->is_writable());
  KeyHandle* dave = from_file.value()->db()->keys()[0];
  EXPECT_EQ(key_set_owner_trust(dave, 5), OWLERR_KEYDB_KEYDBREADONLY);
  EXPECT_EQ(key_remove(dave), OWLERR_KEYDB_KEYDBREADONLY);

  KeySet* sets[] = {from_file.value().get(), from_buffer.value().get()};
  auto both = keydb_union(sets);
  ASSERT_TRUE(both.ok());
  // One key from the file and one from the buffer. Adding both to the keyring that holds Alice
  // gives 1 + 2 = 3.
  EXPECT_EQ(both.value()->count(), 2u);
  ASSERT_EQ(keydb_add_keys(opened.value().get(), both.value().get()), 0);
  EXPECT_EQ(opened.value()->count(), 3u);
  ASSERT_EQ(opened.value()->db()->commit(), 0);
  // The set passed in belongs to the import database, not to the keyring, so keys are matched by
  // identity and not by handle. Only Erin's key goes, 3 - 1 = 2, and Dave's stays.
  ASSERT_EQ(keydb_remove_keys(opened.value().get(), from_buffer.value().get()), 0);
  EXPECT_EQ(opened.value()->count(), 2u);
  EXPECT_EQ(by_id(opened.value().get(), "749FBF3C9FBA9858"), nullptr);
  EXPECT_EQ(keydb_open_import_file(pool, dir_ + "/missing.pkr").code(), OWLERR_NO_FILE);
}

// A binary key file's keys are read from the file in place. A file another program
// changes while its keys are in use is never stored from: the commit is refused and the
// keyring left as it was; from a file left alone the same commit writes what the keys
// read into memory give.
TEST_F(KeyringFiles, KeysReadInPlaceAreStoredOnlyFromAnUnchangedFile) {
  const std::string import = dir_ + "/keys.pkr";
  const Bytes keys = test::read_keydb_file("all-public.pkr");
  write(pub_, test::read_keydb_file("dave-rsa1024.pkr"));
  const Bytes before = test::read_file_bytes(pub_);
  // The order matters, because pub_ is written once, before the loop. The refused commit leaves it
  // as it was for the second pass; run the other way round, the first pass would leave the merged
  // keys there and the comparison with before would fail.
  for (const bool change : {true, false}) {
    SCOPED_TRACE(change);
    write(import, keys);
    RingPool pool;
    use(pool);
    auto opened = keydb_open_default(pool, pub_, sec_);
    ASSERT_TRUE(opened.ok()) << opened.code();
    auto read = import_key_file_data(pool, import, env_.get());
    ASSERT_TRUE(read.ok()) << read.code();
    ASSERT_TRUE(read->keys);
    MergeSummary summary;
    ASSERT_EQ(import_add_keys(opened.value().get(), read->keys.get(), &summary), 0);
    // Both ways of importing run the same check before they commit, so the two keyrings compared
    // at the end went through the same steps.
    ASSERT_EQ(opened.value()->db()->check(false), 0);
    if (change) {
      // The same bytes written again: only the file's times tell.
      write(import, keys);
      EXPECT_EQ(opened.value()->db()->commit(), OWLERR_KEYDB_IOERROR);
      EXPECT_EQ(test::read_file_bytes(pub_), before);
      continue;
    }
    ASSERT_EQ(opened.value()->db()->commit(), 0);
    // The same keys read from memory write the same keyring.
    const Bytes in_place = test::read_file_bytes(pub_);
    // Puts the starting keyring back, so the import from memory merges into the same keys as the
    // import in place did. Otherwise it would find them already there.
    write(pub_, before);
    RingPool again;
    use(again);
    auto reopened = keydb_open_default(again, pub_, sec_);
    ASSERT_TRUE(reopened.ok());
    auto from_memory = import_key_data(again, keys, env_.get());
    ASSERT_TRUE(from_memory.ok());
    ASSERT_EQ(import_add_keys(reopened.value().get(), from_memory->keys.get(), nullptr), 0);
    ASSERT_EQ(reopened.value()->db()->check(false), 0);
    ASSERT_EQ(reopened.value()->db()->commit(), 0);
    EXPECT_EQ(test::read_file_bytes(pub_), in_place);
    // Guards the comparison above, which would also hold if neither commit had written anything.
    EXPECT_NE(in_place, before);
  }
}

}  // namespace
}  // namespace owl

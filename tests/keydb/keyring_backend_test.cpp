#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "env/errors.h"
#include "keydb/file_lock.h"
#include "keydb/keydb_backend.h"
#include "keydb/keyring_file.h"
#include "keydb/keyring_stream.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/ring_reader.h"
#include "keydb/ring_writer.h"
#include "keydb/trust.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using test::append;
using test::Bytes;
using test::packet;

std::vector<std::string> g_notices;
void collect(void*, int32_t, std::string_view text) { g_notices.emplace_back(text); }
int g_lock_wait_ms = 3000;

// A pool whose keyrings tell their notices to g_notices and wait g_lock_wait_ms for a lock.
struct TestPool : RingPool {
  TestPool() {
    KeyDbContext context = this->context();
    context.notice = &collect;
    context.lock_wait_ms = g_lock_wait_ms;
    set_context(context);
  }
};

bool has_notice(const std::string& part) {
  for (const auto& n : g_notices) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The hook told of each step of the commits over pool.
void set_commit_hook(RingPool& pool, CommitHook hook, void* arg) {
  KeyDbContext context = pool.context();
  context.commit_hook = hook;
  context.commit_hook_arg = arg;
  pool.set_context(context);
}

class Keyring : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/owl-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_notices.clear();
    g_lock_wait_ms = 3000;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char* name) const { return dir_ + "/" + name; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::unique_ptr<KeyDbBackend> open(RingPool& pool, const std::string& path, bool trusted = true,
                                            bool secret = false, bool writable = true) {
    KeyringOpenFlags f;
    f.trusted = trusted;
    f.secret = secret;
    f.writable = writable;
    auto r = open_keyring_backend(pool, path, f);
    EXPECT_TRUE(r.ok()) << path << " " << r.code();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // Adds the keys of a fixture file to db.
  static int add_fixture(RingPool& pool, KeyDbBackend& db, const char* name) {
    auto imp = open_import_backend(pool, test::read_keydb_file(name));
    EXPECT_TRUE(imp.ok());
    if (!imp.ok()) return imp.code();
    return db.add((*imp)->members());
  }
  // The key IDs' last bytes of the top-level keys a keyring file holds, in order.
  static std::vector<std::string> keys_in(const std::string& path) {
    std::vector<std::string> ids;
    TestPool pool;
    const Bytes bytes = test::read_file_bytes(path);
    MemoryByteSource src(bytes);
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, &src, false, &rc);
    EXPECT_EQ(rc, 0) << path;
    if (f == nullptr) return ids;
    for (RingObject* k = pool.keys(); k != nullptr; k = k->next) {
      if (f->is_member(k)) ids.insert(ids.begin(), test::to_hex(as_key(k)->keyid));
    }
    return ids;
  }

  std::string dir_;
};

// The notices name the keyring as the context says names are shown: UTF-8 as it is
// where it may be, escaped where not; a byte that is no UTF-8 is escaped always.
TEST_F(Keyring, NoticesShowTheNameAsTheContextSays) {
  const std::string name = at("ring\xC3\xA9\xFF.pkr");
  ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8 shown" : "escaped");
    g_notices.clear();
    TestPool pool;
    KeyDbContext context = pool.context();
    context.notice_utf8 = utf8;
    pool.set_context(context);
    KeyringOpenFlags f;
    f.writable = true;
    EXPECT_FALSE(open_keyring_backend(pool, name, f).ok());
    ASSERT_FALSE(g_notices.empty());
    const std::string& n = g_notices.front();
    EXPECT_NE(n.find("is a directory"), std::string::npos) << n;
    EXPECT_EQ(n.find("\xC3\xA9") != std::string::npos, utf8) << n;
    EXPECT_EQ(n.find('\xFF'), std::string::npos) << n;
  }
}

// Committing a change: the keyring gets the new contents, the backup the old, no
// temporary file stays, the mode is kept; without a change nothing is written.
TEST_F(Keyring, CommitKeepsABackupAndLeavesNoTemporaryFile) {
  const std::string ring = at("pubring.pkr");
  {
    TestPool pool;
    auto db = open(pool, ring);
    ASSERT_TRUE(db);
    EXPECT_EQ(::access(ring.c_str(), F_OK), 0) << "a missing keyring is created";
    struct stat st {};
    ASSERT_EQ(::stat(ring.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(db->commit(), 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"pubring.lck", "pubring.pkr"})) << "nothing to write";
    ASSERT_EQ(add_fixture(pool, *db, "dave-rsa1024.pkr"), 0);
    EXPECT_TRUE(db->is_dirty());
    EXPECT_EQ(db->commit(), 0);
    EXPECT_FALSE(db->is_dirty());
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"pubring.bak", "pubring.lck", "pubring.pkr"}));
  EXPECT_EQ(fs::file_size(at("pubring.bak")), 0u);
  EXPECT_EQ(keys_in(ring), (std::vector<std::string>{"11A847CD08E92B33"}));
  const Bytes first = test::read_file_bytes(ring);

  ASSERT_EQ(::chmod(ring.c_str(), 0640), 0);
  // Only a privileged run can give the keyring to someone else.
  const bool other_owner = ::geteuid() == 0 && ::chown(ring.c_str(), 4321, 4322) == 0;
  {
    TestPool pool;
    auto db = open(pool, ring);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->is_dirty());
    EXPECT_EQ(db->commit(), 0);
    EXPECT_EQ(fs::file_size(at("pubring.bak")), 0u) << "a commit with no change writes nothing";
    ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
    EXPECT_EQ(db->commit(), 0);
  }
  EXPECT_EQ(test::read_file_bytes(at("pubring.bak")), first);
  EXPECT_EQ(keys_in(ring), (std::vector<std::string>{"11A847CD08E92B33", "749FBF3C9FBA9858"}));
  struct stat st {};
  ASSERT_EQ(::stat(ring.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a rewritten keyring keeps its mode";
  if (other_owner) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"pubring.bak", "pubring.lck", "pubring.pkr"}));
}

// The public keyring carries trust packets, the secret keyring none; a key that lives
// only in the secret keyring is not copied into the public one, and the secret keyring
// takes keys with their secrets but no signatures.
TEST_F(Keyring, PublicAndSecretKeyringsTakeWhatBelongsInThem) {
  write_bytes(at("secring.skr"), test::read_keydb_file("alice-secret-clear.skr"));
  TestPool pool;
  auto db = open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"));
  ASSERT_TRUE(db.ok());
  KeyDbBackend& u = **db;
  ASSERT_TRUE(u.members() != nullptr);
  // Adding the union's own members to itself: the secret-only key stays out of pubring.
  EXPECT_EQ(u.add(u.members()), 0);
  ASSERT_EQ(add_fixture(pool, u, "dave-rsa1024.pkr"), 0);
  ASSERT_EQ(add_fixture(pool, u, "dave-secret-clear.skr"), 0);
  EXPECT_EQ(u.commit(), 0);
  EXPECT_FALSE(u.is_dirty());

  const auto pub = test::split_packets(test::read_file_bytes(at("pubring.pkr")));
  const auto sec = test::split_packets(test::read_file_bytes(at("secring.skr")));
  EXPECT_EQ(keys_in(at("pubring.pkr")), (std::vector<std::string>{"11A847CD08E92B33"}));
  EXPECT_EQ(keys_in(at("secring.skr")), (std::vector<std::string>{"6F1140C465A36D5D", "11A847CD08E92B33"}));
  for (size_t i = 0; i < pub.size(); i += 2) {
    EXPECT_NE(pub[i].tag, kTagTrust);
    ASSERT_LT(i + 1, pub.size());
    EXPECT_EQ(pub[i + 1].tag, kTagTrust) << "after packet " << i;
  }
  size_t sigs = 0, alice_sigs = 0;
  for (const auto& p : sec) {
    EXPECT_NE(p.tag, kTagTrust);
    EXPECT_NE(p.tag, kTagPublicKey);
    sigs += p.tag == kTagSignature;
  }
  const auto dave_sec = test::split_packets(test::read_keydb_file("dave-secret-clear.skr"));
  for (const auto& p : test::split_packets(test::read_keydb_file("alice-secret-clear.skr"))) {
    alice_sigs += p.tag == kTagSignature;
  }
  EXPECT_EQ(sigs, alice_sigs) << "signatures are not taken into a secret keyring";
  EXPECT_EQ(test::nth_body(sec, kTagSecretKey, 1), test::nth_body(dave_sec, kTagSecretKey));
}

// The secret keyring is committed first; when that fails the public keyring is left as
// it was, so a new key never reaches the public keyring without its secret.
int32_t fail_secring_temp(void* arg, CommitStep step, size_t) {
  const auto* dir = static_cast<const std::string*>(arg);
  return step == CommitStep::temp_created && fs::exists(*dir + "/secring.pg0") ? OWLERR_KEYIO_WRITING : 0;
}

TEST_F(Keyring, FailedSecretCommitLeavesThePublicKeyringAlone) {
  TestPool pool;
  auto db = open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"));
  ASSERT_TRUE(db.ok());
  KeyDbBackend& u = **db;
  EXPECT_TRUE(u.holds_secret_keys());
  ASSERT_EQ(add_fixture(pool, u, "dave-secret-clear.skr"), 0);
  ASSERT_TRUE(u.is_dirty());
  set_commit_hook(pool, &fail_secring_temp, &dir_);
  EXPECT_EQ(u.commit(), OWLERR_KEYIO_WRITING);
  EXPECT_TRUE(u.is_dirty());
  EXPECT_TRUE(keys_in(at("pubring.pkr")).empty());
  EXPECT_TRUE(keys_in(at("secring.skr")).empty());
  set_commit_hook(pool, nullptr, nullptr);
  EXPECT_EQ(u.commit(), 0);
  EXPECT_EQ(keys_in(at("pubring.pkr")), (std::vector<std::string>{"11A847CD08E92B33"}));
  EXPECT_EQ(keys_in(at("secring.skr")), (std::vector<std::string>{"11A847CD08E92B33"}));
}

// A version 3 RSA key pair (the key ID is the modulus's low 64 bits, so damage to its
// high bytes keeps the ID): the public keyring's and the secret keyring's contents.
std::pair<Bytes, Bytes> v3_key_pair() {
  Bytes n(128), d(128), p(64), q(64), u(64);
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(0x80 | (i * 7));
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x40 | (i * 5));
  for (size_t i = 0; i < p.size(); ++i) p[i] = q[i] = u[i] = static_cast<uint8_t>(0xC1 + i);
  const Bytes pub_body = test::rsa_key_body(3, 0x5A000000, n, {0x01, 0x00, 0x01});
  Bytes sec_body = pub_body;
  sec_body.push_back(0);  // not protected
  uint16_t sum = 0;
  for (const Bytes* m : {&d, &p, &q, &u}) {
    const Bytes e = test::mpi(*m);
    for (uint8_t b : e) sum = static_cast<uint16_t>(sum + b);
    append(sec_body, e);
  }
  sec_body.push_back(static_cast<uint8_t>(sum >> 8));
  sec_body.push_back(static_cast<uint8_t>(sum));
  const std::string uid = "Vera <vera@example.org>";
  const Bytes name(uid.begin(), uid.end());
  Bytes pub = packet(kTagPublicKey, pub_body);
  append(pub, packet(kTagUserId, name));
  Bytes sec = packet(kTagSecretKey, sec_body);
  append(sec, packet(kTagUserId, name));
  return {pub, sec};
}

bool holds(const Bytes& file, const Bytes& part) {
  return !part.empty() && std::search(file.begin(), file.end(), part.begin(), part.end()) != file.end();
}

// A secret whose public part is damaged, in either keyring, is never lost: every later
// commit keeps its block as it was read, and a numbered backup (which no later commit
// replaces) holds the keyring as it was before the first rewrite.
TEST_F(Keyring, ASecretWithADamagedPublicPartSurvivesCommits) {
  for (const bool damage_secring : {false, true}) {
    SCOPED_TRACE(damage_secring ? "damaged in the secret keyring" : "damaged in the public keyring");
    for (const auto& name : files()) fs::remove(at(name.c_str()));
    auto [pub, sec] = v3_key_pair();
    // Byte 20 of the key body lies in the modulus's high bytes.
    Bytes& damaged = damage_secring ? sec : pub;
    damaged[((damaged[0] & 3) == 0 ? 2 : 3) + 20] ^= 0x01;
    write_bytes(at("pubring.pkr"), pub);
    write_bytes(at("secring.skr"), sec);
    const Bytes secret_key = test::nth_body(test::split_packets(sec), kTagSecretKey);
    for (const char* add : {"erin-rsa2048.pkr", "frank-two-uids.pkr"}) {
      g_notices.clear();
      TestPool pool;
      auto db = open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"));
      ASSERT_TRUE(db.ok());
      EXPECT_TRUE(has_notice("secret key packet(s) that cannot be used"));
      ASSERT_EQ(add_fixture(pool, **db, add), 0);
      ASSERT_EQ((*db)->commit(), 0);
      EXPECT_TRUE(holds(test::read_file_bytes(at("secring.skr")), secret_key)) << "after adding " << add;
    }
    EXPECT_TRUE(holds(test::read_file_bytes(at("secring.bak.1")), secret_key));
    EXPECT_FALSE(fs::exists(at("secring.bak.2"))) << "the blocks were kept already: no second numbered backup";
    // Once the damaged public key is gone, the secret is read as the key it is.
    if (!damage_secring) {
      write_bytes(at("pubring.pkr"), {});
      TestPool pool;
      auto db = open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"));
      ASSERT_TRUE(db.ok());
      size_t secrets = 0;
      walk_pool(pool, [&](RingObject* o) { secrets += o->is_secret() && (*db)->members()->is_member(o); });
      EXPECT_EQ(secrets, 1u);
    }
  }
}

// A key with two secrets, the keyring's own and an imported copy under other protection,
// is written with the keyring's (the earliest file's), byte for byte; a version 3 secret
// that another file holds as version 2 is written back as version 3.
TEST_F(Keyring, SecretsAreWrittenFromTheirOwnFileInTheirOwnVersion) {
  {
    write_bytes(at("secring.skr"), test::read_keydb_file("dave-secret-clear.skr"));
    const Bytes own = test::nth_body(test::split_packets(test::read_file_bytes(at("secring.skr"))), kTagSecretKey);
    TestPool pool;
    auto sec = open(pool, at("secring.skr"), false, true);
    ASSERT_TRUE(sec);
    ASSERT_EQ(add_fixture(pool, *sec, "dave-secret-cast5-simple.skr"), 0);
    ASSERT_EQ(add_fixture(pool, *sec, "alice-secret-clear.skr"), 0);  // a change to write
    ASSERT_EQ(sec->commit(), 0);
    const auto written = test::split_packets(test::read_file_bytes(at("secring.skr")));
    bool found = false;
    for (const auto& p : written) found = found || (p.tag == kTagSecretKey && p.body == own);
    EXPECT_TRUE(found) << "the keyring's own secret, as it was";
    const Bytes other = test::nth_body(test::split_packets(test::read_keydb_file("dave-secret-cast5-simple.skr")),
                                       kTagSecretKey);
    for (const auto& p : written) EXPECT_NE(p.body, other);
  }
  {
    auto [pub, sec] = v3_key_pair();
    pub[(pub[0] & 3) == 0 ? 2 : 3] = 2;  // the public keyring holds the key with version byte 2
    write_bytes(at("v3.skr"), sec);
    write_bytes(at("v2.pkr"), pub);
    TestPool pool;
    auto s = open(pool, at("v3.skr"), false, true);
    auto p = open(pool, at("v2.pkr"));
    ASSERT_TRUE(s && p);
    ASSERT_EQ(add_fixture(pool, *s, "dave-secret-clear.skr"), 0);  // a change to write
    ASSERT_EQ(s->commit(), 0);
    const Bytes body = test::nth_body(test::split_packets(test::read_file_bytes(at("v3.skr"))), kTagSecretKey);
    ASSERT_FALSE(body.empty());
    bool v3 = false;
    for (const auto& q : test::split_packets(test::read_file_bytes(at("v3.skr")))) {
      v3 = v3 || (q.tag == kTagSecretKey && q.body == test::nth_body(test::split_packets(sec), kTagSecretKey));
    }
    EXPECT_TRUE(v3) << "the version 3 secret is written back as it was";
  }
}

// A rewrite that leaves out packets keeps the file as it was under a new number each
// time: no later commit replaces it, and only the newest few are kept.
TEST_F(Keyring, LeftOutPacketsKeepANumberedBackupEachTime) {
  const auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  Bytes stray = packet(kTagPublicSubkey, dave.front().body);  // a subkey before any key
  for (const auto& p : dave) append(stray, packet(p.tag, p.body));
  const std::string ring = at("pubring.pkr");
  for (int i = 1; i <= 7; ++i) {
    write_bytes(ring, stray);
    TestPool pool;
    auto db = open(pool, ring);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->commit(), 0);
    EXPECT_EQ(test::read_file_bytes(at(("pubring.bak." + std::to_string(i)).c_str())), stray);
  }
  std::vector<std::string> expected = {"pubring.bak", "pubring.bak.3", "pubring.bak.4", "pubring.bak.5",
                                       "pubring.bak.6", "pubring.bak.7", "pubring.lck", "pubring.pkr"};
  EXPECT_EQ(files(), expected);
}

// Keyrings that differ only in their extension keep a backup each: the second one's is
// named from its whole name, so that neither commit replaces the other's backup.
TEST_F(Keyring, KeyringsOfOneStemKeepTheirOwnBackups) {
  {
    TestPool pool;
    auto db = open_default_keyrings(pool, at("keys.pkr"), at("keys.skr"));
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(add_fixture(pool, **db, "dave-secret-clear.skr"), 0);
    ASSERT_EQ((*db)->commit(), 0);
    ASSERT_EQ(add_fixture(pool, **db, "alice-secret-clear.skr"), 0);
    ASSERT_EQ((*db)->commit(), 0);
  }
  const auto pub_bak = test::split_packets(test::read_file_bytes(at("keys.bak")));
  const auto sec_bak = test::split_packets(test::read_file_bytes(at("keys.skr.bak")));
  ASSERT_FALSE(pub_bak.empty());
  ASSERT_FALSE(sec_bak.empty());
  EXPECT_EQ(pub_bak.front().tag, kTagPublicKey);
  EXPECT_EQ(sec_bak.front().tag, kTagSecretKey);
  EXPECT_EQ(keys_in(at("keys.bak")), (std::vector<std::string>{"11A847CD08E92B33"}));
  EXPECT_EQ(keys_in(at("keys.skr.bak")), (std::vector<std::string>{"11A847CD08E92B33"}));
  // Once both are closed the names are free again: a keyring opened alone takes the
  // usual backup name.
  {
    TestPool pool;
    auto db = open(pool, at("keys.pkr"));
    ASSERT_TRUE(db);
    ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
    ASSERT_EQ(db->commit(), 0);
  }
  EXPECT_EQ(keys_in(at("keys.bak")).size(), 2u);
}

// A keyring read with troubles is rewritten cleanly at the next commit even with no
// change; one whose reading stopped early is never rewritten from what was read.
TEST_F(Keyring, TroubledKeyringIsRewrittenIncompleteOneNever) {
  const auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  Bytes twice;
  for (const auto& p : dave) append(twice, packet(p.tag, p.body));
  append(twice, packet(kTagSignature, dave.back().body));  // a duplicate signature
  write_bytes(at("dup.pkr"), twice);
  {
    TestPool pool;
    auto db = open(pool, at("dup.pkr"), false);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->is_dirty());
    EXPECT_EQ(db->commit(), 0);
  }
  EXPECT_EQ(test::split_packets(test::read_file_bytes(at("dup.pkr"))).size(), dave.size());
  EXPECT_FALSE(has_notice("rewritten without")) << "a duplicate loses nothing";

  // A packet the reader passes over is lost by a rewrite: the run says so.
  Bytes leading = packet(kTagSignature, dave.back().body);
  append(leading, test::read_keydb_file("dave-rsa1024.pkr"));
  write_bytes(at("lead.pkr"), leading);
  {
    TestPool pool;
    auto db = open(pool, at("lead.pkr"), false);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->commit(), 0);
  }
  EXPECT_TRUE(has_notice("lead.pkr was rewritten without the 1 packet(s) it held that could not be used "
                         "(the first at byte 0); its previous contents are in"));
  EXPECT_EQ(test::read_file_bytes(at("lead.bak")), leading);

  // Cut inside the second key: what follows the cut was never seen.
  Bytes two = test::read_keydb_file("all-public.pkr");
  two.resize(two.size() - 40);
  write_bytes(at("cut.pkr"), two);
  TestPool pool;
  auto cut = open(pool, at("cut.pkr"));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(has_notice("cut.pkr is damaged: reading stopped at byte"));
  EXPECT_FALSE(cut->is_writable());
  EXPECT_EQ(cut->commit(), 0) << "nothing asked for: nothing to refuse";
  EXPECT_EQ(add_fixture(pool, *cut, "dave-rsa1024.pkr"), OWLERR_KEYDB_KEYDBREADONLY);

  // In a union the keyrings commit as one: the damaged one's refusal keeps the other as
  // it was too.
  auto u = make_union_backend(pool);
  ASSERT_EQ(u->add_member(std::move(cut)), 0);
  ASSERT_EQ(u->add_member(open(pool, at("other.pkr"))), 0);
  EXPECT_NE(add_fixture(pool, *u, "erin-rsa2048.pkr"), 0);
  g_notices.clear();
  EXPECT_EQ(u->commit(), OWLERR_KEYDB_CORRUPT);
  EXPECT_TRUE(has_notice("cut.pkr was not written: it is damaged, reading stopped at byte"));
  EXPECT_EQ(test::read_file_bytes(at("cut.pkr")), two);
  EXPECT_TRUE(keys_in(at("other.pkr")).empty());
  EXPECT_FALSE(fs::exists(at("cut.bak")));
}

// What stands at a keyring's or lock file's name but is no regular file is refused at
// once with a message, and never waited on.
TEST_F(Keyring, NoRegularFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    const char* keyring;
    const char* fifo;  // made as a FIFO, or nullptr
    const char* dir;   // made as a directory, or nullptr
    int32_t code;
  };
  const Case cases[] = {
      {"a FIFO as the keyring", "a.pkr", "a.pkr", nullptr, OWLERR_KEYIO_BADFILE},
      {"a directory as the keyring", "b.pkr", nullptr, "b.pkr", OWLERR_NO_FILE},
      {"a FIFO as the lock file", "c.pkr", "c.lck", nullptr, OWLERR_NO_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fifo != nullptr) {
      ASSERT_EQ(::mkfifo(at(c.fifo).c_str(), 0600), 0);
    }
    if (c.dir != nullptr) fs::create_directory(at(c.dir));
    for (bool writable : {true, false}) {
      g_notices.clear();
      TestPool pool;
      KeyringOpenFlags f;
      f.writable = writable;
      auto db = open_keyring_backend(pool, at(c.keyring), f);
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.code(), c.code);
      EXPECT_TRUE(has_notice(c.fifo != nullptr ? c.fifo : c.dir)) << (g_notices.empty() ? "" : g_notices[0]);
    }
  }
}

// Revert forgets what was not committed; reload reads what is on disk now, and a commit
// after it writes over the file it read.
TEST_F(Keyring, RevertForgetsReloadRereads) {
  const std::string ring = at("pubring.pkr");
  TestPool pool;
  auto db = open(pool, ring);
  ASSERT_TRUE(db);
  ASSERT_EQ(add_fixture(pool, *db, "dave-rsa1024.pkr"), 0);
  ASSERT_EQ(db->commit(), 0);
  ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
  EXPECT_EQ(db->revert(), 0);
  EXPECT_FALSE(db->is_dirty());
  size_t keys = 0;
  for (RingObject* k = pool.keys(); k != nullptr; k = k->next) keys += db->members()->is_member(k);
  EXPECT_EQ(keys, 1u);
  const Bytes before = test::read_file_bytes(ring);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(test::read_file_bytes(ring), before);

  // Another database of this run changes the file (it shares the run's lock).
  {
    auto other = open(pool, ring);
    ASSERT_TRUE(other);
    ASSERT_EQ(add_fixture(pool, *other, "frank-two-uids.pkr"), 0);
    ASSERT_EQ(other->commit(), 0);
  }
  EXPECT_EQ(db->reload(), 0);
  ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(keys_in(ring), (std::vector<std::string>{"11A847CD08E92B33", "0F595E1C7514C340", "749FBF3C9FBA9858"}));
}

// Imported key data is a read-only view; a memory database takes and drops objects.
TEST_F(Keyring, ImportIsReadOnlyMemoryTakesAndDrops) {
  TestPool pool;
  auto imp = open_import_backend(pool, test::read_keydb_file("frank-two-uids.pkr"));
  ASSERT_TRUE(imp.ok());
  KeyDbBackend& in = **imp;
  EXPECT_FALSE(in.is_writable());
  ASSERT_NE(in.members(), nullptr);
  RingObject* frank = pool.keys();
  ASSERT_NE(frank, nullptr);
  EXPECT_TRUE(in.is_member(frank));
  EXPECT_EQ(in.add(in.members()), OWLERR_KEYDB_KEYDBREADONLY);
  EXPECT_EQ(in.remove(frank), OWLERR_KEYDB_KEYDBREADONLY);
  EXPECT_EQ(in.reload(), 0);
  frank = pool.keys();
  EXPECT_TRUE(in.is_member(frank));

  auto mem = make_memory_backend(pool);
  ASSERT_TRUE(mem.ok());
  KeyDbBackend& m = **mem;
  EXPECT_FALSE(m.is_member(frank));
  EXPECT_EQ(m.add(in.members()), 0);
  EXPECT_TRUE(m.is_member(frank));
  EXPECT_TRUE(m.is_member(frank->first_child()));
  EXPECT_EQ(m.remove(frank->first_child()), 0);
  EXPECT_TRUE(m.is_member(frank));
  EXPECT_EQ(m.commit(), 0);

  auto bad = open_import_backend(pool, Bytes{0x01, 0x02});
  EXPECT_EQ(bad.code(), OWLERR_KEYIO_BADPKT);

  // A keyring opened only to read that does not exist is empty, and is not made.
  auto none = open(pool, at("none.pkr"), true, false, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->members()->is_member(frank));
  EXPECT_EQ(none->commit(), 0);
  EXPECT_FALSE(fs::exists(at("none.pkr")));
}

// Where the file system refuses hard links, the backup is an owner-only copy of the old
// contents.
int32_t refuse_links(void*, CommitStep step, size_t) {
  return step == CommitStep::linking_backup ? OWLERR_GENERIC : 0;
}
TEST_F(Keyring, BackupIsCopiedWhereLinksAreRefused) {
  const std::string ring = at("pubring.pkr");
  write_bytes(ring, test::read_keydb_file("dave-rsa1024.pkr"));
  ASSERT_EQ(::chmod(ring.c_str(), 0644), 0);
  TestPool pool;
  auto db = open(pool, ring);
  ASSERT_TRUE(db);
  ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
  set_commit_hook(pool, &refuse_links, nullptr);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(test::read_file_bytes(at("pubring.bak")), test::read_keydb_file("dave-rsa1024.pkr"));
  struct stat bak {}, cur {};
  ASSERT_EQ(::stat(at("pubring.bak").c_str(), &bak), 0);
  ASSERT_EQ(::stat(ring.c_str(), &cur), 0);
  EXPECT_EQ(bak.st_mode & 0777, 0600u);
  EXPECT_EQ(bak.st_nlink, 1u);
  EXPECT_EQ(cur.st_mode & 0777, 0644u);
  EXPECT_EQ(keys_in(ring), (std::vector<std::string>{"11A847CD08E92B33", "749FBF3C9FBA9858"}));
}

// Temporary files left by a killed run, and names that cannot be used, never block a
// commit: a stale file is replaced, a directory in the way is stepped over.
TEST_F(Keyring, StaleTemporaryFilesDoNotBlockACommit) {
  fs::create_directory(at("pubring.pg0"));
  write_bytes(at("pubring.pg1"), Bytes{1, 2, 3});
  TestPool pool;
  auto db = open(pool, at("pubring.pkr"));
  ASSERT_TRUE(db);
  ASSERT_EQ(add_fixture(pool, *db, "dave-rsa1024.pkr"), 0);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{"pubring.bak", "pubring.lck", "pubring.pg0", "pubring.pkr"}));
  EXPECT_TRUE(fs::is_directory(at("pubring.pg0")));
  EXPECT_EQ(keys_in(at("pubring.pkr")), (std::vector<std::string>{"11A847CD08E92B33"}));
}

// A keyring whose own name is the one its backup, temporary or lock file would take (a
// backup opened to restore from, say) is committed like any other: it is neither removed
// as a stale file nor made its own backup, and its backup is a file beside it.
TEST_F(Keyring, AKeyringNamedLikeItsHelperFilesIsKept) {
  for (const char* name : {"ring.bak", "ring.pg0", "ring.pgA", "ring.lck"}) {
    SCOPED_TRACE(name);
    const std::string ring = at(name);
    write_bytes(ring, test::read_keydb_file("dave-rsa1024.pkr"));
    const Bytes before = test::read_file_bytes(ring);
    {
      TestPool pool;
      auto db = open(pool, ring);
      ASSERT_TRUE(db);
      ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
      EXPECT_EQ(db->commit(), 0);
    }
    EXPECT_EQ(keys_in(ring), (std::vector<std::string>{"11A847CD08E92B33", "749FBF3C9FBA9858"}));
    EXPECT_EQ(test::read_file_bytes(keyring_backup_path(ring)), before);
    EXPECT_NE(keyring_backup_path(ring), ring);
    EXPECT_NE(keyring_lock_path(ring), ring);
    for (char c = 0x30; c <= 0x7B; ++c) EXPECT_NE(keyring_temp_path(ring, c), ring);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// A keyring behind a symbolic link is replaced where the link points; the link stays.
TEST_F(Keyring, ALinkedKeyringStaysLinked) {
  fs::create_directory(at("real"));
  write_bytes(at("real/pubring.pkr"), Bytes{});
  fs::create_symlink(at("real/pubring.pkr"), at("pubring.pkr"));
  TestPool pool;
  auto db = open(pool, at("pubring.pkr"));
  ASSERT_TRUE(db);
  ASSERT_EQ(add_fixture(pool, *db, "dave-rsa1024.pkr"), 0);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_TRUE(fs::is_symlink(at("pubring.pkr")));
  EXPECT_EQ(keys_in(at("real/pubring.pkr")), (std::vector<std::string>{"11A847CD08E92B33"}));
  EXPECT_TRUE(fs::exists(at("real/pubring.bak")));
}

// A keyring that another program changes after it was read is neither fetched from
// nor written over.
TEST_F(Keyring, AFileChangedBehindOurBackIsRefused) {
  const Bytes dave = test::read_keydb_file("dave-rsa1024.pkr");
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "rewritten in place" : "replaced by rename");
    write_bytes(at("pubring.pkr"), dave);
    TestPool pool;
    auto db = open(pool, at("pubring.pkr"));
    ASSERT_TRUE(db);
    ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
    Bytes other = dave;
    other[other.size() - 1] ^= 1;  // same size
    if (how == 0) {
      ::usleep(20000);
      write_bytes(at("pubring.pkr"), other);
      // Fetching the key packet from the file it was read from is refused.
      RingKey* k = nullptr;
      for (RingObject* o = pool.keys(); o != nullptr; o = o->next) {
        if (test::to_hex(as_key(o)->keyid) == "11A847CD08E92B33") k = as_key(o);
      }
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(pool.fetch(k).code(), OWLERR_KEYDB_IOERROR);
    } else {
      write_bytes(at("new.pkr"), other);
      ASSERT_EQ(::rename(at("new.pkr").c_str(), at("pubring.pkr").c_str()), 0);
    }
    g_notices.clear();
    EXPECT_EQ(db->commit(), OWLERR_KEYDB_IOERROR);
    EXPECT_TRUE(has_notice("was changed by another program since it was read"));
    EXPECT_EQ(test::read_file_bytes(at("pubring.pkr")), other);
    EXPECT_FALSE(fs::exists(at("pubring.pg0")));
    db.reset();
    fs::remove(at("pubring.bak"));
  }
}

// A check fetches signatures and keys back from the keyring without looking at its
// identity each time, but a keyring changed in place before or during the check fails
// the check all the same.
struct ChangeDuringCheck {
  std::string path;
  Bytes other;
  size_t after_keys = 0;  // rewrite the file once this many keys were checked
  bool done = false;
};
void change_during_check(void* arg, size_t done, size_t) {
  auto* c = static_cast<ChangeDuringCheck*>(arg);
  if (c->done || done != c->after_keys) return;
  ::usleep(20000);
  write_bytes(c->path, c->other);
  c->done = true;
}

TEST_F(Keyring, AFileChangedDuringACheckFailsIt) {
  const Bytes ring = test::read_keydb_file("all-public.pkr");
  Bytes other = ring;
  other[other.size() - 1] ^= 1;  // same size
  struct Case {
    const char* what;
    bool change;
    size_t after_keys;  // 0: before the check
    int32_t want;
  } cases[] = {
      {"unchanged", false, 0, 0},
      {"changed before the check", true, 0, OWLERR_KEYDB_IOERROR},
      {"changed after the first key", true, 1, OWLERR_KEYDB_IOERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(at("pubring.pkr"), ring);
    TestPool pool;
    // Untrusted: no trust packet marks a signature checked, every one is fetched.
    auto db = open(pool, at("pubring.pkr"), false);
    ASSERT_TRUE(db);
    ChangeDuringCheck change{at("pubring.pkr"), other, c.after_keys};
    if (c.change && c.after_keys == 0) change_during_check(&change, 0, 0);
    KeyDbContext context = pool.context();
    if (c.change) {
      context.check_progress = &change_during_check;
      context.check_progress_arg = &change;
    }
    pool.set_context(context);
    EXPECT_EQ(check_signatures(pool, db->members(), false), c.want);
    EXPECT_EQ(change.done, c.change);
  }
}

struct KillPoint {
  CommitStep step;
  size_t count;
};
KillPoint g_kill{};
int32_t kill_at(void*, CommitStep step, size_t count) {
  if (step == g_kill.step && (step != CommitStep::packet_written || count == g_kill.count)) {
    ::kill(::getpid(), SIGKILL);
  }
  return 0;
}
int32_t fail_at(void*, CommitStep step, size_t count) {
  if (step == g_kill.step && (step != CommitStep::packet_written || count == g_kill.count)) return OWLERR_KEYIO_WRITING;
  return 0;
}

// A commit killed or failing at any point leaves the old keyring or the new one, never
// less, and nothing that gets in the next commit's way.
TEST_F(Keyring, ACommitStoppedAnywhereLeavesTheOldOrTheNewKeyring) {
  const std::string ring = at("pubring.pkr");
  write_bytes(ring, test::read_keydb_file("all-public.pkr"));
  // The new contents, from a commit that runs to its end.
  {
    TestPool pool;
    auto db = open(pool, ring);
    ASSERT_EQ(add_fixture(pool, *db, "oscar-v3-rsa1024.pkr"), 0);
    ASSERT_EQ(db->commit(), 0);
  }
  const Bytes updated = test::read_file_bytes(ring);
  size_t packets = 0;
  for (const auto& p : test::split_packets(updated)) packets += p.tag != kTagTrust;
  write_bytes(ring, test::read_keydb_file("all-public.pkr"));
  const Bytes original = test::read_file_bytes(ring);
  fs::remove(at("pubring.bak"));

  const std::vector<KillPoint> points = {
      {CommitStep::temp_created, 0},     {CommitStep::packet_written, 1},
      {CommitStep::packet_written, 40},  {CommitStep::packet_written, packets},
      {CommitStep::temp_synced, 0},      {CommitStep::backup_removed, 0},
      {CommitStep::backup_made, 0},      {CommitStep::renamed, 0},
      {CommitStep::directory_synced, 0},
  };
  for (bool by_kill : {true, false}) {
    for (const KillPoint& p : points) {
      SCOPED_TRACE(std::string(by_kill ? "killed" : "failing") + " at step " +
                   std::to_string(static_cast<int>(p.step)) + " count " + std::to_string(p.count));
      write_bytes(ring, original);
      g_kill = p;
      if (by_kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          TestPool pool;
          auto db = open(pool, ring);
          if (!db || add_fixture(pool, *db, "oscar-v3-rsa1024.pkr") != 0) ::_exit(3);
          set_commit_hook(pool, &kill_at, nullptr);
          (void)db->commit();
          ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else {
        TestPool pool;
        auto db = open(pool, ring);
        ASSERT_EQ(add_fixture(pool, *db, "oscar-v3-rsa1024.pkr"), 0);
        set_commit_hook(pool, &fail_at, nullptr);
        const int rc = db->commit();
        set_commit_hook(pool, nullptr, nullptr);
        // Past the rename the change is made, and the failure is still reported.
        const bool switched = p.step >= CommitStep::renamed;
        EXPECT_EQ(rc, OWLERR_KEYIO_WRITING);
        EXPECT_EQ(test::read_file_bytes(ring), switched ? updated : original);
        EXPECT_FALSE(fs::exists(at("pubring.pg0")));
        // The database is still sound: the next commit writes what is missing.
        EXPECT_EQ(db->is_dirty(), !switched);
        EXPECT_EQ(db->commit(), 0);
        EXPECT_EQ(test::read_file_bytes(ring), updated);
        continue;
      }
      const Bytes now = test::read_file_bytes(ring);
      EXPECT_TRUE(now == original || now == updated) << now.size();
      EXPECT_EQ(now == updated, p.step >= CommitStep::renamed);
      if (fs::exists(at("pubring.bak"))) {
        EXPECT_EQ(test::read_file_bytes(at("pubring.bak")), original);
      }
      // The next run commits as if nothing had happened.
      TestPool pool;
      auto db = open(pool, ring);
      ASSERT_TRUE(db);
      ASSERT_EQ(add_fixture(pool, *db, "oscar-v3-rsa1024.pkr"), 0);
      EXPECT_EQ(db->commit(), 0);
      EXPECT_EQ(test::read_file_bytes(ring), updated);
      for (const auto& name : files()) EXPECT_EQ(name.find(".pg"), std::string::npos) << name;
    }
  }
}

// The steps of a commit of the public and secret keyrings as one, with the occurrence
// of each (a step a keyring passes through comes once per keyring).
struct PairPoint {
  CommitStep step;
  int occurrence;
  size_t count;  // packet_written: the packet
};
PairPoint g_pair{};
int g_seen = 0;
bool at_pair_point(CommitStep step, size_t count) {
  if (step != g_pair.step || (step == CommitStep::packet_written && count != g_pair.count)) return false;
  return ++g_seen == g_pair.occurrence;
}
int32_t kill_pair_at(void*, CommitStep step, size_t count) {
  if (at_pair_point(step, count)) ::kill(::getpid(), SIGKILL);
  return 0;
}
int32_t fail_pair_at(void*, CommitStep step, size_t count) {
  return at_pair_point(step, count) ? OWLERR_KEYIO_WRITING : 0;
}

// The public and secret keyrings commit as one: a commit killed or failing at any step
// leaves both as they were or, once the commit records are durable, both new, as the
// next opening sees them (a reader without changing a file; a writer completes it).
TEST_F(Keyring, ThePairCommitsAsOne) {
  const std::string pub = at("pubring.pkr");
  const std::string sec = at("secring.skr");
  const Bytes old_pub = test::read_keydb_file("alice-dsa1024-elg2048.pkr");
  const Bytes old_sec = test::read_keydb_file("alice-secret-clear.skr");
  auto restore = [&]() {
    for (const auto& name : files()) fs::remove(at(name.c_str()));
    write_bytes(pub, old_pub);
    write_bytes(sec, old_sec);
  };
  auto change = [&](RingPool& pool, KeyDbBackend& db) {
    return add_fixture(pool, db, "dave-rsa1024.pkr") == 0 && add_fixture(pool, db, "dave-secret-clear.skr") == 0;
  };
  restore();
  {
    TestPool pool;
    auto db = open_default_keyrings(pool, pub, sec);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(change(pool, **db));
    ASSERT_EQ((*db)->commit(), 0);
  }
  const Bytes new_pub = test::read_file_bytes(pub);
  const Bytes new_sec = test::read_file_bytes(sec);
  ASSERT_NE(new_pub, old_pub);
  ASSERT_NE(new_sec, old_sec);
  for (const auto& name : files()) EXPECT_EQ(name.find(".cmt"), std::string::npos) << name;

  const std::vector<PairPoint> points = {
      {CommitStep::temp_created, 1, 0},   {CommitStep::temp_created, 2, 0},   {CommitStep::packet_written, 1, 3},
      {CommitStep::packet_written, 2, 3}, {CommitStep::temp_synced, 1, 0},    {CommitStep::temp_synced, 2, 0},
      {CommitStep::backup_made, 1, 0},    {CommitStep::backup_made, 2, 0},    {CommitStep::record_written, 1, 0},
      {CommitStep::record_written, 2, 0}, {CommitStep::renamed, 1, 0},        {CommitStep::renamed, 2, 0},
      {CommitStep::directory_synced, 1, 0}, {CommitStep::record_removed, 1, 0},
  };
  for (const bool by_kill : {true, false}) {
    for (const PairPoint& p : points) {
      SCOPED_TRACE(std::string(by_kill ? "killed" : "failing") + " at step " + std::to_string(static_cast<int>(p.step)) +
                   " occurrence " + std::to_string(p.occurrence));
      restore();
      g_pair = p;
      g_seen = 0;
      bool expect_new;
      if (by_kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          TestPool pool;
          auto db = open_default_keyrings(pool, pub, sec);
          if (!db.ok() || !change(pool, **db)) ::_exit(3);
          set_commit_hook(pool, &kill_pair_at, nullptr);
          (void)(*db)->commit();
          ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Decided once a record is durable.
        expect_new = p.step == CommitStep::record_written || p.step == CommitStep::renamed ||
                     p.step == CommitStep::directory_synced || p.step == CommitStep::record_removed;
      } else {
        TestPool pool;
        auto db = open_default_keyrings(pool, pub, sec);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(change(pool, **db));
        set_commit_hook(pool, &fail_pair_at, nullptr);
        EXPECT_EQ((*db)->commit(), OWLERR_KEYIO_WRITING);
        expect_new = p.step == CommitStep::renamed || p.step == CommitStep::directory_synced ||
                     p.step == CommitStep::record_removed;
        if (!expect_new) {
          EXPECT_EQ(test::read_file_bytes(pub), old_pub);
          EXPECT_EQ(test::read_file_bytes(sec), old_sec);
        }
      }
      const Bytes& want_pub = expect_new ? new_pub : old_pub;
      const Bytes& want_sec = expect_new ? new_sec : old_sec;
      // A reader sees the outcome and changes nothing on disk.
      {
        const auto before = files();
        TestPool pool;
        auto db = open_default_keyrings(pool, pub, sec, false);
        ASSERT_TRUE(db.ok());
        size_t keys = 0;
        for (RingObject* k = pool.keys(); k != nullptr; k = k->next) keys += (*db)->members()->is_member(k);
        EXPECT_EQ(keys, expect_new ? 2u : 1u);
        EXPECT_EQ(files(), before);
      }
      // A writer completes it; its own commit then finds nothing in its way.
      {
        TestPool pool;
        auto db = open_default_keyrings(pool, pub, sec);
        ASSERT_TRUE(db.ok());
        EXPECT_EQ(test::read_file_bytes(pub), want_pub);
        EXPECT_EQ(test::read_file_bytes(sec), want_sec);
        for (const auto& name : files()) EXPECT_EQ(name.find(".cmt"), std::string::npos) << name;
        ASSERT_EQ(add_fixture(pool, **db, "erin-rsa2048.pkr"), 0);
        EXPECT_EQ((*db)->commit(), 0);
      }
      for (const auto& name : files()) {
        EXPECT_EQ(name.find(".cmt"), std::string::npos) << name;
        EXPECT_EQ(name.find(".pg"), std::string::npos) << name;
      }
    }
  }
}

// Beyond the file size limit (a nearly full disk alike) the pair commit fails with its
// own code, leaves both keyrings and no temporary file behind.
TEST_F(Keyring, AFileSizeLimitLeavesBothKeyringsAsTheyWere) {
  const std::string pub = at("pubring.pkr");
  const std::string sec = at("secring.skr");
  write_bytes(pub, test::read_keydb_file("alice-dsa1024-elg2048.pkr"));
  write_bytes(sec, test::read_keydb_file("alice-secret-clear.skr"));
  const Bytes old_pub = test::read_file_bytes(pub);
  const Bytes old_sec = test::read_file_bytes(sec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    TestPool pool;
    auto db = open_default_keyrings(pool, pub, sec);
    if (!db.ok() || add_fixture(pool, **db, "all-public.pkr") != 0 ||
        add_fixture(pool, **db, "dave-secret-clear.skr") != 0) {
      ::_exit(3);
    }
    const struct rlimit small = {static_cast<rlim_t>(old_pub.size() + 200), static_cast<rlim_t>(old_pub.size() + 200)};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(5);
    const int rc = (*db)->commit();
    ::_exit(rc == OWLERR_KEYIO_TOOBIG ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file_bytes(pub), old_pub);
  EXPECT_EQ(test::read_file_bytes(sec), old_sec);
  for (const auto& name : files()) {
    EXPECT_EQ(name.find(".pg"), std::string::npos) << name;
    EXPECT_EQ(name.find(".cmt"), std::string::npos) << name;
  }
}

// A full disk: the commit fails with its own code, and neither keyring nor any new file
// is left changed. (A small memory file system is mounted for it, which needs root.)
TEST_F(Keyring, AFullDiskIsReportedAndLeavesBothKeyrings) {
  const std::string mnt = at("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=32k") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here";
  }
  const std::string pub = mnt + "/pubring.pkr";
  const std::string sec = mnt + "/secring.skr";
  write_bytes(pub, test::read_keydb_file("dave-rsa1024.pkr"));
  write_bytes(sec, test::read_keydb_file("dave-secret-clear.skr"));
  write_bytes(mnt + "/filler", Bytes(16 * 1024, 0));
  int rc = 0;
  {
    TestPool pool;
    auto db = open_default_keyrings(pool, pub, sec);
    ASSERT_TRUE(db.ok());
    auto imp = open_import_backend(pool, test::read_file_bytes(std::string(OWL_TEST_DATA_DIR) +
                                                               "/frontend/rsa8192-eddsa-subkeys-real.pkr"));
    ASSERT_TRUE(imp.ok());
    ASSERT_EQ((*db)->add((*imp)->members()), 0);
    ASSERT_EQ(add_fixture(pool, **db, "alice-secret-clear.skr"), 0);
    rc = (*db)->commit();
  }
  const Bytes now_pub = test::read_file_bytes(pub);
  const Bytes now_sec = test::read_file_bytes(sec);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  ::umount(mnt.c_str());
  EXPECT_EQ(rc, OWLERR_KEYIO_NOSPACE);
  EXPECT_TRUE(has_notice("No space left"));
  EXPECT_EQ(now_pub, test::read_keydb_file("dave-rsa1024.pkr"));
  EXPECT_EQ(now_sec, test::read_keydb_file("dave-secret-clear.skr"));
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "pubring.lck", "pubring.pkr", "secring.lck", "secring.skr"}));
}

// A ring of several fixtures, some written by other implementations (headers in other
// forms than ours, no trust packets), with a user ID under a header of five bytes where
// ours has two: something a commit must not copy as it lies.
Bytes mixed_ring() {
  Bytes ring;
  for (const char* name : {"all-public.pkr", "real/009B33756B9AAA55.pkr", "frank-two-uids.pkr",
                           "real/025AFE95AC9DF31B.pkr", "ivan-revoked-subkey.pkr", "grace-revoked.pkr",
                           "real/19B267802103329F.pkr", "oscar-v3-rsa1024.pkr", "real/47D37F29E62EB8FF.pkr"}) {
    const Bytes b = test::read_keydb_file(name);
    ring.insert(ring.end(), b.begin(), b.end());
  }
  const auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  for (const auto& p : dave) {
    if (p.tag == kTagUserId) {
      const size_t n = p.body.size();
      ring.insert(ring.end(), {0xB6, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      ring.insert(ring.end(), p.body.begin(), p.body.end());
    } else {
      const Bytes b = test::packet(p.tag, p.body);
      ring.insert(ring.end(), b.begin(), b.end());
    }
  }
  return ring;
}

// The file of the pool that reads the keyring at path.
RingFile* keyring_file_of(RingPool& pool, const std::string& path) {
  for (int slot = 0; slot < kMemoryFileSlot; ++slot) {
    if ((pool.file_mask() & (1u << slot)) == 0) continue;
    auto* s = dynamic_cast<KeyringStream*>(pool.file(slot)->stream());
    if (s != nullptr && s->path() == path) return pool.file(slot);
  }
  return nullptr;
}

// A commit copies the runs of the old file that stay as they were: the keyring it writes
// is, byte for byte, what writing every packet anew gives, from a ring in other forms
// and from one of ours, after a trust change, a key removed and a key added.
TEST_F(Keyring, CopiedRunsGiveTheBytesOfAFullRewrite) {
  const std::string ring = at("pubring.pkr");
  Bytes ours;
  for (const bool foreign : {true, false}) {
    for (const char* change : {"trust", "remove", "add"}) {
      SCOPED_TRACE(std::string(foreign ? "foreign ring, " : "our ring, ") + change);
      write_bytes(ring, foreign ? mixed_ring() : ours);
      TestPool pool;
      auto db = open(pool, ring);
      ASSERT_NE(db, nullptr);
      // A key in the middle of the ring.
      std::vector<RingKey*> keys;
      for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) {
        if (db->is_member(k)) keys.push_back(k);
      }
      ASSERT_GT(keys.size(), 10u);
      RingKey* middle = keys[keys.size() / 2];
      if (std::string(change) == "trust") {
        middle->trust = static_cast<uint8_t>(middle->trust ^ 0x20);
        ASSERT_EQ(db->changed(middle), 0);
      } else if (std::string(change) == "remove") {
        ASSERT_EQ(db->remove(middle), 0);
      } else {
        ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
      }
      RingFile* old = keyring_file_of(pool, ring);
      ASSERT_NE(old, nullptr);
      SecureBytes full;
      VectorByteSink sink(full);
      RingWriteOptions opt;
      opt.with_trust = true;
      opt.order_by = old;
      ASSERT_EQ(write_ring(pool, db->members(), sink, opt), 0);
      ASSERT_EQ(db->commit(), 0);
      const Bytes written = test::read_file_bytes(ring);
      EXPECT_EQ(written, Bytes(full.begin(), full.end()));
      if (foreign) ours = written;
    }
  }
}

// A commit that fails in the middle of copying (the file size limit) leaves the keyring
// as it was and no temporary file.
TEST_F(Keyring, AFailureWhileCopyingLeavesTheKeyring) {
  const std::string ring = at("pubring.pkr");
  write_bytes(ring, mixed_ring());
  {
    TestPool pool;
    auto db = open(pool, ring);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(add_fixture(pool, *db, "erin-rsa2048.pkr"), 0);
    ASSERT_EQ(db->commit(), 0);  // now in our form: it copies in runs
  }
  const Bytes before = test::read_file_bytes(ring);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    TestPool pool;
    auto db = open(pool, ring);
    RingKey* last = nullptr;
    for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) {
      if (db != nullptr && db->is_member(k)) last = k;
    }
    if (last == nullptr) ::_exit(3);
    last->trust = static_cast<uint8_t>(last->trust ^ 0x20);  // the first key read: after it, one run
    if (db->changed(last) != 0) ::_exit(3);
    const struct rlimit small = {static_cast<rlim_t>(before.size() / 2), static_cast<rlim_t>(before.size() / 2)};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(5);
    ::_exit(db->commit() == OWLERR_KEYIO_TOOBIG ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file_bytes(ring), before);
  for (const auto& name : files()) EXPECT_EQ(name.find(".pg"), std::string::npos) << name;
}

// A keyring that gains nothing from a change is not rewritten: public keys added to the
// pair, and then a change to one of them (its trust), leave the secret keyring as it
// was, without a backup.
TEST_F(Keyring, AKeyringThatGainsNothingIsNotRewritten) {
  write_bytes(at("secring.skr"), test::read_keydb_file("dave-secret-clear.skr"));
  struct stat before {};
  ASSERT_EQ(::stat(at("secring.skr").c_str(), &before), 0);
  TestPool pool;
  auto db = open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"));
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(add_fixture(pool, **db, "erin-rsa2048.pkr"), 0);
  ASSERT_EQ((*db)->commit(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(at("secring.skr").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(at("secring.bak")));
  EXPECT_EQ(keys_in(at("pubring.pkr")), (std::vector<std::string>{"749FBF3C9FBA9858"}));
  struct stat pub_before {};
  ASSERT_EQ(::stat(at("pubring.pkr").c_str(), &pub_before), 0);
  RingKey* erin = nullptr;
  for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) {
    if (test::to_hex(k->keyid) == "749FBF3C9FBA9858") erin = k;
  }
  ASSERT_NE(erin, nullptr);
  erin->trust = static_cast<uint8_t>(erin->trust ^ 0x20);
  ASSERT_EQ((*db)->changed(erin), 0);
  ASSERT_EQ((*db)->commit(), 0);
  struct stat pub_after {};
  ASSERT_EQ(::stat(at("pubring.pkr").c_str(), &pub_after), 0);
  ASSERT_EQ(::stat(at("secring.skr").c_str(), &after), 0);
  EXPECT_NE(pub_after.st_ino, pub_before.st_ino);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(at("secring.bak")));
}

// Runs that overlap wait for each other's lock: both changes end up in the keyring, or
// a run gives up with a clear refusal and changes nothing.
TEST_F(Keyring, OverlappingRunsKeepEachOthersChanges) {
  const std::string ring = at("pubring.pkr");
  const char* adds[2] = {"dave-rsa1024.pkr", "erin-rsa2048.pkr"};
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    kids[i] = ::fork();
    ASSERT_GE(kids[i], 0);
    if (kids[i] == 0) {
      TestPool pool;
      KeyringOpenFlags f;
      f.trusted = f.writable = true;
      auto db = open_keyring_backend(pool, ring, f);
      if (!db.ok()) ::_exit(db.code() == OWLERR_FILE_WRITELOCKED ? 2 : 3);
      if (add_fixture(pool, **db, adds[i]) != 0) ::_exit(3);
      ::usleep(200000);  // hold the keyring while the other run starts
      ::_exit((*db)->commit() == 0 ? 0 : 3);
    }
  }
  int refused = 0;
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3);
    refused += WEXITSTATUS(status) == 2;
  }
  EXPECT_EQ(refused, 0) << "the wait is long enough here";
  auto keys = keys_in(ring);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"11A847CD08E92B33", "749FBF3C9FBA9858"}));
}

// A writer that finds the keyring locked says it waits, then gives up clearly; readers
// share the lock with each other and never wait, not even for a writer (they read the
// keyring as last committed).
TEST_F(Keyring, ALockedKeyringIsWaitedForThenRefused) {
  const std::string ring = at("pubring.pkr");
  write_bytes(ring, test::read_keydb_file("dave-rsa1024.pkr"));
  auto try_in_child = [&](bool writable) {
    const pid_t child = ::fork();
    if (child == 0) {
      g_lock_wait_ms = 300;
      g_notices.clear();
      TestPool pool;
      KeyringOpenFlags f;
      f.writable = writable;
      auto db = open_keyring_backend(pool, ring, f);
      if (db.ok()) ::_exit(0);
      const bool clear = has_notice("Waiting for another run to finish with the keyring " + ring) &&
                         has_notice("The keyring " + ring + " is in use by another run");
      ::_exit(db.code() == OWLERR_FILE_WRITELOCKED && clear ? 2 : 3);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    TestPool pool;
    auto writer = open(pool, ring);
    ASSERT_TRUE(writer);
    EXPECT_EQ(try_in_child(true), 2);
    EXPECT_EQ(try_in_child(false), 0);
  }
  {
    TestPool pool;
    auto reader = open(pool, ring, true, false, false);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->is_writable());
    EXPECT_EQ(try_in_child(false), 0);
    EXPECT_EQ(try_in_child(true), 2);
  }
  EXPECT_EQ(try_in_child(true), 0);
}

}  // namespace
}  // namespace owl

// The order of the system calls a commit makes durable: the new contents are synced
// before they take the keyring's name, and the directory after. This program traces the
// calls by defining fsync and rename itself (the library's calls reach these, which pass
// them on to the system).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "env/errors.h"
#include "keydb/keydb_backend.h"
#include "keydb/keydb_context.h"
#include "keydb/keyring_file.h"
#include "keydb/packet_util.h"

namespace {
std::vector<std::string>* g_trace = nullptr;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}
}  // namespace

extern "C" int fsync(int fd) {
  const int r = static_cast<int>(::syscall(SYS_fsync, fd));
  if (g_trace != nullptr && r == 0) g_trace->push_back("fsync " + fd_path(fd));
  return r;
}

extern "C" int rename(const char* from, const char* to) {
  const int r = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  if (g_trace != nullptr && r == 0) g_trace->push_back(std::string("rename ") + from + " " + to);
  return r;
}

namespace owl {
namespace {

namespace fs = std::filesystem;

void write_bytes(const std::string& path, const test::Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int add_fixture(RingPool& pool, KeyDbBackend& db, const char* name) {
  auto imp = open_import_backend(pool, test::read_keydb_file(name));
  if (!imp.ok()) return imp.code();
  return db.add((*imp)->members());
}

// The keyrings over pool keep their notices to themselves.
void quiet(RingPool& pool) {
  KeyDbContext context = pool.context();
  context.notice = [](void*, int32_t, std::string_view) {};
  pool.set_context(context);
}

class CommitOrder : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/owl-order-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    g_trace = nullptr;
    fs::remove_all(dir_);
  }
  // Position of the first traced call that is exactly line; trace.size() when none.
  size_t where(const std::string& line) const {
    return static_cast<size_t>(std::find(trace_.begin(), trace_.end(), line) - trace_.begin());
  }
  std::string at(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::vector<std::string> trace_;
};

// Opened alone, or beside a secret keyring that does not change (the union then commits
// the one keyring that does by itself).
TEST_F(CommitOrder, OneKeyringSyncsTheFileThenRenamesThenSyncsTheDirectory) {
  for (bool with_secret_keyring : {false, true}) {
    SCOPED_TRACE(with_secret_keyring ? "beside an unchanged secret keyring" : "alone");
    write_bytes(at("pubring.pkr"), test::read_keydb_file("dave-rsa1024.pkr"));
    RingPool pool;
    quiet(pool);
    KeyringOpenFlags f;
    f.trusted = f.writable = true;
    auto db = with_secret_keyring ? open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"))
                                  : open_keyring_backend(pool, at("pubring.pkr"), f);
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(add_fixture(pool, **db, "erin-rsa2048.pkr"), 0);
    trace_.clear();
    g_trace = &trace_;
    ASSERT_EQ((*db)->commit(), 0);
    g_trace = nullptr;
    const size_t synced = where("fsync " + at("pubring.pg0"));
    const size_t renamed = where("rename " + at("pubring.pg0") + " " + at("pubring.pkr"));
    ASSERT_LT(synced, trace_.size());
    ASSERT_LT(renamed, trace_.size());
    EXPECT_LT(synced, renamed);
    const auto dir_synced = std::find(trace_.begin() + static_cast<std::ptrdiff_t>(renamed), trace_.end(),
                                      "fsync " + dir_);
    EXPECT_NE(dir_synced, trace_.end());
  }
}

TEST_F(CommitOrder, ThePairSyncsBothFilesAndItsRecordsBeforeAnyRename) {
  RingPool pool;
  quiet(pool);
  auto db = open_default_keyrings(pool, at("pubring.pkr"), at("secring.skr"));
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(add_fixture(pool, **db, "dave-rsa1024.pkr"), 0);
  ASSERT_EQ(add_fixture(pool, **db, "dave-secret-clear.skr"), 0);
  g_trace = &trace_;
  ASSERT_EQ((*db)->commit(), 0);
  g_trace = nullptr;
  const size_t first_switch = std::min(where("rename " + at("pubring.pg0") + " " + at("pubring.pkr")),
                                       where("rename " + at("secring.pg0") + " " + at("secring.skr")));
  const size_t last_switch = std::max(where("rename " + at("pubring.pg0") + " " + at("pubring.pkr")),
                                      where("rename " + at("secring.pg0") + " " + at("secring.skr")));
  ASSERT_LT(last_switch, trace_.size());
  for (const char* f : {"pubring.pg0", "secring.pg0"}) EXPECT_LT(where("fsync " + at(f)), first_switch) << f;
  for (const char* r : {"pubring.cmt", "secring.cmt"}) {
    EXPECT_LT(where("rename " + at(r) + ".new " + at(r)), first_switch) << r;
  }
  // The directory is synced after the renames, before the records go.
  const auto dir_sync_after = std::find(trace_.begin() + static_cast<std::ptrdiff_t>(last_switch), trace_.end(),
                                        "fsync " + dir_);
  EXPECT_NE(dir_sync_after, trace_.end());
  EXPECT_FALSE(fs::exists(at("pubring.cmt")));
}

// The file replaced by another program while the backup is being made: the commit
// refuses and leaves that program's file as it is.
int32_t replace_at_backup(void* arg, CommitStep step, size_t) {
  if (step != CommitStep::backup_made) return 0;
  const std::string& ring = *static_cast<const std::string*>(arg);
  write_bytes(ring + ".other", test::read_keydb_file("frank-two-uids.pkr"));
  return ::rename((ring + ".other").c_str(), ring.c_str()) == 0 ? 0 : OWLERR_GENERIC;
}

TEST_F(CommitOrder, AKeyringReplacedAtTheBackupStepIsNotWrittenOver) {
  const std::string ring = at("pubring.pkr");
  write_bytes(ring, test::read_keydb_file("dave-rsa1024.pkr"));
  RingPool pool;
  quiet(pool);
  KeyDbContext context = pool.context();
  context.commit_hook = &replace_at_backup;
  context.commit_hook_arg = const_cast<std::string*>(&ring);
  pool.set_context(context);
  KeyringOpenFlags f;
  f.trusted = f.writable = true;
  auto db = open_keyring_backend(pool, ring, f);
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(add_fixture(pool, **db, "erin-rsa2048.pkr"), 0);
  EXPECT_EQ((*db)->commit(), OWLERR_KEYDB_IOERROR);
  EXPECT_EQ(test::read_file_bytes(ring), test::read_keydb_file("frank-two-uids.pkr"));
  EXPECT_FALSE(fs::exists(at("pubring.pg0")));
}

}  // namespace
}  // namespace owl

// How commands open the keyrings: listings and extraction read-only (a shared lock that
// never waits, nothing created or written), every other command writable.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/owlk_run_util.h"
#include "keydb/file_lock.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OwlkHome;
using testing::OwlkRun;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A read-only command never makes a keyring or lock file: a missing -K keyring, or a name
// that is no regular file, is an error with a message.
TEST(KeyringAccess, AReadOnlyCommandCreatesNothing) {
  const struct {
    std::vector<std::string> args;
    std::string text;
    std::string not_made;
  } cases[] = {
      {{"-K", "nothere.pkr", "-l"}, "The keyring nothere.pkr does not exist.", "nothere.lck"},
      {{"-K", "nothere.pkr", "-x", "dave"}, "The keyring nothere.pkr does not exist.", "nothere.pkr"},
      {{"-K", "/dev/null", "-l"}, "The keyring /dev/null is not a regular file.", "/dev/null.lck"},
      {{"-K", "/dev/null", "-a", "x.asc"}, "The keyring /dev/null is not a regular file.", "/dev/null.lck"},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    const auto before = names_in(home.dir());
    OwlkRun r = home.run(c.args);
    EXPECT_NE(r.status, 0) << c.args[1];
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    const fs::path p = c.not_made[0] == '/' ? fs::path(c.not_made) : home.dir() / c.not_made;
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(home.dir() / "nothere.pkr"));
  }
}

// A listing neither writes nor waits: while another run holds the keyrings' exclusive
// lock (a dialogue waiting at a prompt) it reads the keyrings as last committed, and a
// listing leaves every file as it was (trust computed on the way stays in memory).
TEST(KeyringAccess, ListingsNeitherWriteNorWait) {
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  home.put("keydb/alice-secret-clear.skr", "secring.skr");
  const std::string pub = testing::read_file(home.dir() / "pubring.pkr");
  {
    auto held = lock_keyring((home.dir() / "pubring.pkr").string(), true);
    ASSERT_TRUE(held.ok());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l"}, {"-ll", "bob"}, {"-x", "bob"}}) {
      const auto start = std::chrono::steady_clock::now();
      OwlkRun r = home.run(args);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.status, 0) << args[0] << r.err;
      EXPECT_NE(r.out.find(args[0] == "-x" ? "BEGIN PGP PUBLIC KEY BLOCK" : "bob@example.org"), std::string::npos)
          << args[0] << r.out;
      EXPECT_EQ(r.err.find("Waiting"), std::string::npos) << r.err;
      EXPECT_LT(took, std::chrono::seconds(10)) << "a reader does not wait for the lock";
    }
  }
  EXPECT_EQ(testing::read_file(home.dir() / "pubring.pkr"), pub);
  EXPECT_FALSE(fs::exists(home.dir() / "pubring.bak"));
  // The check is a writer: it records what it computed.
  ASSERT_EQ(home.run({"-c"}).status, 0);
  EXPECT_NE(testing::read_file(home.dir() / "pubring.pkr"), pub);
}

// Keyrings the user may only read (a 0444 file in a 0555 directory) can be listed; as
// root the listing runs as nobody, so that the modes count.
TEST(KeyringAccess, ReadableKeyringsInAReadOnlyPlaceList) {
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  home.put("keydb/alice-secret-clear.skr", "secring.skr");
  ASSERT_EQ(::chmod((home.dir() / "pubring.pkr").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((home.dir() / "secring.skr").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(home.dir().c_str(), 0555), 0);
  const bool as_nobody = ::geteuid() == 0;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    ::setenv("OWLPATH", home.dir().c_str(), 1);
    ::setenv("HOME", home.dir().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    if (::chdir(home.dir().c_str()) != 0) ::_exit(126);
    const std::string prog = std::string(OWL_BINARY_DIR) + "/src/frontend/owlk";
    ::execl(prog.c_str(), prog.c_str(), "-l", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(home.dir().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\nsec "), std::string::npos) << out;
  EXPECT_NE(out.find("bob@example.org"), std::string::npos) << out;
}

}  // namespace
}  // namespace owl

// How commands open the keyrings: listings and extraction read-only (a shared lock that
// never waits, nothing created or written), every other command writable.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "env/errors.h"
#include "frontend/owlk_run_util.h"
#include "keydb/file_lock.h"
#include "keydb/keydb_context.h"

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

// Runs owlk with HOME at home (and OWLPATH too when with_owlpath), as nobody when
// as_nobody; its standard output and error together.
std::string run_owlk(const fs::path& home, bool with_owlpath, bool as_nobody, const std::vector<std::string>& args,
                     int* status, rlim_t file_size_limit = 0) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child < 0) return "fork";
  if (child == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    const struct rlimit lim = {file_size_limit, file_size_limit};
    if (file_size_limit != 0 && ::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(124);
    if (with_owlpath) {
      ::setenv("OWLPATH", home.c_str(), 1);
    } else {
      ::unsetenv("OWLPATH");
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("OWLSYSDIR");
    ::unsetenv("OWLUPATH");
    ::setenv("TZ", "UTC", 1);
    if (::chdir(home.c_str()) != 0) ::_exit(126);
    const std::string prog = std::string(OWL_BINARY_DIR) + "/src/frontend/owlk";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (::waitpid(child, status, 0) != child) *status = -1;
  return out;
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
    auto held = lock_keyring(KeyDbContext{}, (home.dir() / "pubring.pkr").string(), true);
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
  int status = 0;
  const std::string out = run_owlk(home.dir(), true, ::geteuid() == 0, {"-l"}, &status);
  ::chmod(home.dir().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\nsec "), std::string::npos) << out;
  EXPECT_NE(out.find("bob@example.org"), std::string::npos) << out;
}

// Files the program makes are owner-only whatever the umask: the settings file, a new
// keyring with its lock and backup, an extracted key.
TEST(KeyringAccess, NewFilesAreOwnerOnlyWhateverTheUmask) {
  OwlkHome home;
  const mode_t saved = ::umask(0);
  const OwlkRun added = home.run({"-a", std::string(OWL_TEST_DATA_DIR) + "/keydb/dave-rsa1024.pkr"}, "y\ny\n");
  const OwlkRun extracted = home.run({"-x", "dave", "-o", "out.asc"});
  // The settings file is made in a home found through HOME alone.
  int status = 0;
  std::string listed = run_owlk(home.dir(), false, false, {"-l"}, &status);  // makes .owl
  listed += run_owlk(home.dir(), false, false, {"-l"}, &status);            // and owl.cfg in it
  ::umask(saved);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listed;
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const char* name : {".owl", ".owl/owl.cfg", "pubring.pkr", "pubring.lck", "out.asc"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home.dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << name;
  }
}

// An output name that is a symbolic link is replaced by the new file, never written
// through: the file the link pointed to stays as it was.
TEST(KeyringAccess, AnOutputLinkIsReplacedNotWrittenThrough) {
  OwlkHome home;
  home.put("keydb/dave-rsa1024.pkr", "pubring.pkr");
  const fs::path victim = home.dir() / "victim.txt";
  {
    std::FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep\n", f);
    std::fclose(f);
  }
  fs::create_symlink(victim, home.dir() / "out.asc");
  const OwlkRun r = home.run({"-x", "dave", "-o", "out.asc", "+force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::read_file(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(home.dir() / "out.asc"));
  EXPECT_NE(testing::read_file(home.dir() / "out.asc").find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
}

// A writer waiting for another run's lock: the pass phrase of -g has already left the
// process arguments, and an interrupt ends the wait with the interrupted status, nothing
// written.
TEST(KeyringAccess, AWaitForTheLockShowsNoPassPhraseAndEndsAtAnInterrupt) {
  OwlkHome home;
  home.put("keydb/dave-rsa1024.pkr", "pubring.pkr");
  const std::string pub = testing::read_file(home.dir() / "pubring.pkr");
  auto held = lock_keyring(KeyDbContext{}, (home.dir() / "pubring.pkr").string(), true);
  ASSERT_TRUE(held.ok());
  std::string cmdline;
  const auto start = std::chrono::steady_clock::now();
  const OwlkRun r = home.run_and_signal({"-g", "RSA", "2048", "Ivy <ivy@example.org>", "0", "ivy secret phrase"},
                                        "Waiting for another run", SIGINT, &cmdline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the interrupt ends the wait";
  EXPECT_NE(cmdline.find("Ivy <ivy@example.org>"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
  EXPECT_EQ(r.status, 15) << r.err;
  EXPECT_EQ(testing::read_file(home.dir() / "pubring.pkr"), pub);
  EXPECT_FALSE(fs::exists(home.dir() / "secring.skr"));
}

// A key generation whose keyrings would pass the file size limit (a nearly full disk
// alike) writes neither keyring, says why and ends with that status.
TEST(KeyringAccess, AKeyGenerationThatCannotBeWrittenWritesNeitherKeyring) {
  OwlkHome home;
  home.put("keydb/dave-rsa1024.pkr", "pubring.pkr");
  home.put("keydb/dave-secret-clear.skr", "secring.skr");
  const std::string pub = testing::read_file(home.dir() / "pubring.pkr");
  const std::string sec = testing::read_file(home.dir() / "secring.skr");
  int status = 0;
  const std::string out = run_owlk(home.dir(), true, false, {"-g", "RSA", "2048", "Ivy <ivy@example.org>", "0", "pw"},
                                   &status, static_cast<rlim_t>(std::max(pub.size(), sec.size()) + 100));
  ASSERT_TRUE(WIFEXITED(status)) << status << out;
  EXPECT_EQ(WEXITSTATUS(status), OWLERR_KEYIO_TOOBIG & 0xFF) << out;
  EXPECT_NE(out.find("file size limit"), std::string::npos) << out;
  EXPECT_EQ(testing::read_file(home.dir() / "pubring.pkr"), pub);
  EXPECT_EQ(testing::read_file(home.dir() / "secring.skr"), sec);
  for (const auto& name : names_in(home.dir())) {
    EXPECT_EQ(name.find(".pg"), std::string::npos) << name;
    EXPECT_EQ(name.find(".cmt"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace owl

// The exit routine and the statuses it ends with, in process (death tests) and through
// the owlk program itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "env/env.h"
#include "env/errors.h"
#include "env/program_exit.h"
#include "app/signals.h"
#include "frontend/owlk_app.h"
#include "frontend/usage.h"

namespace owl {
namespace {

namespace fs = std::filesystem;

TEST(ProgramExitDeathTest, PlatformKeepsTheLowEightBits) {
  EXPECT_EXIT(program_exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(program_exit(7), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(program_exit(-241), ::testing::ExitedWithCode(15), "");
  EXPECT_EXIT(program_exit(-5), ::testing::ExitedWithCode(251), "");
  EXPECT_EXIT(show_usage(7), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(show_version(), ::testing::ExitedWithCode(0), "");
}

bool g_written_back = false;
int32_t record_writeback() {
  g_written_back = true;
  return 0;
}

void record_seed(Env* env, int32_t status) {
  // Runs before the application Env is released; report what it saw through the status.
  // The keyrings are written back first.
  bool ok = g_written_back && env_get_string(env, ENV_RANDSEED) != nullptr && status == -5;
  std::_Exit(ok ? 42 : 43);
}

// Keyring changes that could not be written back fail a run that would have succeeded;
// a run that already failed keeps its own status.
int32_t failed_writeback() { return OWLERR_KEYIO_WRITING; }

TEST(ProgramExitDeathTest, FailedWritebackIsTheStatus) {
  EXPECT_EXIT(
      {
        exit_set_keyring_writeback(failed_writeback);
        program_exit(0);
      },
      ::testing::ExitedWithCode(OWLERR_KEYIO_WRITING & 0xFF), "");
  EXPECT_EXIT(
      {
        exit_set_keyring_writeback(failed_writeback);
        program_exit(-5);
      },
      ::testing::ExitedWithCode(251), "");
}

TEST(ProgramExitDeathTest, SeedHookSeesTheApplicationEnvAndStatus) {
  EXPECT_EXIT(
      {
        Env* env = env_create();
        exit_set_keyring_writeback(record_writeback);
        (void)env_set_string(env, ENV_RANDSEED, "/tmp/randseed.bin", PRI_PROGRAM);
        exit_set_app_env(env);
        exit_set_seed_writer(record_seed);
        program_exit(-5);
      },
      ::testing::ExitedWithCode(42), "");
}

// A termination that arrives while the run does not prompt (start-up, a command) is not
// lost: the run stops at the next safe point with 16 after writing the seed file, and no
// keyring change is written out.
fs::path g_term_home;
int32_t mark_written_back() {
  std::ofstream(g_term_home / "written-back") << "x";
  return 0;
}

[[noreturn]] void run_owlk_list_after_sigterm(const fs::path& home) {
  unsetenv("OWLPATH");
  setenv("HOME", home.c_str(), 1);
  g_term_home = home;
  exit_set_keyring_writeback(mark_written_back);  // stands for uncommitted keyring changes
  install_signal_handlers();
  raise(SIGTERM);
  int argc = 2;
  char name[] = "owlk", arg[] = "-l";
  char* argv[] = {name, arg, nullptr};
  program_exit(owlk_app_main(&argc, argv));
}

TEST(ProgramExitDeathTest, TerminationOutsideAPromptStopsAtTheNextSafePoint) {
  char tmpl[] = "/tmp/owlk-term-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  EXPECT_EXIT(run_owlk_list_after_sigterm(home), ::testing::ExitedWithCode(16), "Received signal 15");
  EXPECT_TRUE(fs::exists(home / ".owl" / "randseed.bin"));
  EXPECT_FALSE(fs::exists(home / "written-back")) << "an interrupted run writes no keyring";
  fs::remove_all(home);
}

TEST(StackWipe, SizeFollowsTheFreeStack) {
  // Addresses only: nothing is read or written.
  constexpr uintptr_t kLow = 0x10000;
  auto at = [](uintptr_t a) { return reinterpret_cast<const void*>(a); };
  constexpr uintptr_t kKeep = kStackWipeMargin + kStackWipeCallRoom;
  EXPECT_EQ(stack_wipe_size(at(kLow + kKeep + 103), at(kLow)), 100u);  // rounded down to 4
  EXPECT_EQ(stack_wipe_size(at(kLow + kKeep), at(kLow)), 0u);
  EXPECT_EQ(stack_wipe_size(at(kLow), at(kLow + 10)), 0u);  // never below the low end
  EXPECT_EQ(stack_wipe_size(at(kLow + 1000), nullptr), 0u);  // unknown extent: no wipe
  EXPECT_EQ(stack_wipe_size(at(kLow + (uintptr_t{1} << 30)), at(kLow)), kStackWipeLimit);
}

TEST(Usage, IdentitiesSelectTheirSummary) {
  EXPECT_STREQ(usage_text(99), "\nUsage summary unavailable for this program.\n\n");
  EXPECT_STREQ(usage_text(0), usage_text(99));
  for (int32_t id : {1, 2, 4, 8}) EXPECT_STRNE(usage_text(id), usage_text(99)) << id;
  EXPECT_NE(std::string(version_text()).find("\nVersion:  linux50ib8\n"), std::string::npos);
}

// ---- The owlk program ----------------------------------------------------------------

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class OwlkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/owlk-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  ProgramRun run(const std::string& args) { return run_with_prefix("", args); }

  // `prefix` is shell text put before the program's environment settings; standard output
  // goes to stdout_to when it is given.
  ProgramRun run_with_prefix(const std::string& prefix, const std::string& args,
                             const std::string& stdout_to = "") {
    fs::path out = home_ / "stdout.txt", err = home_ / "stderr.txt";
    std::string cmd = "cd '" + home_.string() + "' && " + prefix + "env -u OWLPATH -u OWLSYSDIR HOME='" +
                      home_.string() + "' '" + OWL_BINARY_DIR + "/src/frontend/owlk' " + args +
                      " >'" + (stdout_to.empty() ? out.string() : stdout_to) + "' 2>'" + err.string() +
                      "' </dev/null";
    int rc = std::system(cmd.c_str());
    ProgramRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path home_;
};

TEST_F(OwlkProgram, NoArgumentsPrintsTheUsageAndEndsWith15) {
  ProgramRun r = run("");
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, slurp(fs::path(OWL_TEST_DATA_DIR) / "frontend" / "usage_keys.txt"));
}

TEST_F(OwlkProgram, StatusesOfTheOptionPaths) {
  struct Case {
    const char* args;
    int status;
    bool usage;  // the usage summary is printed
  };
  const Case cases[] = {
      {"-h", 0, true},
      {"--help", 0, true},
      {"-l --help", 0, true},
      {"-k name", 7, true},
      {"--version", 0, false},
      {"--revokex", 7, false},
      {"-x name -o", 7, true},
      {"--license", 7, false},
      {"--arm -x name", 7, false},
      {"+nonsense -l", 7, true},
      {"-o a -o b -x n", 7, true},
      {"-u", 7, true},
      {"-K", 7, true},
      {"-x name", 1, false},  // nothing matched
  };
  for (const Case& c : cases) {
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out.find("Usage summary:") != std::string::npos, c.usage) << c.args;
  }
  EXPECT_NE(run("--version").out.find("Version:  linux50ib8"), std::string::npos);
  EXPECT_FALSE(run("--license").err.empty());
}

TEST_F(OwlkProgram, OutputThatCannotBeWrittenFailsTheRun) {
  // A listing or a usage text lost to a full disk is not a success; a run that failed
  // already keeps its own status.
  const struct {
    const char* args;
    int status;
  } cases[] = {{"-l", 256 - 216}, {"-h", 256 - 216}, {"--version", 256 - 216}, {"", 15}};
  for (const auto& c : cases) {
    ProgramRun r = run_with_prefix("", c.args, "/dev/full");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("Standard output could not be written in full"), std::string::npos)
        << c.args << "\n" << r.err;
  }
  ProgramRun r = run("-l");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Standard output"), std::string::npos) << r.err;
}

TEST_F(OwlkProgram, SmallStackLimitsEndCleanly) {
  // The stack wipe at exit stays within the stack, whatever its size limit and however
  // much of it the environment strings take.
  for (const char* limit : {"256", "1024", "8192"}) {
    ProgramRun r = run_with_prefix(std::string("ulimit -s ") + limit + " && BIG=$(head -c 60000 /dev/zero | tr '\\0' x) ", "-h");
    EXPECT_EQ(r.status, 0) << "stack limit " << limit << " KiB\n" << r.err;
    EXPECT_NE(r.out.find("Usage summary:"), std::string::npos) << limit;
  }
}

TEST_F(OwlkProgram, ReadsTheUserConfiguration) {
  fs::create_directory(home_ / ".owl");
  std::ofstream(home_ / ".owl" / "owl.cfg") << "# settings\narmor = on\narm=1\n";
  ProgramRun r = run("-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("line 3: ambigious key arm, matches armor and armorlines."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 error(s) detected"), std::string::npos) << r.err;
}

TEST_F(OwlkProgram, FirstRunCreatesTheOwnerOnlyHomeAndTheExitWritesTheSeed) {
  const fs::path dot_owl = home_ / ".owl";
  ProgramRun r = run("-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Creating " + dot_owl.string() + "...complete.\n"), std::string::npos) << r.err;
  struct stat sb {};
  ASSERT_EQ(stat(dot_owl.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dot_owl / "randseed.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 512);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(home_ / "randseed.bin")) << "nothing is written into the working directory";
  // The second run finds the home and its seed file.
  r = run("-h");
  EXPECT_EQ(r.err.find("Creating"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("No randseed file found."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace owl

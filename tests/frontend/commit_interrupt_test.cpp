// An interrupt that arrives once the keyrings are being committed takes nothing back: the
// run reports what it did, with status 0, and never says it stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "env/program_exit.h"
#include "frontend/global_keydb.h"
#include "frontend/owlk_app.h"
#include "frontend/owlk_run_util.h"
#include "keydb/keyring_file.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OwlkRun;

CommitStep g_interrupt_at{};

int32_t interrupt_at_step(void*, CommitStep step, size_t) {
  if (step == g_interrupt_at) ::raise(SIGINT);  // as the interrupt key would, mid-commit
  return 0;
}

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs `owlk -a keys.pkr` in a child process whose commit raises the interrupt at step.
Outcome add_interrupted_at(const fs::path& home, CommitStep step) {
  const fs::path err_file = home / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    setenv("OWLPATH", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    const int in = ::open("/dev/null", O_RDONLY);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    g_interrupt_at = step;
    set_global_commit_hook(interrupt_at_step, nullptr);
    std::string keys = (home / "keys.pkr").string();
    char name[] = "owlk", add[] = "-a";
    char* argv[] = {name, add, keys.data(), nullptr};
    int argc = 3;
    program_exit(owlk_app_main(&argc, argv));
  }
  Outcome o;
  int ws = 0;
  if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  o.err = testing::read_file(err_file);
  return o;
}

TEST(CommitInterrupt, AnInterruptDuringOrAfterTheCommitReportsSuccess) {
  const std::vector<CommitStep> steps = {CommitStep::temp_synced, CommitStep::renamed,
                                         CommitStep::directory_synced};
  for (CommitStep step : steps) {
    testing::OwlkHome home;
    home.put("frontend/all-public.pkr", "keys.pkr");
    const Outcome o = add_interrupted_at(home.dir(), step);
    SCOPED_TRACE(static_cast<int>(step));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Keys added successfully."), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Stopped at user request."), std::string::npos) << o.err;
    // What was reported is what is on disk.
    const OwlkRun listed = home.run({"-l"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("9 matching keys found"), std::string::npos) << listed.out;
  }
}

}  // namespace
}  // namespace owl

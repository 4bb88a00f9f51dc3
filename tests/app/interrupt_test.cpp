// How the program leaves on an interrupt, a termination or a fault: through the exit
// routine at a safe point (seed file written), or at once without writing anything.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "env/program_exit.h"
#include "app/console.h"
#include "app/signals.h"
#include "app/startup.h"
#include "env/output.h"
#include "env/ui_callbacks.h"

namespace owl {
namespace {

namespace fs = std::filesystem;

// Starts up as owlk does, with the home directory in `home`.
void start_like_owlk(const fs::path& home) {
  setenv("OWLPATH", home.c_str(), 1);
  static UiCallbacks callbacks;
  callbacks.report = ui_report_message;
  static UiContext context;
  context.stream = stderr;
  static int marker;
  set_interrupt_exit([](int status) { program_exit(status); });
  Env* app = nullptr;
  if (app_startup(&app, &marker, &callbacks, &context, "owlk") != 0) _exit(90);
  exit_set_app_env(app);
  exit_set_seed_writer([](Env*, int32_t status) { (void)write_seed_file_at_exit(status); });
  if (lib_startup() != 0) _exit(91);
}

// Types the interrupt key at a line prompt on a pseudo-terminal.
[[noreturn]] void ctrl_c_at_prompt(const fs::path& home) {
  start_like_owlk(home);
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) _exit(92);
  termios t{};
  tcgetattr(slave, &t);
  // The key is typed ahead of the read: the line discipline must pass it on as a byte
  // rather than turn it into a signal for a process group the test is not in.
  t.c_lflag &= ~tcflag_t(ICANON | ISIG);
  tcsetattr(slave, TCSANOW, &t);
  console_set_input(slave);
  if (write(master, "ab\x03", 3) != 3) _exit(93);
  char buf[32];
  (void)read_line(buf, sizeof buf, false);
  _exit(94);  // never reached: the interrupt key leaves through the exit routine
}

// Sends sig to the thread waiting for a key that never comes.
[[noreturn]] void terminate_during_read(const fs::path& home, int sig) {
  start_like_owlk(home);
  int fds[2];
  if (pipe(fds) != 0) _exit(92);
  console_set_input(fds[0]);
  const pthread_t reader = pthread_self();
  std::thread([reader, sig] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader, sig);
  }).detach();
  (void)read_key();
  _exit(94);
}

[[noreturn]] void fault(const fs::path& home) {
  start_like_owlk(home);
  raise(SIGSEGV);
  _exit(94);
}

// Starts up with an owl.cfg that is a FIFO whose writer never writes, and interrupts.
[[noreturn]] void interrupt_while_reading_a_fifo_settings_file(const fs::path& home) {
  const fs::path cfg = home / "owl.cfg";
  if (mkfifo(cfg.c_str(), 0600) != 0) _exit(92);
  // Holding the FIFO open for writing keeps its reader waiting for more.
  if (open(cfg.c_str(), O_RDWR) < 0) _exit(93);
  const pthread_t reader = pthread_self();
  std::thread([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGINT);
  }).detach();
  start_like_owlk(home);
  _exit(94);  // never reached: the interrupt leaves through the exit routine
}

class InterruptDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/owl_interrupt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path seed() const { return home_ / "randseed.bin"; }
  fs::path home_;
};

TEST_F(InterruptDeathTest, CtrlCAtAPromptStopsWithFifteenAfterTheSeedFileIsWritten) {
  EXPECT_EXIT(ctrl_c_at_prompt(home_),
      ::testing::ExitedWithCode(15), "\nStopped at user request.\n");
  struct stat sb {};
  ASSERT_EQ(stat(seed().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 512);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(InterruptDeathTest, TerminationDuringAReadLeavesAtTheSafePointWithSixteen) {
  // A hangup (the terminal closed) is a termination too: killed outright, the run would
  // leave the temporary file of a keyring or seed write it was in the middle of.
  for (int sig : {SIGTERM, SIGHUP}) {
    fs::remove(seed());
    EXPECT_EXIT(terminate_during_read(home_, sig),
        ::testing::ExitedWithCode(16), "Received signal " + std::to_string(sig) + "\\.");
    EXPECT_TRUE(fs::exists(seed())) << sig;
  }
}

TEST_F(InterruptDeathTest, AnInterruptEndsAStartUpWaitingOnASettingsFifo) {
  EXPECT_EXIT(interrupt_while_reading_a_fifo_settings_file(home_),
      ::testing::ExitedWithCode(15), "\nStopped at user request.\n");
}

TEST_F(InterruptDeathTest, AFaultEndsAtOnceWithSixteenAndWritesNothing) {
  EXPECT_EXIT(fault(home_),
      ::testing::ExitedWithCode(16), "Received signal 11");
  EXPECT_FALSE(fs::exists(seed()));
}

// A deferred signal that arrives while output waits on a full pipe must not cost any of
// it: the handlers restart the write instead of failing it with EINTR.
TEST(DeferredSignal, OutputToAFullPipeLosesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The pipe is full before the child writes, so its first write waits with nothing
  // written: a signal then is the one that would fail it.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  size_t filled = 0;
  for (char block[4096] = {}; write(fds[1], block, sizeof block) > 0;) filled += sizeof block;
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  constexpr size_t kBytes = size_t{1} << 20;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    install_signal_handlers();
    std::FILE* out = fdopen(fds[1], "wb");
    if (out == nullptr) _exit(2);
    const std::string text(kBytes, 'o');
    const bool ok = output_write_all(out, text.data(), text.size());
    _exit(ok && pending_signal() == SIGINT ? 0 : 3);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(total, filled + kBytes);
}

// Reads restart after a signal, so a run waiting on a pipe does not see one interrupt; a
// second one while the first is pending ends it at once, removing the registered file.
[[noreturn]] void wait_on_a_silent_pipe(const fs::path& partial) {
  install_signal_handlers();
  if (!set_interrupt_unlink(partial.c_str())) _exit(93);
  int fds[2];
  if (pipe(fds) != 0) _exit(92);
  const pthread_t reader = pthread_self();
  std::thread([reader] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(reader, SIGINT);
    }
  }).detach();
  char c;
  (void)!read(fds[0], &c, 1);
  _exit(94);  // never reached: the pipe stays silent
}

// An interrupt seen at a safe point: the registered file goes too.
[[noreturn]] void interrupt_at_a_safe_point(const fs::path& partial) {
  install_signal_handlers();
  if (!set_interrupt_unlink(partial.c_str())) _exit(93);
  raise(SIGINT);
  check_interrupt();
  _exit(94);
}

TEST_F(InterruptDeathTest, AStoppedRunRemovesTheRegisteredFile) {
  const fs::path partial = home_ / "out.owl.Ab12Cd";
  const fs::path kept = home_ / "kept";
  auto make = [](const fs::path& p) { ::close(::open(p.c_str(), O_WRONLY | O_CREAT, 0600)); };
  make(partial);
  EXPECT_EXIT(wait_on_a_silent_pipe(partial), ::testing::ExitedWithCode(15), "\nStopped at user request.\n");
  EXPECT_FALSE(fs::exists(partial));
  make(partial);
  EXPECT_EXIT(interrupt_at_a_safe_point(partial), ::testing::ExitedWithCode(15), "\nStopped at user request.\n");
  EXPECT_FALSE(fs::exists(partial));
  // A path registered and then cleared or replaced is not removed; one beyond the storage
  // is refused rather than cut.
  make(kept);
  EXPECT_EXIT(([&] {
                (void)set_interrupt_unlink(kept.c_str());
                (void)set_interrupt_unlink(nullptr);
                interrupt_at_a_safe_point(home_ / "absent");
              }()),
              ::testing::ExitedWithCode(15), "");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(set_interrupt_unlink(std::string(PATH_MAX + 1, 'a').c_str()));
}

}  // namespace
}  // namespace owl

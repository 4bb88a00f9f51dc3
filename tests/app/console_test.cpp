#include "app/console.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "crypto/random_pool.h"
#include "env/catalogue.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/output.h"
#include "env/ui_callbacks.h"

namespace owl {
namespace {

// Feeds `text` to the console through a pipe and captures the question and other levels.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(catalogue_load_text(catalogue_shipped_text()), 0);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    for (int level = 0; level < kOutputLevels; ++level) output_set_stream(level, out_);
  }
  void TearDown() override {
    for (int level = 0; level < kOutputLevels; ++level) output_set_stream(level, nullptr);
    std::fclose(out_);
    if (read_fd_ >= 0) close(read_fd_);
    console_set_input(STDIN_FILENO);
  }
  void feed(const std::string& text) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    close(fds[1]);
    read_fd_ = fds[0];
    console_set_input(read_fd_);
  }
  std::string printed() {
    std::fflush(out_);
    std::string s;
    std::rewind(out_);
    for (int c; (c = std::fgetc(out_)) != EOF;) s += char(c);
    return s;
  }

  std::FILE* out_ = nullptr;
  int read_fd_ = -1;
};

TEST_F(ConsoleTest, LinesFromAPipeEndAtNewlineCrLfOrEndOfInput) {
  feed("abc\r\nde\bf\nlast");
  char buf[64];
  EXPECT_EQ(read_line(buf, sizeof buf, false), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(read_line(buf, sizeof buf, false), 2u);
  EXPECT_STREQ(buf, "df");
  EXPECT_EQ(read_line(buf, sizeof buf, false), 4u);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(read_line(buf, sizeof buf, false), 0u);
  EXPECT_FALSE(console_is_terminal());
}

// A line ending in CR alone is answered before more input comes; a LF that follows the CR
// later still belongs to that line's end.
TEST_F(ConsoleTest, ALineEndingInCrIsNotHeldForTheNextByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  read_fd_ = fds[0];
  console_set_input(read_fd_);
  std::atomic<bool> second_sent{false};
  ASSERT_EQ(write(fds[1], "y\r", 2), 2);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second_sent = true;
    (void)!write(fds[1], "\nno\n", 4);
    close(fds[1]);
  });
  char buf[8];
  EXPECT_EQ(read_line(buf, sizeof buf, false), 1u);
  EXPECT_FALSE(second_sent) << "the answer waited for the byte after its CR";
  EXPECT_EQ(read_line(buf, sizeof buf, false), 2u);
  EXPECT_STREQ(buf, "no");
  writer.join();
}

TEST_F(ConsoleTest, FullBufferKeeps255AndBeeps) {
  feed(std::string(300, 'p') + "\n");
  char buf[256];
  EXPECT_EQ(ask_passphrase(false, buf, sizeof buf), 255u);
  EXPECT_EQ(std::string(buf), std::string(255, 'p'));
  const std::string out = printed();
  EXPECT_NE(out.find('\a'), std::string::npos);
  EXPECT_EQ(out.find("pp"), std::string::npos) << "a pass phrase typed without echo is not shown";
}

TEST_F(ConsoleTest, YesNoAnswersDefaultsAndRepeats) {
  const struct {
    const char* input;
    int def;
    int answer;
    bool asked_again;
  } cases[] = {
      {"\n", 0, 0, false}, {"\n", 1, 1, false}, {"y\n", 0, 1, false}, {"N\n", 1, 0, false},
      {"x\ny\n", 0, 1, true}, {"yes\n", 0, 1, false},
      {"x", 1, 1, false},  // closed input takes the default, never loops
      {"", 0, 0, false},
  };
  for (const auto& c : cases) {
    feed(c.input);
    std::rewind(out_);
    (void)ftruncate(fileno(out_), 0);
    EXPECT_EQ(ask_yes_no(c.def, true), c.answer) << c.input;
    const std::string out = printed();
    EXPECT_EQ(out.find("Please answer y or n (just Enter means N)") != std::string::npos,
              c.asked_again)
        << c.input << ": " << out;
    close(read_fd_);
    read_fd_ = -1;
  }
}

TEST_F(ConsoleTest, OverwriteQuestion) {
  char path[] = "/tmp/owl_console_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EnvHandle env(env_create());
  ASSERT_NE(env, nullptr);

  EXPECT_EQ(confirm_overwrite(env.get(), "/nonexistent/owl/file"), 0);
  feed("y\n");
  EXPECT_EQ(confirm_overwrite(env.get(), path), 0);
  feed("\n");
  EXPECT_EQ(confirm_overwrite(env.get(), path), OWLERR_CANCELLED);

  ASSERT_EQ(env_set_int(env.get(), ENV_BATCHMODE, 1, PRI_COMMAND_LINE), 0);
  std::rewind(out_);
  (void)ftruncate(fileno(out_), 0);
  EXPECT_EQ(confirm_overwrite(env.get(), path), OWLERR_REFUSED);
  const std::string out = printed();
  EXPECT_NE(out.find("+force"), std::string::npos) << out;
  EXPECT_NE(out.find("was not overwritten"), std::string::npos) << out;

  ASSERT_EQ(env_set_int(env.get(), ENV_FORCE, 1, PRI_COMMAND_LINE), 0);
  EXPECT_EQ(confirm_overwrite(env.get(), path), 0);
  unlink(path);
}

TEST_F(ConsoleTest, EntropyWithoutATerminalComesFromTheDeviceOrFails) {
  feed("");
  EnvHandle env(env_create());
  UiContext ctx;
  ctx.env = env.get();
  ctx.stream = out_;
  RandomPool& pool = global_random_pool();

  pool.reset_estimate(200);
  EXPECT_EQ(collect_keyboard_entropy(&ctx, 100), 0);
  EXPECT_EQ(printed(), "") << "enough bits already: nothing printed";

  pool.reset_estimate(0);
  ASSERT_EQ(env_set_string(env.get(), ENV_RANDOMDEVICE, "/dev/urandom", PRI_COMMAND_LINE), 0);
  EXPECT_EQ(collect_keyboard_entropy(&ctx, 300), 0);
  EXPECT_GE(pool.estimate(), 300u);

  pool.reset_estimate(0);
  ASSERT_EQ(env_set_string(env.get(), ENV_RANDOMDEVICE, "/nonexistent/random", PRI_COMMAND_LINE), 0);
  EXPECT_EQ(collect_keyboard_entropy(&ctx, 300), OWLERR_KEYDB_NEEDMOREBITS);
  EXPECT_NE(printed().find("not a terminal"), std::string::npos);
}

// A real pseudo-terminal: keys are read raw without echo, editing works, extended keys are
// one code, and the terminal mode is put back afterwards.
TEST_F(ConsoleTest, PseudoTerminalReadsRawAndRestoresTheMode) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Keys typed before the first read must reach us unedited, so the line discipline starts
  // non-canonical; echo and signals stay on and must be on again afterwards.
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  before.c_lflag &= ~tcflag_t(ICANON);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  console_set_input(slave);
  EXPECT_TRUE(console_is_terminal());

  const std::string typed = "he\x7fllo\r\x1b[A";
  ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  char buf[16];
  EXPECT_EQ(read_line(buf, sizeof buf, true), 4u);
  EXPECT_STREQ(buf, "hllo");
  EXPECT_EQ(read_key(), 256 + 'A');

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // The terminal itself echoed nothing: only our own echo went to the question stream.
  const std::string out = printed();
  EXPECT_NE(out.find("he\b \bllo\n"), std::string::npos) << out;
  console_set_input(STDIN_FILENO);
  close(slave);
  close(master);
}

// An escape sequence cut short by a hang-up is an extended key, not a character: the line
// never gains a NUL byte. (How far the read gets before the hang-up depends on timing, so
// the case is tried several times; no attempt may show the NUL.)
TEST_F(ConsoleTest, EscapeCutShortByHangUpAddsNothingToTheLine) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    console_set_input(slave);
    const std::string typed = "ab\x1b[";
    ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    // The hang-up comes while the sequence is being read.
    std::thread hang_up([master] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close(master);
    });
    char buf[16];
    const size_t len = read_line(buf, sizeof buf, false);
    hang_up.join();
    EXPECT_LE(len, 2u) << "attempt " << attempt;
    EXPECT_EQ(std::string(buf, len).find('\0'), std::string::npos) << "attempt " << attempt;
    console_set_input(STDIN_FILENO);
    close(slave);
  }
}

// Keystroke collection on a pseudo-terminal: keys typed one by one feed the pool until it
// holds the bits asked for; a terminal that hangs up first is a failure, not "Enough".
TEST_F(ConsoleTest, EntropyFromKeystrokesOnATerminal) {
  for (bool hang_up : {false, true}) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    console_set_input(slave);
    std::rewind(out_);
    (void)ftruncate(fileno(out_), 0);

    EnvHandle env(env_create());
    ASSERT_EQ(env_set_string(env.get(), ENV_RANDOMDEVICE, "/nonexistent/random", PRI_COMMAND_LINE), 0);
    UiContext ctx;
    ctx.env = env.get();
    ctx.stream = out_;
    random_reset_event_state_for_tests();
    RandomPool& pool = global_random_pool();
    pool.reset_estimate(0);

    // Distinct keys a few milliseconds apart; the hang-up case stops after four.
    std::thread typist([master, hang_up] {
      for (int i = 0; i < (hang_up ? 4 : 60); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const char key = char('a' + i % 26);
        if (write(master, &key, 1) != 1) break;
      }
      if (hang_up) close(master);
    });
    const int32_t rc = collect_keyboard_entropy(&ctx, hang_up ? 5000 : 30);
    typist.join();
    const std::string out = printed();
    EXPECT_NE(out.find("Note: the random device is not the usual /dev/random."), std::string::npos) << out;
    EXPECT_NE(out.find("They are taken from the timing of your keystrokes"), std::string::npos) << out;
    if (hang_up) {
      EXPECT_EQ(rc, OWLERR_KEYDB_NEEDMOREBITS);
      EXPECT_EQ(out.find("Enough"), std::string::npos) << out;
      flush_keys(true);  // a hung-up terminal has nothing more to drop: this returns
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_GE(pool.estimate(), 30u);
      EXPECT_NE(out.find("\r   0 *\a -Enough, thank you.\n"), std::string::npos) << out;
      EXPECT_NE(out.find('.'), std::string::npos);
      close(master);
    }
    console_set_input(STDIN_FILENO);
    close(slave);
  }
}

}  // namespace
}  // namespace owl

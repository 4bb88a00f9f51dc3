/*
 * Runs the built programs as child processes in a temporary home directory and collects their
 * output and exit status. exec_in_home() gives each child the same environment, whatever the
 * machine's own is. A plain run takes its input from a pipe and writes to files, the terminal runs
 * use a pseudo-terminal, and run_and_signal() watches standard error to know when to send its
 * signal. They share drain() for timed reading and wait_status() for reaping the child.
 */
#include "frontend/owlk_run_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace owl::testing {

namespace fs = std::filesystem;

namespace {

// In the child: the environment of a fresh home, then owlk.
[[noreturn]] void exec_owlk(const fs::path& home, const std::vector<std::string>& args) {
  exec_in_home(home, "owlk", args);
}

// Reads fd until it ends, the deadline passes or (when marker is not empty) what was
// read holds marker.
void drain(int fd, std::string& into, int timeout_ms, const std::string& marker = "") {
  // The deadline is fixed once and each poll() gets only the time left, so a slow trickle of
  // output cannot extend it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    // An error counts as the end too: on Linux a terminal's master side reports one when the child
    // has closed the other side.
    if (n <= 0) return;
    into.append(buf, size_t(n));
    // The whole text is searched, so a marker split over two reads is still found.
    if (!marker.empty() && into.find(marker) != std::string::npos) return;
  }
}

// The run's exit status; one that hangs is killed after five minutes (a key generation
// in a sanitizer build on a loaded machine may take more than half a minute).
int wait_status(pid_t pid) {
  int st = 0;
  // 3000 turns of 100 ms make the five minutes.
  for (int i = 0; i < 3000; ++i) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(100 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

}  // namespace

// Call this only in a forked child: it changes the environment and the directory of the process
// and does not return.
[[noreturn]] void exec_in_home(const fs::path& home, const std::string& program,
                              const std::vector<std::string>& args) {
  setenv("OWLPATH", home.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("OWLSYSDIR");
  unsetenv("OWLUPATH");
  setenv("TZ", "UTC", 1);
  // The machine's locale does not change what a test sees (user IDs shown as UTF-8 in
  // a UTF-8 locale): a test asks for UTF-8 with +charset=utf-8.
  setenv("LC_ALL", "C", 1);
  // _exit() leaves without running the exit handlers and buffers copied from the parent.
  if (chdir(home.c_str()) != 0) _exit(126);
  // The path is used after the chdir() above, so OWL_BINARY_DIR must be absolute.
  std::string prog = std::string(OWL_BINARY_DIR) + "/src/frontend/" + program;
  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(prog.c_str(), argv.data());
  _exit(127);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

OwlkHome::OwlkHome() {
  char tmpl[] = "/tmp/owlk-list-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

OwlkHome::~OwlkHome() {
  // The error code form does not throw on a failed removal, which would end the process from a
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void OwlkHome::put(const std::string& data_file, const std::string& name) {
  put_all({data_file}, name);
}

void OwlkHome::put_all(const std::vector<std::string>& data_files, const std::string& name) {
  // The files are joined in the order given with nothing between them; one that cannot be read
  // adds nothing.
  std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
  for (const std::string& f : data_files) out << read_file(fs::path(OWL_TEST_DATA_DIR) / f);
}

OwlkRun OwlkHome::run(const std::vector<std::string>& args, const std::string& input) const {
  // Output goes to files because a pipe nobody reads could fill up and block the child while the
  // parent waits for it.
  fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
  int in_pipe[2];
  if (pipe(in_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_pipe[0], 0);
    dup2(o, 1);
    dup2(e, 2);
    close(in_pipe[0]);
    // The child must not keep a write end of its own, or its standard input would never end.
    close(in_pipe[1]);
    exec_owlk(dir_, args);
  }
  close(in_pipe[0]);
  // A child that exits without reading its input would otherwise kill the test process with
  // SIGPIPE at the write.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in_pipe[1], input.data(), input.size());
  close(in_pipe[1]);
  OwlkRun r;
  r.status = wait_status(pid);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

OwlkRun OwlkHome::run_on_terminal(const std::vector<std::string>& args, const std::string& wait_for,
                                  const std::string& typed) const {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) exec_owlk(dir_, args);
  OwlkRun r;
  // A terminal carries both output streams, so everything lands in out and err stays empty. If
  // wait_for does not show up in ten seconds, the text is typed anyway.
  drain(master, r.out, 10000, wait_for);
  (void)!write(master, typed.data(), typed.size());
  drain(master, r.out, 10000);
  r.status = wait_status(pid);
  close(master);
  return r;
}

OwlkRun OwlkHome::run_terminal_dialogue(const std::vector<std::string>& args,
                                        const std::vector<TerminalStep>& steps) const {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) exec_owlk(dir_, args);
  OwlkRun r;
  size_t seen = 0;  // output before this offset was matched by an earlier step
  // Moving seen past each match makes a repeated prompt count once per step: a second step waiting
  // for the same text needs a new copy of it.
  auto shows = [&](const std::string& text) {
    size_t at = r.out.find(text, seen);
    if (at == std::string::npos) return false;
    seen = at + text.size();
    return true;
  };
  for (const TerminalStep& step : steps) {
    // One limit of 20 seconds covers both the wait for the prompt and the repeated typing of this
    // step.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!shows(step.wait_for) && std::chrono::steady_clock::now() < deadline) drain(master, r.out, 50);
    (void)!write(master, step.typed.data(), step.typed.size());
    if (!step.keep_typing) continue;
    while (!shows(step.until) && std::chrono::steady_clock::now() < deadline) {
      drain(master, r.out, 5);
      (void)!write(master, step.typed.data(), step.typed.size());
    }
  }
  drain(master, r.out, 30000);
  r.status = wait_status(pid);
  close(master);
  return r;
}

OwlkRun OwlkHome::run_and_signal(const std::vector<std::string>& args, const std::string& wait_for,
                                 int signal_number, std::string* cmdline) const {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return {};
  fs::path out = dir_ / ".stdout";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    exec_owlk(dir_, args);
  }
  // With the parent's write end open, reading would not end when the child exits.
  close(err_pipe[1]);
  OwlkRun r;
  drain(err_pipe[0], r.err, 20000, wait_for);
  // The command line is read while the child still runs, before the signal. The kernel separates
  // the arguments with zero bytes, which become spaces, including one at the end.
  if (cmdline != nullptr) {
    *cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : *cmdline) {
      if (c == '\0') c = ' ';
    }
  }
  kill(pid, signal_number);
  drain(err_pipe[0], r.err, 20000);
  close(err_pipe[0]);
  r.status = wait_status(pid);
  r.out = read_file(out);
  return r;
}

}  // namespace owl::testing

/*
 * Runs a program as a child process inside a temporary home directory and gathers its exit status,
 * output and error text. The pipe-based runs share one path: start forks the child and hands back
 * the write end of its input, the caller feeds and closes that end, and finish waits for the child
 * and reads back the files it wrote. The terminal run forks on its own and takes the error text
 * from the pseudo-terminal instead. Runs in one home reuse the same output files, so they must not
 * overlap.
 */
#include "frontend/tool_home_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "frontend/owlk_run_util.h"

namespace owl::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(OWL_TEST_DATA_DIR);

// Repeats after partial writes and gives up silently on an error, so a program that stops reading
// early is not a failure here.
void write_all_to(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The program's wait status; one that hangs is killed after five minutes.
int wait_for_exit(pid_t pid) {
  int st = 0;
  for (int i = 0; i < 30000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  // Blocks until the killed child is collected; st then holds a signal status, which callers
  // report as -1.
  waitpid(pid, &st, 0);
  return st;
}

}  // namespace

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Drops a CR that stands before an LF, then writes CR LF for each LF: "a\r\nb\n" becomes
// "a\r\nb\r\n". A CR elsewhere is kept.
std::string canonical_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

SuiteHome::SuiteHome(const std::vector<std::string>& pubrings,
                     const std::vector<std::string>& secrets) {
  // mkdtemp fills in the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/owl-suitehome-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  std::string pub, sec;
  // Files are joined byte for byte in the order given; an empty list leaves an empty keyring file.
  for (const std::string& f : pubrings) pub += read_file(kData / f);
  for (const std::string& f : secrets) sec += read_file(kData / f);
  write_bytes(dir_ / "pubring.pkr", pub);
  write_bytes(dir_ / "secring.skr", sec);
}

SuiteHome::~SuiteHome() {
  // With an error code remove_all reports failures there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ToolResult SuiteHome::run(const std::string& program, const std::vector<std::string>& args,
                          const std::string& phrases, const std::string& input) const {
  Run how;
  how.phrases = phrases;
  how.input = input;
  return run(program, args, how);
}

ToolResult SuiteHome::run(const std::string& program, const std::vector<std::string>& args,
                          const Run& how) const {
  int input = -1;
  const pid_t pid = start(program, args, how, &input);
  if (pid < 0) return {};
  // Without this, a program that exits before reading its input would end the test process too.
  // The setting is process-wide and stays in force afterwards.
  signal(SIGPIPE, SIG_IGN);
  write_all_to(input, how.input);
  close(input);
  return finish(pid, how);
}

ToolResult SuiteHome::run_interrupted(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& phrases, const std::string& first,
                                      const std::string& wait_for, int signal_number,
                                      const std::string& rest) const {
  Stop stop;
  stop.wait_for = wait_for;
  stop.signal_number = signal_number;
  return run_stopped(program, args, phrases, first, stop, rest);
}

ToolResult SuiteHome::run_stopped(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& phrases, const std::string& first,
                                  const Stop& stop, const std::string& rest) const {
  Run how;
  how.phrases = phrases;
  int input = -1;
  const pid_t pid = start(program, args, how, &input);
  if (pid < 0) return {};
  signal(SIGPIPE, SIG_IGN);
  write_all_to(input, first);
  // Waits at most 30 seconds (3000 times 10 ms) and then goes on regardless. An empty wait_for is
  // found at once.
  for (int i = 0; i < 3000 && read_file(dir_ / ".stderr").find(stop.wait_for) == std::string::npos; ++i)
    usleep(10 * 1000);
  auto file_there = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      const std::string name = entry.path().filename().string();
      // The name must be longer than the prefix: for "out", a file "out.tmp" counts but "out"
      // itself does not.
      if (name.size() > stop.wait_file.size() && name.compare(0, stop.wait_file.size(), stop.wait_file) == 0)
        return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !stop.wait_file.empty() && !file_there(); ++i) usleep(10 * 1000);
  for (int i = 0; i < stop.times; ++i) kill(pid, stop.signal_number);
  usleep(50 * 1000);
  if (rest.empty()) {
    // The input stays open: the program must leave while no data comes.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      siginfo_t info{};
      // WNOWAIT leaves the exit status to be collected by finish. waitid also returns 0 when
      // nothing has ended yet, so si_pid, zeroed beforehand, tells the two cases apart.
      ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid;
      if (!ended) usleep(10 * 1000);
    }
    if (!ended) kill(pid, SIGKILL);
  }
  write_all_to(input, rest);
  close(input);
  return finish(pid, how);
}

pid_t SuiteHome::start(const std::string& program, const std::vector<std::string>& args,
                       const Run& how, int* input) const {
  // Output goes to files, so a talkative program cannot block on a full pipe while its input is
  // still being written.
  const fs::path out = how.stdout_file.empty() ? dir_ / ".stdout" : how.stdout_file;
  const fs::path err = dir_ / ".stderr";
  int in_pipe[2], phrase_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(phrase_pipe) != 0) return -1;
  // The phrases are short: they fit the pipe before the program starts.
  write_all_to(phrase_pipe[1], how.phrases);
  close(phrase_pipe[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (how.stdin_file.empty()) {
      dup2(in_pipe[0], 0);
    } else {
      const int i = open(how.stdin_file.c_str(), O_RDONLY);
      dup2(i, 0);
    }
    dup2(o, 1);
    dup2(e, 2);
    // Descriptor 3 may be the input pipe's read end, so it is replaced only after that end has
    // been copied to 0.
    dup2(phrase_pipe[0], 3);
    // If the child kept its own copy of the write end, its standard input would never reach end of
    // file.
    close(in_pipe[1]);
    setsid();  // no terminal: questions are answered from the pipes
    std::vector<std::string> copy = args;
    if (how.phrase_fd) copy.insert(copy.begin(), "+passphrasefd=3");
    exec_in_home(dir_, program, copy);
  }
  // With the read end closed here, writing to a program that has gone fails instead of blocking
  // once the pipe is full.
  close(in_pipe[0]);
  close(phrase_pipe[0]);
  *input = in_pipe[1];
  return pid;
}

ToolResult SuiteHome::finish(pid_t pid, const Run& how) const {
  const int st = wait_for_exit(pid);
  ToolResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (how.stdout_file.empty()) r.out = read_file(dir_ / ".stdout");
  r.err = read_file(dir_ / ".stderr");
  return r;
}

ToolResult SuiteHome::run_on_terminal(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<Step>& steps, bool data_on_stdin,
                                      const std::string& data) const {
  const fs::path out = dir_ / ".stdout";
  int data_pipe[2];
  if (pipe(data_pipe) != 0) return {};
  int master = -1;
  // The child gets the terminal as descriptors 0, 1 and 2; only 0 and 1 are redirected below, so
  // standard error stays on it.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    if (data_on_stdin) dup2(data_pipe[0], 0);
    close(data_pipe[0]);
    close(data_pipe[1]);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    exec_in_home(dir_, program, args);
  }
  close(data_pipe[0]);
  signal(SIGPIPE, SIG_IGN);
  write_all_to(data_pipe[1], data);
  close(data_pipe[1]);
  ToolResult r;
  // Reads what the terminal shows until it ends or ms pass.
  auto drain = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(master, buf, sizeof buf);
      // False means the terminal has ended, true only that the time is up.
      if (n <= 0) return false;
      r.err.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // Each search starts after the previous match, so a repeated prompt must appear again. With
  // "pass: \r\npass: " the first match at 0 moves seen to 6, and the second is found at 8.
  size_t seen = 0;
  for (const Step& step : steps) {
    // About 20 seconds per step; after that, or when the terminal ends, the text is typed anyway.
    for (int i = 0; i < 1000; ++i) {
      const size_t at = r.err.find(step.wait_for, seen);
      if (at != std::string::npos) {
        seen = at + step.wait_for.size();
        break;
      }
      if (!drain(20)) break;
    }
    (void)!write(master, step.typed.data(), step.typed.size());
  }
  // The terminal ends (EIO) when the program has gone; one that hangs is killed below.
  for (int i = 0; i < 150 && drain(200); ++i) {
  }
  const int st = wait_for_exit(pid);
  // Closing the master earlier would hang up the terminal and could end the program with SIGHUP,
  // changing its status.
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(out);
  return r;
}

}  // namespace owl::testing

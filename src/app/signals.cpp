#include "app/signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace owl {

namespace {

volatile sig_atomic_t g_pending = 0;
InterruptExitFn g_exit = nullptr;
TerminalRestoreFn g_restore = nullptr;
// The file removed on the way out (set_interrupt_unlink). The handler reads the path only
// while g_unlink_ready is set; the setter clears it while it copies.
char g_unlink_path[PATH_MAX + 1];
volatile sig_atomic_t g_unlink_ready = 0;

// Async-signal-safe: unlink only.
void unlink_registered() {
  if (g_unlink_ready == 0) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  (void)::unlink(g_unlink_path);
}

void write_stderr(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// "\nReceived signal N.\n" without stdio, for the handlers.
void write_received(int sig) {
  char text[48] = "\nReceived signal ";
  size_t n = std::strlen(text);
  char digits[12];
  int d = 0;
  for (unsigned v = unsigned(sig); v != 0 || d == 0; v /= 10) digits[d++] = char('0' + v % 10);
  while (d > 0 && n < sizeof text - 3) text[n++] = digits[--d];
  text[n++] = '.';
  text[n++] = '\n';
  text[n] = '\0';
  write_stderr(text);
}

void on_deferred(int sig) {
  if (g_pending == 0) {
    g_pending = sig;
    return;
  }
  // A second signal before the first reached a safe point: the run waits where it does not
  // look (a read of a pipe that the kernel restarts after each signal). It leaves at once.
  // Keyrings are replaced by rename, so none is left half written; what was not committed
  // is dropped, as at a safe point.
  unlink_registered();
  if (g_restore != nullptr) g_restore();
  if (sig == SIGINT) {
    write_stderr("\nStopped at user request.\n");
  } else {
    write_received(sig);
  }
  _exit(sig == SIGINT ? 15 : 16);
}

// A fault: memory may be corrupt, so nothing is written but the message; status 16.
void on_fault(int sig) {
  if (g_restore != nullptr) g_restore();
  write_received(sig);
  _exit(16);
}

void install(int sig, void (*handler)(int)) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: a deferred signal must not make a read or write fail with EINTR (a write
  // to a full pipe would lose output). The console waits in short polls, which a signal
  // ends whatever the flag, so a prompt still sees the interrupt at once.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_signal_handlers() {
  install(SIGFPE, on_fault);
  install(SIGILL, on_fault);
  install(SIGSEGV, on_fault);
  install(SIGINT, on_deferred);
  install(SIGTERM, on_deferred);
  // A hangup (the terminal went away) ends the run as a termination does, at a safe point,
  // rather than killing it in the middle of writing a keyring's or the seed's new file.
  install(SIGHUP, on_deferred);
  // Beyond the file size limit a write fails with EFBIG, which the writer reports with its
  // own message and then removes what it began, rather than the process being killed with
  // a half-written temporary file beside the keyring.
  ::signal(SIGXFSZ, SIG_IGN);
}

void set_interrupt_exit(InterruptExitFn fn) { g_exit = fn; }
void set_terminal_restore(TerminalRestoreFn fn) { g_restore = fn; }

bool set_interrupt_unlink(const char* path) {
  g_unlink_ready = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (path == nullptr) return true;
  const size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof g_unlink_path) return false;
  std::memcpy(g_unlink_path, path, n + 1);
  std::atomic_signal_fence(std::memory_order_release);
  g_unlink_ready = 1;
  return true;
}
int pending_signal() { return g_pending; }
void raise_interrupt() { g_pending = SIGINT; }

void check_interrupt() {
  const int sig = g_pending;
  if (sig == 0) return;
  unlink_registered();
  (void)set_interrupt_unlink(nullptr);
  if (g_restore != nullptr) g_restore();
  if (sig == SIGINT) {
    std::fputs("\nStopped at user request.\n", stderr);
  } else {
    std::fprintf(stderr, "\nReceived signal %d.\n", sig);
  }
  std::fflush(stderr);
  const int status = sig == SIGINT ? 15 : 16;
  g_pending = 0;
  if (g_exit != nullptr) g_exit(status);
  std::exit(status);
}

}  // namespace owl

#include "env/bounded_read.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace owl {

namespace {

ReadInterruptCheck g_check = nullptr;

void check() {
  if (g_check != nullptr) g_check();
}

// A signal may come just before a wait starts, when it can no longer end the wait: the
// waits are short, with a look at the check between.
constexpr int kPollMs = 100;

}  // namespace

void set_read_interrupt_check(ReadInterruptCheck fn) { g_check = fn; }
void run_read_interrupt_check() { check(); }

BoundedRead read_bounded_file(const char* path, size_t max_bytes, std::string& out) {
  out.clear();
  if (path == nullptr) return BoundedRead::kUnreadable;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return BoundedRead::kUnreadable;
  BoundedRead result = BoundedRead::kWhole;
  char buf[4096];
  for (;;) {
    check();
    // One byte beyond the bound tells a file that goes on from one that ends there.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) < 0 && errno != EINTR) {
        result = BoundedRead::kUnreadable;
        break;
      }
      continue;
    }
    if (n < 0) {
      result = BoundedRead::kUnreadable;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      out.resize(max_bytes);
      result = BoundedRead::kCut;
      break;
    }
  }
  ::close(fd);
  if (result == BoundedRead::kUnreadable) out.clear();
  return result;
}

}  // namespace owl

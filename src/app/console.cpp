#include "app/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/output.h"
#include "app/signals.h"
#include "env/ui_callbacks.h"

namespace owl {

namespace {

struct ConsoleState {
  int fd = STDIN_FILENO;
  bool decided = false;
  bool tty = false;
  bool saved_valid = false;
  termios saved{};
  int raw_depth = 0;
  int pushback = -2;  // one byte read ahead, or -2 for none
  bool eof = false;
  bool skip_lf = false;  // typed text: a line ended at CR, so a LF right after it is its end too
};

ConsoleState& state() {
  static ConsoleState s;
  return s;
}

void decide() {
  ConsoleState& s = state();
  if (s.decided) return;
  s.tty = isatty(s.fd) == 1;
  s.decided = true;
  set_terminal_restore(console_restore_terminal);
}

// Non-canonical, no echo, no terminal-generated signals (the interrupt key is read as
// code 3) while a key is being read; the saved mode comes back when the last guard ends.
class RawMode {
 public:
  RawMode() {
    ConsoleState& s = state();
    if (!s.tty || s.raw_depth++ > 0) return;
    if (!s.saved_valid) {
      if (tcgetattr(s.fd, &s.saved) != 0) return;
      s.saved_valid = true;
    }
    termios raw = s.saved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~tcflag_t(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(s.fd, TCSANOW, &raw);
  }
  ~RawMode() {
    ConsoleState& s = state();
    if (!s.tty) return;
    if (--s.raw_depth == 0) console_restore_terminal();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
};

std::FILE* question_stream() {
  std::FILE* f = output_stream(OUT_QRY);
  return f != nullptr ? f : stderr;
}

// Waits up to timeout_ms for input: 1 when a byte can be read (or the end or an error is
// there to be read), 0 on timeout, -1 when the descriptor cannot be polled.
int wait_input(int timeout_ms) {
  pollfd p{state().fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    check_interrupt();
  }
}

bool input_ready(int timeout_ms) { return wait_input(timeout_ms) == 1; }

// A signal may arrive just before a blocking read starts, when its handler's flag can no
// longer wake the read: so the wait is cut into short polls with a look at the flag between.
constexpr int kInterruptPollMs = 100;

// One byte, or kKeyEof. A signal during the wait leaves through check_interrupt.
int read_byte() {
  ConsoleState& s = state();
  if (s.pushback != -2) {
    int c = s.pushback;
    s.pushback = -2;
    return c;
  }
  if (s.eof) return kKeyEof;
  while (wait_input(kInterruptPollMs) == 0) check_interrupt();
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(s.fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    s.eof = true;
    return kKeyEof;
  }
}

// Drops the keys waiting now; true when at least one was dropped. A terminal that hung
// up polls as readable forever but has nothing to read: it is at its end.
bool discard_pending() {
  ConsoleState& s = state();
  s.pushback = -2;
  bool dropped = false;
  while (!s.eof && input_ready(0)) {
    unsigned char c;
    const ssize_t n = ::read(s.fd, &c, 1);
    if (n == 1) {
      dropped = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) s.eof = true;
    break;
  }
  return dropped;
}

}  // namespace

void console_set_input(int fd) {
  console_restore_terminal();
  ConsoleState& s = state();
  s = ConsoleState{};
  s.fd = fd;
  decide();
}

bool console_is_terminal() {
  decide();
  return state().tty;
}

bool console_input_ended() { return state().eof; }

void console_restore_terminal() {
  ConsoleState& s = state();
  if (s.tty && s.saved_valid) tcsetattr(s.fd, TCSANOW, &s.saved);
}

int read_key() {
  decide();
  check_interrupt();
  ConsoleState& s = state();
  RawMode raw;
  int key = read_byte();
  if (key == kKeyEof) return kKeyEof;
  if (s.tty) {
    if (key == 3) {
      raise_interrupt();
      check_interrupt();
    }
    // An escape sequence (arrow and function keys) is one extended key.
    if (key == 27 && input_ready(30)) {
      int next = read_byte();
      if (next == '[' || next == 'O') {
        int c = next;
        while (input_ready(30)) {
          c = read_byte();
          if (c == kKeyEof || (c >= 0x40 && c <= 0x7e)) break;
        }
        key = 256 + (c == kKeyEof ? 0 : c);
      } else {
        s.pushback = next;
      }
    }
  }
  random_keystroke_event(uint32_t(key), s.tty);
  return key;
}

void flush_keys(bool wait) {
  decide();
  if (!state().tty) return;
  RawMode raw;
  discard_pending();
  if (!wait) return;
  while (!state().eof && input_ready(1000) && discard_pending()) {
  }
}

size_t read_line(char* buffer, size_t n, bool echo) {
  decide();
  if (buffer == nullptr || n == 0) return 0;
  ConsoleState& s = state();
  RawMode raw;
  std::FILE* out = question_stream();
  size_t len = 0;
  for (;;) {
    int key = read_key();
    if (key == kKeyEof) break;
    if (s.skip_lf) {
      s.skip_lf = false;
      if (key == '\n') continue;
    }
    if (key == 8 || key == 127 || key == 7) {
      if (len > 0) {
        --len;
        if (echo) std::fputs("\b \b", out);
      }
    } else if (key == '\n' || key == '\r') {
      // A typed-text line may end in CR LF: take the pair as one end of line. The LF is
      // dropped when it comes, not waited for, so a line ending in CR alone is answered
      // at once.
      if (!s.tty && key == '\r') s.skip_lf = true;
      if (echo) std::fputc('\n', out);
      break;
    } else if ((key >= 32 && key <= 126) || (key >= 128 && key <= 255)) {
      // Bytes 128 to 255 are characters; 256 and up are extended keys (256 itself an
      // escape sequence cut short by the end of input), which have no character to hold.
      if (len + 1 < n) {
        buffer[len++] = char(key);
        if (echo) std::fputc(key, out);
      } else {
        std::fputc('\a', out);
        flush_keys(false);
      }
    } else {
      std::fputc('\a', out);
    }
    std::fflush(out);
  }
  std::fflush(out);
  buffer[len] = '\0';
  return len;
}

int ask_yes_no(int default_answer, bool echo) {
  for (;;) {
    char answer[2] = {};
    size_t len = read_line(answer, sizeof answer, echo);
    if (len == 0) return default_answer;
    if (answer[0] == 'Y' || answer[0] == 'y') return 1;
    if (answer[0] == 'N' || answer[0] == 'n') return 0;
    if (state().eof) return default_answer;
    print_msg_qry(0, "ENTER_Y_OR_N", default_answer ? 'Y' : 'N');
  }
}

size_t ask_passphrase(bool echo, char* buffer, size_t size) {
  print_msg_qry(0, "ENTER_PASSPHRASE");
  size_t len = read_line(buffer, size, echo);
  print_fmt_qry(0, "\n");
  return len;
}

int ask_yes_no_or_settings(const Env* env) {
  // The answer the settings give stands in the transcript where a typed one would.
  if (env_get_int(env, ENV_FORCE) != 0) {
    print_fmt_qry(0, "y\n");
    return 1;
  }
  if (env_get_int(env, ENV_BATCHMODE) != 0) {
    print_fmt_qry(0, "n\n");
    return 0;
  }
  return ask_yes_no(0, true);
}

int32_t confirm_overwrite(const Env* env, const char* file_name) {
  if (env_get_int(env, ENV_FORCE) != 0) return 0;
  std::FILE* f = file_name != nullptr ? std::fopen(file_name, "rb") : nullptr;
  if (f == nullptr) return 0;
  std::fclose(f);
  bool allowed = false;
  if (env_get_int(env, ENV_BATCHMODE) != 0) {
    print_msg_wrn(0, 1, "USE_FORCE_TO_ALLOW_OVERWRITING");
  } else {
    print_msg_qry(0, "FORCE_OVERWRITE", file_name);
    allowed = ask_yes_no(0, true) == 1;
  }
  if (allowed) return 0;
  print_msg_err(0, 1, "UNABLE_TO_OVERWRITE_FILE", file_name);
  return env_get_int(env, ENV_BATCHMODE) != 0 ? OWLERR_REFUSED : OWLERR_CANCELLED;
}

namespace {

// The first line of /proc/version names a kernel of 1.3.32 or older: too old for the random
// device. An unreadable file counts as recent.
bool kernel_too_old() {
  std::FILE* f = std::fopen("/proc/version", "r");
  if (f == nullptr) return false;
  char line[256] = {};
  bool old = false;
  if (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(line, "Linux version %u.%u.%u", &a, &b, &c) >= 2) {
      old = a < 1 || (a == 1 && (b < 3 || (b == 3 && c <= 32)));
    }
  }
  std::fclose(f);
  return old;
}

// Mixes one device byte into the pool, credited as an event of magnitude 256.
bool take_device_byte(int fd) {
  unsigned char b = 0;
  // A device that blocks (an old /dev/random) is waited on in short polls, so that an
  // interrupt is seen while the reads themselves are restarted after a signal.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, kInterruptPollMs);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return false;
    check_interrupt();
  }
  for (;;) {
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    return false;
  }
  RandomPool& pool = global_random_pool();
  pool.add(std::span<const uint8_t>(&b, 1));
  pool.credit(256);
  b = 0;
  return true;
}

}  // namespace

int32_t collect_keyboard_entropy(UiContext* context, unsigned bits) {
  decide();
  RandomPool& pool = global_random_pool();
  const unsigned target = std::min(bits, random_pool_capacity());
  if (pool.estimate() >= target) return 0;

  const Env* env = context != nullptr && context->env != nullptr ? context->env : global_env();
  const char* device = env_get_string(env, ENV_RANDOMDEVICE);
  if (device == nullptr || *device == '\0') {
    device = "/dev/random";
  } else if (std::strcmp(device, "/dev/random") != 0) {
    print_msg_wrn(0, 1, "RANDOM_DEVICE_NOT_DEFAULT", "/dev/random");
  }
  const bool old = kernel_too_old();
  const bool exists = access(device, F_OK) == 0;
  const int dev = old ? -1 : ::open(device, O_RDONLY | O_CLOEXEC);
  const bool tty = state().tty;

  if (!tty) {
    // No keys to time: the device alone, read directly.
    int32_t result = 0;
    if (dev < 0) {
      print_msg_err(0, 1, "RANDOM_BITS_NO_SOURCE", target - pool.estimate());
      result = OWLERR_KEYDB_NEEDMOREBITS;
    } else {
      while (pool.estimate() < target) {
        if (!take_device_byte(dev)) {
          print_msg_err(0, 1, "RANDOM_BITS_NO_SOURCE", target - pool.estimate());
          result = OWLERR_KEYDB_NEEDMOREBITS;
          break;
        }
      }
      ::close(dev);
    }
    return result;
  }

  const unsigned needed = target - pool.estimate();
  if (dev >= 0) {
    print_msg_qry(0, "RANDOM_BITS_FROM_DEVICE", needed, device);
  } else {
    if (old && exists) print_msg_qry(0, "RANDOM_BITS_FROM_DEVICE_OLD_KERNEL");
    print_msg_qry(0, "RANDOM_BITS_FROM_KEYBOARD", needed);
  }
  std::FILE* out = context != nullptr && context->stream != nullptr ? context->stream : stderr;
  while (pool.estimate() < target) {
    print_fmt_qry(0, "\r%4u", target - pool.estimate());
    flush_keys(false);
    const unsigned before = pool.estimate();
    if (read_key() == kKeyEof) {
      // The terminal hung up: the bits cannot be had, and saying "Enough" would be a lie.
      // The caller reports the error.
      std::fputc('\n', out);
      std::fflush(out);
      if (dev >= 0) ::close(dev);
      return OWLERR_KEYDB_NEEDMOREBITS;
    }
    if (dev >= 0) {
      take_device_byte(dev);
      take_device_byte(dev);
    }
    std::fputc(pool.estimate() > before ? '.' : '?', out);
    std::fflush(out);
  }
  std::fputs("\r   0 *", out);
  std::fputs("\a -Enough, thank you.\n", out);
  std::fflush(out);
  flush_keys(true);
  if (dev >= 0) ::close(dev);
  return 0;
}

}  // namespace owl

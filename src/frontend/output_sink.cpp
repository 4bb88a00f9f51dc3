#include "frontend/output_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "app/console.h"
#include "app/signals.h"
#include "env/errors.h"
#include "frontend/messages.h"
#include "frontend/signature_line.h"

namespace owl {

namespace {

// A device or a pipe stands at the name (through a link too), or something else that is
// not a regular file and no link: written in place, never replaced.
bool written_in_place(const std::string& target) {
  struct stat st {};
  const bool link = ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const bool exists = link ? ::stat(target.c_str(), &st) == 0 : ::lstat(target.c_str(), &st) == 0;
  return exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || (!link && !S_ISREG(st.st_mode)));
}

}  // namespace

int32_t OutputSink::open() {
  if (fd_ >= 0 || stdout_) return 0;
  if (written_in_place(target_)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      const int e = errno;
      (void)print_msg_err(0, 1, "OUTPUT_CANNOT_WRITE", tool_, target_, std::strerror(e));
      return e == EACCES ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
    }
    in_place_ = true;
    return 0;
  }
  // The question comes before the new file is made: an interrupt while it waits for the
  // answer leaves nothing behind (a finished file beside the target would hold the output,
  // for owlv the plaintext).
  if (!asked_) {
    asked_ = true;
    if (int32_t e = confirm_overwrite(env_ != nullptr ? env_ : global_env(), target_.c_str()); e != 0) return e;
  }
  std::string pattern = target_ + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ < 0) {
    const int e = errno;
    (void)print_msg_err(0, 1, "OUTPUT_CANNOT_CREATE_BESIDE", tool_, target_, std::strerror(e));
    return e == EACCES ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
  }
  temporary_.assign(name.data());
  // Should the run be stopped (at a safe point, or at once by a second interrupt), the
  // exit path removes the file: no part of the output is left beside the target.
  (void)set_interrupt_unlink(temporary_.c_str());
  const mode_t mask = umask(0);
  umask(mask);
  (void)fchmod(fd_, 0666 & ~mask);
  return 0;
}

int32_t OutputSink::write_out(std::span<const uint8_t> bytes) {
  const int out = stdout_ ? STDOUT_FILENO : fd_;
  while (!bytes.empty()) {
    const ssize_t n = ::write(out, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      if (stdout_) {
        (void)print_msg_err(0, 1, "OUTPUT_CANNOT_WRITE_STDOUT", tool_, std::strerror(e));
      } else {
        (void)print_msg_err(0, 1, "OUTPUT_CANNOT_WRITE", tool_, target_, std::strerror(e));
      }
      return error_ = OWLERR_FILE_OPFAIL;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

int32_t OutputSink::drain() {
  if (held_ == 0) return error_;
  const int32_t e = error_ != 0 ? error_ : write_out(std::span<const uint8_t>(buffer_.data(), held_));
  secure_wipe(buffer_.data(), held_);
  held_ = 0;
  return e;
}

int32_t OutputSink::write(std::span<const uint8_t> bytes) {
  if (error_ != 0) return error_;
  if (int32_t e = open(); e != 0) return error_ = e;
  if (bytes.empty()) return 0;
  wrote_ = true;
  if (held_ + bytes.size() > kBufferSize && drain() != 0) return error_;
  // A piece as large as the buffer goes out as it is.
  if (bytes.size() >= kBufferSize) return write_out(bytes);
  try {
    if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
  } catch (const std::bad_alloc&) {
    return write_out(bytes);
  }
  std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(held_));
  held_ += bytes.size();
  return 0;
}

void OutputSink::discard() {
  // On standard output or a device the data before the buffer is out already.
  if (stdout_ || in_place_) (void)drain();
  if (stdout_) return;
  secure_wipe(buffer_.data(), held_);
  held_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_place_ = false;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    (void)set_interrupt_unlink(nullptr);
  }
  temporary_.clear();
}

int32_t OutputSink::finish(const Env* env, bool always_create) {
  (void)drain();
  if (stdout_) return error_;
  if (env != nullptr) env_ = env;
  if (fd_ < 0 && always_create && error_ == 0) error_ = open();
  if (fd_ < 0) return error_;
  if (in_place_) {
    if (::close(fd_) != 0 && error_ == 0) error_ = OWLERR_FILE_OPFAIL;
    fd_ = -1;
    in_place_ = false;
    if (error_ == 0) std::fprintf(stderr, "%s: %s\n", label_, shown(target_).c_str());
    return error_;
  }
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = OWLERR_FILE_OPFAIL;
  if (::close(fd_) != 0 && error_ == 0) error_ = OWLERR_FILE_OPFAIL;
  fd_ = -1;
  // Stopped while the file was being written out: it does not take the name (the run
  // leaves with the interrupt's status, which promises no output).
  if (error_ == 0 && pending_signal() != 0) error_ = OWLERR_INTERRUPTED;
  if (error_ == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    (void)print_msg_err(0, 1, "OUTPUT_CANNOT_WRITE", tool_, target_, std::strerror(errno));
    error_ = OWLERR_FILE_OPFAIL;
  }
  if (error_ != 0) {
    ::unlink(temporary_.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", label_, shown(target_).c_str());
  }
  (void)set_interrupt_unlink(nullptr);
  temporary_.clear();
  return error_;
}

bool input_waits(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

int32_t read_input_piece(int fd, bool waits, std::span<uint8_t> into, size_t* got) {
  *got = 0;
  for (;;) {
    if (pending_signal() != 0) return OWLERR_INTERRUPTED;
    if (waits) {
      pollfd ready{fd, POLLIN, 0};
      const int r = ::poll(&ready, 1, kInputPollMs);
      if (r == 0 || (r < 0 && errno == EINTR)) continue;  // nothing yet, or a signal came
    }
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OWLERR_FILE_OPFAIL;
    *got = static_cast<size_t>(n);
    return 0;
  }
}

void ToolInput::close() {
  if (!from_stdin && fd >= 0) ::close(fd);
  fd = -1;
}

int32_t open_tool_input(const char* file, const InputMessages& says, ToolInput& in) {
  in.close();
  in.from_stdin = std::strcmp(file, "-") == 0;
  in.literal_name.clear();
  in.literal_time = static_cast<uint32_t>(std::time(nullptr));
  if (in.from_stdin) {
    in.fd = STDIN_FILENO;
    return 0;
  }
  in.fd = ::open(file, O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (in.fd >= 0 && ::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string path(file);
    const size_t slash = path.rfind('/');
    in.literal_name = slash == std::string::npos ? path : path.substr(slash + 1);
    in.literal_time = static_cast<uint32_t>(st.st_mtime);
    return 0;
  }
  const int e = errno;
  if (in.fd < 0) {
    (void)print_msg_err(0, 1, says.cannot_open, file, std::strerror(e));
    return e == EACCES ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
  }
  (void)print_msg_err(0, 1, says.not_regular, file);
  in.close();
  return OWLERR_NO_FILE;
}

int32_t end_tool_output(int32_t rc, OutputSink& sink, const Env* env, const char* file,
                        const ToolInput& in, const InputMessages& says) {
  if (rc == OWLERR_FILE_OPFAIL && sink.error() == 0) {
    (void)print_msg_err(0, 1, says.cannot_read, in.from_stdin ? "standard input" : file);
  }
  if (rc == 0) return sink.finish(env, true);
  sink.discard();
  // An interrupt leaves at once: the caller wipes the signer's key and the pass phrase
  // on its way out; nothing half written stays.
  if (rc != OWLERR_INTERRUPTED && rc != sink.error() && rc != OWLERR_FILE_OPFAIL) (void)report_error(1, 2, rc);
  return rc;
}

}  // namespace owl

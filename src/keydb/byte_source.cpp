#include "keydb/byte_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "env/bounded_read.h"
#include "env/errors.h"

namespace owl {

size_t MemoryByteSource::read(std::span<uint8_t> out) {
  size_t left = bytes_.size() - pos_;
  size_t n = out.size() < left ? out.size() : left;
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  if (n < out.size()) end_ = true;
  return n;
}

int32_t MemoryByteSource::seek(int64_t position) {
  if (position < 0 || static_cast<uint64_t>(position) > bytes_.size()) return OWLERR_KEYIO_SEEKING;
  pos_ = static_cast<size_t>(position);
  end_ = false;
  return 0;
}

std::unique_ptr<FileByteSource> FileByteSource::open(const char* path) {
  // Opened without waiting: a FIFO that nobody writes would hold the open, and the run,
  // until a writer came, past any interrupt. It now reads as empty.
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  try {
    return std::make_unique<FileByteSource>(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
}

FileByteSource::~FileByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t FileByteSource::read_at(uint8_t* dest, size_t n) {
  ssize_t got = -1;
  for (;;) {
    if (!sequential_) {
      got = ::pread(fd_, dest, n, static_cast<off_t>(pos_));
      if (got < 0 && errno == ESPIPE) {
        // A pipe: it can still be read forward from where it stands.
        sequential_ = true;
        continue;
      }
    } else if (pos_ == stream_pos_) {
      got = ::read(fd_, dest, n);
      if (got > 0) stream_pos_ += got;
    } else {
      errno = ESPIPE;  // a position a pipe cannot go back to
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A FIFO, pipe or terminal with nothing yet: wait in short steps, so that an
      // interrupt or termination ends the wait (reads restart after a signal).
      run_read_interrupt_check();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kWaitStepMs) >= 0 || errno == EINTR) continue;
    }
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) {
    errno_ = errno;
    error_ = true;
  } else if (got == 0) {
    end_ = true;
  }
  return got;
}

bool FileByteSource::fill() {
  // Reading on from the end of the buffer takes a whole buffer; a read after a jump (a
  // packet fetched back) takes a small window, which holds most packets whole: filling
  // the whole buffer there would copy many times the bytes wanted.
  const bool onward = pos_ == buf_start_ + static_cast<int64_t>(buf_len_);
  const size_t want = onward ? buf_.data.size() : kJumpWindow;
  const ssize_t got = read_at(buf_.data.data(), want);
  if (got <= 0) return false;  // nothing was read: the buffer keeps what it held
  const size_t old_len = buf_len_;
  buf_start_ = pos_;
  buf_len_ = static_cast<size_t>(got);
  // What the buffer held beyond the new bytes is not left behind.
  if (old_len > buf_len_) secure_wipe(buf_.data.data() + buf_len_, old_len - buf_len_);
  return true;
}

size_t FileByteSource::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ >= buf_start_ && pos_ < buf_start_ + static_cast<int64_t>(buf_len_)) {
      const size_t at = static_cast<size_t>(pos_ - buf_start_);
      const size_t n = std::min(out.size() - done, buf_len_ - at);
      std::memcpy(out.data() + done, buf_.data.data() + at, n);
      pos_ += static_cast<int64_t>(n);
      done += n;
      continue;
    }
    if (out.size() - done >= buf_.data.size()) {
      // A large read goes straight to the caller.
      const ssize_t got = read_at(out.data() + done, out.size() - done);
      if (got <= 0) break;
      pos_ += got;
      done += static_cast<size_t>(got);
      continue;
    }
    if (!fill()) break;
  }
  return done;
}

int32_t FileByteSource::seek(int64_t position) {
  if (position < 0) {
    errno_ = EINVAL;
    return OWLERR_KEYIO_SEEKING;
  }
  pos_ = position;
  end_ = false;
  return 0;
}

int32_t VectorByteSink::write(std::span<const uint8_t> bytes) {
  try {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

int32_t read_key_file(std::string_view path, SecureBytes& out) {
  out.clear();
  const std::string name(path);
  std::unique_ptr<FileByteSource> source = FileByteSource::open(name.c_str());
  if (source == nullptr) {
    if (errno == EACCES || errno == EPERM) return OWLERR_FILE_PERMISSIONS;
    if (errno == ENOENT || errno == ENOTDIR) return OWLERR_NO_FILE;
    return OWLERR_KEYIO_READING;
  }
  try {
    SecureArray<uint8_t, 8192> chunk;
    for (;;) {
      const size_t n = source->read(chunk.span());
      if (out.size() + n > kMaxImportFile) return OWLERR_KEYDB_VALUETOOLONG;
      out.insert(out.end(), chunk.begin(), chunk.begin() + n);
      if (n < chunk.size()) break;
    }
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return source->error() ? OWLERR_KEYIO_READING : 0;
}

bool KeyFileSource::identity_of(int fd, Identity& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  out.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  out.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return true;
}

KeyFileSource::KeyFileSource(int fd, const Identity& id, bool regular)
    : fd_(fd), identity_(id), regular_(regular), size_(id.size), in_(std::make_unique<FileByteSource>(fd)) {}

int32_t KeyFileSource::open(std::string_view path, std::unique_ptr<KeyFileSource>& out) {
  out.reset();
  const std::string name(path);
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return OWLERR_FILE_PERMISSIONS;
    if (errno == ENOENT || errno == ENOTDIR) return OWLERR_NO_FILE;
    return OWLERR_KEYIO_READING;
  }
  struct stat st {};
  Identity id;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || !identity_of(fd, id)) {
    ::close(fd);
    return OWLERR_KEYIO_READING;
  }
  try {
    out.reset(new KeyFileSource(fd, id, S_ISREG(st.st_mode)));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return OWLERR_NOMEM;
  }
  return 0;
}

std::unique_ptr<KeyFileSource> KeyFileSource::adopt(int fd) {
  Identity id;
  if (!identity_of(fd, id)) return nullptr;
  try {
    return std::unique_ptr<KeyFileSource>(new KeyFileSource(fd, id, true));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<KeyFileSource> KeyFileSource::another() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  try {
    return std::unique_ptr<KeyFileSource>(new KeyFileSource(fd, identity_, regular_));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return nullptr;
  }
}

bool KeyFileSource::modified() {
  Identity now;
  return !identity_of(fd_, now) || !(now == identity_);
}

}  // namespace owl

/*
 * Buffers bytes for a keyring and writes them with pwrite at an offset kept here, while reads and
 * seeks go to a separate byte source with its own position. Once record_identity has run, a seek
 * outside a hold first compares the open file with the recorded identity and fails if they differ.
 * During a hold, seeks are only noted, and recheck_identity makes up for the skipped check
 * afterwards. Written bytes reach the file only when the buffer overflows or on flush, copy_from
 * or sync, so a failed write may show up only there.
 */
#include "keydb/keyring_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "env/errors.h"
#include "keydb/keydb_notice.h"

namespace owl {

namespace {

constexpr size_t kWriteBuffer = 65536;

void fill_identity(const struct stat& st, FileIdentity& out) {
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

int32_t keyring_write_failure(int err, int32_t fallback) {
  if (err == ENOSPC || err == EDQUOT) return OWLERR_KEYIO_NOSPACE;
  if (err == EFBIG) return OWLERR_KEYIO_TOOBIG;
  return fallback;
}

bool identity_of_fd(int fd, FileIdentity& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  fill_identity(st, out);
  return true;
}

bool identity_of_path(const char* path, FileIdentity& out) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  fill_identity(st, out);
  return true;
}

namespace {
const uint8_t kNothing[1] = {0};
}  // namespace

KeyringStream::KeyringStream(const KeyDbContext& context, int fd, std::string path)
    : context_(context), fd_(fd), path_(std::move(path)) {
  if (fd >= 0) {
    in_ = std::make_unique<FileByteSource>(fd);
  } else {
    // A descriptor of -1 gets an empty memory source, so reading needs no special case for a
    // missing keyring.
    in_ = std::make_unique<MemoryByteSource>(std::span<const uint8_t>(kNothing, 0));
  }
}

KeyringStream::~KeyringStream() = default;

bool KeyringStream::changed_now() {
  if (!checking_) return false;
  FileIdentity now;
  // A failing fstat counts as a change: a file that cannot be checked is not read further.
  return !identity_of_fd(fd_, now) || !(now == identity_);
}

int32_t KeyringStream::recheck_identity() {
  // Does nothing while the hold lasts or when no seek was made under it. Otherwise it seeks to the
  // current position, which runs the identity check without moving the reader; other seek errors
  // are dropped.
  if (held_ || !seeked_held_) return 0;
  seeked_held_ = false;
  const int32_t rc = seek(in_->tell());
  return rc == OWLERR_KEYDB_IOERROR ? rc : 0;
}

int32_t KeyringStream::seek(int64_t position) {
  if (held_) seeked_held_ = true;
  if (checking_ && !held_ && changed_now()) {
    // The notice is given once; later seeks fail silently until record_identity clears the flag.
    if (!changed_) {
      keydb_notice(context_, OWLERR_KEYDB_IOERROR,
                   "The keyring " + path_ +
                       " was changed by another program since it was read; "
                       "nothing more is read from it in this run.");
    }
    changed_ = true;
    errno_ = 0;
    return OWLERR_KEYDB_IOERROR;
  }
  return in_->seek(position);
}

int32_t KeyringStream::write(std::span<const uint8_t> bytes) {
  if (wbuf_.size() < kWriteBuffer) {
    try {
      wbuf_.resize(kWriteBuffer);
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
  }
  while (!bytes.empty()) {
    // A full buffer is flushed only when more bytes come: a first write of 65536 bytes stays in
    // memory, and one byte more sends it out.
    if (wbuf_len_ == wbuf_.size()) {
      const int32_t rc = flush();
      if (rc < 0) return rc;
    }
    const size_t n = std::min(bytes.size(), wbuf_.size() - wbuf_len_);
    std::memcpy(wbuf_.data() + wbuf_len_, bytes.data(), n);
    wbuf_len_ += n;
    bytes = bytes.subspan(n);
  }
  return 0;
}

int32_t KeyringStream::flush() {
  size_t off = 0;
  while (off < wbuf_len_) {
    const ssize_t n = ::pwrite(fd_, wbuf_.data() + off, wbuf_len_ - off,
                               static_cast<off_t>(write_pos_ + static_cast<int64_t>(off)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno_ = n < 0 ? errno : EIO;
      return keyring_write_failure(errno_, OWLERR_KEYIO_WRITING);
    }
    off += static_cast<size_t>(n);
  }
  // The position moves only after the whole buffer is out. After a failure the bytes stay
  // buffered, and another flush writes them again at the same offsets.
  write_pos_ += static_cast<int64_t>(wbuf_len_);
  secure_wipe(wbuf_.data(), wbuf_len_);
  wbuf_len_ = 0;
  return 0;
}

int32_t KeyringStream::copy_from(int from, int64_t offset, int64_t length) {
  // Earlier writes must land first: the copy starts at write_pos_, and the fallback below reuses
  // the buffer from its start.
  int32_t rc = flush();
  if (rc < 0) return rc;
  bool in_kernel = true;
  while (length > 0) {
    if (in_kernel) {
      off_t in_off = static_cast<off_t>(offset);
      off_t out_off = static_cast<off_t>(write_pos_);
      const ssize_t n = ::copy_file_range(from, &in_off, fd_, &out_off, static_cast<size_t>(length), 0);
      if (n > 0) {
        offset += n;
        write_pos_ += n;
        length -= n;
        continue;
      }
      if (n == 0) {
        errno_ = EIO;
        return OWLERR_KEYIO_READING;  // the file ends before the bytes to copy
      }
      if (errno == EINTR) continue;
      // Files the system does not copy between (other file systems on older systems,
      // special files) take the loop below; a real failure is reported as a write's.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        errno_ = errno;
        return keyring_write_failure(errno_, OWLERR_KEYIO_WRITING);
      }
      // The offsets already count what the kernel copied, so the fallback carries on from there.
      in_kernel = false;
    }
    // Through the write buffer: it is wiped whenever it is flushed.
    if (wbuf_.size() < kWriteBuffer) {
      try {
        wbuf_.resize(kWriteBuffer);
      } catch (const std::bad_alloc&) {
        return OWLERR_NOMEM;
      }
    }
    // With 100000 bytes left, the first pass asks for 65536 and the second for 34464.
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(wbuf_.size())));
    const ssize_t n = ::pread(from, wbuf_.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno_ = n < 0 ? errno : EIO;
      return OWLERR_KEYIO_READING;
    }
    wbuf_len_ = static_cast<size_t>(n);
    rc = flush();
    if (rc < 0) return rc;
    offset += n;
    length -= n;
  }
  return 0;
}

int32_t KeyringStream::sync() {
  const int32_t rc = flush();
  if (rc < 0) return rc;
  int r;
  do {
    r = ::fsync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    errno_ = errno;
    return keyring_write_failure(errno_, OWLERR_KEYIO_FLUSHING);
  }
  return 0;
}

int32_t KeyringStream::record_identity() {
  FileIdentity id;
  if (!identity_of_fd(fd_, id)) {
    errno_ = errno;
    return OWLERR_KEYIO_READING;
  }
  // Set only after fstat succeeds, so a failure keeps the previous identity and check.
  identity_ = id;
  checking_ = true;
  changed_ = false;
  return 0;
}

}  // namespace owl

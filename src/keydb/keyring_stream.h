// The stream a keyring file is read from and written to: a file descriptor with buffers
// of our own (wiped when released, since a secret keyring passes through them) and no
// hidden stdio buffering. It remembers the identity of the file it was read from, and
// refuses to read once the file has been changed behind our back: the pool re-reads
// packets from the file long after it was read, and only a CRC-32 would otherwise stand
// between another program's change and a wrong packet in a key's place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "env/secure_mem.h"
#include "keydb/byte_source.h"

namespace owl {

struct KeyDbContext;

/// What identifies a file's contents without reading them: device, inode, size and
/// modification time. (The change time is left out: making a hard link changes it.)
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = -1;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool operator==(const FileIdentity&) const = default;
};

/// The code of a failed write or sync with this errno: OWLERR_KEYIO_NOSPACE for a full
/// disk or quota (ENOSPC, EDQUOT), OWLERR_KEYIO_TOOBIG beyond the file size limit (EFBIG),
/// else fallback.
int32_t keyring_write_failure(int err, int32_t fallback);

/// The identity of an open file (fstat); false with errno set on failure.
bool identity_of_fd(int fd, FileIdentity& out);
/// The identity of the file a path names (stat, following no link at the last
/// component); false with errno set on failure.
bool identity_of_path(const char* path, FileIdentity& out);

class KeyringStream final : public ByteSource, public ByteSink {
 public:
  /// Takes ownership of fd (-1: a keyring that does not exist, read as empty); path
  /// names the file in messages, which go to the context's notice (borrowed: it must
  /// outlive the stream).
  KeyringStream(const KeyDbContext& context, int fd, std::string path);
  ~KeyringStream() override;
  KeyringStream(const KeyringStream&) = delete;
  KeyringStream& operator=(const KeyringStream&) = delete;

  // ---- Reading (ByteSource), through a FileByteSource: its own position (pread) and
  // wiped buffer, so writing does not move it.
  size_t read(std::span<uint8_t> out) override { return in_->read(out); }
  int64_t tell() override { return in_->tell(); }
  /// Moves the read position. Once an identity has been recorded, a file that has
  /// changed since gives OWLERR_KEYDB_IOERROR (and the error flag): every packet fetched
  /// back from the file starts with a seek.
  [[nodiscard]] int32_t seek(int64_t position) override;
  bool error() const override { return changed_ || in_->error(); }
  void clear_error() override { in_->clear_error(); }
  bool at_end() const override { return in_->at_end(); }
  int system_error() const override { return errno_ != 0 ? errno_ : in_->system_error(); }

  // ---- Writing (ByteSink): appends at the write offset, through a buffer. Writing is
  // done before the file is read: what is written is never in the read buffer.
  [[nodiscard]] int32_t write(std::span<const uint8_t> bytes) override;
  /// Bytes written so far (the position the next write starts at).
  int64_t write_offset() const { return write_pos_ + static_cast<int64_t>(wbuf_len_); }
  /// Writes out the buffer: 0, OWLERR_KEYIO_WRITING, or as keyring_write_failure says.
  [[nodiscard]] int32_t flush();
  /// Appends length bytes of the open file from (at offset there) without passing them
  /// through this process where the system can copy between files (copy_file_range),
  /// else by reads and writes through a wiped buffer: 0, OWLERR_KEYIO_READING (from
  /// gives fewer bytes), or as flush.
  [[nodiscard]] int32_t copy_from(int from, int64_t offset, int64_t length);
  /// Flushes and makes the contents durable (fsync): 0, OWLERR_KEYIO_WRITING or
  /// OWLERR_KEYIO_FLUSHING (or as keyring_write_failure says).
  [[nodiscard]] int32_t sync();

  /// Records the file's identity now; seeks check against it from then on. 0 or
  /// OWLERR_KEYIO_READING.
  [[nodiscard]] int32_t record_identity();
  const FileIdentity& identity() const { return identity_; }
  /// True when the open file differs from the recorded identity now.
  bool changed_now();
  /// While held, seeks do not look at the file's identity again: a commit checks it once
  /// before it reads the file for the new contents and once more before the switch.
  bool hold_identity(bool held) override {
    const bool was = held_;
    held_ = held;
    if (held && !was) seeked_held_ = false;
    return was;
  }
  [[nodiscard]] int32_t recheck_identity() override;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }

 private:
  const KeyDbContext& context_;
  int fd_;  // owned by in_ when it is a file
  std::string path_;
  std::unique_ptr<ByteSource> in_;
  int errno_ = 0;
  // Write buffer: bytes to go at write_pos_.
  SecureBytes wbuf_;
  size_t wbuf_len_ = 0;
  int64_t write_pos_ = 0;
  FileIdentity identity_;
  bool checking_ = false;
  bool changed_ = false;
  bool held_ = false;
  bool seeked_held_ = false;  // a seek was made during the last hold
};

}  // namespace owl

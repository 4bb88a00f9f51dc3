// The smallest stream the key database needs: a seekable source of bytes that a keyring
// file and a buffer in memory both implement, and a sink for writing packets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "env/secure_mem.h"

namespace owl {

/// A seekable source of bytes. Reads are short only at the end of the data or on an
/// error; the error flag then tells the two apart (as with a C stream).
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  /// Reads up to out.size() bytes, returns how many were read.
  virtual size_t read(std::span<uint8_t> out) = 0;
  /// Current position, or a negative value when it cannot be learnt.
  virtual int64_t tell() = 0;
  /// Moves to an absolute position; 0 or OWLERR_KEYIO_SEEKING. Clears the end flag.
  [[nodiscard]] virtual int32_t seek(int64_t position) = 0;
  /// True once a read has failed (not merely met the end).
  virtual bool error() const = 0;
  virtual void clear_error() = 0;
  /// True once a read has met the end of the data.
  virtual bool at_end() const = 0;
  /// The system error number of the last failure, 0 when there is none.
  virtual int system_error() const { return 0; }
  /// A source that looks at its file's identity at every seek (a keyring stream) does
  /// not while held; the previous setting comes back. Others ignore it.
  virtual bool hold_identity(bool held) {
    (void)held;
    return false;
  }
  /// After a hold: when seeks were made during it, looks at the identity once, as a
  /// seek would (0, or OWLERR_KEYDB_IOERROR for a file changed since it was read).
  [[nodiscard]] virtual int32_t recheck_identity() { return 0; }
  /// True when the data may have changed since the source was opened (another program
  /// wrote to the file), so that packets read from it before need not match what it
  /// holds now. A source in memory never changes.
  virtual bool modified() { return false; }
};

/// A sink for packet bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all bytes; 0 or OWLERR_KEYIO_WRITING.
  [[nodiscard]] virtual int32_t write(std::span<const uint8_t> bytes) = 0;
};

/// Reads a buffer that the caller keeps alive.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t read(std::span<uint8_t> out) override;
  int64_t tell() override { return static_cast<int64_t>(pos_); }
  [[nodiscard]] int32_t seek(int64_t position) override;
  bool error() const override { return false; }
  void clear_error() override {}
  bool at_end() const override { return end_; }
  /// The bytes read (any thread may read them in place while the caller keeps them).
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool end_ = false;
};

/// Reads a file through its descriptor, which it owns and closes. A keyring file holds
/// secret keys, so its bytes pass through no stdio buffer: reads go through a buffer of
/// this object's own, which is wiped when it is refilled and when the object goes.
/// Reads at a position (pread), so seeking costs no system call and a seek back into
/// the bytes buffered is served from the buffer. A pipe is read forward only.
class FileByteSource final : public ByteSource {
 public:
  /// Opens path for reading, without waiting for a FIFO's writer; null with errno set when
  /// it cannot be opened. A read that finds nothing yet (a FIFO, pipe or terminal) waits in
  /// short polls with the read interrupt check (env/bounded_read.h) between.
  static std::unique_ptr<FileByteSource> open(const char* path);
  /// Takes a descriptor open for reading, positioned at 0.
  explicit FileByteSource(int fd) : fd_(fd) {}
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  size_t read(std::span<uint8_t> out) override;
  int64_t tell() override { return pos_; }
  [[nodiscard]] int32_t seek(int64_t position) override;
  bool error() const override { return error_; }
  void clear_error() override { error_ = false; }
  bool at_end() const override { return end_; }
  int system_error() const override { return errno_; }

  static constexpr size_t kBufferSize = 16384;
  /// What a read after a jump fills the buffer with at first.
  static constexpr size_t kJumpWindow = 2048;
  /// A read that finds nothing yet waits this long between looks at the interrupt check.
  static constexpr int kWaitStepMs = 100;

 private:
  // Reads at pos_ into dest: the count, 0 at the end, or -1 with errno_ and error_ set.
  ssize_t read_at(uint8_t* dest, size_t n);
  bool fill();

  int fd_;
  int errno_ = 0;
  bool error_ = false;
  bool end_ = false;
  bool sequential_ = false;  // not seekable (a pipe): read() from stream_pos_ only
  int64_t stream_pos_ = 0;
  int64_t pos_ = 0;        // the position reads continue from
  int64_t buf_start_ = 0;  // file position of buf_[0]
  size_t buf_len_ = 0;     // bytes of buf_ that hold file data
  SecureArray<uint8_t, kBufferSize> buf_;
};

/// Appends to a byte vector in wiping storage (the packets may be secret keys);
/// OWLERR_NOMEM when it cannot grow.
class VectorByteSink final : public ByteSink {
 public:
  explicit VectorByteSink(SecureBytes& out) : out_(out) {}
  [[nodiscard]] int32_t write(std::span<const uint8_t> bytes) override;

 private:
  SecureBytes& out_;
};

/// Largest key file read whole into memory (input that is not a regular file, such as
/// a pipe, which cannot be read twice or in place).
inline constexpr size_t kMaxImportFile = size_t{64} << 20;

/// A key file opened for import and read in place. A regular file is read through a
/// FileByteSource at any size; its identity (device, inode, size, modification and
/// change times) is taken at opening, and modified() compares the open file with it, so
/// that keys read from a file another program writes to meanwhile are never stored.
class KeyFileSource final : public ByteSource {
 public:
  /// Opens path for reading: 0, or as read_key_file (OWLERR_NO_FILE,
  /// OWLERR_FILE_PERMISSIONS, OWLERR_KEYIO_READING, also for a directory).
  [[nodiscard]] static int32_t open(std::string_view path, std::unique_ptr<KeyFileSource>& out);
  /// Takes a descriptor of a regular file open for reading (a file of our own); nullptr,
  /// the descriptor left open, when its identity cannot be taken.
  static std::unique_ptr<KeyFileSource> adopt(int fd);

  /// A regular file (else a pipe, FIFO or device: read forward once).
  bool regular() const { return regular_; }
  /// The size at opening (regular files).
  int64_t size() const { return size_; }
  /// The descriptor (any thread may read a regular file at positions with pread).
  int fd() const { return fd_; }
  /// A second reader of the same open file with a position and buffer of its own and
  /// the identity taken at the first opening; nullptr when the descriptor cannot be
  /// duplicated.
  std::unique_ptr<KeyFileSource> another() const;

  size_t read(std::span<uint8_t> out) override { return in_->read(out); }
  int64_t tell() override { return in_->tell(); }
  [[nodiscard]] int32_t seek(int64_t position) override { return in_->seek(position); }
  bool error() const override { return in_->error(); }
  void clear_error() override { in_->clear_error(); }
  bool at_end() const override { return in_->at_end(); }
  int system_error() const override { return in_->system_error(); }
  bool modified() override;

 private:
  struct Identity {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const Identity&) const = default;
  };
  static bool identity_of(int fd, Identity& out);
  KeyFileSource(int fd, const Identity& id, bool regular);

  int fd_;  // owned by in_
  Identity identity_;
  bool regular_ = false;
  int64_t size_ = 0;
  std::unique_ptr<FileByteSource> in_;
};

/// Reads a whole key file into wiping storage (it may hold secret keys): OWLERR_NO_FILE
/// when it does not exist, OWLERR_FILE_PERMISSIONS when it may not be read,
/// OWLERR_KEYIO_READING when it cannot be opened otherwise or a read fails (a directory),
/// OWLERR_KEYDB_VALUETOOLONG above kMaxImportFile.
[[nodiscard]] int32_t read_key_file(std::string_view path, SecureBytes& out);

}  // namespace owl

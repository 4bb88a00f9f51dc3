// OwlFile: the file object through which the key database and the pipelines read and
// write. Three kinds exist: a stream on disk (disk_file.h), a read-only memory buffer
// (memory_file.h) and the write-only front end of a pipeline (pipeline_file.h).
//
// File operations never abort: an operation that fails latches an error record
// (OWLERR_FILE_BADOP for an operation the object does not allow, OWLERR_FILE_OPFAIL for a
// failed system operation) that the caller inspects with error() and clears with
// clear_error(). read and write report failure by returning 0 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/cfb.h"

namespace owl {

class OwlFile;

/// The latched error of a file: where and why an operation failed.
struct FileError {
  const OwlFile* file;
  int64_t position;  // offset at which the operation failed (-1 when not known)
  int32_t code;      // OWLERR_FILE_BADOP, OWLERR_FILE_OPFAIL or the code of a pipeline
  int sys_errno;     // the system error number, 0 when there is none
};

/// Values of `whence` for seek.
inline constexpr int kSeekSet = 0;  // from the start
inline constexpr int kSeekCur = 1;  // from the current position
inline constexpr int kSeekEnd = 2;  // from the end

class OwlFile {
 public:
  OwlFile() = default;
  /// Releasing a file object without close_file releases what it holds as close would,
  /// ignoring failures; a pipeline file then tears its pipeline down without advising end
  /// of data (the stream was abandoned, not ended).
  virtual ~OwlFile() = default;
  OwlFile(const OwlFile&) = delete;
  OwlFile& operator=(const OwlFile&) = delete;

  /// Reads up to buffer.size() bytes; returns the count read.
  virtual size_t read(std::span<uint8_t> buffer) = 0;
  /// Writes bytes; returns the count written.
  virtual size_t write(std::span<const uint8_t> bytes) = 0;
  [[nodiscard]] virtual int32_t flush() = 0;
  /// The current position.
  virtual int64_t tell() = 0;
  /// Moves the position; whence is kSeekSet, kSeekCur or kSeekEnd.
  [[nodiscard]] virtual int32_t seek(int64_t offset, int whence) = 0;
  /// True at end of file.
  virtual bool eof() = 0;
  /// The length of the file in bytes, or -1 when it is not known.
  virtual int64_t size() = 0;
  /// Turns a file opened for writing into one opened for reading.
  [[nodiscard]] virtual int32_t reopen_for_read() = 0;
  /// A copy of the CFB context attached to the file, or nullptr. The tools of the suite
  /// that encrypt as they write attach one to disk files; key management attaches none.
  virtual std::unique_ptr<CfbContext> clone_cipher() const { return nullptr; }

  /// The latched error record, or nullptr when no error is latched.
  const FileError* error() const { return latched_ ? &error_ : nullptr; }
  /// Clears the latched error.
  virtual void clear_error() { latched_ = false; }

  /// File records are wiped before their memory is returned.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  friend int32_t close_file(std::unique_ptr<OwlFile>& file);

  /// Closes what the object holds. On failure latches and returns the error; the object
  /// is kept then.
  [[nodiscard]] virtual int32_t close() = 0;

  /// Latches an error record and returns its code.
  int32_t latch(int32_t code, int64_t position, int sys_errno = 0) {
    error_ = FileError{this, position, code, sys_errno};
    latched_ = true;
    return code;
  }

 private:
  FileError error_{};
  bool latched_ = false;
};

/// Closes the file and, on success, releases the object and empties `file`. On failure
/// returns the error and keeps the object (its error record latched). Null is accepted.
[[nodiscard]] int32_t close_file(std::unique_ptr<OwlFile>& file);

}  // namespace owl

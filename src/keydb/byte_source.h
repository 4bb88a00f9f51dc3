// The smallest stream the key database needs: a seekable source of bytes that a keyring
// file and a buffer in memory both implement, and a sink for writing packets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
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

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool end_ = false;
};

/// Reads a file through a C stream, which it owns and closes.
class FileByteSource final : public ByteSource {
 public:
  /// Opens path for binary reading; null with errno set when it cannot be opened.
  static std::unique_ptr<FileByteSource> open(const char* path);
  explicit FileByteSource(std::FILE* file) : file_(file) {}
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  size_t read(std::span<uint8_t> out) override;
  int64_t tell() override;
  [[nodiscard]] int32_t seek(int64_t position) override;
  bool error() const override;
  void clear_error() override;
  bool at_end() const override;
  int system_error() const override { return errno_; }

 private:
  std::FILE* file_;
  int errno_ = 0;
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

}  // namespace owl

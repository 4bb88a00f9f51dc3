// File references: small objects naming a file by path, exportable as a tagged block
// (the form kept in Env block options, such as the keyring references).
//
// Layout, one allocation (32-bit fields little-endian):
//   tag    0x251DEA9B while live (0xD8AB1093 in the exported block)
//   length total size in bytes: 12 + path length + 1
//   kind   1: a path name (the only kind)
//   path   the path, terminated
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "env/secure_mem.h"

namespace owl {

struct Env;

inline constexpr uint32_t kFileRefTag = 0x251DEA9B;
inline constexpr uint32_t kFileRefExportTag = 0xD8AB1093;
inline constexpr uint32_t kFileRefKindPath = 1;
inline constexpr size_t kFileRefHeader = 12;

/// Open-mode flags; text is the only optional one.
enum FileRefMode : int {
  FILEREF_READ = 1,
  FILEREF_WRITE = 2,
  FILEREF_APPEND = 4,
  FILEREF_TRUNCATE = 8,
  FILEREF_CREATE = 16,
  FILEREF_TEXT = 32,
};
// The accepted combinations (each with or without FILEREF_TEXT).
inline constexpr int kFileModeRead = 1;          // read
inline constexpr int kFileModeReadUpdate = 3;    // read and update, the file must exist
inline constexpr int kFileModeAppend = 22;       // append, created when missing
inline constexpr int kFileModeAppendRead = 23;   // append and read
inline constexpr int kFileModeWrite = 26;        // write, truncated or created
inline constexpr int kFileModeWriteRead = 27;    // write and read, truncated or created

/// A file reference. Its bytes live in wiping storage, so releasing it overwrites it.
class FileRef {
 public:
  uint32_t tag() const { return field(0); }
  uint32_t length() const { return field(4); }
  uint32_t kind() const { return field(8); }
  /// The stored path (valid while the reference lives and is not renamed).
  std::string_view path_view() const;
  /// The whole reference as it lies in memory.
  std::span<const uint8_t> bytes() const { return bytes_; }

  bool operator==(const FileRef& other) const { return bytes_ == other.bytes_; }

 private:
  friend std::unique_ptr<FileRef> make_fileref(uint32_t kind, std::string_view path);
  friend std::unique_ptr<FileRef> fileref_import(std::span<const uint8_t> block);
  uint32_t field(size_t at) const;
  SecureBytes bytes_;
};

using FileRefPtr = std::unique_ptr<FileRef>;

/// A new reference of kind 1, or none when memory is exhausted or the path holds a NUL
/// byte (which would name another file than the one given).
FileRefPtr fileref_from_path(std::string_view path);

/// A copy of the path; OWLERR_NO_FILE for a reference that is not a path name.
[[nodiscard]] int32_t fileref_path(const FileRef& ref, std::string& out);

/// A copy of the reference, or none when memory is exhausted.
FileRefPtr fileref_copy(const FileRef& ref);

/// A copy of the file-name part of the path (after the last "\", "/" or ":").
std::string fileref_name(const FileRef& ref);

/// Replaces the file-name part, keeping the directory part. OWLERR_BADPARAM for a
/// reference that is not a path name (or a name holding a NUL byte), OWLERR_NOMEM.
[[nodiscard]] int32_t fileref_set_name(FileRef& ref, std::string_view name);

/// The exported block: the same bytes with the tag 0xD8AB1093.
SecureBytes fileref_export(const FileRef& ref);

/// A live reference from an exported block, or none when the block is shorter than 12
/// bytes, its tag is not 0xD8AB1093, its length field is below 13 or exceeds the block,
/// its kind is not 1, or the path is not terminated exactly at the end of the length (no
/// terminator, or a NUL inside the path). The copy is trimmed to the length field.
FileRefPtr fileref_import(std::span<const uint8_t> block);

/// The size of a regular file (0 for anything else); OWLERR_NO_FILE when the file
/// cannot be examined.
[[nodiscard]] int32_t fileref_size(const FileRef& ref, uint64_t& size);

/// Opens the file for appending in binary (creating it) and closes it; OWLERR_NO_FILE.
[[nodiscard]] int32_t fileref_touch(const FileRef& ref);

/// Deletes the file; OWLERR_NO_FILE on failure.
[[nodiscard]] int32_t fileref_delete(const FileRef& ref);

/// Renames `from` to `to`; OWLERR_NO_FILE on failure.
[[nodiscard]] int32_t fileref_rename(const FileRef& from, const FileRef& to);

/// A new temporary file from the system (in TMPDIR, else /tmp), created for this user
/// only and opened for writing and reading (mode 27). Returns the stream and sets `ref`;
/// on failure null with `error` OWLERR_NO_FILE (no name could be had) or OWLERR_NOMEM.
std::FILE* fileref_temp(FileRefPtr& ref, int32_t& error);

/// Opens the file in one of the accepted modes. On failure null with `error`:
/// OWLERR_BADPARAM for another mode, OWLERR_FILE_PERMISSIONS when access was denied or
/// the medium is read-only, else OWLERR_NO_FILE.
std::FILE* fileref_open(const FileRef& ref, int mode, int32_t& error);

/// Closes a stream: 0, or OWLERR_FILE_OPFAIL.
[[nodiscard]] int32_t fileref_close(std::FILE* stream);

/// A reference of env's `randseed` setting, or none (none without an Env).
FileRefPtr fileref_randseed(const Env* env);

}  // namespace owl

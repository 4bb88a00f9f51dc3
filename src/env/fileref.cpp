/*
 * Builds, checks and uses file references, each a block of bytes holding a tag, the total length
 * and a kind as 32-bit numbers, then the path and a closing NUL. Both make_fileref and
 * fileref_import refuse a path with a NUL inside, so the stored bytes can go straight to the
 * system calls as a C string. The functions that work on the disk answer OWLERR_NO_FILE for a
 * reference that is not of the path kind.
 */
#include "env/fileref.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "env/env.h"
#include "env/errors.h"
#include "env/path.h"

namespace owl {

namespace {

// Low byte first whatever the host: 0x01020304 is stored as 04 03 02 01, and get_u32 reads it back
// the same way.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  // Without the casts a byte would be shifted as a signed int, which cannot hold a top byte of
  // 0x80 or more.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The fopen mode of an accepted combination, or nullptr.
const char* stdio_mode(int mode) {
  bool text = (mode & FILEREF_TEXT) != 0;
  // With the text flag masked out, any other extra bit in mode reaches the default and is refused.
  switch (mode & ~FILEREF_TEXT) {
    case kFileModeRead: return text ? "r" : "rb";
    case kFileModeReadUpdate: return text ? "r+" : "r+b";
    case kFileModeAppend: return text ? "a" : "ab";
    case kFileModeAppendRead: return text ? "a+" : "a+b";
    case kFileModeWrite: return text ? "w" : "wb";
    case kFileModeWriteRead: return text ? "w+" : "w+b";
    default: return nullptr;
  }
}

// The path of a kind-1 reference as a terminated string for the system calls.
const char* c_path(const FileRef& ref) {
  return ref.kind() == kFileRefKindPath ? reinterpret_cast<const char*>(ref.bytes().data() + kFileRefHeader)
                                        : nullptr;
}

}  // namespace

uint32_t FileRef::field(size_t at) const { return bytes_.size() >= at + 4 ? get_u32(bytes_.data() + at) : 0; }

std::string_view FileRef::path_view() const {
  // Also keeps the length below from wrapping around: a block of just the header would give 0 - 1.
  if (bytes_.size() <= kFileRefHeader) return {};
  // The stored path is terminated; the length excludes that NUL.
  return std::string_view(reinterpret_cast<const char*>(bytes_.data() + kFileRefHeader),
                          bytes_.size() - kFileRefHeader - 1);
}

FileRefPtr make_fileref(uint32_t kind, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nullptr;
  // The total, with header and NUL, has to fit the 32-bit length field.
  if (path.size() > UINT32_MAX - kFileRefHeader - 1) return nullptr;
  try {
    auto ref = std::make_unique<FileRef>();
    size_t total = kFileRefHeader + path.size() + 1;
    ref->bytes_.resize(total);
    put_u32(ref->bytes_.data(), kFileRefTag);
    put_u32(ref->bytes_.data() + 4, static_cast<uint32_t>(total));
    put_u32(ref->bytes_.data() + 8, kind);
    std::copy(path.begin(), path.end(), ref->bytes_.begin() + kFileRefHeader);
    ref->bytes_[total - 1] = 0;
    return ref;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

FileRefPtr fileref_from_path(std::string_view path) { return make_fileref(kFileRefKindPath, path); }

int32_t fileref_path(const FileRef& ref, std::string& out) {
  if (ref.kind() != kFileRefKindPath) return OWLERR_NO_FILE;
  try {
    out.assign(ref.path_view());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

FileRefPtr fileref_copy(const FileRef& ref) {
  try {
    return std::make_unique<FileRef>(ref);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string fileref_name(const FileRef& ref) { return std::string(path_file_name(ref.path_view())); }

int32_t fileref_set_name(FileRef& ref, std::string_view name) {
  if (ref.kind() != kFileRefKindPath) return OWLERR_BADPARAM;
  std::string_view path = ref.path_view();
  // If the file name of "/a/b.txt" is "b.txt", this keeps 8 - 5 = 3 characters, "/a/".
  std::string_view dir = path.substr(0, path.size() - path_file_name(path).size());
  FileRefPtr renamed;
  try {
    renamed = fileref_from_path(path_concat(dir, name));
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  // A null result does not tell its cause, so the name is checked for a NUL again.
  if (!renamed) return name.find('\0') != std::string_view::npos ? OWLERR_BADPARAM : OWLERR_NOMEM;
  // Only now may ref change, since path and dir point into its bytes. The file on disk is not
  // renamed.
  ref = std::move(*renamed);
  return 0;
}

SecureBytes fileref_export(const FileRef& ref) {
  SecureBytes block(ref.bytes().begin(), ref.bytes().end());
  if (block.size() >= 4) put_u32(block.data(), kFileRefExportTag);
  return block;
}

FileRefPtr fileref_import(std::span<const uint8_t> block) {
  if (block.size() < kFileRefHeader) return nullptr;
  if (get_u32(block.data()) != kFileRefExportTag) return nullptr;
  uint32_t length = get_u32(block.data() + 4);
  // Bytes after the stated length are tolerated and dropped; the path may be empty, but its
  // terminator must be there.
  if (length > block.size() || length < kFileRefHeader + 1) return nullptr;
  if (get_u32(block.data() + 8) != kFileRefKindPath) return nullptr;
  // The path fills the length up to its terminator, the last byte: a NUL earlier would
  // make the stored path and the file that the system opens two different names.
  std::span<const uint8_t> text = block.subspan(kFileRefHeader, length - kFileRefHeader);
  size_t n = 0;
  while (n < text.size() && text[n] != 0) ++n;
  // For "ab" and its NUL the size is 3 and n is 2; without a NUL n would be 3, and both that and
  // an earlier NUL are refused.
  if (n != text.size() - 1) return nullptr;
  try {
    auto ref = std::make_unique<FileRef>();
    ref->bytes_.assign(block.begin(), block.begin() + length);
    put_u32(ref->bytes_.data(), kFileRefTag);
    return ref;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int32_t fileref_size(const FileRef& ref, uint64_t& size) {
  const char* path = c_path(ref);
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return OWLERR_NO_FILE;
  // Directories, devices and the like report 0; on failure size is left untouched.
  size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return 0;
}

int32_t fileref_touch(const FileRef& ref) {
  const char* path = c_path(ref);
  if (path == nullptr) return OWLERR_NO_FILE;
  // Append mode creates a missing file and keeps the content of an existing one.
  std::FILE* f = std::fopen(path, "ab");
  if (f == nullptr) return OWLERR_NO_FILE;
  return std::fclose(f) == 0 ? 0 : OWLERR_NO_FILE;
}

int32_t fileref_delete(const FileRef& ref) {
  const char* path = c_path(ref);
  if (path == nullptr || std::remove(path) != 0) return OWLERR_NO_FILE;
  return 0;
}

int32_t fileref_rename(const FileRef& from, const FileRef& to) {
  const char* a = c_path(from);
  const char* b = c_path(to);
  if (a == nullptr || b == nullptr || std::rename(a, b) != 0) return OWLERR_NO_FILE;
  return 0;
}

std::FILE* fileref_temp(FileRefPtr& ref, int32_t& error) {
  // Stands for the failures of mkstemp and fdopen below; the other paths overwrite it.
  error = OWLERR_NO_FILE;
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string name;
  try {
    name = path_join(dir, "owlXXXXXX");
  } catch (const std::bad_alloc&) {
    error = OWLERR_NOMEM;
    return nullptr;
  }
  // Replaces the X characters in name itself, so the reference can be made only afterwards.
  int fd = ::mkstemp(name.data());  // created 0600, never an existing file
  if (fd < 0) return nullptr;
  FileRefPtr made = fileref_from_path(name);
  if (!made) {
    ::close(fd);
    ::unlink(name.c_str());
    error = OWLERR_NOMEM;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "w+b");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(name.c_str());
    return nullptr;
  }
  // The caller's reference changes only on success, and deleting the file is then up to the
  // caller.
  ref = std::move(made);
  error = 0;
  return f;
}

std::FILE* fileref_open(const FileRef& ref, int mode, int32_t& error) {
  const char* how = stdio_mode(mode);
  if (how == nullptr) {
    error = OWLERR_BADPARAM;
    return nullptr;
  }
  const char* path = c_path(ref);
  if (path == nullptr) {
    error = OWLERR_NO_FILE;
    return nullptr;
  }
  errno = 0;
  std::FILE* f = std::fopen(path, how);
  if (f == nullptr) {
    error = (errno == EACCES || errno == EPERM || errno == EROFS) ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
    return nullptr;
  }
  error = 0;
  return f;
}

int32_t fileref_close(std::FILE* stream) {
  if (stream == nullptr) return OWLERR_FILE_OPFAIL;
  // Closing writes out buffered data, so a failure can mean lost output; the stream is unusable
  // either way.
  return std::fclose(stream) == 0 ? 0 : OWLERR_FILE_OPFAIL;
}

// A null result means no environment, no setting, or a reference that could not be made.
FileRefPtr fileref_randseed(const Env* env) {
  const char* name = env != nullptr ? env_get_string(env, ENV_RANDSEED) : nullptr;
  if (name == nullptr) return nullptr;
  return fileref_from_path(name);
}

}  // namespace owl

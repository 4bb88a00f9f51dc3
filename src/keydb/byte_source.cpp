#include "keydb/byte_source.h"

#include <cerrno>
#include <cstring>
#include <new>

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
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  return std::make_unique<FileByteSource>(f);
}

FileByteSource::~FileByteSource() {
  if (file_ != nullptr) std::fclose(file_);
}

size_t FileByteSource::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  size_t n = std::fread(out.data(), 1, out.size(), file_);
  if (n < out.size() && std::ferror(file_)) errno_ = errno;
  return n;
}

int64_t FileByteSource::tell() {
  long pos = std::ftell(file_);
  if (pos < 0) errno_ = errno;
  return pos;
}

int32_t FileByteSource::seek(int64_t position) {
  if (position < 0 || std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0) {
    errno_ = errno;
    return OWLERR_KEYIO_SEEKING;
  }
  return 0;
}

bool FileByteSource::error() const { return std::ferror(file_) != 0; }
void FileByteSource::clear_error() { std::clearerr(file_); }
bool FileByteSource::at_end() const { return std::feof(file_) != 0; }

int32_t VectorByteSink::write(std::span<const uint8_t> bytes) {
  try {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

}  // namespace owl

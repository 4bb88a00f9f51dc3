/*
 * Serves a fixed span of bytes as a read-only file: read() and seek() move one position, pos_,
 * which stays between 0 and the buffer's length, while write() and reopen_for_read() just latch an
 * error and leave the position alone.
 */
#include "pipeline/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "env/errors.h"

namespace owl {

namespace {

class MemoryFile final : public OwlFile {
 public:
  explicit MemoryFile(std::span<const uint8_t> buffer) : buffer_(buffer) {}

  size_t read(std::span<uint8_t> out) override {
    size_t left = buffer_.size() - pos_;
    // The end is tested before the size of `out`, so at the end even a read into an empty span
    // latches the error.
    if (left == 0) {
      latch(OWLERR_FILE_OPFAIL, tell());
      return 0;
    }
    size_t n = std::min(out.size(), left);
    // memcpy() must not get a null pointer even for zero bytes, and an empty span may hold one.
    if (n > 0) std::memcpy(out.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  size_t write(std::span<const uint8_t>) override {
    latch(OWLERR_FILE_BADOP, tell());
    return 0;
  }

  int32_t flush() override { return 0; }

  int64_t tell() override { return static_cast<int64_t>(pos_); }

  int32_t seek(int64_t offset, int whence) override {
    int64_t base;
    switch (whence) {
      case kSeekSet: base = 0; break;
      case kSeekCur: base = static_cast<int64_t>(pos_); break;
      case kSeekEnd: base = static_cast<int64_t>(buffer_.size()); break;
      default: return latch(OWLERR_FILE_BADOP, tell());
    }
    // With 10 bytes and pos_ at 4, kSeekCur accepts offsets from -4 to 6; 6 lands on the end,
    // where eof() is true.
    int64_t length = static_cast<int64_t>(buffer_.size());
    // Checked without forming an out-of-range sum: 0 <= base + offset <= length.
    if (offset < -base || offset > length - base) return latch(OWLERR_FILE_OPFAIL, tell());
    pos_ = static_cast<size_t>(base + offset);
    return 0;
  }

  bool eof() override { return pos_ == buffer_.size(); }

  int64_t size() override { return static_cast<int64_t>(buffer_.size()); }

  int32_t reopen_for_read() override { return latch(OWLERR_FILE_BADOP, tell()); }

 protected:
  int32_t close() override { return 0; }

 private:
  std::span<const uint8_t> buffer_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<OwlFile> open_memory_file(std::span<const uint8_t> buffer) {
  try {
    return std::make_unique<MemoryFile>(buffer);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace owl

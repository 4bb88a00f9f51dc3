/*
 * Wraps a C stream as a file object whose mode bits decide which calls are allowed and how the
 * stream is released. The factory functions build the object through one helper, and reads, writes
 * and seeks then go straight to stdio, with failures latched in the base class. Closing nulls the
 * stream pointer, which later calls test before touching stdio. A file written in mode 6 can be
 * switched once to mode 5 to read its contents back.
 */
#include "pipeline/disk_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "env/errors.h"

namespace owl {

namespace {

// The length of a regular file, or -1 for anything else (a pipe, a terminal).
int64_t stream_length(std::FILE* stream) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

class DiskFile final : public OwlFile {
 public:
  DiskFile(std::FILE* stream, unsigned mode, FileCloseCallback on_close)
      : stream_(stream), mode_(mode), length_(stream_length(stream)), on_close_(std::move(on_close)) {}

  // A second close finds a null stream and returns 0, so an earlier explicit close is harmless
  // here; a failure at this point has no caller to reach.
  ~DiskFile() override { (void)close(); }

  unsigned mode() const { return mode_; }

  size_t read(std::span<uint8_t> buffer) override {
    if (!(mode_ & kDiskFileRead) || stream_ == nullptr) {
      latch(OWLERR_FILE_BADOP, position());
      return 0;
    }
    if (buffer.empty()) return 0;
    size_t n = std::fread(buffer.data(), 1, buffer.size(), stream_);
    // A short count alone may just be the end of the file, so only the stream's error flag makes
    // it a failure.
    if (n < buffer.size() && std::ferror(stream_)) latch(OWLERR_FILE_OPFAIL, position(), errno);
    return n;
  }

  size_t write(std::span<const uint8_t> bytes) override {
    if (!(mode_ & kDiskFileWrite) || stream_ == nullptr) {
      latch(OWLERR_FILE_BADOP, position());
      return 0;
    }
    if (bytes.empty()) return 0;
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    if (n < bytes.size()) latch(OWLERR_FILE_OPFAIL, position(), errno);
    return n;
  }

  int32_t flush() override {
    if (!(mode_ & kDiskFileWrite) || stream_ == nullptr) return latch(OWLERR_FILE_BADOP, position());
    if (std::fflush(stream_) != 0) return latch(OWLERR_FILE_OPFAIL, position(), errno);
    return 0;
  }

  int64_t tell() override {
    if (stream_ == nullptr) return -1;
    off_t pos = ftello(stream_);
    if (pos < 0) latch(OWLERR_FILE_OPFAIL, -1, errno);
    return static_cast<int64_t>(pos);
  }

  int32_t seek(int64_t offset, int whence) override {
    if (!(mode_ & kDiskFileRead) || stream_ == nullptr) return latch(OWLERR_FILE_BADOP, position());
    // An unknown whence maps to -1 and is refused before it reaches fseeko.
    int how = whence == kSeekSet ? SEEK_SET : whence == kSeekCur ? SEEK_CUR : whence == kSeekEnd ? SEEK_END : -1;
    if (how < 0) return latch(OWLERR_FILE_BADOP, position());
    if (fseeko(stream_, static_cast<off_t>(offset), how) != 0) return latch(OWLERR_FILE_OPFAIL, position(), errno);
    return 0;
  }

  // Turns true only after a read has run into the end, so an empty file reports false until it is
  // read; a closed file reports true.
  bool eof() override { return stream_ == nullptr || std::feof(stream_) != 0; }

  // This is the length recorded at opening or by reopen_for_read; writes do not update it. A new
  // file given 100 bytes still reports 0 until it is reopened, then 100.
  int64_t size() override { return length_; }

  void clear_error() override {
    OwlFile::clear_error();
    // The stdio error flag is sticky: left set, it would make the next short read latch a failure
    // again.
    if (stream_ != nullptr) std::clearerr(stream_);
  }

  int32_t reopen_for_read() override {
    // The mode must be exactly 6, so callback files (10) and files already switched to reading are
    // refused. The underlying stream must itself permit reading, as one opened with "w+b" does.
    if (mode_ != (kDiskFileWrite | kDiskFileCloseStream) || stream_ == nullptr) {
      return latch(OWLERR_FILE_BADOP, position());
    }
    // What was written is read back from the start: push it out, rewind, and take the
    // length the file has now.
    if (std::fflush(stream_) != 0 || fseeko(stream_, 0, SEEK_SET) != 0) {
      return latch(OWLERR_FILE_OPFAIL, position(), errno);
    }
    mode_ = kDiskFileRead | kDiskFileCloseStream;
    length_ = stream_length(stream_);
    return 0;
  }

  std::unique_ptr<CfbContext> clone_cipher() const override {
    return cipher_ ? std::make_unique<CfbContext>(*cipher_) : nullptr;
  }

 protected:
  int32_t close() override {
    if (stream_ != nullptr) {
      std::FILE* stream = stream_;
      // Whether or not closing succeeds, the stream must not be used again.
      stream_ = nullptr;
      int failed = 0;
      int sys = 0;
      if (mode_ & kDiskFileCloseCallback) {
        if (on_close_) failed = on_close_(stream) != 0;
        sys = failed ? errno : 0;
      } else if (mode_ & kDiskFileCloseStream) {
        failed = std::fclose(stream) != 0;
        sys = failed ? errno : 0;
      }
      if (failed) return latch(OWLERR_FILE_OPFAIL, -1, sys);
    }
    cipher_.reset();
    return 0;
  }

 private:
  int64_t position() {
    if (stream_ == nullptr) return -1;
    return static_cast<int64_t>(ftello(stream_));
  }

  std::FILE* stream_;
  unsigned mode_;
  int64_t length_;
  FileCloseCallback on_close_;
  std::unique_ptr<CfbContext> cipher_;
};

std::unique_ptr<OwlFile> make(std::FILE* stream, unsigned mode, FileCloseCallback on_close) {
  // The constructor calls fileno on the stream, so null has to be stopped here.
  if (stream == nullptr) return nullptr;
  try {
    return std::make_unique<DiskFile>(stream, mode, std::move(on_close));
  } catch (const std::bad_alloc&) {
    // No object exists at this point, so the stream is still open and each caller decides its
    // fate.
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<OwlFile> open_disk_file_read(std::FILE* stream) {
  auto file = make(stream, kDiskFileRead | kDiskFileCloseStream, nullptr);
  if (!file && stream != nullptr) std::fclose(stream);
  return file;
}

std::unique_ptr<OwlFile> open_disk_file_write(std::FILE* stream) {
  auto file = make(stream, kDiskFileWrite | kDiskFileCloseStream, nullptr);
  if (!file && stream != nullptr) std::fclose(stream);
  return file;
}

std::unique_ptr<OwlFile> open_disk_file_write(std::FILE* stream, FileCloseCallback on_close) {
  // Unlike the other two openers, this one leaves the stream open on failure, and the callback is
  // not called.
  return make(stream, kDiskFileWrite | kDiskFileCloseCallback, std::move(on_close));
}

unsigned disk_file_mode(const OwlFile& file) {
  auto* disk = dynamic_cast<const DiskFile*>(&file);
  return disk != nullptr ? disk->mode() : 0;
}

}  // namespace owl

/*
 * Moves a file through one buffer into a pipeline, refilling the buffer only once the head has
 * accepted everything in it. The length is taken at construction and serves both as the advice
 * sent ahead and as the final check on the count passed. The source either borrows the file or
 * owns it, and closes it only in the second case.
 */
#include "pipeline/file_read.h"

#include <new>

#include "pipeline/annotation.h"

namespace owl {

FileReadSource::FileReadSource(OwlFile& file, std::unique_ptr<OwlFile> owned)
    : file_(file), owned_(std::move(owned)), length_(file.size()), buffer_(kBufferSize) {}

FileReadSource::~FileReadSource() {
  if (owned_) (void)close_file(owned_);
}

std::unique_ptr<FileReadSource> FileReadSource::create(OwlFile& file) {
  try {
    return std::unique_ptr<FileReadSource>(new FileReadSource(file, nullptr));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<FileReadSource> FileReadSource::create(std::unique_ptr<OwlFile> file) {
  if (!file) return nullptr;
  // Taken before the move, since the constructor needs a reference to the file as well as its
  // ownership.
  OwlFile& ref = *file;
  try {
    return std::unique_ptr<FileReadSource>(new FileReadSource(ref, std::move(file)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int32_t FileReadSource::run(PipeModule& head) {
  const bool known = length_ >= 0;
  int64_t remaining = length_;
  uint64_t done = 0;
  int32_t result;

  if (known && (result = head.sizeAdvise(static_cast<uint64_t>(length_))) != 0) return result;
  if ((result = head.annotate(nullptr, ANN_FILEREAD_BEGIN, {})) != 0) return result;
  if (known && (result = head.sizeAdvise(static_cast<uint64_t>(remaining))) != 0) return result;

  size_t held = 0;  // bytes in the buffer not yet accepted, from `start` on
  size_t start = 0;
  int stalls = 0;
  for (;;) {
    if (held > 0) {
      int32_t error = 0;
      size_t n = head.write(std::span<const uint8_t>(buffer_.data() + start, held), error);
      // Keeps a returned count larger than the run offered from wrapping `held`.
      if (n > held) n = held;
      start += n;
      held -= n;
      done += n;
      remaining -= static_cast<int64_t>(n);
      if (error != 0) return error;
      if (progress_ && (result = progress_(done, length_)) != 0) return result;
      // Only consecutive writes that take nothing add up; one accepted byte resets the count.
      stalls = n == 0 ? stalls + 1 : 0;
      if (stalls > kMaxStalls) return OWLERR_GENERIC;
      continue;
    }
    if (file_.eof()) break;
    size_t n = file_.read(std::span<uint8_t>(buffer_.data(), buffer_.size()));
    if (n == 0) {
      // A read that failed is not the end of the file.
      const FileError* e = file_.error();
      if (e != nullptr && !file_.eof()) return e->code;
      break;
    }
    start = 0;
    held = n;
  }

  // Signed, so a longer file shows too: 12 bytes passed against a length of 10 leave -2. End of
  // data is then not advised.
  if (known && remaining != 0) return OWLERR_SIZEADVISE;
  if ((result = head.sizeAdvise(0)) != 0) return result;
  return head.annotate(nullptr, ANN_FILEREAD_END, {});
}

}  // namespace owl

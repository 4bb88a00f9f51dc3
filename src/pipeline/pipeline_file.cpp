/*
 * Adapts the head of a module chain to the file interface. Writes and flushes go straight to the
 * head, and its errors are latched on the file. Once closing has torn the chain down, the empty
 * head makes further writes and flushes fail.
 */
#include "pipeline/pipeline_file.h"

#include <new>

#include "env/errors.h"

namespace owl {

namespace {

class PipelineFile final : public OwlFile {
 public:
  explicit PipelineFile(std::unique_ptr<PipeModule> head) : head_(std::move(head)) {}

  size_t read(std::span<uint8_t>) override {
    latch(OWLERR_FILE_BADOP, 0);
    return 0;
  }

  size_t write(std::span<const uint8_t> bytes) override {
    if (!head_) {
      latch(OWLERR_FILE_BADOP, 0);
      return 0;
    }
    int32_t error = 0;
    size_t n = head_->write(bytes, error);
    if (error != 0) latch(error, 0);
    return n;
  }

  int32_t flush() override {
    if (!head_) return latch(OWLERR_FILE_BADOP, 0);
    int32_t result = head_->flush();
    return result != 0 ? latch(result, 0) : 0;
  }

  int64_t tell() override { return 0; }
  int32_t seek(int64_t, int) override { return latch(OWLERR_FILE_BADOP, 0); }
  bool eof() override { return false; }
  int64_t size() override { return -1; }
  int32_t reopen_for_read() override { return latch(OWLERR_FILE_BADOP, 0); }

 protected:
  int32_t close() override {
    if (head_) {
      // End of data must be announced while the chain still exists. On failure the head stays in
      // place; with no head, closing does nothing and returns 0.
      int32_t result = head_->sizeAdvise(0);
      if (result != 0) return latch(result, 0);
      teardown(head_);
    }
    return 0;
  }

 private:
  std::unique_ptr<PipeModule> head_;
};

}  // namespace

std::unique_ptr<OwlFile> open_pipeline_file(std::unique_ptr<PipeModule> head) {
  if (!head) return nullptr;
  try {
    // If the allocation throws, head has not been moved from yet, so the parameter still tears the
    // chain down.
    return std::make_unique<PipelineFile>(std::move(head));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace owl

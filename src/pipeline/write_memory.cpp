/*
 * Ends a pipeline in a fixed buffer, using the running byte total as the write position. Bytes are
 * in place as soon as a write returns, so flush and size advice have nothing to do. Annotations
 * read the counters or switch storing on and off.
 */
#include "pipeline/write_memory.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "pipeline/annotation.h"

namespace owl {

namespace {

class WriteMemory final : public PipeModule {
 public:
  explicit WriteMemory(std::span<uint8_t> buffer)
      : PipeModule(kMagicWriteMemory, "Write memory"), buffer_(buffer) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    // Claims all bytes as taken, so the producer does not offer them again.
    if (!enabled_) return bytes.size();
    // Keeps the subtraction below from wrapping once the total has passed the capacity. With
    // capacity 10 and total 8, a write of 5 copies 2 bytes and leaves the total at 13.
    if (total_ < buffer_.size()) {
      size_t n = std::min<uint64_t>(buffer_.size() - total_, bytes.size());
      if (n > 0) std::memcpy(buffer_.data() + total_, bytes.data(), n);
    }
    total_ += bytes.size();
    return bytes.size();
  }

  int32_t flush() override { return 0; }

  int32_t annotate(PipeModule*, int type, std::span<const uint8_t> data) override {
    switch (type) {
      case ANN_MEM_CAPACITY:
        answer(data, buffer_.size());
        break;
      case ANN_MEM_TOTAL:
        answer(data, total_);
        break;
      case ANN_MEM_ENABLE:
        // The total is kept, so storing resumes right after the last counted byte.
        if (!data.empty()) enabled_ = data[0] != 0;
        break;
      default:
        depth_.count(type);
        break;
    }
    return 0;
  }

  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  // Answers are 4-byte integers in machine order; larger values saturate.
  static void answer(std::span<const uint8_t> data, uint64_t value) {
    if (data.size() < sizeof(uint32_t)) return;
    uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
    // The answer goes back through the annotation's own data; copying bytewise needs no alignment
    // there.
    std::memcpy(annotation_out(data).data(), &v, sizeof v);
  }

  std::span<uint8_t> buffer_;
  uint64_t total_ = 0;
  bool enabled_ = true;
  ScopeDepth depth_;
};

}  // namespace

PipeModule* create_write_memory(PipeSlot slot, std::span<uint8_t> buffer) {
  return install_end<WriteMemory>(slot, buffer);
}

}  // namespace owl

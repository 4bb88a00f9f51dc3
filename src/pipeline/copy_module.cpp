/*
 * Hands every call straight to the tail and buffers nothing, so the tail's counts and errors reach
 * the caller as they are. Until a tail is attached, each operation, even an empty write or a
 * flush, gives kNoTail.
 */
#include "pipeline/copy_module.h"

namespace owl {

namespace {

class CopyModule final : public FilterModule {
 public:
  CopyModule() : FilterModule(kMagicCopy, "Copy Module") {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    return tail_->write(bytes, error);
  }
  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }
  int32_t sizeAdvise(uint64_t bytes) override { return tail_ ? tail_->sizeAdvise(bytes) : kNoTail; }
};

}  // namespace

PipeSlot create_copy(PipeSlot slot) { return install_filter<CopyModule>(slot); }

}  // namespace owl

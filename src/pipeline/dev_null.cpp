/*
 * Ends a pipeline with a module that accepts each write in full with error 0 and stores nothing;
 * flushes, annotations and size advice also report success without effect.
 */
#include "pipeline/dev_null.h"

namespace owl {

namespace {

class DevNull final : public PipeModule {
 public:
  DevNull() : PipeModule(kMagicDevNull, "Dev Null") {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }
};

}  // namespace

PipeModule* create_dev_null(PipeSlot slot) { return install_end<DevNull>(slot); }

}  // namespace owl

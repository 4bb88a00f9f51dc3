/*
 * Hands calls on to a target held by plain pointer, so destroying the module leaves the target
 * untouched. Results and accepted counts come back as the target gave them; without a target,
 * writes, flushes and annotations fail with OWLERR_BADPARAM.
 */
#include "pipeline/forward_module.h"

namespace owl {

namespace {

class ForwardModule final : public PipeModule {
 public:
  ForwardModule(PipeModule* target, bool pass_advice)
      : PipeModule(kMagicCopy, "Forward Module"), target_(target), pass_advice_(pass_advice) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    if (target_ == nullptr) {
      error = OWLERR_BADPARAM;
      return 0;
    }
    return target_->write(bytes, error);
  }
  int32_t flush() override { return target_ ? target_->flush() : OWLERR_BADPARAM; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return target_ ? target_->annotate(origin, type, data) : OWLERR_BADPARAM;
  }
  int32_t sizeAdvise(uint64_t bytes) override {
    // Tested before the target, so with advice off this returns 0 even when the target is null.
    if (!pass_advice_) return 0;
    return target_ ? target_->sizeAdvise(bytes) : OWLERR_BADPARAM;
  }

 private:
  PipeModule* target_;
  bool pass_advice_;
};

}  // namespace

PipeModule* create_forward(PipeSlot slot, PipeModule* target, bool pass_advice) {
  return install_end<ForwardModule>(slot, target, pass_advice);
}

}  // namespace owl

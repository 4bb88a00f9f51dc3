#include "pipeline/mdc_module.h"

#include <algorithm>

#include "crypto/hash.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr uint32_t kMagicMdc = 0x3DC0C0DE;
constexpr uint8_t kMdcHeader[2] = {0xD3, 0x14};

/// Writes all of `bytes` to the tail, or fails.
int32_t pass_on(PipeModule& tail, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  int32_t e = 0;
  size_t n = write_all(tail, bytes, e);
  if (e == 0 && n < bytes.size()) e = OWLERR_GENERIC;
  return e;
}

class MdcCheck final : public FilterModule {
 public:
  explicit MdcCheck(std::span<const uint8_t> prefix) : FilterModule(kMagicMdc, "MDC Check Module"), sha_(kSha1Desc) {
    sha_.update(prefix);
  }
  ~MdcCheck() override { secure_wipe(held_.begin(), held_.size()); }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    if (ended_) {
      error = OWLERR_BADPARAM;
      return 0;
    }
    const size_t held_before = count_;
    const size_t total = count_ + bytes.size();
    if (total > kMdcPacketSize) {
      // Everything but the last 22 bytes seen goes on: first the held ones.
      size_t out = total - kMdcPacketSize;
      size_t from_held = std::min(count_, out);
      std::span<const uint8_t> old(held_.begin(), from_held);
      sha_.update(old);
      hand_on(old);
      std::copy(held_.begin() + from_held, held_.begin() + count_, held_.begin());
      count_ -= from_held;
      std::span<const uint8_t> fresh = bytes.first(out - from_held);
      sha_.update(fresh);
      hand_on(fresh);
      bytes = bytes.subspan(fresh.size());
    }
    std::copy(bytes.begin(), bytes.end(), held_.begin() + count_);
    count_ += bytes.size();
    return total - held_before;
  }

  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (!tail_) return kNoTail;
    if (bytes != 0) return 0;
    if (ended_) return tail_->sizeAdvise(0);
    ended_ = true;
    int32_t e = verdict();
    secure_wipe(held_.begin(), held_.size());
    count_ = 0;
    if (e != 0) return e;
    if (inner_error_ != 0) return inner_error_;
    return tail_->sizeAdvise(0);
  }

 private:
  /// Hands plaintext on. After the tail failed nothing more goes to it, but the digest
  /// runs on to the end: damaged data often fails the inner packets first, and is then
  /// still reported as modified when the code does not match.
  void hand_on(std::span<const uint8_t> bytes) {
    if (inner_error_ == 0) inner_error_ = pass_on(*tail_, bytes);
  }

  int32_t verdict() {
    if (count_ < kMdcPacketSize || held_[0] != kMdcHeader[0] || held_[1] != kMdcHeader[1]) return OWLERR_MDC_MISSING;
    sha_.update(std::span<const uint8_t>(held_.begin(), 2));
    std::span<const uint8_t> digest = sha_.final();
    uint8_t diff = 0;
    for (size_t i = 0; i < 20; ++i) diff |= static_cast<uint8_t>(digest[i] ^ held_[2 + i]);
    return diff == 0 ? 0 : OWLERR_MDC_MISMATCH;
  }

  HashContext sha_;
  SecureArray<uint8_t, kMdcPacketSize> held_;
  size_t count_ = 0;
  bool ended_ = false;
  int32_t inner_error_ = 0;  // the tail's first failure, reported after the verdict
};

}  // namespace

PipeSlot create_mdc_check(PipeSlot slot, std::span<const uint8_t> prefix) {
  return install_filter<MdcCheck>(slot, prefix);
}

}  // namespace owl

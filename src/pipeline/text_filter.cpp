#include "pipeline/text_filter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "env/secure_mem.h"
#include "pipeline/holding_filter.h"

namespace owl {

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kBlank = 0x20;
constexpr size_t kBufferSize = 16384;

class TextFilter final : public HoldingFilter {
 public:
  TextFilter(std::span<const uint8_t, 256> map, bool strip, int mode)
      : HoldingFilter(kMagicTextFilter, "Text Filter Module"), strip_(strip), mode_(mode & 3) {
    std::copy(map.begin(), map.end(), map_.begin());
  }

  ~TextFilter() override { tail_.reset(); }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    size_t used = 0;
    for (;;) {
      error = drain();
      if (error != 0 || used == bytes.size()) return used;
      size_t n = convert(bytes.subspan(used));
      used += n;
      // Nothing converted and the tail holds back a full buffer: try again later. (When
      // the tail took everything, convert always makes progress on an empty buffer.)
      if (n == 0 && stalled_) return used;
    }
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    int32_t e = drain_held();
    if (e != 0) return e;
    if (bytes == 0) {
      held_blanks_ = 0;  // trailing blanks at the end of the data are dropped
      last_cr_ = false;
    } else if (strip_ || mode_ != kLineEndAsIs) {
      return 0;  // the size changes; the promise cannot be passed on
    }
    return tail_ ? tail_->sizeAdvise(bytes) : kNoTail;
  }

 private:
  size_t room() const { return kBufferSize - out_len_; }
  void put(uint8_t b) { out_[out_len_++] = b; }

  // Converts input while the output buffer has room; returns the input bytes used.
  size_t convert(std::span<const uint8_t> in) {
    size_t i = 0;
    for (; i < in.size(); ++i) {
      uint8_t b = in[i];
      if (b == kLF && last_cr_) {
        last_cr_ = false;
        continue;
      }
      if ((b == kCR || b == kLF) && mode_ != kLineEndAsIs) {
        size_t need = mode_ == kLineEndCRLF ? 2 : 1;
        if (room() < need) break;
        held_blanks_ = 0;
        if (mode_ & kLineEndCR) put(kCR);
        if (mode_ & kLineEndLF) put(kLF);
        last_cr_ = b == kCR;
        continue;
      }
      if (b == kCR || b == kLF) {
        held_blanks_ = 0;
      } else if (b == kBlank && strip_) {
        ++held_blanks_;
        last_cr_ = false;
        continue;
      }
      // Held blanks go out before the byte, as many as fit now.
      while (held_blanks_ > 0 && room() > 0) {
        put(kBlank);
        --held_blanks_;
      }
      if (held_blanks_ > 0 || room() == 0) break;
      put(map_[b]);
      last_cr_ = false;
    }
    return i;
  }

  // Writes the output buffer to the tail until it is empty, the tail reports an error or
  // takes nothing.
  int32_t drain() {
    size_t start = 0;
    int32_t error = write_runs(
        [this, &start] { return std::span<const uint8_t>(out_.begin() + start, out_len_ - start); },
        [&start](size_t n) { start += n; });
    stalled_ = error == 0 && start < out_len_;
    if (start > 0) {
      std::memmove(out_.begin(), out_.begin() + start, out_len_ - start);
      out_len_ -= start;
    }
    return error;
  }

  // Writes the whole output buffer to the tail: a flush, an annotation or an advice must
  // not overtake converted bytes. A tail that keeps taking nothing fails the operation.
  int32_t drain_held() override {
    return drain_fully([this] { return drain(); }, [this] { return out_len_; });
  }

  std::array<uint8_t, 256> map_{};
  bool strip_;
  int mode_;
  size_t held_blanks_ = 0;
  bool last_cr_ = false;
  SecureArray<uint8_t, kBufferSize> out_;
  size_t out_len_ = 0;
  bool stalled_ = false;  // the last drain ended with the tail taking nothing
};

}  // namespace

PipeSlot create_text_filter(PipeSlot slot, std::span<const uint8_t, 256> map, bool strip_blanks,
                            int line_end_mode) {
  return install_filter<TextFilter>(slot, map, strip_blanks, line_end_mode);
}

}  // namespace owl

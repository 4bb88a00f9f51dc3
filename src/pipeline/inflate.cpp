#include "pipeline/inflate.h"

#include <algorithm>
#include <array>
#include <memory>

#include "env/secure_mem.h"
#include "pipeline/holding_filter.h"
#include "pipeline/inflater.h"

namespace owl {

namespace {

/// Adler-32 of RFC 1950 section 8, updated over runs of output.
class Adler32 {
 public:
  void update(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      // 5552 bytes at most between reductions keep the sums within 32 bits.
      const size_t n = std::min<size_t>(bytes.size(), 5552);
      for (size_t i = 0; i < n; ++i) {
        a_ += bytes[i];
        b_ += a_;
      }
      a_ %= 65521;
      b_ %= 65521;
      bytes = bytes.subspan(n);
    }
  }
  uint32_t value() const { return b_ << 16 | a_; }

 private:
  uint32_t a_ = 1;
  uint32_t b_ = 0;
};

class InflationModule final : public HoldingFilter {
 public:
  explicit InflationModule(bool zlib)
      : HoldingFilter(kMagicInflate, "Inflation Module"), inflater_(std::make_unique<Inflater>()), zlib_(zlib) {
    if (zlib_) inflater_->set_trailer_follows();
  }
  ~InflationModule() override {
    tail_.reset();
    secure_wipe(frame_.data(), frame_.size());
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    if (!zlib_) {
      size_t used = 0;
      error = pump(bytes, used, true);
      return used;
    }
    return write_framed(bytes, error);
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes != 0) return 0;
    int32_t e = drain_held();
    if (e != 0) return e;
    if (!depth_.open()) {
      e = inflater_->end_status();
      if (e == 0 && zlib_) e = trailer_status();
      if (e != 0) return e;
    }
    return tail_ ? tail_->sizeAdvise(0) : kNoTail;
  }

 private:
  // ---- RFC 1950 framing: two header bytes, the deflate data, Adler-32 of the output ----

  size_t write_framed(std::span<const uint8_t> bytes, int32_t& error) {
    error = frame_error_;
    if (error != 0) return 0;
    size_t used = 0;
    while (frame_count_ < 2 && used < bytes.size()) frame_[frame_count_++] = bytes[used++];
    if (frame_count_ < 2) return used;
    if (!header_checked_) {
      header_checked_ = true;
      const unsigned cmf = frame_[0], flg = frame_[1];
      // Method 8 (deflate) with a window of at most 32 KiB, the check bits right, and
      // no preset dictionary (a key file cannot name one).
      if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
        error = frame_error_ = kInflateBadData;
        return used;
      }
    }
    if (!inflater_->finished()) {
      size_t n = 0;
      error = pump(bytes.subspan(used), n, true);
      used += n;
      if (error != 0 || !inflater_->finished()) return used;
      for (uint8_t b : inflater_->leftover()) {
        if (!take_trailer(b)) {
          error = frame_error_ = after_trailer_error();
          return used;
        }
      }
    }
    for (; used < bytes.size(); ++used) {
      if (!take_trailer(bytes[used])) {
        error = frame_error_ = after_trailer_error();
        return used;
      }
    }
    if (trailer_count_ == 4 && !adler_matches()) error = frame_error_ = kInflateBadData;
    return used;
  }

  // A byte after the trailer: the trailer's own fault comes first in the stream, so a
  // wrong Adler-32 is what is said, however the input was cut into writes.
  int32_t after_trailer_error() const { return adler_matches() ? kInflateTrailing : kInflateBadData; }

  // Whether the trailer holds the Adler-32 of what was decoded. While decoded bytes still
  // wait for the tail the sum is not complete, and nothing is said against it yet (the
  // end of the stream checks it again).
  bool adler_matches() const { return !inflater_->pending().empty() || stored_adler() == adler_.value(); }

  uint32_t stored_adler() const {
    return uint32_t{frame_[2]} << 24 | uint32_t{frame_[3]} << 16 | uint32_t{frame_[4]} << 8 | frame_[5];
  }

  bool take_trailer(uint8_t b) {
    if (trailer_count_ == 4) return false;
    frame_[2 + trailer_count_++] = b;
    return true;
  }

  /// At the end: the trailer whole and its Adler-32 that of the output.
  int32_t trailer_status() const {
    if (frame_error_ != 0) return frame_error_;
    if (trailer_count_ < 4) return kInflateTruncated;
    return stored_adler() == adler_.value() ? 0 : kInflateBadData;
  }

  // ---- the deflate data ----------------------------------------------------------------

  // Alternately delivers decoded bytes to the tail and inflates more of `in` (bytes the
  // inflater holds in its bit buffer are decoded even when `in` is empty). Stops when
  // nothing more can be decoded, the tail takes nothing or fails, or the data are bad.
  // `used` receives the input consumed. Errors of the data are returned only with
  // `data_errors`; the tail's errors always are.
  int32_t pump(std::span<const uint8_t> in, size_t& used, bool data_errors) {
    used = 0;
    for (;;) {
      int32_t e = deliver();
      if (e != 0) return e;
      if (!inflater_->pending().empty()) return 0;  // the tail holds back; try later
      if (inflater_->error() != 0) break;
      size_t n = inflater_->inflate(in.subspan(used));
      used += n;
      if (n == 0 && inflater_->pending().empty()) break;
    }
    return data_errors ? inflater_->error() : 0;
  }

  // As pump() without input, until every decoded byte has gone to the tail. Flushes,
  // annotations and advice never overtake output; errors of the data are left to write()
  // and the end of the stream.
  int32_t drain_held() override {
    return drain_fully(
        [this] {
          size_t unused = 0;
          return pump({}, unused, false);
        },
        [this] { return inflater_->pending().size(); });
  }

  int32_t deliver() {
    return write_runs([this] { return inflater_->pending(); },
                      [this](size_t n) {
                        if (zlib_) adler_.update(inflater_->pending().first(n));
                        inflater_->deliver(n);
                      });
  }

  std::unique_ptr<Inflater> inflater_;
  const bool zlib_;
  // The framing bytes: CMF, FLG, then the four of the trailer.
  std::array<uint8_t, 6> frame_{};
  size_t frame_count_ = 0;
  size_t trailer_count_ = 0;
  bool header_checked_ = false;
  int32_t frame_error_ = 0;
  Adler32 adler_;
};

}  // namespace

PipeSlot create_inflate(PipeSlot slot) { return install_filter<InflationModule>(slot, false); }

PipeSlot create_zlib_inflate(PipeSlot slot) { return install_filter<InflationModule>(slot, true); }

}  // namespace owl

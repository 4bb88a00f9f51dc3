#include "pipeline/inflate.h"

#include <algorithm>
#include <memory>

#include "pipeline/holding_filter.h"
#include "pipeline/inflater.h"

namespace owl {

namespace {

class InflationModule final : public HoldingFilter {
 public:
  InflationModule() : HoldingFilter(kMagicInflate, "Inflation Module"), inflater_(std::make_unique<Inflater>()) {}
  ~InflationModule() override { tail_.reset(); }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    size_t used = 0;
    error = pump(bytes, used, true);
    return used;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes != 0) return 0;
    int32_t e = drain_held();
    if (e != 0) return e;
    if (!depth_.open()) {
      e = inflater_->end_status();
      if (e != 0) return e;
    }
    return tail_ ? tail_->sizeAdvise(0) : kNoTail;
  }

 private:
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
    return write_runs([this] { return inflater_->pending(); }, [this](size_t n) { inflater_->deliver(n); });
  }

  std::unique_ptr<Inflater> inflater_;
};

}  // namespace

PipeSlot create_inflate(PipeSlot slot) { return install_filter<InflationModule>(slot); }

}  // namespace owl

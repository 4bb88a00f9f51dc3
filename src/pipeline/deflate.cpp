#include "pipeline/deflate.h"

#include <memory>

#include "pipeline/annotation.h"
#include "pipeline/deflater.h"

namespace owl {

namespace {

// Set while a Deflation Module exists.
bool g_deflater_in_use = false;

class DeflationModule final : public FilterModule {
 public:
  DeflationModule(const DeflateLevel& level, std::unique_ptr<Fifo> fifo)
      : FilterModule(kMagicDeflate, "Deflation Module"),
        fifo_(std::move(fifo)),
        deflater_(std::make_unique<Deflater>(level, *fifo_)) {
    g_deflater_in_use = true;
  }
  ~DeflationModule() override {
    tail_.reset();
    deflater_.reset();
    fifo_.reset();
    g_deflater_in_use = false;
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    if (finished_) {  // the stream has ended; more data would be lost
      error = OWLERR_SIZEADVISE;
      return 0;
    }
    deflater_->compress(bytes);
    error = deflater_->error();
    if (error == 0) error = send();
    return bytes.size();
  }

  int32_t flush() override {
    int32_t e = send_all();
    if (e != 0) return e;
    return tail_ ? tail_->flush() : kNoTail;
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    int32_t e = send_all();
    if (e != 0) return e;
    if (!tail_) return kNoTail;
    e = tail_->annotate(origin, type, data);
    if (e == 0) depth_.count(type);
    return e;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes != 0) return 0;
    if (!depth_.open() && !finished_) {
      deflater_->finish();
      finished_ = true;
      if (deflater_->error() != 0) return deflater_->error();
    }
    int32_t e = send_all();
    if (e != 0) return e;
    return tail_ ? tail_->sizeAdvise(0) : kNoTail;
  }

 private:
  // Writes the fifo to the tail until it is empty, the tail fails or takes nothing.
  int32_t send() {
    for (std::span<const uint8_t> run = fifo_->peek(); !run.empty(); run = fifo_->peek()) {
      if (!tail_) return kNoTail;
      int32_t e = 0;
      size_t n = tail_->write(run, e);
      fifo_->consume(std::min(n, run.size()));
      if (e != 0) return e;
      if (n == 0) return 0;
    }
    return 0;
  }

  int32_t send_all() {
    return drain_fully([this] { return send(); }, [this] { return fifo_->size(); });
  }

  std::unique_ptr<Fifo> fifo_;
  std::unique_ptr<Deflater> deflater_;
  ScopeDepth depth_;
  bool finished_ = false;
};

}  // namespace

PipeSlot create_deflate(PipeSlot slot, int level, const FifoDesc* fifo) {
  const DeflateLevel* tuning = deflate_level(level);
  if (slot == nullptr || tuning == nullptr || g_deflater_in_use) return nullptr;
  std::unique_ptr<Fifo> f = fifo_desc_or_default(fifo).create();
  if (!f) return nullptr;
  return install_filter<DeflationModule>(slot, *tuning, std::move(f));
}

}  // namespace owl

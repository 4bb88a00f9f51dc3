/*
 * Feeds the stream to a deflater that writes into a fifo, and moves the fifo's contents on to the
 * tail after each write. Closing the stream adds the deflater's last output to the same fifo, so
 * compressed bytes leave in the order they were made. A flag shared by the whole program keeps a
 * second module from being created.
 */
#include "pipeline/deflate.h"

#include <memory>

#include "pipeline/deflater.h"
#include "pipeline/holding_filter.h"

namespace owl {

namespace {

// Set while a Deflation Module exists.
bool g_deflater_in_use = false;

class DeflationModule final : public HoldingFilter {
 public:
  DeflationModule(const DeflateLevel& level, std::unique_ptr<Fifo> fifo)
      : HoldingFilter(kMagicDeflate, "Deflation Module"),
        fifo_(std::move(fifo)),
        deflater_(std::make_unique<Deflater>(level, *fifo_)) {
    g_deflater_in_use = true;
  }
  ~DeflationModule() override {
    tail_.reset();
    // The deflater was built over *fifo_, so it goes first; the flag is cleared last, once its
    // state is released.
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
    // All input counts as taken even when the tail fails, since its compressed form is already
    // with the deflater or in the fifo.
    return bytes.size();
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes != 0) return 0;
    if (!depth_.open() && !finished_) {
      deflater_->finish();
      // Set before the error check, so that repeated advice of 0 only drains the fifo and never
      // ends the stream twice.
      finished_ = true;
      if (deflater_->error() != 0) return deflater_->error();
    }
    int32_t e = drain_held();
    if (e != 0) return e;
    return tail_ ? tail_->sizeAdvise(0) : kNoTail;
  }

 private:
  int32_t send() {
    return write_runs([this] { return fifo_->peek(); }, [this](size_t n) { fifo_->consume(n); });
  }

  int32_t drain_held() override {
    return drain_fully([this] { return send(); }, [this] { return fifo_->size(); });
  }

  std::unique_ptr<Fifo> fifo_;
  std::unique_ptr<Deflater> deflater_;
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

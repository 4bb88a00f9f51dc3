#include "pipeline/split.h"

#include <algorithm>
#include <cstring>

#include "env/secure_mem.h"
#include "pipeline/annotation.h"

namespace owl {

namespace {

constexpr size_t kChunk = 16384;

class Split final : public PipeModule {
 public:
  Split() : PipeModule(kMagicSplit, "Split module"), held_(kChunk) {}

  ~Split() override {
    outputs_[0].reset();
    outputs_[1].reset();
  }

  PipeSlot output_slot(size_t i) { return &outputs_[i]; }

  PipeSlot add_output() {
    if (count_ >= 2) return nullptr;
    return &outputs_[count_++];
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = deliver_held();
    if (error != 0 || held_pos_ < held_len_) return 0;

    size_t done = 0;
    while (done < bytes.size()) {
      std::span<const uint8_t> chunk = bytes.subspan(done, std::min(kChunk, bytes.size() - done));

      if (!outputs_[0]) {
        error = OWLERR_BADPARAM;
        return done;
      }
      int32_t e1 = 0;
      size_t n1 = write_all(*outputs_[0], chunk, e1);
      if (e1 != 0 || n1 < chunk.size()) {
        // Output 1 failed or took only part: the producer offers the rest again, output 2
        // is owed exactly the part that output 1 took (an error may come with all of it).
        hold(chunk.first(n1), 0);
        error = e1;
        return done + n1;
      }

      if (count_ == 2) {
        int32_t e2 = outputs_[1] ? 0 : OWLERR_BADPARAM;
        size_t n2 = e2 == 0 ? write_all(*outputs_[1], chunk, e2) : 0;
        if (e2 != 0 || n2 < chunk.size()) {
          // The chunk counts as taken; output 2 receives the rest (if any) before any new
          // data.
          hold(chunk, n2);
          error = e2;
          return done + chunk.size();
        }
      }
      done += chunk.size();
    }
    return done;
  }

  int32_t flush() override {
    int32_t e = deliver_all_held();
    if (e != 0) return e;
    for (size_t i = 0; i < count_; ++i) {
      if (!outputs_[i]) return OWLERR_BADPARAM;
      e = outputs_[i]->flush();
      if (e != 0) return e;
    }
    return 0;
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    int32_t e = deliver_held();
    if (e != 0) return e;
    if (!outputs_[0]) return OWLERR_BADPARAM;
    int32_t result = outputs_[0]->annotate(origin, type, data);
    if (result == 0) depth_.count(type);
    return result;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    int32_t e = deliver_all_held();
    if (e != 0) return e;
    if (!outputs_[0]) return OWLERR_BADPARAM;
    e = outputs_[0]->sizeAdvise(bytes);
    if (e != 0 || count_ < 2 || depth_.open()) return e;
    if (!outputs_[1]) return OWLERR_BADPARAM;
    return outputs_[1]->sizeAdvise(bytes);
  }

 private:
  /// Keeps chunk[from..] for output 2.
  void hold(std::span<const uint8_t> chunk, size_t from) {
    if (count_ < 2) return;
    held_len_ = chunk.size() - from;
    held_pos_ = 0;
    if (held_len_ > 0) std::memcpy(held_.data(), chunk.data() + from, held_len_);
  }

  /// Delivers the held bytes to output 2 from the remembered position on. Returns an
  /// error code; the bytes are still held (at least partly) when output 2 held back.
  int32_t deliver_held() {
    if (held_pos_ < held_len_) {
      if (!outputs_[1]) return OWLERR_BADPARAM;
      int32_t e = 0;
      held_pos_ += write_all(*outputs_[1], std::span<const uint8_t>(held_.data() + held_pos_, held_len_ - held_pos_), e);
      if (e != 0) return e;
      if (held_pos_ < held_len_) return 0;
    }
    if (held_len_ > 0) {
      secure_wipe(held_.data(), held_len_);
      held_len_ = 0;
      held_pos_ = 0;
    }
    return 0;
  }

  /// Delivers every held byte, as a flush or an advice must not reach output 2 ahead of
  /// them. Output 2 taking nothing kMaxStalls times in a row fails with OWLERR_GENERIC.
  int32_t deliver_all_held() {
    return drain_fully([this] { return deliver_held(); }, [this] { return held_len_ - held_pos_; });
  }

  std::unique_ptr<PipeModule> outputs_[2];
  size_t count_ = 1;
  SecureBytes held_;
  size_t held_len_ = 0;
  size_t held_pos_ = 0;
  ScopeDepth depth_;
};

}  // namespace

PipeSlot create_split(PipeSlot slot) {
  if (slot == nullptr) return nullptr;
  try {
    auto split = std::make_unique<Split>();
    Split* raw = split.get();
    raw->output_slot(0)->swap(*slot);
    *slot = std::move(split);
    return raw->output_slot(0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

PipeSlot split_add_output(PipeModule& split) {
  if (split.magic() != kMagicSplit) return nullptr;
  auto* s = dynamic_cast<Split*>(&split);
  return s != nullptr ? s->add_output() : nullptr;
}

}  // namespace owl

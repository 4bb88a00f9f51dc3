// A filter module that holds output on its way to the tail (compressed bytes in a fifo,
// decoded bytes in a window, converted or enciphered bytes in a buffer). Flushes and
// annotations pass on only after drain_held() has moved everything downstream, so they
// never overtake data; annotate keeps the scope depth.
#pragma once

#include <algorithm>
#include <span>

#include "pipeline/annotation.h"
#include "pipeline/pipe_module.h"

namespace owl {

class HoldingFilter : public FilterModule {
 public:
  using FilterModule::FilterModule;

  int32_t flush() override {
    int32_t e = drain_held();
    if (e != 0) return e;
    return tail_ ? tail_->flush() : kNoTail;
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    int32_t e = drain_held();
    if (e != 0) return e;
    if (!tail_) return kNoTail;
    e = tail_->annotate(origin, type, data);
    if (e == 0) depth_.count(type);
    return e;
  }

 protected:
  /// Moves everything held to the tail; a tail that keeps taking nothing fails it.
  virtual int32_t drain_held() = 0;

  /// Writes the runs that peek() returns to the tail, passing to consume(n) what it took,
  /// until peek() is empty, the tail fails or takes nothing.
  template <typename Peek, typename Consume>
  int32_t write_runs(Peek&& peek, Consume&& consume) {
    for (std::span<const uint8_t> run = peek(); !run.empty(); run = peek()) {
      if (!tail_) return kNoTail;
      int32_t e = 0;
      size_t n = tail_->write(run, e);
      consume(std::min(n, run.size()));
      if (e != 0) return e;
      if (n == 0) return 0;
    }
    return 0;
  }

  ScopeDepth depth_;
};

}  // namespace owl

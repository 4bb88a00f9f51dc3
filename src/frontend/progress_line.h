// The progress line of long commands (-a, -c): once the work has run for about a second,
// one line on standard error that is rewritten in place ("Checking signatures: 120 of
// 900 keys"), and cleared at the end. Nothing is shown when standard error is not a
// terminal, so that logs and pipes get no carriage returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "keydb/ring_pool.h"

namespace owl {

class ProgressLine {
 public:
  /// label starts the line. shown_after is how long the work runs before the line
  /// appears.
  explicit ProgressLine(std::string label, std::chrono::milliseconds shown_after = std::chrono::seconds(1));
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  /// done of total, shown when the line is due (at most ten times a second).
  void update(size_t done, size_t total);
  /// Clears the line, when one was shown.
  void finish();
  bool shown() const { return shown_; }

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds after_;
  bool terminal_ = false;
  bool shown_ = false;
  size_t width_ = 0;
};

/// Shows the progress of the signature checks over pool while it lives: the pool's
/// context gets the line as its check_progress hook, and has it no more afterwards.
class CheckProgress {
 public:
  CheckProgress(RingPool* pool, std::string label,
                std::chrono::milliseconds shown_after = std::chrono::seconds(1));
  ~CheckProgress();
  CheckProgress(const CheckProgress&) = delete;
  CheckProgress& operator=(const CheckProgress&) = delete;

 private:
  static void report(void* arg, size_t done, size_t total);
  RingPool* pool_;
  ProgressLine line_;
};

}  // namespace owl

// The progress line of long commands (-a, -c): once the work has run for about a second,
// one line on standard error that is rewritten in place ("Checking signatures: 120 of
// 900 keys", or "Reading keys: 120 keys" while the total is not known), and cleared at
// the end. One line may serve the steps of a command in turn, each under its own label. Nothing is shown when standard error is not a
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

  /// done of total (total 0: not known), shown when the line is due (at most ten times a
  /// second).
  void update(size_t done, size_t total);
  /// The label of the next step; the time the line waits for still counts from the start.
  void set_label(std::string label) { label_ = std::move(label); }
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
  /// The same on a line the caller keeps across several steps; the line is cleared (not
  /// ended) when this goes, so that what the step prints next stands on a line of its own.
  CheckProgress(RingPool* pool, ProgressLine* line);
  ~CheckProgress();
  CheckProgress(const CheckProgress&) = delete;
  CheckProgress& operator=(const CheckProgress&) = delete;

 private:
  static void report(void* arg, size_t done, size_t total);
  void attach();
  RingPool* pool_;
  ProgressLine own_;
  ProgressLine* line_;
};

}  // namespace owl

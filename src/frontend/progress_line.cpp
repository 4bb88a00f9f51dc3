#include "frontend/progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "env/output.h"

namespace owl {

ProgressLine::ProgressLine(std::string label, std::chrono::milliseconds shown_after)
    : label_(std::move(label)),
      start_(std::chrono::steady_clock::now()),
      last_(start_),
      after_(shown_after),
      terminal_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(size_t done, size_t total) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < after_) return;
  if (shown_ && now - last_ < std::chrono::milliseconds(100) && done < total) return;
  last_ = now;
  char text[128];
  const int n = total == 0 ? std::snprintf(text, sizeof text, "\r%s: %zu keys", label_.c_str(), done)
                           : std::snprintf(text, sizeof text, "\r%s: %zu of %zu keys", label_.c_str(), done, total);
  if (n <= 0) return;
  std::string line(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  const size_t width = line.size() - 1;
  if (width < width_) line.append(width_ - width, ' ');  // over what a longer line left
  width_ = width;
  (void)output_write_all(stderr, line.data(), line.size());
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::finish() {
  if (!shown_) return;
  std::string clear(width_ + 2, ' ');  // carriage return, blanks, carriage return
  clear.front() = '\r';
  clear.back() = '\r';
  (void)output_write_all(stderr, clear.data(), clear.size());
  std::fflush(stderr);
  shown_ = false;
}

CheckProgress::CheckProgress(RingPool* pool, std::string label, std::chrono::milliseconds shown_after)
    : pool_(pool), own_(std::move(label), shown_after), line_(&own_) {
  attach();
}

CheckProgress::CheckProgress(RingPool* pool, ProgressLine* line) : pool_(pool), own_(std::string()), line_(line) {
  attach();
}

void CheckProgress::attach() {
  if (pool_ == nullptr) return;
  KeyDbContext context = pool_->context();
  context.check_progress = report;
  context.check_progress_arg = line_;
  pool_->set_context(context);
}

CheckProgress::~CheckProgress() {
  if (pool_ != nullptr) {
    KeyDbContext context = pool_->context();
    context.check_progress = nullptr;
    context.check_progress_arg = nullptr;
    pool_->set_context(context);
  }
  line_->finish();
}

void CheckProgress::report(void* arg, size_t done, size_t total) {
  static_cast<ProgressLine*>(arg)->update(done, total);
}

}  // namespace owl

/*
 * Walks the argument vector one character or one argument at a time, with mode_ recording whether
 * position_ stands at an unread argument, inside a bundle, or on a plain argument already handed
 * out.
 */
#include "frontend/arg_scanner.h"

namespace owl {

bool ArgScanner::advance() {
  --remaining_;
  if (remaining_ <= 0) {
    position_ = nullptr;
    return false;
  }
  ++next_slot_;
  position_ = argv_[next_slot_];
  return true;
}

int ArgScanner::next() {
  if (mode_ < 0 || position_ == nullptr || (mode_ == kInBundle && *position_ == '\0')) {
    bool was_after_dash = mode_ == kAfterDoubleDash;
    if (!advance()) return -1;
    if (was_after_dash) return 0;  // every argument after "--" is plain
    mode_ = kAtStart;
  }
  if (mode_ == kAtStart) {
    mode_ = kPlain;
    const char* arg = position_;
    if (arg[0] != '-' || arg[1] == '\0') return 0;
    if (arg[1] == '-' && arg[2] == '\0') {
      if (!advance()) return -1;
      mode_ = kAfterDoubleDash;
      return 0;
    }
    mode_ = kInBundle;
    ++position_;
  }
  // Inside a bundle.
  char c = *position_++;
  if (*position_ == '\0') {
    // In "-o file" the scan returns 'o' with position_ on "file"; left untaken, kAtStart makes the
    // next call scan it as a new argument.
    advance();  // the candidate argument is the whole next one, or none
    mode_ = kAtStart;
  }
  return static_cast<unsigned char>(c);
}

const char* ArgScanner::take_argument() {
  const char* arg = position_;
  position_ = nullptr;
  return arg;
}

}  // namespace owl

// The command-line scanner: option letters in bundles ("-lla"), option arguments taken
// from the rest of a bundle or from the next argument ("-ofile", "-o file"), plain
// arguments, and "--" after which every argument is plain.
#pragma once

#include <cstdint>

namespace owl {

class ArgScanner {
 public:
  /// Scans argv[1] .. argv[argc - 1]; argv[0] is the program name.
  ArgScanner(int argc, char* const* argv) : argv_(argv), remaining_(argc) {}

  /// The next option character, 0 for a plain argument (it is then position()), or -1 at
  /// the end. After an option character, position() is the candidate for its argument:
  /// the rest of the bundle when characters followed, else the whole next argument (null
  /// when none is left). A candidate that is not taken is scanned as a new argument.
  int next();

  /// The current place inside the current argument, the whole current argument, or null.
  const char* position() const { return position_; }

  /// Takes the option argument candidate and clears it, so that the next call advances.
  /// Null when there is none.
  const char* take_argument();

  /// True while unscanned letters of the current bundle remain.
  bool in_bundle() const {
    return mode_ == kInBundle && position_ != nullptr && *position_ != '\0';
  }
  /// The next letter of the bundle (in_bundle() must hold) and stepping past it.
  char peek_bundle() const { return *position_; }
  void skip_bundle_char() { ++position_; }

  /// True once a "--" argument has been seen.
  bool after_double_dash() const { return mode_ == kAfterDoubleDash; }

 private:
  static constexpr int kAtStart = 0;
  static constexpr int kInBundle = 1;
  static constexpr int kPlain = -1;
  static constexpr int kAfterDoubleDash = -2;

  // Moves to the next argument; false (and no position) when none is left.
  bool advance();

  char* const* argv_;
  const char* position_ = nullptr;
  int next_slot_ = 0;  // the argument-vector slot of the current argument
  int remaining_;      // arguments not yet reached, the program name included at the start
  int mode_ = kAtStart;
};

}  // namespace owl

// What the option parser hands to the command handlers.
#pragma once

#include <cstdint>

namespace owl {

class KeyHandle;  // a key of the key object interface

struct CommandOptions {
  static constexpr int32_t kMaxModifiers = 4;

  /// Modifier letters that followed the command letter in its bundle ("-ll", "-rs",
  /// "-xa"), in order of appearance; at most four are kept.
  char modifiers[kMaxModifiers] = {};
  int32_t modifier_count = 0;
  /// Argument of -o; null also when it was exactly "-" (standard output).
  const char* output_file = nullptr;
  /// Argument of -K.
  const char* keyring_file = nullptr;
  /// Argument of -u.
  const char* signing_user_id = nullptr;
  /// The key chosen for -u before the command runs.
  KeyHandle* signing_key = nullptr;
  /// The command letter, 0 when none.
  char command = 0;
  /// Set by -q; nothing in this program consults it.
  bool quiet = false;

  bool has_modifier(char c) const {
    for (int32_t i = 0; i < modifier_count; ++i) {
      if (modifiers[i] == c) return true;
    }
    return false;
  }
  void add_modifier(char c) {
    if (modifier_count < kMaxModifiers) modifiers[modifier_count++] = c;
  }
};

}  // namespace owl

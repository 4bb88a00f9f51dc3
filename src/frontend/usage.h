// Usage summary and version notice. Both print to standard output and end the program
// through program_exit.
#pragma once

#include <cstdint>

namespace owl {

/// Application identities of the tools that share this library; owlk is 16.
enum AppIdentity : int32_t {
  APP_ENCRYPT = 1,
  APP_SIGN = 2,
  APP_VERIFY = 4,
  APP_OLDSTYLE = 8,
  APP_KEYS = 16,
};

/// The identity whose usage summary show_usage prints (owlk sets APP_KEYS at start).
void set_app_identity(int32_t identity);
int32_t app_identity();

/// The usage summary of an identity; any other identity gives
/// "\nUsage summary unavailable for this program.\n\n".
const char* usage_text(int32_t identity);

/// The version notice, ending with the line "Version:  linux50ib8".
const char* version_text();

/// Prints the usage summary of the application identity and calls program_exit(status).
[[noreturn]] void show_usage(int32_t status);

/// Prints the version notice and calls program_exit(0).
[[noreturn]] void show_version();

}  // namespace owl

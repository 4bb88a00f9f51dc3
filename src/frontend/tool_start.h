// What owls and owlv share with owlk: the start-up (application and library settings,
// configuration files, the message catalogue, signal handlers, the seed file written at
// exit), "+name=value" overrides, -h / --help, --version, and the keyrings opened once,
// read-only, as the global key database.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "env/ui_callbacks.h"

namespace owl {

class KeyHandle;

/// The command line of a signing or verifying tool.
struct ToolArgs {
  /// Flag letters given (of the tool's set), in any order.
  std::vector<char> flags;
  const char* output = nullptr;   // -o (null also for "-")
  bool output_stdout = false;     // -o -
  const char* user_id = nullptr;  // -u
  std::vector<const char*> recipients;  // each -r (a tool whose letters hold 'r')
  std::vector<const char*> files;
  bool has(char c) const;
};

/// Whether the user turned the boolean setting id on, in a settings file or on the command
/// line. The program's own defaults do not count: the stored preference Armor is on, yet
/// the tools armor only when asked to.
bool user_setting_on(const Env* env, int32_t id);

/// The start-up every program of the suite makes: application settings, signal handlers,
/// configuration files and the message catalogue, the exit routine's seed writer and
/// interrupt exit, then the library settings, which become the global Env (context.env).
/// A failure is reported here; returns 0 or its negative code.
[[nodiscard]] int32_t suite_startup(int* argc, const char* name, UiCallbacks& callbacks, UiContext& context);

/// Starts a tool: identity is its application identity (usage.h), name its program name,
/// letters the flag letters it takes beside -o, -u (when takes_user) and -h; an 'r' among
/// them takes an argument each time (-r userid). Fills the
/// callbacks' report slot and the context. Ends the process itself for usage errors
/// (status 7, after the usage summary), -h and --version; returns a negative code when the
/// start-up failed (already reported), else 0 with the global key database open.
[[nodiscard]] int32_t tool_startup(int* argc, char** argv, int32_t identity, const char* name,
                                   std::string_view letters, bool takes_user, UiCallbacks& callbacks,
                                   UiContext& context, ToolArgs& args);

}  // namespace owl

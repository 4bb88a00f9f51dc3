// The option parser of owlk: command letters and their modifiers, -o -u -K -q -v -h,
// long options (--revoke, --revokes, --version, --name[=value]) and "+name[=value]"
// configuration overrides, which go into the global Env at priority 20.
#pragma once

#include <cstdint>
#include <vector>

#include "env/env.h"
#include "env/ui_callbacks.h"
#include "frontend/command_options.h"

namespace owl {

/// How parsing ended. kContinue: run the command; kUsage: show_usage(status); kExit:
/// program_exit(status) (messages, or the licence text, are already printed); kVersion:
/// show_version().
enum class ParseStop { kContinue, kUsage, kExit, kVersion };

struct ParseOutcome {
  ParseStop stop = ParseStop::kContinue;
  int32_t status = 0;
};

/// Parses argv[1..argc-1] into options and the plain arguments (user IDs, file names),
/// printing the parser's messages at the error level. Configuration overrides are applied
/// to env through the callbacks' report slot. Plain arguments point into argv.
ParseOutcome parse_command_line(int argc, char** argv, CommandOptions& options,
                                std::vector<const char*>& plain, const UiCallbacks* callbacks,
                                UiContext* context, Env* env);

/// The licence text printed by --license.
const char* licence_text();

}  // namespace owl

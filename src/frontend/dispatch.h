// The command table of owlk: one handler per command letter.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "env/env.h"
#include "env/ui_callbacks.h"
#include "frontend/command_options.h"

namespace owl {

/// Everything a command handler may need. argv holds only the plain arguments (user IDs,
/// file names) and argc is their number.
struct CommandRequest {
  const CommandOptions* options = nullptr;
  int argc = 0;
  const char* const* argv = nullptr;
  Env* env = nullptr;  // the global Env
  UiContext* ui = nullptr;
  /// Where a failing command may say what its failure was about (the file and the
  /// reason, which parameter was wrong); printed after the error report. May be null.
  std::string* detail = nullptr;
};

/// Sets the detail of a failure, when the request has room for one.
inline void set_failure_detail(const CommandRequest& request, std::string text) {
  if (request.detail != nullptr) *request.detail = std::move(text);
}

/// Returns 0 or a negative error code.
using CommandHandler = int32_t (*)(const CommandRequest& request);

struct CommandEntry {
  char letter;
  const char* name;
  CommandHandler handler;
  // Whether the command may change the keyrings: they are then opened writable (the
  // exclusive locks), and its changes are committed when it succeeds and reverted when it
  // fails (finish_change, by dispatch_command). Otherwise they are opened read-only.
  bool changes_keyrings = true;
};

/// The command table: a c d e g k l r s x.
std::span<const CommandEntry> command_table();

/// The entry of a command letter, or null.
const CommandEntry* find_command(char letter);

/// Whether the keyrings are opened writable for this command letter (false for no
/// command or an unknown one).
bool command_changes_keyrings(char letter);

/// Runs the handler of request.options->command; -241 (OWLERR_UNKNOWN_ARGUMENT) when
/// there is no command letter or an unrecognised one. For a command that changes the
/// keyrings it then ends the change of the global key database (finish_change): the one
/// place where a command's changes are committed, or reverted after a failure.
[[nodiscard]] int32_t dispatch_command(const CommandRequest& request);

/// The handler of a command that this build does not have yet: says so at the error level
/// (COMMAND_NOT_AVAILABLE with the letter) and fails with OWLERR_GENERIC (status 255). It
/// never pretends to succeed.
[[nodiscard]] int32_t command_not_available(const CommandRequest& request);

}  // namespace owl

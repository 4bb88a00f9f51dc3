#include "frontend/dispatch.h"

#include "env/errors.h"
#include "frontend/check_cmd.h"
#include "frontend/list_cmd.h"
#include "frontend/messages.h"

namespace owl {

namespace {

constexpr CommandEntry kCommands[] = {
    {'a', "add keys from files", command_not_available},
    {'c', "check signatures", check_command},
    {'d', "disable or enable a key", command_not_available},
    {'e', "edit a key", command_not_available},
    {'g', "generate a key pair", command_not_available},
    {'k', "revoke a key or a signature", command_not_available},
    {'l', "list keys", list_command},
    {'r', "remove a key, user ID or signature", command_not_available},
    {'s', "sign (certify) a key", command_not_available},
    {'x', "extract keys", command_not_available},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(char letter) {
  if (letter == 0) return nullptr;
  for (const CommandEntry& e : kCommands) {
    if (e.letter == letter) return &e;
  }
  return nullptr;
}

int32_t dispatch_command(const CommandRequest& request) {
  if (request.options == nullptr) return OWLERR_UNKNOWN_ARGUMENT;
  const CommandEntry* entry = find_command(request.options->command);
  if (entry == nullptr) return OWLERR_UNKNOWN_ARGUMENT;
  return entry->handler(request);
}

int32_t command_not_available(const CommandRequest& request) {
  char letter = request.options != nullptr ? request.options->command : 0;
  (void)print_msg_err(1, 2, "COMMAND_NOT_AVAILABLE", letter != 0 ? letter : '?');
  return OWLERR_GENERIC;
}

}  // namespace owl

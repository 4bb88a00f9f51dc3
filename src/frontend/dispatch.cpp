/*
 * Maps a command letter to its handler and closes the keyring change that the handler leaves open.
 * The table drives everything: find_command searches it, command_changes_keyrings reads its flag,
 * and dispatch_command runs the entry and then hands the result to finish_change when the flag is
 * set and a global key set exists.
 */
#include "frontend/dispatch.h"

#include "env/errors.h"
#include "frontend/add_cmd.h"
#include "frontend/check_cmd.h"
#include "frontend/command_finish.h"
#include "frontend/disable_cmd.h"
#include "frontend/edit_cmd.h"
#include "frontend/extract_cmd.h"
#include "frontend/global_keydb.h"
#include "frontend/keygen_cmd.h"
#include "frontend/list_cmd.h"
#include "frontend/messages.h"
#include "frontend/remove_cmd.h"
#include "frontend/revoke_cmd.h"
#include "frontend/sign_cmd.h"

namespace owl {

namespace {

// Entries without a fourth value take the default changes_keyrings = true. A command that only
// reads must say false explicitly, as 'l' and 'x' do.
constexpr CommandEntry kCommands[] = {
    {'a', "add keys from files", add_command},
    {'c', "check signatures", check_command},
    {'d', "disable or enable a key", disable_command},
    {'e', "edit a key", edit_command},
    {'g', "generate a key pair", keygen_command},
    {'k', "revoke a key or a signature", revoke_command},
    {'l', "list keys", list_command, false},
    {'r', "remove a key, user ID or signature", remove_command},
    {'s', "sign (certify) a key", sign_command},
    {'x', "extract keys", extract_command, false},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// The result points into the static table, so it stays valid for the whole run and must not be
// freed.
const CommandEntry* find_command(char letter) {
  if (letter == 0) return nullptr;
  for (const CommandEntry& e : kCommands) {
    if (e.letter == letter) return &e;
  }
  return nullptr;
}

bool command_changes_keyrings(char letter) {
  const CommandEntry* entry = find_command(letter);
  return entry != nullptr && entry->changes_keyrings;
}

int32_t dispatch_command(const CommandRequest& request) {
  if (request.options == nullptr) return OWLERR_UNKNOWN_ARGUMENT;
  const CommandEntry* entry = find_command(request.options->command);
  if (entry == nullptr) return OWLERR_UNKNOWN_ARGUMENT;
  const int32_t rc = entry->handler(request);
  KeySet* set = global_keyset();
  // For 'l' the handler's code is returned as it is; for 'd' the code of finish_change replaces
  // it.
  if (!entry->changes_keyrings || set == nullptr) return rc;
  return finish_change(set->db(), rc);
}

int32_t command_not_available(const CommandRequest& request) {
  char letter = request.options != nullptr ? request.options->command : 0;
  (void)print_msg_err(1, 2, "COMMAND_NOT_AVAILABLE", letter != 0 ? letter : '?');
  return OWLERR_GENERIC;
}

}  // namespace owl

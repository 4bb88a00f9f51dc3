// Messages the keyring files give the user, and the settings they follow. The hook and
// the settings are process-wide (the program is single-threaded); see keydb_backend.h.
#pragma once

#include <cstdint>
#include <string_view>

namespace owl {

/// Hands a message to the notice hook (standard error when none is set): level 0 for
/// information, a negative code for an error.
void keydb_notice(int32_t level, std::string_view text);
/// How long a run waits for another run's lock on a keyring, in milliseconds.
int keydb_lock_wait_ms();

}  // namespace owl

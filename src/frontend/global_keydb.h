// The global key database of owlk: the -K keyring or the default public and secret
// keyrings, opened once after start-up (signatures checked, trust computed and committed
// at opening) and used by every command. Changes left uncommitted are written back by
// the exit routine; the at-exit action releases the database.
#pragma once

#include <cstdint>

#include "frontend/command_options.h"
#include "keydb/key_db.h"

namespace owl {

struct Env;

/// The whole-database set of the global key database, or nullptr when none is open.
KeySet* global_keyset();

/// Opens the global key database: with options.keyring_file that one file, writable and
/// treated like the public keyring (no secret keyring: operations on secret keys are
/// refused); otherwise the env's pubring and secring. On failure prints
/// UNABLE_TO_OPEN_KEYRING and the error report, and returns the code.
[[nodiscard]] int32_t open_global_keydb(const CommandOptions& options, Env* env);

/// Exit hook: commits the global key database when it has uncommitted changes (a failure
/// is reported). Does nothing when none is open.
int32_t write_back_global_keydb();

/// At-exit action: releases the global key database and clears the global.
void release_global_keydb();
/// The same at the end of the process: the ring pool is torn down as a whole afterwards.
void release_global_keydb_at_exit();

/// Makes set the global key database (taking a reference); for tests and tools.
void set_global_keyset(KeySet* set);

}  // namespace owl

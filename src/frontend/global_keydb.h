// The global key database of owlk: the -K keyring or the default public and secret
// keyrings, opened once after start-up (signatures checked and trust computed in memory;
// opening never writes), writable for a command that changes keys and read-only
// otherwise, and used by every command. A changing command's changes, and the trust
// computed with them, are committed after it succeeds and reverted after it fails
// (dispatch_command); what is still pending at exit is not written (a run stopped on the
// way). The at-exit action releases the database.
#pragma once

#include <cstdint>

#include "frontend/command_options.h"
#include "keydb/key_db.h"
#include "keydb/keydb_context.h"

namespace owl {

struct Env;

/// The whole-database set of the global key database, or nullptr when none is open.
KeySet* global_keyset();

/// Opens the global key database: with options.keyring_file that one file, treated like
/// the public keyring (no secret keyring: operations on secret keys are refused; read-only,
/// it must exist); otherwise the env's pubring and secring. Writable (exclusive locks,
/// missing keyrings created) when writable, else read-only (shared locks that never wait,
/// nothing created). On failure prints UNABLE_TO_OPEN_KEYRING and the error report, and
/// returns the code.
[[nodiscard]] int32_t open_global_keydb(const CommandOptions& options, Env* env, bool writable);

/// Exit hook: changes of the global key database that no command finished are dropped,
/// never written (the commands commit through dispatch_command). Returns 0.
int32_t write_back_global_keydb();

/// At-exit action: releases the global key database and clears the global.
void release_global_keydb();
/// The same at the end of the process: the ring pool is torn down as a whole afterwards.
void release_global_keydb_at_exit();

/// Makes set the global key database (taking a reference); for tests and tools.
void set_global_keyset(KeySet* set);

/// The commit hook that open_global_keydb gives the ring pool (keydb_context.h); for tests
/// that act at a chosen commit step of a whole run. Null (the default): none.
void set_global_commit_hook(CommitHook hook, void* arg);

}  // namespace owl

// The one exit routine of the program. Every orderly stop goes through program_exit: the
// end of a command, the usage and version paths, and the signal handlers.
//
// It lives at the bottom of the library graph so that every layer can reach it; the
// layers above hand it their part of the shutdown through hooks:
//   1. the keyring write-back (the key database registers it once the pool exists),
//   2. the seed-file write (the random pool registers it), run with the application Env
//      and the status; then the application Env is wiped and released,
//   3. standard input, output and error are closed; when standard output could not be
//      written in full, that is reported and a status of 0 becomes OWLERR_FILE_OPFAIL,
//   4. the dead part of the stack below the exit path is overwritten with zeros,
//   5. the process ends with the status (the platform keeps its low eight bits:
//      -241 becomes 15, -5 becomes 251).
#pragma once

#include <cstdint>

#include "env/env.h"

namespace owl {

/// Runs the exit steps above and ends the process. Never returns.
[[noreturn]] void program_exit(int32_t status);

/// Writes back every keyring file with pending changes and reports failures itself; a
/// failure (negative) becomes the exit status of a run that would have ended with 0.
using KeyringWritebackHook = int32_t (*)();
/// Mixes the status into the random pool and writes the seed file named by the
/// application Env's `randseed` setting.
using SeedWriteHook = void (*)(Env* app_env, int32_t status);

void exit_set_keyring_writeback(KeyringWritebackHook hook);
void exit_set_seed_writer(SeedWriteHook hook);

/// The application Env that the exit routine releases (it takes ownership); null for none.
void exit_set_app_env(Env* app_env);
Env* exit_app_env();

/// Margin of free stack left untouched by the wipe.
inline constexpr size_t kStackWipeMargin = 497;
/// Further room left below the reservation for the frames of the calls made from there:
/// the wipe itself, a first call resolved by the dynamic linker (which saves the vector
/// registers on the stack), the sanitizers' run-time.
inline constexpr size_t kStackWipeCallRoom = 16384;
/// Upper bound of the wipe, so that an unlimited stack does not make it touch memory the
/// program never used.
inline constexpr size_t kStackWipeLimit = size_t{1} << 20;

/// The number of bytes the stack wipe reserves below the current frame: the free stack
/// (from the lowest address the stack may reach up to the current frame) less the margin
/// and the call room, capped at kStackWipeLimit, rounded down to a multiple of 4; 0 when
/// the low end is unknown (null) or too little is free.
size_t stack_wipe_size(const void* current, const void* low_end);

}  // namespace owl

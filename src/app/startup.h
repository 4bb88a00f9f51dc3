// The two start-ups that run before any command, the preference layer over the library
// Env, and the seed-file write of the exit routine.
//
// The application start-up builds the application Env (reads the system and user
// configuration files with messages, loads the catalogue, feeds the seed file into the
// random pool). The library start-up builds the library Env, which becomes the global Env;
// it stores the preference defaults, derives the home directory and file names (creating
// the home directory with owner-only access when needed), re-reads the user configuration
// silently, creates the main random generator, reads the seed file again and creates the
// ring pool. Both derive the home directory the same way: the first element of OWLPATH,
// else HOME joined with ".owl", else the current directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "env/fileref.h"
#include "env/secure_mem.h"

namespace owl {

struct Env;
struct UiCallbacks;
struct UiContext;
class RingPool;

/// The application start-up. Stores the application Env in *env_slot (and as the global
/// Env). `stack_top` and `identity` are accepted for the shape of the call; the exit
/// routine finds the stack's extent itself. Returns 0 or the
/// catalogue's error code (after "Unable to load language file or use internal copy!").
/// Ends the process with status 17 when no Env can be made.
[[nodiscard]] int32_t app_startup(Env** env_slot, void* stack_top, const UiCallbacks* callbacks,
                                  UiContext* context, const char* identity);

/// The library start-up: 0, OWLERR_NOMEM, or the error of storing a keyring reference.
/// A second call only counts and, unless a preference changed since, repeats the home and
/// file setup.
[[nodiscard]] int32_t lib_startup();

/// The application Env (null before app_startup). It stays alive for the exit routine.
Env* app_env();
/// The ring pool of the library (null before lib_startup).
RingPool* lib_ring_pool();
/// Whether the library start-up read at least 24 bytes of seed file. The seed file is read
/// once per run (a regular file only, not through a symbolic link): when the application
/// start-up has read the same file, the library start-up takes that result.
bool seed_file_was_read();

/// The exit routine's random work: a keystroke event with the exit status as its code,
/// then the seed file named by the application Env replaced by 512 fresh bytes: written to
/// a new owner-only file beside it (O_EXCL, O_NOFOLLOW), synced and renamed onto the name,
/// so the old file is never truncated and a symbolic link there is replaced, not
/// followed. Returns the bytes written (0 when the new file cannot be made or written; the
/// old file then stays as it was).
size_t write_seed_file_at_exit(int status);

// ---- Preferences: a view on the library Env by preference number.

enum PrefType : uint8_t { PREF_INT, PREF_BOOL, PREF_STRING, PREF_BLOCK };

struct PrefRow {
  int number;
  const char* name;
  PrefType type;
  int32_t env_id;
  int32_t int_default;
  const char* string_default;  // null: none (not stored)
};

/// The preference table in number order.
std::span<const PrefRow> pref_table();
/// The row of a preference number, or null.
const PrefRow* pref_row(int number);

/// Integer and boolean preferences. Getters: 0 and the value, OWLERR_BADPARAM for a number
/// of another type. Setters store at priority 25 and set the dirty flag.
[[nodiscard]] int32_t pref_get_int(int number, int32_t& value);
[[nodiscard]] int32_t pref_set_int(int number, int32_t value);
[[nodiscard]] int32_t pref_get_bool(int number, bool& value);
[[nodiscard]] int32_t pref_set_bool(int number, bool value);
/// String preference into the caller's buffer: OWLERR_KEYDB_BUFFERTOOSHORT with the needed
/// length (text plus terminator) in `length` when the buffer is null or too small.
[[nodiscard]] int32_t pref_get_string(int number, char* buffer, size_t& length);
/// String preference as a new copy (empty when unset).
[[nodiscard]] int32_t pref_get_string(int number, std::string& out);
/// Stores a string preference (priority 25). Setting PubRing or SecRing also stores a file
/// reference of the new name into PubRingRef or PrivRingRef.
[[nodiscard]] int32_t pref_set_string(int number, const char* text);
/// Block preference: the same two forms as strings.
[[nodiscard]] int32_t pref_get_block(int number, uint8_t* buffer, size_t& length);
[[nodiscard]] int32_t pref_get_block(int number, SecureBytes& out);
[[nodiscard]] int32_t pref_set_block(int number, std::span<const uint8_t> block);
/// PubRingRef (400) and PrivRingRef (401) as file references.
[[nodiscard]] int32_t pref_get_fileref(int number, FileRefPtr& out);
[[nodiscard]] int32_t pref_set_fileref(int number, const FileRef& ref);
/// Clears the dirty flag; nothing is written.
void prefs_save();
bool prefs_dirty();

/// Releases both Envs, the generator and the pool, and forgets all start-up state (tests).
void startup_reset_for_tests();

}  // namespace owl

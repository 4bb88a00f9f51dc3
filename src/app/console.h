// Console interaction: keys, lines, yes/no questions, pass phrases, the overwrite question
// and keystroke entropy.
//
// On a terminal, keys are read one at a time without echo (the terminal is switched to
// non-canonical mode while a read is in progress and always put back, also on exit and on
// a signal). Input that is not a terminal (a pipe or a file) is read as typed text: end of
// input ends the line being read, nothing is flushed, and no question loops on closed input.
// Every key read is mixed into the random pool; keys from a terminal also earn entropy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace owl {

struct Env;
struct UiContext;

/// Returned by read_key at the end of non-terminal input.
inline constexpr int kKeyEof = -1;

/// Reads from this descriptor from now on (standard input by default; tests use a pipe or
/// a pseudo-terminal). Whether it is a terminal is decided here.
void console_set_input(int fd);
/// True when the input is a terminal.
bool console_is_terminal();
/// True once non-terminal input has reached its end (a question must not be repeated).
bool console_input_ended();
/// Puts the terminal back into the mode it had before the first key was read.
/// Async-signal-safe.
void console_restore_terminal();

/// Waits for one key and returns its code: 0..255 for a byte, 256 plus the final byte of an
/// escape sequence for an extended key, kKeyEof at the end of non-terminal input. The
/// interrupt key (code 3) raises the interrupt; a pending interrupt leaves through the exit
/// routine (see signals.h).
int read_key();
/// Discards pending keys on a terminal; with `wait`, then waits one second and repeats
/// until no key arrived during the last second. Does nothing on other input.
void flush_keys(bool wait);
/// Reads a line into buffer (size n, terminated); returns its length (at most n - 1).
size_t read_line(char* buffer, size_t n, bool echo);
/// Y/y gives 1, N/n gives 0, an empty line (or end of input) the default; anything else
/// prints ENTER_Y_OR_N with the default's letter and asks again.
int ask_yes_no(int default_answer, bool echo);
/// Prints ENTER_PASSPHRASE, reads a line (callers pass a 256-byte SecureArray) and prints
/// "\n"; returns the length.
size_t ask_passphrase(bool echo, char* buffer, size_t size);
/// A yes/no question (already printed) whose default is no, answered by the settings
/// where they say: `force` answers yes and `batchmode` no without reading; otherwise as
/// ask_yes_no(0, true).
int ask_yes_no_or_settings(const Env* env);
/// 0 when the file may be written; after UNABLE_TO_OVERWRITE_FILE, OWLERR_REFUSED when
/// `batchmode` refused it and OWLERR_CANCELLED when the user said no. `force` allows; a
/// file that cannot be opened does not exist; otherwise the user is asked (default no).
[[nodiscard]] int32_t confirm_overwrite(const Env* env, const char* file_name);
/// Collects random bits into the true pool until its estimate reaches `bits` (at most the
/// capacity): from keystrokes on a terminal, with the random device mixed in where it can
/// be used; without a terminal, from the device alone. Returns 0, or
/// OWLERR_KEYDB_NEEDMOREBITS (with a message) when neither can supply them.
[[nodiscard]] int32_t collect_keyboard_entropy(UiContext* context, unsigned bits);

}  // namespace owl

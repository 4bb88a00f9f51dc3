// Output at six levels, through the message catalogue or directly from a format.
//
// Level 0 (primary output) goes to standard output; information, questions, status,
// warnings and errors go to standard error. The stream table is empty until
// output_set_streams() runs at the end of start-up; until then nothing is printed.
//
// Arguments are typed (MsgArg): a text that does not fit its arguments is printed as it
// stands, unformatted, never with a mismatched argument. Text and character arguments are
// shown escaped (ArgText in msg_format.h); the format itself and print_bytes are not. The prefix and verbosity
// arguments are accepted for the shape of the calls and have no effect on the output.
// The printers return a code for callers that care; ignoring it is normal.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "env/msg_format.h"

namespace owl {

enum OutputLevel : int {
  OUT_PRI = 0,  // primary output
  OUT_INF = 1,  // information
  OUT_QRY = 2,  // question, prompt
  OUT_STA = 3,  // status
  OUT_WRN = 4,  // warning
  OUT_ERR = 5,  // error
};
inline constexpr int kOutputLevels = 6;

/// Fills the stream table: standard output for level 0, standard error for the others.
void output_set_streams();
/// Sets one level's stream (nullptr: that level prints nothing). For tests and tools.
void output_set_stream(int level, std::FILE* stream);
/// Whether the texts and characters in message arguments are shown with printable UTF-8
/// characters as they are (true) or with every byte above 0x7E escaped (false, the
/// default). Either way control bytes are escaped: arguments carry file names, command-line
/// words and user IDs, which must not drive the terminal (see shown_text.h).
void output_set_shown_utf8(bool utf8);
bool output_shown_utf8();
/// The stream of a level, or nullptr (also for a level outside 0..5).
std::FILE* output_stream(int level);

/// Writes `size` bytes to the stream and flushes it; a write that a signal interrupted
/// (EINTR) is taken up again. False when a write fails otherwise. The signal handlers are
/// installed with SA_RESTART, so the kernel restarts such writes itself; this covers a
/// stream whose writes it does not restart.
bool output_write_all(std::FILE* stream, const void* data, size_t size);

/// Looks `identifier` up for "us" and prints it at `level` formatted with `args`. 0 on
/// success; OWLERR_STRING_NOT_FOUND after printing "Error!  Unable to load string %s.\n";
/// OWLERR_STRING_NOT_IN_LANGUAGE after printing "The string %s is not defined in the
/// language %s.\n"; other lookup failures are returned silently.
int32_t print_msg_args(int level, int verbosity, int prefix, std::string_view identifier, MsgArgs args);

/// Formats `format` with `args` to the level's stream and flushes it; returns 0.
int32_t print_fmt_args(int level, int verbosity, int prefix, std::string_view format, MsgArgs args);

/// Writes bytes unchanged to the level's stream and flushes it (user IDs may hold any bytes).
void print_bytes(int level, std::span<const uint8_t> data);
void print_bytes(int level, std::string_view data);

namespace detail {
template <typename... A>
std::array<MsgArg, sizeof...(A)> msg_args(const A&... args) {
  return {MsgArg(args)...};
}
}  // namespace detail

// Catalogue printers, one per level.
template <typename... A>
int32_t print_msg_pri(std::string_view identifier, const A&... args) {
  return print_msg_args(OUT_PRI, 0, 0, identifier, detail::msg_args(args...));
}
template <typename... A>
int32_t print_msg_inf(int prefix, std::string_view identifier, const A&... args) {
  return print_msg_args(OUT_INF, 0, prefix, identifier, detail::msg_args(args...));
}
template <typename... A>
int32_t print_msg_qry(int prefix, std::string_view identifier, const A&... args) {
  return print_msg_args(OUT_QRY, 0, prefix, identifier, detail::msg_args(args...));
}
template <typename... A>
int32_t print_msg_sta(int prefix, std::string_view identifier, const A&... args) {
  return print_msg_args(OUT_STA, 0, prefix, identifier, detail::msg_args(args...));
}
template <typename... A>
int32_t print_msg_wrn(int prefix, int verbosity, std::string_view identifier, const A&... args) {
  return print_msg_args(OUT_WRN, verbosity, prefix, identifier, detail::msg_args(args...));
}
template <typename... A>
int32_t print_msg_err(int prefix, int verbosity, std::string_view identifier, const A&... args) {
  return print_msg_args(OUT_ERR, verbosity, prefix, identifier, detail::msg_args(args...));
}
template <typename... A>
int32_t print_msg(int level, int verbosity, int prefix, std::string_view identifier, const A&... args) {
  return print_msg_args(level, verbosity, prefix, identifier, detail::msg_args(args...));
}

// Direct printers: the same family with a format in place of an identifier.
template <typename... A>
int32_t print_fmt_pri(std::string_view format, const A&... args) {
  return print_fmt_args(OUT_PRI, 0, 0, format, detail::msg_args(args...));
}
template <typename... A>
int32_t print_fmt_inf(int prefix, std::string_view format, const A&... args) {
  return print_fmt_args(OUT_INF, 0, prefix, format, detail::msg_args(args...));
}
template <typename... A>
int32_t print_fmt_qry(int prefix, std::string_view format, const A&... args) {
  return print_fmt_args(OUT_QRY, 0, prefix, format, detail::msg_args(args...));
}
template <typename... A>
int32_t print_fmt_sta(int prefix, std::string_view format, const A&... args) {
  return print_fmt_args(OUT_STA, 0, prefix, format, detail::msg_args(args...));
}
template <typename... A>
int32_t print_fmt_wrn(int prefix, int verbosity, std::string_view format, const A&... args) {
  return print_fmt_args(OUT_WRN, verbosity, prefix, format, detail::msg_args(args...));
}
template <typename... A>
int32_t print_fmt_err(int prefix, int verbosity, std::string_view format, const A&... args) {
  return print_fmt_args(OUT_ERR, verbosity, prefix, format, detail::msg_args(args...));
}
template <typename... A>
int32_t print_fmt(int level, int verbosity, int prefix, std::string_view format, const A&... args) {
  return print_fmt_args(level, verbosity, prefix, format, detail::msg_args(args...));
}

}  // namespace owl

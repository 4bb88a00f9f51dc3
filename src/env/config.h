// Configuration: the option table, the text form of one setting ("name" or "name=value")
// shared by owl.cfg and the command line, and the configuration file reader.
//
// Every message goes through the report slot of UiCallbacks with the level -100
// (OWLERR_CONFIG) and the message codes 1650..1667; the line number is the first argument
// (unsigned, 0 on the command line), a name or value a counted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "env/env.h"
#include "env/ui_callbacks.h"

namespace owl {

enum ConfigType : int32_t {
  CONFIG_BOOL = 0,
  CONFIG_INT = 1,
  CONFIG_STRING = 2,
};

/// One row of the option table. For booleans min is "off" and max "on"; for strings max
/// bounds the length (at most max - 1 characters; 0 means no limit).
struct ConfigOption {
  const char* name;
  int32_t id;
  ConfigType type;
  int32_t min;
  int32_t max;
  bool command_line_only;
};

/// The text of a configuration file with one setting put in: every line that sets the
/// option `name` (by its name or a unique prefix of it, as the reader takes them) is
/// dropped and "name = value" is appended, so that the file now names that value once.
/// Every other line is kept as it stands.
std::string config_text_with_setting(std::string_view text, std::string_view name,
                                     std::string_view value);

/// The option table in table order.
std::span<const ConfigOption> config_option_table();

/// Lines of a configuration file hold at most this many characters after their leading
/// blanks, less one: a line that fills all of them is too long.
inline constexpr size_t kConfigLineBuffer = 130;
/// What follows the buffer's worth of a line is discarded up to this many characters; a
/// line that goes on beyond them is too long, and what comes after is read as more lines.
inline constexpr size_t kConfigMaxDiscard = 4096;
/// A configuration file is read up to this many bytes (it holds a few hundred): a name
/// that leads to an endless stream is not read to its end. A file cut there ends in a
/// line that is too long.
inline constexpr size_t kConfigMaxFileBytes = size_t{1} << 20;

/// Parses and applies one setting. line_number 0 is command-line mode: rows reserved for
/// the command line are allowed, an unknown name is an error (-102), and a boolean given
/// without "=" is set to its maximum. The command line is held to what a file accepts,
/// and more: a byte other than printable ASCII or tab (1665, -100), a setting with no name
/// (empty, blanks, "=1", "#x": 1651, -102) and a boolean or integer with "=" but no value
/// (1654 or 1657, -100) are errors there. Returns 0, -100 (OWLERR_CONFIG) or -102
/// (OWLERR_CONFIG_BADOPT); reported-but-uncounted troubles return 0. Settings refused by
/// the Env for their priority are dropped (integers silently, strings with message 1662).
/// Requires callbacks->report.
[[nodiscard]] int32_t config_parse_line(const UiCallbacks& callbacks, UiContext* context, Env* env,
                                        std::string_view line, uint32_t line_number,
                                        int32_t priority);

/// Applies one setting in command-line mode. -165 (OWLERR_UI_INVALID) when the callback
/// record or its report slot is missing; else the result of the line parser.
[[nodiscard]] int32_t config_apply_text(const UiCallbacks* callbacks, UiContext* context, Env* env,
                                        std::string_view text, int32_t priority);

/// Reads a configuration file into env at the given priority. A file that cannot be opened
/// is reported (1663) and is not an error. Reading stops at the third counted error. The
/// file is read with the bounds above, and a FIFO is waited on with the read interrupt
/// check between (env/bounded_read.h).
/// Returns 0, -100 when errors were counted (after 1666 or 1667), or -165 as above.
[[nodiscard]] int32_t config_read_file(const UiCallbacks* callbacks, UiContext* context, Env* env,
                                       const char* file_name, int32_t priority);

}  // namespace owl

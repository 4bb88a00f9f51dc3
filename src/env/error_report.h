// Error reports through the message catalogue: the text of a code is the catalogue
// entry named by its identifier ("OWLERR_NO_FILE"); codes outside the table use
// "UNKNOWN_ERROR", whose text takes the code as its one signed-integer argument.
#pragma once

#include <cstdint>
#include <string>

namespace owl {

/// Fetches the catalogue text ("us") of a code's identifier, or of "UNKNOWN_ERROR" for a
/// code not in the error table. Returns the catalogue's result: 0,
/// OWLERR_STRING_NOT_FOUND, OWLERR_STRING_NOT_IN_LANGUAGE or OWLERR_NOMEM.
[[nodiscard]] int32_t error_identifier_text(int32_t code, std::string& out);

/// Prints the report of a code at the error level: the catalogue text of its identifier
/// without arguments, or "UNKNOWN_ERROR" with the code. The prefix and verbosity are
/// passed through to the printer. Returns the printer's result.
int32_t report_error(int prefix, int verbosity, int32_t code);

}  // namespace owl

/*
 * Turns an error code into its catalogue text or a printed report by way of its identifier, with
 * one shared fallback entry for unlisted codes, which report_error prints with the number.
 */
#include "env/error_report.h"

#include "env/catalogue.h"
#include "env/errors.h"
#include "env/output.h"

namespace owl {

namespace {
constexpr const char* kUnknownError = "UNKNOWN_ERROR";
}

int32_t error_identifier_text(int32_t code, std::string& out) {
  const char* id = error_identifier(code);
  return catalogue_lookup(id != nullptr ? id : kUnknownError, kCatalogueLanguage, out);
}

int32_t report_error(int prefix, int verbosity, int32_t code) {
  const char* id = error_identifier(code);
  if (id != nullptr) return print_msg_err(prefix, verbosity, id);
  return print_msg_err(prefix, verbosity, kUnknownError, code);
}

}  // namespace owl

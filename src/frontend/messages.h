// Messages of the front end, named by catalogue identifier and printed at the error level.
// The catalogue printers are used when they are in the tree; until then the identifier
// and its arguments are printed plainly, so no message is ever lost.
#pragma once

#if __has_include("env/output.h")
#include "env/error_report.h"
#include "env/output.h"
#define OWL_FRONTEND_HAVE_CATALOGUE 1
#else
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "env/errors.h"

namespace owl {

namespace detail {
inline void put_plain_arg(char c) { std::fprintf(stderr, " '%c'", c); }
inline void put_plain_arg(const char* s) { std::fprintf(stderr, " \"%s\"", s != nullptr ? s : ""); }
inline void put_plain_arg(int32_t v) { std::fprintf(stderr, " %d", static_cast<int>(v)); }
}  // namespace detail

template <typename... A>
int32_t print_msg_err(int /*prefix*/, int /*verbosity*/, std::string_view identifier,
                      const A&... args) {
  std::fprintf(stderr, "%.*s", static_cast<int>(identifier.size()), identifier.data());
  (detail::put_plain_arg(args), ...);
  std::fputc('\n', stderr);
  return 0;
}

inline int32_t report_error(int /*prefix*/, int /*verbosity*/, int32_t code) {
  std::fprintf(stderr, "%s\n", error_text(code));
  return 0;
}

}  // namespace owl
#endif

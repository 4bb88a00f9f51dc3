// Path-string helpers used to build file names, and ";"-separated path lists.
//
// A file name part ends at the last "\", "/" or ":" of a path. path_join inserts the
// platform's separator ("/" here).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace owl {

inline constexpr char kPathSeparator = '/';

/// True for "\", "/" and ":".
constexpr bool is_path_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

/// Joins the non-empty parts, inserting kPathSeparator between two parts only when the
/// text so far does not already end in "\", "/" or ":". Empty parts are skipped.
std::string path_join(std::initializer_list<std::string_view> parts);

template <typename... P>
std::string path_join(const P&... parts) {
  return path_join({std::string_view(parts)...});
}

/// Plain concatenation.
std::string path_concat(std::string_view a, std::string_view b);

/// The path without the extension of its last component: cut at the last "." after the
/// last separator. A name without an extension stays whole, and so does a leading dot
/// of the last component (".owl" names a file, not an extension).
std::string path_strip_extension(std::string_view path);

/// The text before the last "\", "/" or ":"; "." when there is none; "/" for a name
/// directly under the root ("/x").
std::string path_directory(std::string_view path);

/// The text after the last "\", "/" or ":" (a view into `path`).
std::string_view path_file_name(std::string_view path);

/// The first element of a ";"-separated list; `rest` is the text after its ";", or none
/// when it was the last element.
std::string_view list_first(std::string_view list, std::optional<std::string_view>& rest);

/// `first` ";" `second`, or `second` ";" `first` when `second_first` is set; only
/// `second` when there is no first list.
std::string list_join(std::optional<std::string_view> first, std::string_view second, bool second_first);

}  // namespace owl

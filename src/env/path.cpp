/*
 * Builds and splits path strings, and takes apart or joins lists separated by semicolons. The
 * functions that look for a directory, file name or extension share one backward search for the
 * last separator and work on the text alone, without asking the file system. A returned
 * string_view points into the caller's text, which must outlive it.
 */
#include "env/path.h"

namespace owl {

namespace {

// Position of the last separator, or npos.
size_t last_separator(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;)
    if (is_path_separator(path[i])) return i;
  return std::string_view::npos;
}

}  // namespace

std::string path_join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // Only the end of the text so far is tested, so joining "a" and "/b" gives "a//b".
    if (!out.empty() && !is_path_separator(out.back())) out += kPathSeparator;
    out += part;
  }
  return out;
}

std::string path_concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

std::string path_strip_extension(std::string_view path) {
  size_t sep = last_separator(path);
  size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  size_t dot = path.rfind('.');
  // Only a dot inside the last component, and not its first character, starts an
  // extension; cutting anywhere else would name a file in another directory.
  if (dot == std::string_view::npos || dot <= start) return std::string(path);
  return std::string(path.substr(0, dot));
}

std::string path_directory(std::string_view path) {
  size_t sep = last_separator(path);
  if (sep == std::string_view::npos) return ".";
  if (sep == 0 && path[0] == '/') return "/";
  return std::string(path.substr(0, sep));
}

std::string_view path_file_name(std::string_view path) {
  size_t sep = last_separator(path);
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// For "a;b" the result is "a" and rest holds "b"; for "a;" rest holds an empty last element, which
// is not the same as no value. The list view is taken by value, so a loop may pass *rest back in
// together with rest.
std::string_view list_first(std::string_view list, std::optional<std::string_view>& rest) {
  size_t semi = list.find(';');
  if (semi == std::string_view::npos) {
    rest.reset();
    return list;
  }
  rest = list.substr(semi + 1);
  return list.substr(0, semi);
}

std::string list_join(std::optional<std::string_view> first, std::string_view second, bool second_first) {
  if (!first) return std::string(second);
  std::string out;
  if (second_first) {
    out += second;
    out += ';';
    out += *first;
  } else {
    out += *first;
    out += ';';
    out += second;
  }
  return out;
}

}  // namespace owl

// A small JSON reader for the tests of the machine-readable listing: strict RFC 8259
// syntax, numbers as doubles, strings decoded from their escapes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace owl::testing {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;
  std::vector<std::string> order;  // member names as they came

  /// The member name (a null value when there is none).
  const JsonValue& operator[](const std::string& name) const;
  const JsonValue& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& name) const { return members.count(name) != 0; }
};

/// The value of a whole text; none when it is not one valid JSON value.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace owl::testing

/*
 * Turns a JSON text into a tree of JsonValue nodes by recursive descent, and gives up at the first
 * thing it does not accept. One cursor moves forward through the text. Each parse step leaves it
 * just past what it consumed, and the next step relies on that. Arrays and objects call back into
 * the value parser for their contents, and a false result passes straight up to parse_json, which
 * then returns nullopt.
 */
#include "frontend/json_value_util.h"

#include <cstdlib>

namespace owl::testing {

namespace {

// Holds a view of the text, not a copy, so the text must outlive the reader. After a false result
// the cursor and the output may be half advanced, so both are to be discarded.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool value(JsonValue& out, int depth = 0) {
    // Bounds the recursion: the outermost value has depth 0, so a value at depth 64 is still read
    // and one at 65 is refused.
    if (depth > 64) return false;
    blanks();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = JsonValue::kString;
      return string(out.text);
    }
    if (word("true")) return out.kind = JsonValue::kBool, out.boolean = true, true;
    if (word("false")) return out.kind = JsonValue::kBool, out.boolean = false, true;
    if (word("null")) return out.kind = JsonValue::kNull, true;
    // Whatever starts no other kind ends up here and fails for want of a digit, which is also how
    // the "]" in "[1,]" is refused.
    return number(out);
  }

  bool at_end() {
    blanks();
    return i_ == t_.size();
  }

 private:
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Moves the cursor only on a match, so value() can try one word after another from the same
  // place.
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool number(JsonValue& out) {
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    size_t digits = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_, ++digits;
    if (digits == 0) return false;
    // The index skips a minus sign: "-07" has two digits and a 0 at start + 1, so it is refused,
    // while "-0" has one digit and passes.
    if (digits > 1 && t_[start + (t_[start] == '-')] == '0') return false;  // no leading zeros
    std::string s(t_.substr(start, i_ - start));
    out.kind = JsonValue::kNumber;
    out.number = std::strtod(s.c_str(), nullptr);
    return true;
  }
  // cp comes from four hex digits, so it is at most 0xFFFF and fits in three bytes. For example,
  // 0xE9 becomes C3 A9.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      s.push_back(static_cast<char>(0x80 | (cp & 63)));
    }
  }
  // Expects the cursor on the opening quote, which it skips unchecked, and appends to out without
  // clearing it.
  bool string(std::string& out) {
    ++i_;  // the quote
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (i_ + 4 > t_.size()) return false;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = t_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= unsigned(h - 'A' + 10);
            else return false;
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool array(JsonValue& out, int depth) {
    out.kind = JsonValue::kArray;
    ++i_;
    blanks();
    if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
    for (;;) {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      blanks();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') return ++i_, true;
      if (t_[i_++] != ',') return false;
    }
  }
  bool object(JsonValue& out, int depth) {
    out.kind = JsonValue::kObject;
    ++i_;
    blanks();
    if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
    for (;;) {
      blanks();
      std::string name;
      // The quote is tested before string() runs because string() would swallow any character
      // there.
      if (i_ >= t_.size() || t_[i_] != '"' || !string(name)) return false;
      blanks();
      if (i_ >= t_.size() || t_[i_++] != ':') return false;
      JsonValue v;
      if (!value(v, depth + 1)) return false;
      if (out.members.count(name) != 0) return false;  // names are unique here
      out.order.push_back(name);
      out.members.emplace(name, std::move(v));
      blanks();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') return ++i_, true;
      if (t_[i_++] != ',') return false;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// A missing name yields a shared empty value and inserts nothing, so lookups can be chained
// without checking each step.
const JsonValue& JsonValue::operator[](const std::string& name) const {
  static const JsonValue kNone;
  auto it = members.find(name);
  return it == members.end() ? kNone : it->second;
}

std::optional<JsonValue> parse_json(std::string_view text) {
  Reader r(text);
  JsonValue v;
  // The whole text must be one value: "{} x" parses as an object but fails at_end().
  if (!r.value(v) || !r.at_end()) return std::nullopt;
  return v;
}

}  // namespace owl::testing

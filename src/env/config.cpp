#include "env/config.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <string>

#include "env/bounded_read.h"
#include "env/errors.h"

namespace owl {

namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// Rows in table order: lookup by prefix depends on it ("arm" meets armor, then armorlines).
constexpr ConfigOption kOptions[] = {
    {"armor", ENV_ARMOR, CONFIG_BOOL, 0, 1, false},
    {"armorlines", ENV_ARMORLINES, CONFIG_INT, 0, kIntMax, false},
    {"bakring", ENV_BAKRING, CONFIG_STRING, 0, 0, false},
    {"cert_depth", ENV_CERT_DEPTH, CONFIG_INT, 0, 8, false},
    {"charset", ENV_CHARSET, CONFIG_STRING, 0, 0, false},
    {"clearsign", ENV_CLEARSIGN, CONFIG_BOOL, 0, 1, false},
    {"comment", ENV_COMMENT, CONFIG_STRING, 0, 70, false},
    {"completes_needed", ENV_COMPLETES_NEEDED, CONFIG_INT, 1, 4, false},
    {"compress", ENV_COMPRESS, CONFIG_BOOL, 0, 1, false},
    {"companykey", ENV_COMPANYKEY, CONFIG_STRING, 0, 255, false},
    {"encrypttoself", ENV_ENCRYPTTOSELF, CONFIG_BOOL, 0, 1, false},
    {"language", ENV_LANGUAGE, CONFIG_STRING, 0, 16, false},
    {"languagefile", ENV_LANGUAGEFILE, CONFIG_STRING, 0, 0, false},
    {"marginals_needed", ENV_MARGINALS_NEEDED, CONFIG_INT, 1, 4, false},
    {"myname", ENV_MYNAME, CONFIG_STRING, 0, 255, false},
    {"owl_mime", ENV_OWL_MIME, CONFIG_BOOL, 0, 1, false},
    {"owl_mimeparse", ENV_OWL_MIMEPARSE, CONFIG_BOOL, 0, 1, false},
    {"pubring", ENV_PUBRING, CONFIG_STRING, 0, 0, false},
    {"randomdevice", ENV_RANDOMDEVICE, CONFIG_STRING, 0, 0, false},
    {"randseed", ENV_RANDSEED, CONFIG_STRING, 0, 0, false},
    {"secring", ENV_SECRING, CONFIG_STRING, 0, 0, false},
    {"showpass", ENV_SHOWPASS, CONFIG_BOOL, 0, 1, false},
    {"textmode", ENV_TEXTMODE, CONFIG_BOOL, 0, 1, false},
    {"tmp", ENV_TMP, CONFIG_STRING, 0, 0, false},
    {"trusted", ENV_TRUSTED, CONFIG_INT, 0, 255, false},
    {"tzfix", ENV_TZFIX, CONFIG_INT, -24, 24, false},
    {"verbose", ENV_VERBOSE, CONFIG_INT, 0, kIntMax, false},
    {"version", ENV_VERSION, CONFIG_INT, 2, 4, false},
    {"ciphernum", ENV_CIPHERNUM, CONFIG_INT, 1, kIntMax, false},
    {"hashnum", ENV_HASHNUM, CONFIG_INT, 1, kIntMax, false},
    {"fastkeygen", ENV_FASTKEYGEN, CONFIG_BOOL, 0, 1, false},
    {"batchmode", ENV_BATCHMODE, CONFIG_BOOL, 0, 1, true},
    {"force", ENV_FORCE, CONFIG_BOOL, 0, 1, true},
    {"magic", ENV_MAGIC, CONFIG_BOOL, 0, 1, true},
    {"noout", ENV_NOOUT, CONFIG_BOOL, 0, 1, true},
    {"license", ENV_LICENSE, CONFIG_BOOL, 0, 1, true},
    {"headers", ENV_HEADERS, CONFIG_BOOL, 0, 1, true},
    // Our own settings, after the classic table.
    {"format", ENV_FORMAT, CONFIG_STRING, 0, 16, false},
    {"threads", ENV_THREADS, CONFIG_INT, 0, 1024, false},
    {"passphrasefd", ENV_PASSPHRASEFD, CONFIG_INT, 0, 1023, false},
};

constexpr char kEndOfFileMark = 26;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_graph(char c) { return c > ' ' && c <= '~'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Does `row` begin with `name`, ignoring case?
bool row_begins_with(std::string_view row, std::string_view name) {
  if (name.size() > row.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (lower(row[i]) != lower(name[i])) return false;
  }
  return true;
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// The run of printable, non-blank characters from i up to "#" (or, when stop_at_equals, "=").
size_t graph_run_end(std::string_view s, size_t i, bool stop_at_equals) {
  while (i < s.size() && is_graph(s[i]) && s[i] != '#' && !(stop_at_equals && s[i] == '=')) ++i;
  return i;
}

std::string_view trim_trailing_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The offset of the first byte a setting may not hold (printable ASCII and tab only), or
// the length when there is none.
size_t first_refused_byte(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && ((line[i] >= ' ' && line[i] <= '~') || line[i] == '\t')) ++i;
  return i;
}

int32_t saturate(int64_t v) {
  if (v > kIntMax) return kIntMax;
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Reads a number as C's strtol with base 0 does: optional sign, "0x" for hexadecimal, a
// leading "0" for octal, else decimal. Returns the index after the number (the start when
// there are no digits at all); the magnitude saturates far outside the 32-bit range.
size_t parse_number(std::string_view s, size_t start, int64_t* out) {
  size_t i = start;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
    base = 16;
    i += 2;
  } else if (i < s.size() && s[i] == '0') {
    base = 8;
  }
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t value = 0;
  size_t digits_start = i;
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      break;
    }
    if (d >= base) break;
    value = value * base + d;
    if (value > kCap) value = kCap;
  }
  if (i == digits_start) {
    *out = 0;
    return start;
  }
  *out = negative ? -value : value;
  return i;
}

class Reporter {
 public:
  Reporter(const UiCallbacks& cb, UiContext* ctx, uint32_t line)
      : cb_(cb), ctx_(ctx), line_(line) {}

  template <typename... Args>
  void send(int32_t code, const Args&... args) {
    const std::array<ArgDescriptor, 1 + sizeof...(Args)> list{ArgDescriptor::unsigned_int(line_),
                                                              args...};
    (void)cb_.report(ctx_, OWLERR_CONFIG, code, list);
  }

 private:
  const UiCallbacks& cb_;
  UiContext* ctx_;
  uint32_t line_;
};

// The rows a name may stand for, in table order: its own row, or the one row it begins.
// With `other` set the name is ambiguous: `row` and `other` are the first two it begins.
struct OptionMatch {
  const ConfigOption* row = nullptr;
  const ConfigOption* other = nullptr;
};

OptionMatch match_option(std::string_view name, bool command_line) {
  OptionMatch m;
  for (const ConfigOption& row : kOptions) {
    if (row.command_line_only && !command_line) continue;
    std::string_view row_name(row.name);
    if (!row_begins_with(row_name, name)) continue;
    if (row_name.size() == name.size()) return {&row, nullptr};
    if (m.row != nullptr) return {m.row, &row};
    m.row = &row;
  }
  return m;
}

// The row a file line's name stands for (its name or a unique prefix), without reporting.
const ConfigOption* resolve_file_name(std::string_view name) {
  const OptionMatch m = match_option(name, false);
  return m.other != nullptr ? nullptr : m.row;  // ambiguous: the reader sets nothing either
}

}  // namespace

std::string config_text_with_setting(std::string_view text, std::string_view name,
                                     std::string_view value) {
  std::string out;
  out.reserve(text.size() + name.size() + value.size() + 4);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, next - at);
    size_t i = skip_blanks(line, 0);
    size_t j = i;
    while (j < line.size() && is_graph(line[j]) && line[j] != '=' && line[j] != '#') ++j;
    const ConfigOption* row = j > i ? resolve_file_name(line.substr(i, j - i)) : nullptr;
    if (row == nullptr || std::string_view(row->name) != name) {
      out.append(line);
      if (end == std::string_view::npos) out += '\n';  // the last line gains its end
    }
    at = next;
  }
  out.append(name);
  out += " = ";
  out.append(value);
  out += '\n';
  return out;
}

namespace {

// Finds the row for a name. Returns the row, or null after reporting (ambiguous: *rc
// -102; unknown: *rc 0 in a file, -102 on the command line).
const ConfigOption* find_option(Reporter& report, std::string_view name, bool command_line,
                                int32_t* rc) {
  const OptionMatch m = match_option(name, command_line);
  if (m.other != nullptr) {
    report.send(OWLMSG_CONFIG_AMBIGUOUS_KEY, ArgDescriptor::counted(name),
                ArgDescriptor::cstring(m.row->name), ArgDescriptor::cstring(m.other->name));
    *rc = OWLERR_CONFIG_BADOPT;
    return nullptr;
  }
  if (m.row != nullptr) return m.row;
  report.send(OWLMSG_CONFIG_UNKNOWN_KEYWORD, ArgDescriptor::counted(name));
  *rc = command_line ? OWLERR_CONFIG_BADOPT : OWLERR_OK;
  return nullptr;
}

int32_t store_int(Env* env, const ConfigOption& opt, int32_t value, int32_t priority) {
  // A refused lower priority drops the setting without a message.
  int32_t rc = env_set_int(env, opt.id, value, priority);
  return rc == OWLERR_ENV_LOWPRI ? OWLERR_OK : rc;
}

// The text of a configuration file as read (at most kConfigMaxFileBytes), read a
// character at a time. A file cut at the bound ends in kCut: the line in progress there
// (empty when the cut falls between lines) counts as too long.
class ConfigText {
 public:
  static constexpr int kCut = -2;
  ConfigText(std::string_view text, bool cut) : text_(text), cut_(cut) {}
  // The next character; at the end kCut once (for a cut file), then EOF.
  int get() {
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_++]);
    if (cut_) {
      cut_ = false;
      return kCut;
    }
    return EOF;
  }
  // Puts back the last character of the text that get returned.
  void unget() { --pos_; }

 private:
  std::string_view text_;
  bool cut_;
  size_t pos_ = 0;
};

// Line reader: one line of at most `n` characters after its leading blanks; the rest of a
// line is discarded up to kConfigMaxDiscard characters, after which it is too long.
enum class LineStatus { kLine, kTooLong, kEnd };

LineStatus read_config_line(ConfigText& f, char* buf, size_t n, size_t* length) {
  auto ends = [](int c) { return c == EOF || c == ConfigText::kCut || c == kEndOfFileMark || c == '\n' || c == '\r'; };
  int c = f.get();
  while (c == ' ' || c == '\t') c = f.get();
  size_t count = 0;
  while (!ends(c) && count < n) {
    buf[count++] = static_cast<char>(c);
    c = f.get();
  }
  if (count == 0 && (c == EOF || c == kEndOfFileMark)) return LineStatus::kEnd;
  bool other_discarded = false;
  size_t discarded = 0;
  while (!ends(c)) {
    if (c != ' ') other_discarded = true;
    if (++discarded >= kConfigMaxDiscard) {
      other_discarded = true;
      break;
    }
    c = f.get();
  }
  if (c == kEndOfFileMark) {
    f.unget();  // the next read ends the file
  } else if (c == '\r') {
    int d = f.get();
    if (d != '\n' && d != EOF && d != ConfigText::kCut) f.unget();
  }
  *length = count;
  if (other_discarded || c == ConfigText::kCut) return LineStatus::kTooLong;
  while (*length > 0 && buf[*length - 1] == ' ') --*length;
  // The buffer keeps one place for the terminator: a line that fills all n is too long.
  return *length >= n ? LineStatus::kTooLong : LineStatus::kLine;
}

}  // namespace

std::span<const ConfigOption> config_option_table() { return kOptions; }

int32_t config_parse_line(const UiCallbacks& callbacks, UiContext* context, Env* env,
                          std::string_view line, uint32_t line_number, int32_t priority) {
  const bool command_line = line_number == 0;
  Reporter report(callbacks, context, line_number);

  if (command_line) {
    // A setting given on the command line is held to what a settings file accepts: a
    // byte the file would refuse, or a setting with no name, is an error, never a blank.
    size_t bad = first_refused_byte(line);
    if (bad < line.size()) {
      report.send(OWLMSG_CONFIG_BAD_CHARACTER, ArgDescriptor::counted(line),
                  ArgDescriptor::signed_int(static_cast<int32_t>(bad)));
      return OWLERR_CONFIG;
    }
  }
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  size_t name_end = graph_run_end(line, i, true);
  std::string_view name = line.substr(i, name_end - i);
  if (name.empty()) {
    if (!command_line) return OWLERR_OK;  // blank line or comment
    report.send(OWLMSG_CONFIG_UNKNOWN_KEYWORD, ArgDescriptor::counted(line));
    return OWLERR_CONFIG_BADOPT;
  }

  int32_t rc = OWLERR_OK;
  const ConfigOption* opt = find_option(report, name, command_line, &rc);
  if (opt == nullptr) return rc;
  const ArgDescriptor name_arg = ArgDescriptor::counted(name);

  i = skip_blanks(line, name_end);
  if (i >= line.size() || line[i] != '=') {
    if (command_line && opt->type == CONFIG_BOOL && i >= line.size()) {
      return store_int(env, *opt, opt->max, priority);
    }
    report.send(OWLMSG_CONFIG_MISSING_EQUALS, name_arg);
    return OWLERR_CONFIG;
  }
  i = skip_blanks(line, i + 1);

  switch (opt->type) {
    case CONFIG_BOOL: {
      std::string_view value = line.substr(i, graph_run_end(line, i, false) - i);
      auto is = [&](std::string_view word) {
        return value.size() == word.size() && row_begins_with(word, value);
      };
      if (value.empty()) {
        report.send(OWLMSG_CONFIG_BOOL_MISSING, name_arg);
        // In a file this is reported, not counted; an override must say what it sets.
        return command_line ? OWLERR_CONFIG : OWLERR_OK;
      }
      if (is("off") || value == "0") return store_int(env, *opt, opt->min, priority);
      if (is("on") || value == "1") return store_int(env, *opt, opt->max, priority);
      report.send(OWLMSG_CONFIG_BOOL_BADARG, name_arg, ArgDescriptor::counted(value));
      return OWLERR_CONFIG;
    }
    case CONFIG_INT: {
      if (command_line && (i >= line.size() || line[i] == '#')) {
        // An empty value reads as 0 in a file; on the command line it is a mistake.
        report.send(OWLMSG_CONFIG_INT_MISSING, name_arg);
        return OWLERR_CONFIG;
      }
      int64_t number = 0;
      size_t end = parse_number(line, i, &number);
      if (end < line.size() && !is_blank(line[end])) {
        std::string_view value = line.substr(i, graph_run_end(line, i, false) - i);
        if (!value.empty()) {
          report.send(OWLMSG_CONFIG_INT_UNRECOGNIZED, name_arg, ArgDescriptor::counted(value));
        } else {
          report.send(OWLMSG_CONFIG_INT_MISSING, name_arg);
        }
        return OWLERR_CONFIG;
      }
      if (number > opt->max) {
        report.send(OWLMSG_CONFIG_INT_TOOHIGH, name_arg,
                    ArgDescriptor::signed_int(saturate(number)),
                    ArgDescriptor::signed_int(opt->max));
        number = opt->max;
      } else if (number < opt->min) {
        report.send(OWLMSG_CONFIG_INT_TOOLOW, name_arg, ArgDescriptor::signed_int(saturate(number)),
                    ArgDescriptor::signed_int(opt->min));
        number = opt->min;
      }
      return store_int(env, *opt, static_cast<int32_t>(number), priority);
    }
    case CONFIG_STRING: {
      std::string_view value;
      if (i < line.size() && line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) {
          report.send(OWLMSG_CONFIG_UNTERMINATED_STRING,
                      ArgDescriptor::counted(trim_trailing_blanks(line.substr(i))));
          return OWLERR_CONFIG;
        }
        value = line.substr(i + 1, close - i - 1);
      } else {
        // An unquoted value ends at a tab, at "#" or at the end of the line.
        size_t end = line.find_first_of("#\t", i);
        value = trim_trailing_blanks(line.substr(i, end == std::string_view::npos ? end : end - i));
      }
      if (opt->max > 0 && value.size() > static_cast<size_t>(opt->max - 1)) {
        report.send(OWLMSG_CONFIG_STRING_TOOLONG, name_arg,
                    ArgDescriptor::signed_int(opt->max - 1));
        return OWLERR_CONFIG;
      }
      if (env_set_string(env, opt->id, value, priority) < 0) {
        report.send(OWLMSG_CONFIG_STRING_INVALID, name_arg, ArgDescriptor::counted(value));
        return OWLERR_CONFIG;
      }
      return OWLERR_OK;
    }
  }
  return OWLERR_CONFIG;
}

int32_t config_apply_text(const UiCallbacks* callbacks, UiContext* context, Env* env,
                          std::string_view text, int32_t priority) {
  if (callbacks == nullptr || callbacks->report == nullptr) return OWLERR_UI_INVALID;
  return config_parse_line(*callbacks, context, env, text, 0, priority);
}

int32_t config_read_file(const UiCallbacks* callbacks, UiContext* context, Env* env,
                         const char* file_name, int32_t priority) {
  if (callbacks == nullptr || callbacks->report == nullptr) return OWLERR_UI_INVALID;
  std::string text;
  const BoundedRead read = read_bounded_file(file_name, kConfigMaxFileBytes, text);
  if (read == BoundedRead::kUnreadable) {
    const ArgDescriptor arg = ArgDescriptor::cstring(file_name != nullptr ? file_name : "");
    (void)callbacks->report(context, OWLERR_CONFIG, OWLMSG_CONFIG_CANNOT_OPEN, {&arg, 1});
    return OWLERR_OK;
  }
  ConfigText f(text, read == BoundedRead::kCut);
  constexpr int32_t kMaxErrors = 3;
  int32_t errors = 0;
  uint32_t line_number = 0;
  char buf[kConfigLineBuffer];
  size_t length = 0;
  while (errors < kMaxErrors) {
    LineStatus status = read_config_line(f, buf, sizeof buf, &length);
    if (status == LineStatus::kEnd) break;
    ++line_number;
    Reporter report(*callbacks, context, line_number);
    std::string_view line(buf, length);
    if (status == LineStatus::kTooLong) {
      report.send(OWLMSG_CONFIG_LINE_TOOLONG,
                  ArgDescriptor::counted(line.substr(0, sizeof buf - 1)));
      ++errors;
      continue;
    }
    size_t bad = first_refused_byte(line);
    if (bad < line.size()) {
      report.send(OWLMSG_CONFIG_BAD_CHARACTER, ArgDescriptor::counted(line),
                  ArgDescriptor::signed_int(static_cast<int32_t>(bad)));
      ++errors;
      continue;
    }
    if (config_parse_line(*callbacks, context, env, line, line_number, priority) < 0) ++errors;
  }
  if (errors == 0) return OWLERR_OK;
  const ArgDescriptor count = ArgDescriptor::signed_int(errors);
  (void)callbacks->report(
      context, OWLERR_CONFIG,
      errors >= kMaxErrors ? OWLMSG_CONFIG_HALTED : OWLMSG_CONFIG_ERRORS_DETECTED, {&count, 1});
  return OWLERR_CONFIG;
}

}  // namespace owl

#include "env/msg_format.h"

#include "env/shown_text.h"

#include <cstddef>

namespace owl {

namespace {

// Bounds the padding that a single directive can ask for.
constexpr int kMaxField = 4096;
constexpr int kNone = -1;
constexpr int kStar = -2;

// One conversion directive, parsed from the character after "%".
struct Directive {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = kNone;      // kNone, kStar or 0..kMaxField
  int precision = kNone;  // kNone, kStar or 0..kMaxField
  bool wide = false;      // ll, j, z or t
  char conv = 0;
};

// Parses the directive starting at format[pos] (just after the "%"); on success `pos` is
// left after the conversion character. False for an unknown or oversized directive.
bool parse_directive(std::string_view format, size_t& pos, Directive& d) {
  // Reading past the end gives a NUL, which matches no flag, digit or conversion, so a format that
  // breaks off after "%" is refused without separate bounds checks.
  auto at = [&](size_t i) { return i < format.size() ? format[i] : '\0'; };
  // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" becomes the zero
  // flag and width 5.
  for (;; ++pos) {
    char c = at(pos);
    if (c == '-') d.left = true;
    else if (c == '+') d.plus = true;
    else if (c == ' ') d.space = true;
    else if (c == '#') d.alt = true;
    else if (c == '0') d.zero = true;
    else break;
  }
  // Without digits the field keeps its earlier value: kNone for a width, 0 for a precision after a
  // bare ".".
  auto number = [&](int& field) {
    if (at(pos) == '*') {
      field = kStar;
      ++pos;
      return true;
    }
    int v = 0;
    bool any = false;
    while (at(pos) >= '0' && at(pos) <= '9') {
      v = v * 10 + (at(pos) - '0');
      // Tested after each digit, so v never exceeds 40969 and a long run of digits cannot overflow
      // the int.
      if (v > kMaxField) return false;
      any = true;
      ++pos;
    }
    if (any) field = v;
    return true;
  };
  if (!number(d.width)) return false;
  if (at(pos) == '.') {
    ++pos;
    d.precision = 0;  // "." alone means precision 0
    if (!number(d.precision)) return false;
  }
  // Length modifiers.
  if (at(pos) == 'h') {
    ++pos;
    if (at(pos) == 'h') ++pos;
  } else if (at(pos) == 'l') {
    ++pos;
    if (at(pos) == 'l') {
      ++pos;
      d.wide = true;
    }
  } else if (at(pos) == 'z' || at(pos) == 'j' || at(pos) == 't') {
    ++pos;
    d.wide = true;
  }
  char c = at(pos);
  switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': case 's': case '%':
      d.conv = c;
      ++pos;
      return true;
    default:
      return false;
  }
}

void pad(std::string& out, size_t n, char c) { out.append(n, c); }

// Writes `body` (with its sign/prefix already split off) justified in the field.
void emit_field(std::string& out, int width, bool left, std::string_view prefix, std::string_view body,
                bool zero_pad) {
  size_t len = prefix.size() + body.size();
  // An absent width is negative and gives no fill, as does a body already longer than the field;
  // text is never cut here.
  size_t fill = (width > 0 && static_cast<size_t>(width) > len) ? static_cast<size_t>(width) - len : 0;
  // Left alignment is tested first and so overrides zero padding. Zeros go between prefix and
  // body: -5 in width 5 gives "-0005", with blanks "   -5".
  if (left) {
    out += prefix;
    out += body;
    pad(out, fill, ' ');
  } else if (zero_pad) {
    out += prefix;
    pad(out, fill, '0');
    out += body;
  } else {
    pad(out, fill, ' ');
    out += prefix;
    out += body;
  }
}

std::string digits(uint64_t v, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  // The body runs at least once, so zero yields "0" and not an empty string.
  do {
    s.insert(s.begin(), set[v % base]);
    v /= base;
  } while (v != 0);
  return s;
}

// Formats one integer directive.
void emit_integer(std::string& out, const Directive& d, int width, bool left, int precision, const MsgArg& arg) {
  std::string_view prefix;  // always one of the literals below
  uint64_t magnitude = 0;
  unsigned base = 10;
  bool upper = false;
  if (d.conv == 'd' || d.conv == 'i') {
    // An unsigned argument keeps its full range even under %d; a value above INT64_MAX does not
    // turn negative.
    if (arg.kind() == MsgArg::Kind::Unsigned) {
      magnitude = arg.as_unsigned();
      if (d.plus) prefix = "+";
      else if (d.space) prefix = " ";
    } else {
      int64_t v = arg.as_signed();
      // Negated as unsigned because INT64_MIN has no positive signed counterpart; its magnitude
      // comes out as 2^63.
      magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      if (v < 0) prefix = "-";
      else if (d.plus) prefix = "+";
      else if (d.space) prefix = " ";
    }
  } else {
    if (arg.kind() == MsgArg::Kind::Signed && arg.as_signed() < 0) {
      // As printf would show a negative int: two's complement of the directive's width.
      int64_t v = arg.as_signed();
      // -1 prints as ffffffff under %x and as sixteen f digits under %llx. A value below INT32_MIN
      // keeps all 64 bits in either case, as 32 could not hold it.
      magnitude = (!d.wide && v >= INT32_MIN) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
    } else {
      magnitude = arg.as_unsigned();
    }
    if (d.conv == 'x' || d.conv == 'X') {
      base = 16;
      upper = d.conv == 'X';
      if (d.alt && magnitude != 0) prefix = upper ? "0X" : "0x";
    } else if (d.conv == 'o') {
      base = 8;
    }
  }
  // As in printf, a zero value with precision 0 has no digits, though its sign and padding remain.
  std::string body = (precision == 0 && magnitude == 0) ? std::string() : digits(magnitude, base, upper);
  if (precision > 0 && body.size() < static_cast<size_t>(precision))
    body.insert(0, static_cast<size_t>(precision) - body.size(), '0');
  // Runs after the precision zeros so that no second 0 is added: 8 under "%#o" gives "010", and
  // "%#.3o" gives "010" too.
  if (d.conv == 'o' && d.alt && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
  // A given precision switches the zero flag off: 7 under "%05.2d" gives "   07".
  emit_field(out, width, left, prefix, body, d.zero && precision == kNone);
}

}  // namespace

bool format_message(std::string_view format, MsgArgs args, std::string& out, ArgText shown) {
  std::string escaped;
  std::string result;
  size_t next = 0;
  size_t pos = 0;
  bool ok = true;
  while (ok && pos < format.size()) {
    size_t pct = format.find('%', pos);
    if (pct == std::string_view::npos) {
      result += format.substr(pos);
      break;
    }
    result += format.substr(pos, pct - pos);
    pos = pct + 1;
    Directive d;
    if (!parse_directive(format, pos, d)) {
      ok = false;
      break;
    }
    if (d.conv == '%') {
      result += '%';
      continue;
    }
    int width = d.width;
    int precision = d.precision;
    bool left = d.left;
    if (width == kStar) {
      if (next >= args.size() || !args[next].is_integer()) {
        ok = false;
        break;
      }
      int64_t w = args[next++].as_signed();
      if (w < 0) {
        left = true;
        w = -w;
      }
      if (w > kMaxField) {
        ok = false;
        break;
      }
      width = static_cast<int>(w);
    }
    if (precision == kStar) {
      if (next < args.size() && args[next].is_integer()) {
        int64_t p = args[next++].as_signed();
        if (p > kMaxField) {
          ok = false;
          break;
        }
        precision = p < 0 ? kNone : static_cast<int>(p);
      } else if (d.conv == 's' && next < args.size()) {
        // A counted text: its own length is the precision.
        precision = kNone;
      } else {
        ok = false;
        break;
      }
    }
    if (next >= args.size()) {
      ok = false;
      break;
    }
    const MsgArg& arg = args[next++];
    switch (d.conv) {
      case 's': {
        if (arg.kind() != MsgArg::Kind::Text) {
          ok = false;
          break;
        }
        std::string_view t = arg.text();
        t = t.substr(0, t.find('\0'));
        if (precision >= 0) t = t.substr(0, static_cast<size_t>(precision));
        if (shown != ArgText::kAsIs) {
          escaped.clear();
          append_shown_text(escaped, t, shown == ArgText::kShownUtf8);
          t = escaped;
        }
        emit_field(result, width, left, {}, t, false);
        break;
      }
      case 'c': {
        if (!arg.is_integer()) {
          ok = false;
          break;
        }
        char ch = static_cast<char>(arg.as_unsigned() & 0xFF);
        std::string_view t(&ch, 1);
        if (shown != ArgText::kAsIs) {
          escaped.clear();
          append_shown_text(escaped, t, false);  // one byte is never a whole UTF-8 character
          t = escaped;
        }
        emit_field(result, width, left, {}, t, false);
        break;
      }
      default:
        if (!arg.is_integer()) {
          ok = false;
          break;
        }
        emit_integer(result, d, width, left, precision, arg);
        break;
    }
  }
  if (ok) {
    out = std::move(result);
  } else {
    out.assign(format);
  }
  return ok;
}

bool format_signature(std::string_view format, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos < format.size()) {
    size_t pct = format.find('%', pos);
    if (pct == std::string_view::npos) break;
    pos = pct + 1;
    Directive d;
    // On failure out keeps the letters gathered so far, so it is meaningful only when the result
    // is true.
    if (!parse_directive(format, pos, d)) return false;
    if (d.conv == '%') continue;
    if (d.width == kStar) out += '*';
    // "%*d %.*s" gives "*ds": the width has its own letter, the precision of a text has none.
    if (d.precision == kStar && d.conv != 's') out += '*';
    switch (d.conv) {
      case 'd': case 'i': out += 'd'; break;
      case 'c': out += 'c'; break;
      case 's': out += 's'; break;
      default: out += 'u'; break;
    }
  }
  return true;
}

}  // namespace owl

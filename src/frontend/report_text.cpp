#include "frontend/report_text.h"

#include "env/env.h"

#include <cstdlib>
#include <ctime>

namespace owl {

namespace {

constexpr std::string_view kOwnerTrustWords[] = {
    "undefined",  // 0
    "unknown",    // 1
    "untrusted",  // 2
    "<3>",        // 3
    "<4>",        // 4
    "marginal",   // 5
    "complete",   // 6
    "ultimate",   // 7
    "",           // 8
    "retired",    // 9
    "revoked",    // 10
};

constexpr std::string_view kValidityWords[] = {"undefined", "invalid", "marginal", "complete"};

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex_byte(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 15]);
}

// The escape of a byte outside 0x20..0x7E (or a backslash / quote), as it would be written
// in full; next_is_digit asks for three octal digits.
size_t escape_of(uint8_t b, bool next_is_digit, char* buf) {
  buf[0] = '\\';
  switch (b) {
    case 7: buf[1] = 'a'; return 2;
    case 8: buf[1] = 'b'; return 2;
    case 12: buf[1] = 'f'; return 2;
    case 10: buf[1] = 'n'; return 2;
    case 13: buf[1] = 'r'; return 2;
    case 9: buf[1] = 't'; return 2;
    case 11: buf[1] = 'v'; return 2;
    default: break;
  }
  size_t n = 1;
  if (next_is_digit || b >= 64) buf[n++] = char('0' + (b >> 6));
  if (next_is_digit || b >= 8) buf[n++] = char('0' + ((b >> 3) & 7));
  buf[n++] = char('0' + (b & 7));
  return n;
}

}  // namespace

std::string_view owner_trust_word(int level) {
  if (level < 0 || level > 10) return "";
  return kOwnerTrustWords[level];
}

std::string_view validity_word(int level) {
  if (level < 0 || level > 3) return "";
  return kValidityWords[level];
}

std::string_view algorithm_word(int algorithm) {
  switch (algorithm) {
    case 1:
    case 2:
    case 3:
      return "RSA";
    case 16:
      return "Diffie-Hellman";
    case 17:
      return "DSS";
    // Listed only: the system neither verifies nor encrypts with these (RFC 6637, and
    // the EdDSA number in use since).
    case 18:
      return "ECDH";
    case 19:
      return "ECDSA";
    case 22:
      return "EdDSA";
    default:
      return "";
  }
}

std::string algorithm_text(int algorithm) {
  std::string_view word = algorithm_word(algorithm);
  if (!word.empty()) return std::string(word);
  std::string out = "Algorithm ";
  append_unsigned(out, static_cast<uint64_t>(algorithm < 0 ? 0 : algorithm), 0);
  return out;
}

std::string_view key_use_word(bool can_sign, bool can_encrypt) {
  if (can_sign && can_encrypt) return "Sign and Encrypt";
  if (can_sign) return "Sign only";
  if (can_encrypt) return "Encrypt only";
  return "";
}

void append_padded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_blanks(std::string& out, size_t n) { out.append(n, ' '); }

void append_unsigned(std::string& out, uint64_t value, size_t width) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) out.append(width - n, ' ');
  while (n > 0) out.push_back(digits[--n]);
}

void print_key_id(std::string& out, std::span<const uint8_t> key_id) {
  for (size_t i = 4; i < 8; ++i) append_hex_byte(out, i < key_id.size() ? key_id[i] : 0);
}

bool append_fingerprint(std::string& out, std::span<const uint8_t> fp) {
  if (fp.size() == 20) {
    out.append("f20    Fingerprint20 = ");
    for (size_t g = 0; g < 10; ++g) {
      if (g == 5) out.push_back(' ');
      if (g > 0) out.push_back(' ');
      append_hex_byte(out, fp[2 * g]);
      append_hex_byte(out, fp[2 * g + 1]);
    }
    return true;
  }
  if (fp.size() == 16) {
    out.append("f16    Fingerprint16 = ");
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out.push_back(' ');
      if (i > 0) out.push_back(' ');
      append_hex_byte(out, fp[i]);
    }
    return true;
  }
  return false;
}

namespace {

bool utc_fields(int64_t seconds, std::tm& tm) {
  std::time_t t = static_cast<std::time_t>(seconds);
  return gmtime_r(&t, &tm) != nullptr;
}

void append_two(std::string& out, int v) {
  out.push_back(char('0' + (v / 10) % 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

void format_date(int64_t seconds, std::string& out) {
  std::tm tm{};
  if (seconds == 0 || !utc_fields(seconds, tm)) {
    append_blanks(out, 10);
    return;
  }
  int year = tm.tm_year + 1900;
  append_unsigned(out, static_cast<uint64_t>(year < 0 ? 0 : year), 4);
  out.push_back('-');
  append_two(out, tm.tm_mon + 1);
  out.push_back('-');
  append_two(out, tm.tm_mday);
}

void format_date_time(int64_t seconds, std::string& out) {
  format_date(seconds, out);
  std::tm tm{};
  if (seconds == 0 || !utc_fields(seconds, tm)) return;
  out.push_back(' ');
  append_two(out, tm.tm_hour);
  out.push_back(':');
  append_two(out, tm.tm_min);
  out.append(" GMT");
}

namespace {

/// The length of the well-formed UTF-8 sequence of a printable character at bytes[i]
/// (2 to 4), or 0.
size_t printable_utf8_at(std::span<const uint8_t> bytes, size_t i) {
  const uint8_t b = bytes[i];
  size_t n = 0;
  uint32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > bytes.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((bytes[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (bytes[i + k] & 0x3F);
  }
  const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
  if (cp <= 0x9F) return 0;                                                          // C1 controls
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return 0;  // bidi overrides
  return n;
}

}  // namespace

bool locale_is_utf8(std::string_view locale) {
  std::string lower;
  for (char c : locale) {
    if (c == '-' || c == '_') continue;
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const size_t dot = lower.find('.');
  if (dot == std::string::npos) return lower == "utf8";  // a codeset alone (LC_CTYPE=UTF-8)
  std::string_view codeset = std::string_view(lower).substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  return codeset == "utf8";
}

bool user_ids_in_utf8(const Env* env) {
  if (env != nullptr) {
    const char* charset = env_get_string(env, ENV_CHARSET);
    if (charset != nullptr && locale_is_utf8(std::string(".") + charset)) return true;
  }
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return locale_is_utf8(value);
  }
  return false;
}

size_t print_user_id(std::string& out, std::span<const uint8_t> bytes, size_t width, char quote, bool utf8) {
  size_t written = 0;
  auto put = [&](const char* s, size_t n) {
    size_t room = width - written;
    if (n > room) n = room;
    out.append(s, n);
    written += n;
  };
  if (quote != 0) put(&quote, 1);
  for (size_t i = 0; i < bytes.size() && written < width; ++i) {
    uint8_t b = bytes[i];
    if (utf8 && b >= 0x80) {
      if (const size_t n = printable_utf8_at(bytes, i); n != 0) {
        out.append(reinterpret_cast<const char*>(bytes.data() + i), n);  // one character
        ++written;
        i += n - 1;
        continue;
      }
    }
    if (b >= 0x20 && b <= 0x7E && b != '\\' && (quote == 0 || b != uint8_t(quote))) {
      char c = char(b);
      put(&c, 1);
      continue;
    }
    char buf[4];
    size_t n;
    if (b == '\\' || (quote != 0 && b == uint8_t(quote))) {
      buf[0] = '\\';
      buf[1] = char(b);
      n = 2;
    } else {
      bool next_is_digit = i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '9';
      n = escape_of(b, next_is_digit, buf);
    }
    put(buf, n);
  }
  if (quote != 0) put(&quote, 1);
  return written;
}

}  // namespace owl

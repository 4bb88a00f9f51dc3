/*
 * Turns numbers, times and raw bytes of keys into report text. The word functions check their
 * argument and give an empty view for unknown values, which algorithm_text uses to fall back to a
 * number. The date functions build on append_unsigned and on one UTC conversion, and
 * format_date_time starts from the output of format_date. print_user_id leaves to env/shown_text.h
 * which UTF-8 sequences may stand and how a control byte is escaped. No state is kept between
 * calls.
 */
#include "frontend/report_text.h"

#include "env/env.h"
#include "env/shown_text.h"

#include <cstdlib>
#include <ctime>

namespace owl {

namespace {

// The position is the level, so the placeholders at 3, 4 and 8 must stay; the bound in
// owner_trust_word has to change with the length.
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
    // RFC 6637, and the EdDSA number in use since.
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

// 22 gives "EdDSA" and 99 gives "Algorithm 99". A negative number is shown as 0, since the cast to
// unsigned would make it huge.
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
  // The test also guards the unsigned subtraction, which would wrap for longer text. Width is
  // counted in bytes.
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_blanks(std::string& out, size_t n) { out.append(n, ' '); }

void append_unsigned(std::string& out, uint64_t value, size_t width) {
  char digits[24];
  size_t n = 0;
  // Digits come out lowest first and are appended backwards: 42 in width 4 is stored as '2', '4'
  // and written as two blanks and "42". The do loop makes 0 give one digit, and 24 places hold the
  // 20 digits of the largest value.
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) out.append(width - n, ' ');
  while (n > 0) out.push_back(digits[--n]);
}

void print_key_id(std::string& out, std::span<const uint8_t> key_id) {
  // Bytes missing from a short ID are written as 00, so the result is eight digits for any length.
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

// gmtime_r fills the caller's tm, not a shared static one; false means the year does not fit.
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
  // A time that cannot be converted is treated like 0: ten blanks keep the columns after it
  // aligned.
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
  // The same test as in format_date, so no hour ever follows a blank date.
  if (seconds == 0 || !utc_fields(seconds, tm)) return;
  out.push_back(' ');
  append_two(out, tm.tm_hour);
  out.push_back(':');
  append_two(out, tm.tm_min);
  out.append(" GMT");
}

size_t print_user_id(std::string& out, std::span<const uint8_t> bytes, size_t width, char quote, bool utf8) {
  size_t written = 0;
  // Cuts each piece to the room left. written never exceeds width, so the subtraction cannot wrap;
  // once the width is used up, the closing quote is dropped too.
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
      // A whole sequence bypasses put, because it counts as one character and must not be split.
      // For C3 A9, n is 2: written grows by 1 and i by 1, and the loop steps past the second byte.
      // With n 0 only this byte is escaped, and the next is tried afresh.
      if (const size_t n = shown_utf8_length(bytes, i); n != 0) {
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
      // Byte 1 before the digit 2 must be written \0012, because \12 would read as a single byte.
      // 8 and 9 count as digits here as well.
      bool next_is_digit = i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '9';
      n = shown_byte_escape(b, next_is_digit, buf);
    }
    put(buf, n);
  }
  if (quote != 0) put(&quote, 1);
  return written;
}

}  // namespace owl

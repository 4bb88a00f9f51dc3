/*
 * Rewrites outside text for display in one pass: append_shown_text copies printable ASCII, asks
 * shown_utf8_length whether a multi-byte character may stand, and has shown_byte_escape spell out
 * whatever is left. Whether UTF-8 may stand is passed in as a flag, which user_ids_in_utf8 can
 * work out from the setting and the locale. Nothing is remembered between calls.
 */
#include "env/shown_text.h"

#include <cstdlib>

#include "env/env.h"

namespace owl {

size_t shown_byte_escape(uint8_t b, bool next_is_digit, char* buf) {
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
  // Byte 27 becomes \33, but \033 before a digit: \33 followed by the text 1 would read as octal
  // 331.
  if (next_is_digit || b >= 64) buf[n++] = char('0' + (b >> 6));
  if (next_is_digit || b >= 8) buf[n++] = char('0' + ((b >> 3) & 7));
  buf[n++] = char('0' + (b & 7));
  return n;
}

size_t shown_utf8_length(std::span<const uint8_t> bytes, size_t i) {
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
  // A sequence cut off by the end of the text is no character, so its bytes are escaped singly.
  if (i + n > bytes.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((bytes[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (bytes[i + k] & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n: E0 80 80 decodes to 0, below 0x800, and
  // is refused.
  const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
  if (cp <= 0x9F) return 0;                                                          // C1 controls
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return 0;  // bidi overrides
  return n;
}

bool locale_is_utf8(std::string_view locale) {
  std::string lower;
  for (char c : locale) {
    if (c == '-' || c == '_') continue;
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const size_t dot = lower.find('.');
  if (dot == std::string::npos) return lower == "utf8";  // a codeset alone (LC_CTYPE=UTF-8)
  std::string_view codeset = std::string_view(lower).substr(dot + 1);
  // For en_US.UTF-8@euro, lowered to enus.utf8@euro, this leaves utf8; without an @ the whole rest
  // is kept.
  codeset = codeset.substr(0, codeset.find('@'));
  return codeset == "utf8";
}

bool user_ids_in_utf8(const Env* env) {
  if (env != nullptr) {
    const char* charset = env_get_string(env, ENV_CHARSET);
    // The added dot makes the bare name parse as a codeset. Another charset does not settle the
    // answer: the locale is still asked.
    if (charset != nullptr && locale_is_utf8(std::string(".") + charset)) return true;
  }
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return locale_is_utf8(value);
  }
  return false;
}

void append_shown_text(std::string& out, std::string_view text, bool utf8) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b <= 0x7E) {
      out.push_back(char(b));
      continue;
    }
    if (utf8 && b >= 0x80) {
      if (const size_t n = shown_utf8_length(bytes, i); n != 0) {
        out.append(text.substr(i, n));
        // The loop's own increment steps past the character's last byte.
        i += n - 1;
        continue;
      }
    }
    char buf[4];
    const bool next_is_digit = i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '9';
    out.append(buf, shown_byte_escape(b, next_is_digit, buf));
  }
}

}  // namespace owl

// Text from outside shown on the terminal: user IDs, file names, command-line words.
//
// Bytes that could drive a terminal (controls, DEL, bytes above 0x7E that are not a
// printable UTF-8 character where UTF-8 is shown) are written as escapes: 7, 8, 12, 10,
// 13, 9, 11 as "\a", "\b", "\f", "\n", "\r", "\t", "\v", any other byte as a backslash and
// its octal value. The user-ID printer of the key report and every text or character
// argument of a message (output.h) go through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace owl {

struct Env;

/// Writes the escape of byte b into buf (room for 4) and returns its length: the letter
/// escapes above, else a backslash and the octal value in as few digits as it needs, or in
/// three when next_is_digit (a decimal digit follows, which must not join the number).
size_t shown_byte_escape(uint8_t b, bool next_is_digit, char* buf);

/// The length (2 to 4) of the well-formed UTF-8 sequence (RFC 3629: no overlong form,
/// surrogate or code point above U+10FFFF) of a printable character at bytes[i], or 0. The
/// C1 controls (U+0080..U+009F) and the bidirectional overrides and isolates
/// (U+202A..U+202E, U+2066..U+2069) are not printable.
size_t shown_utf8_length(std::span<const uint8_t> bytes, size_t i);

/// Appends text with every byte outside 0x20..0x7E escaped, except, with utf8, the
/// printable UTF-8 characters, which stand as they are. A backslash stands as it is, so
/// text that is already escaped (a user ID from the user-ID printer) comes out unchanged.
void append_shown_text(std::string& out, std::string_view text, bool utf8);

/// Whether user IDs and other outside text are shown as UTF-8: the `charset` setting is
/// utf-8, or the locale of the process (the first of LC_ALL, LC_CTYPE and LANG that is set
/// and not empty) names UTF-8.
bool user_ids_in_utf8(const Env* env);
/// The locale part of that decision, for a value of LC_ALL, LC_CTYPE or LANG.
bool locale_is_utf8(std::string_view locale);

}  // namespace owl

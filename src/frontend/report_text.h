// Text pieces of the key report: word tables, key IDs, fingerprints, dates and the
// user-ID printer. Everything here appends to a std::string; nothing is looked up in the
// message catalogue (the report is printed as it stands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "env/shown_text.h"

namespace owl {

struct Env;

/// Owner-trust words, index 0..10 ("undefined" .. "revoked"; 8 is the empty text).
std::string_view owner_trust_word(int level);
/// Validity words, index 0..3 ("undefined", "invalid", "marginal", "complete").
std::string_view validity_word(int level);
/// "RSA" (1, 2, 3), "Diffie-Hellman" (16), "DSS" (17); empty for any other number.
std::string_view algorithm_word(int algorithm);
/// The algorithm column: the word of a known algorithm, else "Algorithm N" so that keys
/// of algorithms this program does not use (EdDSA, ECDSA, ECDH) still say what they are.
std::string algorithm_text(int algorithm);
/// "Sign and Encrypt", "Sign only", "Encrypt only", or the empty text.
std::string_view key_use_word(bool can_sign, bool can_encrypt);

/// Appends text left-aligned in a field of width (like "%-*s"; longer text is kept whole).
void append_padded(std::string& out, std::string_view text, size_t width);
/// Appends n blanks.
void append_blanks(std::string& out, size_t n);
/// Appends value right-aligned in a field of width (like "%*u").
void append_unsigned(std::string& out, uint64_t value, size_t width);

/// The low four bytes of an 8-byte key ID (its bytes 4 to 7) as 8 upper-case hex digits.
void print_key_id(std::string& out, std::span<const uint8_t> key_id);
/// The fingerprint line, without the final "\n": for 20 bytes "f20    Fingerprint20 = "
/// and ten groups of four hex digits (two blanks after the fifth), for 16 bytes
/// "f16    Fingerprint16 = " and sixteen pairs (two blanks after the eighth). Other
/// lengths append nothing and give false.
bool append_fingerprint(std::string& out, std::span<const uint8_t> fingerprint);

/// A time as the UTC date "YYYY-MM-DD" (10 characters); a time of 0 gives 10 blanks.
void format_date(int64_t seconds, std::string& out);
/// The date followed by " HH:MM GMT" (UTC); a time of 0 gives 10 blanks only.
void format_date_time(int64_t seconds, std::string& out);

/// No limit for print_user_id: the key report shows every byte of an ID.
inline constexpr size_t kNoWidthLimit = std::numeric_limits<size_t>::max();

/// Appends a user ID that may hold any bytes. Bytes 0x20..0x7E stand as they are, but a
/// backslash and the quote character (when quote is not 0) get a backslash before them;
/// 7, 8, 12, 10, 13, 9, 11 are written "\a", "\b", "\f", "\n", "\r", "\t", "\v"; any other
/// byte as a backslash and its octal value in as few digits as it needs, or in three when
/// a decimal digit follows. A quote character is written before and after. width counts
/// the characters written, escapes and quotes included; writing stops when it is used up,
/// also inside an escape. Returns the number of characters appended.
/// With utf8, a well-formed UTF-8 sequence (RFC 3629: no overlong form, surrogate or
/// code point above U+10FFFF) of a printable character stands as it is and counts as one
/// character; the C1 controls (U+0080..U+009F) and the bidirectional overrides and
/// isolates (U+202A..U+202E, U+2066..U+2069) are escaped byte by byte as above, as is every
/// byte of a malformed sequence. So a user ID never drives the terminal.
size_t print_user_id(std::string& out, std::span<const uint8_t> bytes, size_t width = kNoWidthLimit,
                     char quote = 0, bool utf8 = false);

// Whether user IDs are shown as UTF-8 (user_ids_in_utf8): see env/shown_text.h.

}  // namespace owl

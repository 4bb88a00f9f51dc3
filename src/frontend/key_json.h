// The machine-readable listing: one JSON object per key, one per line (JSON Lines), for
// -l, -ll and -c with the setting format=json. Each object holds what the text listing
// shows and what its columns leave out: full key IDs and fingerprints, times in seconds
// and as ISO 8601 UTC, the subkeys, the user IDs with their validity and the
// certifications on them with their check status. The manual page owlk(1) gives the
// schema.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "keydb/key_db.h"

namespace owl {

/// The listing's forms, by the setting format.
enum class ListingFormat { text, json };

/// The form named by the setting's value ("text" or "json", ASCII case ignored; none or
/// empty is text). False for any other value.
bool listing_format_from(std::string_view setting, ListingFormat* format);

/// Appends the JSON object of key and a line feed.
void append_key_json(std::string& out, KeyHandle* key);

/// Appends text as a JSON string (quotes included): valid UTF-8 stays as it is, quotes,
/// backslashes and control characters are escaped, and every byte that is not part of a
/// valid UTF-8 sequence becomes U+FFFD. Returns false when such a byte was replaced.
bool append_json_string(std::string& out, std::span<const uint8_t> text);

/// Prints the keys in the order given as JSON Lines at the primary level.
void print_json_report(std::span<KeyHandle* const> keys);

}  // namespace owl

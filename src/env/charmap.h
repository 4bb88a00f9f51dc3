// Character translations behind the `charset` option: each names two 256-byte maps, the
// outgoing map (local text to the form used in messages, applied when text is signed or
// encrypted) and the incoming map (message text to local text, applied when decrypted
// text is written out).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "env/result.h"

namespace owl {

using CharMap = std::array<uint8_t, 256>;

/// One translation: its name and its two maps (static storage, never freed).
struct CharsetDesc {
  const char* name;
  const CharMap* outgoing;
  const CharMap* incoming;
};

/// The four translations in table order: "noconv", "ascii", "cp850", "ebcdic".
std::span<const CharsetDesc> charset_table();

/// The translation whose name equals `name` ignoring case (whole name), or nullptr.
const CharsetDesc* find_charset(std::string_view name);

/// As find_charset, but an unknown name gives OWLERR_CHARMAP_UNKNOWN.
Result<const CharsetDesc*> charset_lookup(std::string_view name);

/// The no-conversion map: the identity except that 0xD5 becomes 0x7B.
const CharMap& charmap_noconv();

}  // namespace owl

// Telling text from binary data, and recognising well-known file types by their first
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace owl {

/// A file type recognised by its first bytes.
struct FileTypeInfo {
  const char* name;       // "gzip"
  const char* extension;  // ".gz"
};

/// True when the bytes look binary: they start with the magic of a known file type, or
/// hold a byte below 7, from 14 to 25 or from 27 to 31, or have more bytes with the high
/// bit set than a quarter of their length (no limit for the language "ru"). Empty data
/// counts as binary.
bool looks_binary(std::span<const uint8_t> data, std::string_view language);

/// The packet-data test: the first byte is an old-format packet header byte (0x80 to
/// 0xBF) and either the data begins with a marker packet (tag 10, 3-byte body) or the
/// header's tag is 1, 2, 3, 5, 6, 7, 8, 9, 11 or 14, or it is a one-pass signature packet
/// with a one-byte length (0x90). New-format headers do not pass.
bool is_packet_data(std::span<const uint8_t> data);

/// The known file type the data starts with, or nullptr. Data that matches none of the
/// table but passes the packet-data test is reported as "OWL", ".owl".
const FileTypeInfo* find_file_type(std::span<const uint8_t> data);

}  // namespace owl

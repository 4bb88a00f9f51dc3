// Packet framing as keyrings carry it (RFC 1991, RFC 2440 section 4.2): reading a header
// from a keyring stream, the size a header takes, and writing one.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "keydb/byte_source.h"

namespace owl {

/// Tags of the packets a keyring holds.
enum PacketTag : uint8_t {
  kTagSignature = 2,
  kTagSecretKey = 5,
  kTagPublicKey = 6,
  kTagSecretSubkey = 7,
  kTagTrust = 12,
  kTagUserId = 13,
  kTagPublicSubkey = 14,
  kTagNewFormIgnored = 16,
  kTagUserAttribute = 17,  // RFC 4880 section 5.12; new-form headers only
};

/// Tag bytes the database writes keyring packets with (old form, length type 0 raised
/// as the length needs).
inline constexpr uint8_t kTagBytePublicKey = 0x99;
inline constexpr uint8_t kTagBytePublicSubkey = 0xB9;
inline constexpr uint8_t kTagByteSecretKey = 0x95;
inline constexpr uint8_t kTagByteSecretSubkey = 0x9D;
inline constexpr uint8_t kTagByteSignature = 0x89;
inline constexpr uint8_t kTagByteUserId = 0xB4;
inline constexpr uint8_t kTagByteTrust = 0xB0;
/// A user attribute's tag does not fit an old-form byte: it is written in new form.
inline constexpr uint8_t kTagByteUserAttribute = 0xD1;

/// The length that selects the indeterminate old length type when writing.
inline constexpr uint32_t kIndeterminateLength = 0x0FFFFFFF;
/// Longest body a two-byte new-form length reaches.
inline constexpr uint32_t kNewFormTwoByteMax = 8383;

/// True for a new-form tag byte (bits 7 and 6 set).
constexpr bool is_new_form(uint8_t tag_byte) { return (tag_byte & 0xC0) == 0xC0; }

/// The tag of a stored tag byte: bits 5..2 of an old-form byte, bits 5..0 otherwise.
constexpr uint8_t packet_tag(uint8_t tag_byte) {
  return (tag_byte & 0xC0) == 0x80 ? static_cast<uint8_t>((tag_byte >> 2) & 0x0F)
                                   : static_cast<uint8_t>(tag_byte & 0x3F);
}

struct PacketHeader {
  uint8_t tag_byte = 0;
  uint32_t length = 0;
  int64_t position = 0;  // where the tag byte lies
};

/// Reads one header. Returns the tag byte (>= 0x80), 0 at a clean end before the tag
/// byte, or OWLERR_KEYIO_FTELL, OWLERR_KEYIO_READING, OWLERR_KEYIO_EOF or
/// OWLERR_KEYIO_BADPKT (a tag byte below 0x80, the indeterminate old length type, a
/// partial new-form length). A new-form first length byte of 255 is followed by a
/// four-byte length.
[[nodiscard]] int32_t read_packet_header(ByteSource& in, PacketHeader& out);

/// The tag byte a header is written with: old form raises its length type as the
/// length needs (256..65535 at least type 1, 65536 or more type 2, kIndeterminateLength
/// type 3); a new-form byte is returned unchanged.
uint8_t raised_tag_byte(uint8_t tag_byte, uint32_t length);

/// Bytes a header for this tag byte and length takes: new form 2, 3 or 6 (beyond 8383
/// bytes); old form 2, 3, 5 by length type after raising, 1 for type 3.
size_t packet_header_size(uint8_t tag_byte, uint32_t length);

/// Encodes a header into out; returns its size. final_tag receives the raised tag byte.
size_t encode_packet_header(uint8_t tag_byte, uint32_t length, std::span<uint8_t, 6> out,
                            uint8_t& final_tag);

/// Writes a header; returns the final tag byte or OWLERR_KEYIO_WRITING.
[[nodiscard]] int32_t write_packet_header(ByteSink& out, uint8_t tag_byte, uint32_t length);

/// Compares the next expected.size() bytes of the stream with expected, reading in
/// chunks of 256 bytes: 0 equal, 1 different, OWLERR_KEYIO_READING or OWLERR_KEYIO_EOF.
[[nodiscard]] int32_t compare_stored_bytes(ByteSource& in, std::span<const uint8_t> expected);

/// Reads exactly out.size() bytes: 0, or OWLERR_KEYIO_READING (stream error, flag
/// cleared) or OWLERR_KEYIO_EOF.
[[nodiscard]] int32_t read_exact(ByteSource& in, std::span<uint8_t> out);

/// Moves the stream forward by n bytes: 0 or OWLERR_KEYIO_SEEKING / OWLERR_KEYIO_FTELL.
[[nodiscard]] int32_t skip_bytes(ByteSource& in, uint32_t n);

}  // namespace owl

/*
 * Turns packet headers into a tag byte and a body length and back again, for both the old and the
 * new form. Reading takes the tag byte first, which decides how many length bytes follow. Writing
 * first passes the tag byte through raised_tag_byte(), because an old-form tag byte itself says
 * how wide its length field is; the size calculation and the encoder share that step and so agree.
 * The remaining functions read, skip or compare the body bytes after a header.
 */
#include "keydb/packet_header.h"

#include <algorithm>
#include <cstring>

#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {
namespace {

// A short read inside a header or body: a stream error is reported (and its flag
// cleared so the caller can go on), otherwise the data ended.
int32_t short_read_code(ByteSource& in) {
  if (in.error()) {
    in.clear_error();
    return OWLERR_KEYIO_READING;
  }
  return OWLERR_KEYIO_EOF;
}

}  // namespace

// Bytes taken before a short read are not given back: the stream stays where the read stopped.
int32_t read_exact(ByteSource& in, std::span<uint8_t> out) {
  if (in.read(out) == out.size()) return 0;
  return short_read_code(in);
}

// Reads the bytes instead of seeking over them, so a body that is cut short shows up as
// OWLERR_KEYIO_EOF.
int32_t skip_bytes(ByteSource& in, uint32_t n) {
  // A skipped body may be an oversize secret key: the chunk is wiped on the way out.
  SecureArray<uint8_t, 4096> chunk;
  while (n > 0) {
    size_t want = std::min<size_t>(n, sizeof chunk);
    int32_t rc = read_exact(in, std::span<uint8_t>(chunk.data.data(), want));
    if (rc < 0) return rc;
    n -= static_cast<uint32_t>(want);
  }
  return 0;
}

int32_t read_packet_header(ByteSource& in, PacketHeader& out) {
  int64_t pos = in.tell();
  if (pos < 0) return OWLERR_KEYIO_FTELL;
  // Set before anything is read, so it holds even when the header turns out bad; tag_byte and
  // length are filled in on success alone.
  out.position = pos;
  uint8_t tag = 0;
  if (in.read(std::span<uint8_t>(&tag, 1)) != 1) {
    if (in.error()) {
      in.clear_error();
      return OWLERR_KEYIO_READING;
    }
    // The data ended between packets, which is no error. 0 cannot be mistaken for a tag byte, as
    // those are 0x80 or more.
    return 0;
  }
  if (tag < 0x80) return OWLERR_KEYIO_BADPKT;
  uint8_t len[4];
  uint32_t length = 0;
  if (!is_new_form(tag)) {
    // The low two bits of an old-form byte give the width of the length: 0x99 has type 1, so 01 0D
    // after it means 269 bytes.
    switch (tag & 3) {
      case 0:
        if (int32_t rc = read_exact(in, std::span<uint8_t>(len, 1)); rc < 0) return rc;
        length = len[0];
        break;
      case 1:
        if (int32_t rc = read_exact(in, std::span<uint8_t>(len, 2)); rc < 0) return rc;
        length = (uint32_t{len[0]} << 8) | len[1];
        break;
      case 2:
        if (int32_t rc = read_exact(in, std::span<uint8_t>(len, 4)); rc < 0) return rc;
        length = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
        break;
      default:
        return OWLERR_KEYIO_BADPKT;  // indeterminate length has no place in a keyring
    }
  } else {
    int32_t rc = read_exact(in, std::span<uint8_t>(len, 1));
    if (rc < 0) return rc;
    uint8_t l1 = len[0];
    if (l1 < 192) {
      length = l1;
    } else if (l1 <= 223) {
      rc = read_exact(in, std::span<uint8_t>(len, 1));
      if (rc < 0) return rc;
      // Two-byte lengths start where one-byte lengths end: C1 05 gives (1 << 8) + 5 + 192 = 453,
      // and DF FF gives the largest, 8383.
      length = ((uint32_t{l1} - 192) << 8) + len[0] + 192;
    } else if (l1 == 255) {
      rc = read_exact(in, std::span<uint8_t>(len, 4));
      if (rc < 0) return rc;
      length = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    } else {
      return OWLERR_KEYIO_BADPKT;  // partial lengths (RFC 2440 4.2.2.4) are for messages only
    }
  }
  out.tag_byte = tag;
  out.length = length;
  return tag;
}

// The length type is raised but not lowered: 0xB4 with 300 bytes becomes 0xB5, and 0x99 with 70000
// becomes 0x9A, while 0x99 with 10 bytes keeps its two-byte length.
uint8_t raised_tag_byte(uint8_t tag_byte, uint32_t length) {
  if (is_new_form(tag_byte)) return tag_byte;
  unsigned type = tag_byte & 3;
  if (length == kIndeterminateLength) {
    type = 3;
  } else {
    // A definite length always gets length bytes, even when the stored byte said 3.
    if (type == 3) type = 2;
    if (length >= 65536) {
      type = 2;
    } else if (length >= 256 && type == 0) {
      type = 1;
    }
  }
  return static_cast<uint8_t>((tag_byte & 0xFC) | type);
}

// Must give the same size as encode_packet_header() for the same arguments. In new form 8383 bytes
// still take a 3-byte header, 8384 take 6.
size_t packet_header_size(uint8_t tag_byte, uint32_t length) {
  if (is_new_form(tag_byte)) {
    if (length < 192) return 2;
    return length <= kNewFormTwoByteMax ? 3 : 6;
  }
  switch (raised_tag_byte(tag_byte, length) & 3) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 5;
    default: return 1;
  }
}

// Bytes of out beyond the returned size are left as they were.
size_t encode_packet_header(uint8_t tag_byte, uint32_t length, std::span<uint8_t, 6> out,
                            uint8_t& final_tag) {
  uint8_t tag = raised_tag_byte(tag_byte, length);
  final_tag = tag;
  out[0] = tag;
  if (is_new_form(tag)) {
    if (length < 192) {
      out[1] = static_cast<uint8_t>(length);
      return 2;
    }
    if (length <= kNewFormTwoByteMax) {
      // The reverse of the reader's sum: 453 - 192 = 261 = 0x0105, stored as C1 05. At 8383 the
      // first byte reaches 223, the last value the reader takes as a two-byte length.
      uint32_t v = length - 192;
      out[1] = static_cast<uint8_t>((v >> 8) + 192);
      out[2] = static_cast<uint8_t>(v);
      return 3;
    }
    out[1] = 255;
    out[2] = static_cast<uint8_t>(length >> 24);
    out[3] = static_cast<uint8_t>(length >> 16);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return 6;
  }
  switch (tag & 3) {
    case 0:
      out[1] = static_cast<uint8_t>(length);
      return 2;
    case 1:
      out[1] = static_cast<uint8_t>(length >> 8);
      out[2] = static_cast<uint8_t>(length);
      return 3;
    case 2:
      out[1] = static_cast<uint8_t>(length >> 24);
      out[2] = static_cast<uint8_t>(length >> 16);
      out[3] = static_cast<uint8_t>(length >> 8);
      out[4] = static_cast<uint8_t>(length);
      return 5;
    // Type 3 is the tag byte alone, with no length; read_packet_header() rejects such a header.
    default:
      return 1;
  }
}

// The tag byte returned may differ from the one passed in, since the length can raise it. A
// failure of the sink becomes OWLERR_KEYIO_WRITING whatever its own code was.
int32_t write_packet_header(ByteSink& out, uint8_t tag_byte, uint32_t length) {
  std::array<uint8_t, 6> buf{};
  uint8_t tag = 0;
  size_t n = encode_packet_header(tag_byte, length, buf, tag);
  if (out.write(std::span<const uint8_t>(buf.data(), n)) < 0) return OWLERR_KEYIO_WRITING;
  return tag;
}

// Stops at the first chunk that differs, leaving the stream just after that chunk and not at the
// end of the packet. Stored data that runs out early is an error, not a difference; an empty
// expected span gives 0 without reading.
int32_t compare_stored_bytes(ByteSource& in, std::span<const uint8_t> expected) {
  SecureArray<uint8_t, 256> chunk;  // the stored packet may be a secret key
  while (!expected.empty()) {
    size_t n = std::min(expected.size(), chunk.data.size());
    int32_t rc = read_exact(in, std::span<uint8_t>(chunk.data.data(), n));
    if (rc < 0) return rc;
    if (std::memcmp(chunk.data.data(), expected.data(), n) != 0) return 1;
    expected = expected.subspan(n);
  }
  return 0;
}

}  // namespace owl

/*
 * Parses one packet header, then copies its body through a shared bounds-checked lambda that
 * advances the single cursor i. Old-format headers carry one length; new-format ones loop, joining
 * partial pieces until a non-partial length ends the packet.
 */
#include "pipeline/packet_read_util.h"

namespace owl::test {

std::optional<ReadPacket> read_packet(std::span<const uint8_t> s) {
  ReadPacket p;
  size_t i = 0;
  auto take = [&](size_t n, std::vector<uint8_t>& out) {
    // Since i never passes s.size(), subtracting cannot wrap, whereas i + n could overflow for a
    // huge n.
    if (s.size() - i < n) return false;
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    return true;
  };
  if (s.empty() || (s[0] & 0x80) == 0) return std::nullopt;
  p.tag_byte = s[i++];
  if ((p.tag_byte & 0x40) == 0) {
    p.tag = (p.tag_byte >> 2) & 0x0F;
    unsigned type = p.tag_byte & 3;
    if (type == 3) {
      p.lengths.push_back("rest");
      take(s.size() - i, p.body);
    } else {
      size_t bytes = size_t{1} << type;
      if (s.size() - i < bytes) return std::nullopt;
      size_t length = 0;
      for (size_t k = 0; k < bytes; ++k) length = (length << 8) | s[i++];
      p.lengths.push_back(std::to_string(length));
      if (!take(length, p.body)) return std::nullopt;
    }
    p.size = i;
    return p;
  }
  p.tag = p.tag_byte & 0x3F;
  for (;;) {
    if (i >= s.size()) return std::nullopt;
    uint8_t b = s[i++];
    size_t length;
    if (b < 192) {
      length = b;
    } else if (b < 224) {
      if (i >= s.size()) return std::nullopt;
      // Two-byte lengths continue where one byte stops: 192, 0 gives 192 and 223, 255 gives 8383.
      length = ((size_t{b} - 192) << 8) + s[i++] + 192;
    } else if (b == 255) {
      if (s.size() - i < 4) return std::nullopt;
      length = (size_t{s[i]} << 24) | (size_t{s[i + 1]} << 16) | (size_t{s[i + 2]} << 8) | s[i + 3];
      i += 4;
    } else {
      // The low five bits are an exponent, so 0xEC gives 1 << 12 = 4096.
      length = size_t{1} << (b & 0x1F);
      std::string mark = "p";
      mark += std::to_string(length);
      p.lengths.push_back(std::move(mark));
      if (!take(length, p.body)) return std::nullopt;
      // Another length field must follow, even if it is zero; a stream ending here yields nullopt.
      continue;
    }
    p.lengths.push_back(std::to_string(length));
    if (!take(length, p.body)) return std::nullopt;
    p.size = i;
    return p;
  }
}

}  // namespace owl::test

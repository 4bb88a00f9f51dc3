// Test helper: reads packets back from a byte stream, old format and new format with
// partial body lengths (RFC 2440 section 4.2), recording every length field on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace owl::test {

struct ReadPacket {
  uint8_t tag_byte = 0;
  unsigned tag = 0;
  std::vector<uint8_t> body;
  /// The body length each length field gave, in order ("p4096" for a partial piece).
  std::vector<std::string> lengths;
  size_t size = 0;  // bytes of the stream the packet took, header included
};

/// Reads the packet at the start of `stream`; nullopt when it is malformed or cut short.
/// An old-format packet of length type 3 runs to the end of the stream.
std::optional<ReadPacket> read_packet(std::span<const uint8_t> stream);

}  // namespace owl::test

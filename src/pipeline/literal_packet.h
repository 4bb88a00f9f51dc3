// The Literal Packet module: wraps the stream passing through into one literal data
// packet (RFC 4880 section 5.9) in the newer format: the packet's fields (mode, name,
// time) and the data go out in pieces of 64 KiB, each announced by the partial body
// length 0xF0 once a byte after it shows that it is not the last, and the last piece with
// a definite length when the input ends (sizeAdvise(0)), which is then passed on. It holds
// at most one piece; other advice, flushes and annotations are passed on as they come.
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/pipe_module.h"

namespace owl {

/// Bytes of a full piece.
inline constexpr size_t kLiteralPiece = size_t{1} << 16;

/// Creates a Literal Packet module in `slot` with `fields` (copied: the mode byte, the
/// name's length and name, the four-byte time) at the start of its body. Returns the tail
/// slot, or nullptr (slot unchanged) for fields longer than a piece or a lack of memory.
PipeSlot create_literal_packet(PipeSlot slot, std::span<const uint8_t> fields);

}  // namespace owl

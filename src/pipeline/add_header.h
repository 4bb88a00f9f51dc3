// The Add Header Module: wraps the stream passing through into one packet (RFC 2440
// section 4.2), in the older format with a length that is known once the size is, or in
// the newer format with partial body lengths.
//
// Older format (compatibility level 3 and below, packet types below 16): the header byte
// is 0x80 + 4 * type + length type. Length type 3 (no length: the packet runs to the end
// of the input) streams at once. Otherwise everything is held until sizeAdvise tells the
// size; the length type then grows as the total needs (two bytes from 256, four from
// 65536 bytes), the tail is advised the packet's whole size, and header and held data go
// on. The first advice is a promise: a later advice that differs from what is still
// promised, or writing more than that, fails with OWLERR_SIZEADVISE; a flush before the
// size is known fails with OWLERR_ADDHDR_FLUSH.
//
// Newer format (level 4 and above, or types 16 to 63): the header byte is 0xC0 + type.
// Data goes out in pieces of 4096 bytes, each announced by the partial length 0xEC, sent
// once a byte after it shows the piece is not the last. flush() sends what is held as
// partial pieces of decreasing powers of two. sizeAdvise(0) outside open scopes sends the
// rest, up to 4096 bytes, as the last piece with a one- or two-byte length, and advises
// the tail 0; other advice is not passed on.
//
// Annotations are passed on (origin unchanged) and counted for the scope depth; advice
// inside an open scope is ignored.
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Creates an Add Header module for a packet of `packet_type` (0 to 63) in `slot`;
/// `first_data` (copied) is the start of the packet body, ahead of everything written.
/// `length_type` 0 to 3 is the older format's starting length type. Returns the tail slot,
/// or nullptr (slot unchanged) for bad arguments or a lack of memory. `fifo` may be null
/// (the byte fifo).
PipeSlot create_add_header(PipeSlot slot, int compatibility_level, const FifoDesc* fifo,
                           uint8_t packet_type, int length_type, std::span<const uint8_t> first_data);

}  // namespace owl

// The compression builder: a Deflation Module in front of an Add Header module, so that
// the stream passing through becomes one compressed-data packet (RFC 2440 section 5.6):
// the algorithm byte, then the deflate data, with no length (it runs to the end of the
// input) in the older format, or in partial pieces in the newer one.
#pragma once

#include <cstdint>

#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Compression algorithm numbers, as in packets.
inline constexpr uint8_t kCompressDeflate = 1;

/// Creates the Deflation Module (at `level`, 1 to 9) and behind it the Add Header module
/// for packet type 8, length type 3, with the algorithm byte as first data. Only
/// algorithm 1 exists. Returns the Add Header's tail slot, or nullptr (slot unchanged) for
/// another algorithm, a bad level, a Deflation Module already in use or a lack of memory.
PipeSlot create_compressed_packet(PipeSlot slot, int compatibility_level, const FifoDesc* fifo,
                                  uint8_t algorithm, int level);

}  // namespace owl

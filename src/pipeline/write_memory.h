// Write memory: the end of a pipeline that stores its bytes in a caller's buffer.
//
// write always accepts everything. While storing is enabled it copies what still fits
// into the buffer and adds the whole length to a running total, so the total keeps
// counting beyond the capacity. A caller that does not know the size in advance runs the
// pipeline once with an empty buffer, reads the total with ANN_MEM_TOTAL, allocates and
// runs it again. ANN_MEM_CAPACITY and ANN_MEM_TOTAL answer into a 4-byte integer (see
// annotate_query_u32); ANN_MEM_ENABLE with data byte 0 stops storing and counting.
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a Write memory module over `buffer` (which stays the caller's and must outlive
/// the module) in the empty `slot`. Returns the module or nullptr.
PipeModule* create_write_memory(PipeSlot slot, std::span<uint8_t> buffer);

}  // namespace owl

// File Header Module: makes pass-through packet output readable by older parsers. When
// the first byte written is a new-format packet header (0xC0 and above) of tag 1 to 9,
// 11 or 14, the marker packet of RFC 2440 section 5.8 (old-format header 0xA8, length 3,
// body "PGP") is written in front of the data. Everything else passes unchanged; size
// advice other than end of data is forwarded only once the first byte has gone by.
#pragma once

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a File Header Module in `slot`; returns its tail slot, or nullptr (slot
/// unchanged).
PipeSlot create_file_header(PipeSlot slot);

}  // namespace owl

// Memory files: a read-only OwlFile over a caller's buffer. The buffer stays the
// caller's and must outlive the object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pipeline/owl_file.h"

namespace owl {

/// Opens a read-only file object over `buffer`. Returns nullptr when memory runs out.
/// Reading at the end returns 0 and latches OWLERR_FILE_OPFAIL; write and reopen_for_read
/// latch OWLERR_FILE_BADOP; seek accepts positions from 0 to the length.
std::unique_ptr<OwlFile> open_memory_file(std::span<const uint8_t> buffer);

}  // namespace owl

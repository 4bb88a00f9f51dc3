// Write file: the end of a pipeline that writes everything into an OwlFile.
//
// ANN_OUTPUT_NAME closes the current file (after flushing it; it is closed only when the
// module owns it) and continues in the named file, opened for writing in binary mode and
// owned by the module. End of data (sizeAdvise 0) while no scope is open flushes the file
// and closes it if owned; teardown does the same, ignoring errors.
#pragma once

#include <memory>

#include "pipeline/owl_file.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// At most this many characters of an ANN_OUTPUT_NAME name are used.
inline constexpr size_t kOutputNameMax = 79;

/// Creates a Write file module in the empty `slot`, writing into `file` (which may be
/// null until ANN_OUTPUT_NAME names one) and owning it. Returns the module or nullptr
/// (the file is released then).
PipeModule* create_write_file(PipeSlot slot, std::unique_ptr<OwlFile> file);

/// The same over a file that stays the caller's (flushed, never closed by the module).
PipeModule* create_write_file(PipeSlot slot, OwlFile* file);

}  // namespace owl

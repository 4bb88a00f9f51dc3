// Forward: the end of a chain that passes everything on to a module it does not own.
// Chains that are built and torn down while the module behind them lives on (the
// decoding modules a message parser inserts, the chain of one armored message) end in a
// Forward; tearing the chain down leaves the target alone.
#pragma once

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a Forward to `target` (not owned; it must outlive the Forward) in the empty
/// `slot`. With pass_advice false, size advice stops here (returns 0). Returns the module,
/// or nullptr.
PipeModule* create_forward(PipeSlot slot, PipeModule* target, bool pass_advice);

}  // namespace owl

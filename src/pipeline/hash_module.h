// The Hash Module: passes its bytes on unchanged and adds to a running digest exactly the
// bytes its tail accepted, so that the digest always covers what went downstream.
#pragma once

#include <span>

#include "crypto/hash.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a Hash Module over `context` (not owned: it must outlive the module) in `slot`.
/// Returns its tail slot, or nullptr (slot unchanged).
PipeSlot create_hash_module(PipeSlot slot, HashContext& context);

/// Creates one Hash Module per context, in order (the first in `slot`, each next one in
/// the tail slot of the one before). Returns the tail slot of the last, `slot` itself for
/// no contexts, or nullptr with the slot unchanged when any of them cannot be made.
PipeSlot create_hash_chain(PipeSlot slot, std::span<HashContext> contexts);

}  // namespace owl

// Copy: forwards every operation to its tail unchanged (annotations keep their origin).
// It serves as a fixed joint in a chain whose tail is attached later.
#pragma once

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a Copy module in `slot`; returns its tail slot or nullptr. Operations on a Copy
/// module whose tail is still empty fail with OWLERR_BADPARAM.
PipeSlot create_copy(PipeSlot slot);

}  // namespace owl

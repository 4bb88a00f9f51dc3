// Dev Null: the end of a pipeline that discards everything it receives.
#pragma once

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a Dev Null module in the empty `slot`. Returns the module or nullptr.
PipeModule* create_dev_null(PipeSlot slot);

}  // namespace owl

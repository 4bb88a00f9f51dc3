// owlk -d userid: disables a key chosen with the selection dialogue, or re-enables it
// when it is disabled, after asking, and commits.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0, whether anything changed or not; the code of the commit when it fails.
[[nodiscard]] int32_t disable_command(const CommandRequest& request);

}  // namespace owl

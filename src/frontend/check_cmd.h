// owlk -c [userid]: verifies every signature on the keys matching the first argument
// (every key without one), commits the results and the recomputed trust, and prints the
// check report with its marks and the trust table.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0, or -1 (OWLERR_GENERIC) when the key set cannot be made; a failed check or commit
/// gives its code.
[[nodiscard]] int32_t check_command(const CommandRequest& request);

}  // namespace owl

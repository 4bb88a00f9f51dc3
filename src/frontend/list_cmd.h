// owlk -l [userid ...] and -ll: the keys matching any argument (every key without one),
// ordered by primary user ID, in the short or (-ll) long form of the key report.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0, or -1 (OWLERR_GENERIC) when the key set cannot be made.
[[nodiscard]] int32_t list_command(const CommandRequest& request);

}  // namespace owl

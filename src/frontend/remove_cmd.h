// owlk -r / -ru / -rs userid: removes a key (with its secret, after asking when there is
// one), a user ID or a signature chosen with the selection dialogue, and commits.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0 when something was removed, cancelled or refused; the selection's result when it
/// is 0 or less; OWLERR_NOMEM when the selected key cannot be had; else the code of the
/// removal or of the commit.
[[nodiscard]] int32_t remove_command(const CommandRequest& request);

}  // namespace owl

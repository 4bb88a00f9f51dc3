// owlk --revoke userid: revokes one of one's own keys; owlk --revokes userid: revokes a
// certification one made.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0 when the revocation was made and committed, or when it was declined or not needed;
/// -151 (OWLERR_NO_SECKEY) for a key whose secret is not held; the selection's result
/// when nothing was chosen; a failed revocation or commit gives its code, and nothing is
/// written.
[[nodiscard]] int32_t revoke_command(const CommandRequest& request);

}  // namespace owl

// owlk -s userid [-u userid]: certifies a user ID of another key with one's own secret key.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0 when the certification was made and committed, or when the user declined; -151
/// (OWLERR_NO_SECKEY) without a signing key; the selection's result when nothing was
/// chosen; a failed certification or commit gives its code, and nothing is written.
[[nodiscard]] int32_t sign_command(const CommandRequest& request);

}  // namespace owl

// owlk -g: the key generation dialogue, interactive or from five or six arguments
// (algorithm, size, user ID, validity, pass phrase, key server). A DSS key gets an
// ElGamal ("Diffie-Hellman") encryption subkey; an RSA key stands alone.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0 on success; -3 (OWLERR_BADPARAM) for batch arguments that are missing or wrong and
/// for questions left unanswered at the end of the input; a generator or commit failure
/// gives its code, and then nothing is written.
[[nodiscard]] int32_t keygen_command(const CommandRequest& request);

}  // namespace owl

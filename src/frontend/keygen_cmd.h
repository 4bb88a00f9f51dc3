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

/// The progress report of a key generation (-g and the new subkeys of -e): each progress
/// character is shown as it comes, and each is a point where an interrupt is taken: the
/// run ends through the exit routine, which writes no keyring change the command has not
/// committed. Always 0 (go on).
int show_generation_progress(void* user, int ch);

}  // namespace owl

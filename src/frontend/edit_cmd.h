// owlk -e userid: edits a key. One's own (axiomatic) key: make it non-axiomatic, add a
// user ID, change the pass phrase of the key and its subkeys, make it the default signing
// key. Any other key: make it axiomatic when its secret is held, then set its owner trust.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0 on success or when nothing was changed; the selection's result when nothing was
/// chosen; a failed change or commit gives its code, and then nothing is written.
[[nodiscard]] int32_t edit_command(const CommandRequest& request);

}  // namespace owl

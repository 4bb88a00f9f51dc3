// owlk -a file ...: reads the keys of each key file (binary packets or ASCII armor among
// other text), lists them, adds them to the keyrings (merging with keys already there and
// saying what each brought) and commits after each file.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// OWLERR_MISSING_ARGUMENT without a file; 0 once a file was added, and also when no
/// file could be read (after UNABLE_TO_IMPORT_KEYFILE); OWLERR_NOMEM when the keys read
/// cannot be listed; the code of the addition, check or commit when one fails.
[[nodiscard]] int32_t add_command(const CommandRequest& request);

}  // namespace owl

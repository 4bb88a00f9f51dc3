// owlk -x / -xa [userid ...] [-o file]: the keys matching any argument, with their user
// IDs, subkeys and signatures but no secrets, as one armored public-key block written to
// the -o file (after the overwrite question) or to standard output.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// 0 (also when nothing matches, after NO_KEYS_SELECTED_FOR_EXTRACTION); OWLERR_NO_FILE
/// when overwriting was refused; OWLERR_NOMEM when the file reference cannot be made;
/// else the code of the extraction.
[[nodiscard]] int32_t extract_command(const CommandRequest& request);

}  // namespace owl

// owlk -a file ...: reads the keys of each key file (binary packets or ASCII armor among
// other text), lists them, adds them to the keyrings (merging with keys already there and
// saying what each brought) and commits after each file.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"

namespace owl {

/// OWLERR_MISSING_ARGUMENT without a file. Every file is tried; the status is that of
/// the first file that failed: its read error (OWLERR_NO_FILE, OWLERR_FILE_PERMISSIONS,
/// OWLERR_KEYIO_READING, OWLERR_KEYDB_VALUETOOLONG for a pipe above 64 MiB: a regular
/// file is read at any size);
/// OWLERR_KEYIO_BADFILE when no key could be read from it; OWLERR_PARSEASC_BADINPUT for
/// a damaged armored block, OWLERR_FILEIO_BADPKT for compressed data of an algorithm we
/// lack, OWLERR_KEYDB_VALUETOOLONG for compressed data nested too deep or inflating too
/// far (the other keys of the file are added all the same); OWLERR_NOMEM when the keys
/// cannot be listed; the code of the addition, check or commit when one fails (then the
/// command stops). 0 when every file was read whole.
[[nodiscard]] int32_t add_command(const CommandRequest& request);

}  // namespace owl

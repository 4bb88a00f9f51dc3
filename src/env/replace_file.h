// Replacing a small file whole, as keyrings are committed: a new file beside the name
// (never through a symbolic link), written, synced, then renamed onto the name, and the
// directory synced. A kill at any point leaves the old file or the new one, never a
// truncated or half-written one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>

namespace owl {

/// Writes the new contents to a fresh file beside `path` through `write` (which returns
/// false on a failed write), gives it `mode`, syncs it and renames it onto `path`. Returns
/// false, with the old file untouched and no temporary file left, when any step fails.
bool replace_file(const std::string& path, mode_t mode, const std::function<bool(int fd)>& write);

/// The same for bytes held in memory (all written, interrupted writes taken up again).
bool replace_file(const std::string& path, mode_t mode, std::span<const char> bytes);

}  // namespace owl

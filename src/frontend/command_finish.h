// What the commands that change keys share: the texts that complete the selection
// prompts, and the end of a change, which reaches the keyring files whole or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keydb/key_db.h"

namespace owl {

/// The catalogue text of identifier (empty when it is missing).
std::string catalogue_text(std::string_view identifier);

/// Ends a command's change of db: the one place where commands commit. A failure (rc < 0)
/// reverts the database, so that nothing of it is written, and gives rc back. Otherwise
/// a change is committed, with the trust computed since the keyrings were opened (a
/// command that changed nothing writes nothing, trust included); a failed commit is
/// reverted as well and its code returned. 0 (or rc when positive) on success.
[[nodiscard]] int32_t finish_change(KeyDB* db, int32_t rc);

}  // namespace owl

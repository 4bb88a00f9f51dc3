// Messages the keyring files give the user. Where they go is the caller's choice, made in
// the database's context (keydb_context.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace owl {

struct KeyDbContext;

/// Hands a message to the context's notice hook (standard error when it has none): level
/// 0 for information, a negative code for an error.
void keydb_notice(const KeyDbContext& context, int32_t level, std::string_view text);

}  // namespace owl

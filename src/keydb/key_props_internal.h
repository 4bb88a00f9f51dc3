// Property helpers shared by the key-object sources.
#pragma once

#include <cstdint>
#include <span>

#include "env/result.h"
#include "keydb/key_db.h"

namespace owl {

/// The user ID's packet body, valid until the pool's next fetch.
Result<std::span<const uint8_t>> user_id_bytes(UserIdHandle* name);
/// The key ID as the key-ID order ranks it (low 4 bytes, then high 4).
uint64_t key_order_rank(const KeyHandle* key);
/// Owner trust as property 14 reads it (undefined and unknown read as 2).
uint32_t owner_trust_value(KeyHandle* key);
/// Validity of a user ID (0..3), 0 for none.
uint32_t user_id_validity(UserIdHandle* name);

}  // namespace owl

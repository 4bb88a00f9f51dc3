// The character maps the Env holds (blocks ENV_CHARMAP_OUT and ENV_CHARMAP_IN) as the
// text stages use them.
#pragma once

#include <cstdint>

#include "env/charmap.h"

namespace owl {

struct Env;

/// The 256-byte map in block `id` of `env`, or the no-conversion map when the Env has no
/// such block (or it is not 256 bytes long).
const CharMap& env_charmap(const Env* env, int32_t id);

}  // namespace owl

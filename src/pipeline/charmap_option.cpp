/*
 * Reads the bytes of the Env's block in place as a map, so the reference lasts no longer than they
 * do.
 */
#include "pipeline/charmap_option.h"

#include "env/env.h"

namespace owl {

const CharMap& env_charmap(const Env* env, int32_t id) {
  size_t length = 0;
  const uint8_t* block = env_get_block(env, id, &length);
  if (block != nullptr && length == 256) return *reinterpret_cast<const CharMap*>(block);
  return charmap_noconv();
}

}  // namespace owl

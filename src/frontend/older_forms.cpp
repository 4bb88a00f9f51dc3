/*
 * Reads two settings from the given environment and prints a warning for each that selects an
 * older form; both can appear.
 */
#include "frontend/older_forms.h"

#include "env/env.h"
#include "frontend/messages.h"

namespace owl {

void warn_older_forms(const Env* env) {
  if (env == nullptr) return;
  if (env_get_int(env, ENV_VERSION) < 4) (void)print_msg_sta(0, "OLDER_VERSION_WARNING");
  const int32_t hash = env_get_int(env, ENV_HASHNUM);
  if (hash >= 1 && hash <= 3) (void)print_msg_sta(0, "OLDER_HASH_WARNING");  // MD5, SHA-1, RIPEMD-160
}

}  // namespace owl

// The older signature and key forms a user can still ask for (`version` below 4, or
// `hashnum` naming MD5, SHA-1 or RIPEMD-160): commands that write keys or signatures say
// that current programs refuse them.
#pragma once

namespace owl {

struct Env;

/// Prints OLDER_VERSION_WARNING and OLDER_HASH_WARNING (status level) as they apply to
/// `env`'s settings; nothing for the defaults.
void warn_older_forms(const Env* env);

}  // namespace owl

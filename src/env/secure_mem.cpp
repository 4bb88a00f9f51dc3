/*
 * Wipes through explicit_bzero; a null pointer or zero length does nothing.
 */
#include "env/secure_mem.h"

#include <cstring>

namespace owl {

void secure_wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace owl

/*
 * Appends each pass phrase at the back with a terminating zero, which the index operator leaves
 * off.
 */
#include "pipeline/passphrase_list.h"

#include <new>

#include "env/errors.h"

namespace owl {

int32_t PassphraseList::add(std::span<const uint8_t> passphrase) noexcept {
  if (passphrase.empty()) return OWLERR_BADPARAM;
  try {
    SecureBytes copy;
    // Reserving the extra byte keeps the terminator from forcing a reallocation.
    copy.reserve(passphrase.size() + 1);
    copy.assign(passphrase.begin(), passphrase.end());
    copy.push_back(0);
    entries_.push_back(std::move(copy));
    return 0;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

}  // namespace owl

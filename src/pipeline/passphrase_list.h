// The pass phrases a message parser may try on symmetrically encrypted data, newest first.
// Every copy lives in wiping storage; the list never prints or exposes them beyond the
// span an index gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "env/secure_mem.h"

namespace owl {

class PassphraseList {
 public:
  PassphraseList() = default;
  PassphraseList(const PassphraseList&) = delete;
  PassphraseList& operator=(const PassphraseList&) = delete;
  ~PassphraseList() = default;  // the wiping allocator clears every copy

  /// Adds a copy of `passphrase` (kept with a terminating zero byte) as the newest entry.
  /// Returns 0, OWLERR_BADPARAM for an empty pass phrase, or OWLERR_NOMEM.
  [[nodiscard]] int32_t add(std::span<const uint8_t> passphrase) noexcept;
  [[nodiscard]] int32_t add(std::string_view passphrase) noexcept {
    return add({reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()});
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// Entry i, newest first (i = 0 is the last one added), without the terminating zero.
  std::span<const uint8_t> operator[](size_t i) const {
    const SecureBytes& e = entries_[entries_.size() - 1 - i];
    return {e.data(), e.size() - 1};
  }

 private:
  std::vector<SecureBytes> entries_;  // oldest first
};

}  // namespace owl

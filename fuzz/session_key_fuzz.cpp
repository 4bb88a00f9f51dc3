// Symmetric session-key packet bodies as they arrive in messages: deriving the session key
// must give an error or a length that fits the buffer, a body without an encrypted key
// gives exactly the cipher byte and the cipher's key length, and an encrypted one a
// known cipher byte with a key of its size, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/cipher.h"
#include "crypto/string_to_key.h"
#include "pipeline/session_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  // Large iteration counts are only slower, not different.
  if (size > 2) {
    auto s2k = owl::StringToKey::parse(nullptr, body.subspan(2));
    if (s2k.ok() && s2k->count() > 65536) return 0;
  }
  owl::SessionKeyEntry entry;
  entry.type = owl::kEskPassphrase;
  entry.body.assign(body.begin(), body.end());
  uint8_t key[64];
  const uint8_t pass[] = {'o', 'w', 'l'};
  const int32_t n = owl::session_key_from_passphrase(entry, nullptr, pass, key);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) > sizeof key) std::abort();
  const int32_t s2k_length = owl::StringToKey::parse_length(body.subspan(2));
  const owl::CipherDesc* cipher = owl::cipher_by_number(body[1]);
  if (s2k_length <= 0 || cipher == nullptr) std::abort();
  const size_t rest = size - 2 - static_cast<size_t>(s2k_length);
  if (rest == 0 ? static_cast<size_t>(n) != cipher->key_size + 1 || key[0] != body[1]
                : n != 0 && static_cast<size_t>(n) != rest) {
    std::abort();
  }
  // A decrypted session key is a known cipher byte and a key of its size, or none (0).
  if (rest != 0 && n != 0) {
    const owl::CipherDesc* inner = owl::cipher_by_number(key[0]);
    if (inner == nullptr || static_cast<size_t>(n) != inner->key_size + 1) std::abort();
  }
  return 0;
}

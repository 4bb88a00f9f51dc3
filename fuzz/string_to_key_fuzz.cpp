// String-to-key specifiers as they arrive in packets: parsing must give a length or an
// error, agree with parse_length, and the parsed specifier must derive and re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/string_to_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const int32_t length = owl::StringToKey::parse_length(bytes);
  auto s2k = owl::StringToKey::parse(nullptr, bytes);
  if (s2k.ok() != (length > 0)) std::abort();
  if (!s2k.ok()) {
    if (s2k.code() != length) std::abort();
    return 0;
  }
  if (s2k->encoded().size() != static_cast<size_t>(length)) std::abort();
  if (std::memcmp(s2k->encoded().data(), data, static_cast<size_t>(length)) != 0) std::abort();
  if (s2k->count() <= 65536) {  // larger counts are only slower, not different
    uint8_t key[32];
    const std::span<const uint8_t> pass = bytes.subspan(static_cast<size_t>(length));
    if (s2k->derive(pass, key) != 0) std::abort();
  }
  return 0;
}

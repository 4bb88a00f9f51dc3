// SHA-1 (FIPS 180-1, with the one-bit rotation in the message schedule). The descriptor is
// kSha1Desc in crypto/hash.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace owl {

/// Runs the SHA-1 compression over `blocks` whole 64-byte blocks (big-endian words),
/// updating the 5-word chaining value. Uses the processor's SHA instructions when present.
void sha1_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept;

/// The portable form of the same, for tests that compare the two.
void sha1_compress_portable(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept;

/// True when sha1_compress uses the processor's SHA instructions.
bool sha1_uses_sha_instructions() noexcept;

}  // namespace owl

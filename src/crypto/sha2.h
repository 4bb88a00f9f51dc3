// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4). The descriptors are kSha224Desc,
// kSha256Desc, kSha384Desc and kSha512Desc in crypto/hash.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"

namespace owl {

/// Runs the SHA-256 compression over `blocks` whole 64-byte blocks, updating the 8-word
/// chaining value. Uses the processor's SHA instructions when present.
void sha256_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept;
/// The portable form of the same.
void sha256_compress_portable(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept;
/// True when sha256_compress uses the processor's SHA instructions.
bool sha256_uses_sha_instructions() noexcept;

/// Runs the SHA-512 compression over `blocks` whole 128-byte blocks (8-word chain). Computes
/// the message schedule in AVX2 registers when the processor has AVX2 and BMI2.
void sha512_compress(uint64_t* chain, const uint8_t* data, size_t blocks) noexcept;
/// The portable form of the same.
void sha512_compress_portable(uint64_t* chain, const uint8_t* data, size_t blocks) noexcept;
/// True when sha512_compress uses the AVX2 schedule.
bool sha512_uses_vector_schedule() noexcept;

/// SHA-256 through the portable compression only, for tests and benchmarks that compare
/// the two paths. Same name and number as kSha256Desc; not in the registry.
extern const HashDesc kSha256PortableDesc;
/// SHA-384 and SHA-512 through the portable compression only, likewise.
extern const HashDesc kSha384PortableDesc;
extern const HashDesc kSha512PortableDesc;

}  // namespace owl

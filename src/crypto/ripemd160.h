// RIPEMD-160 (Dobbertin, Bosselaers, Preneel 1996). The descriptor is kRipemd160Desc in
// crypto/hash.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace owl {

/// Runs the RIPEMD-160 compression over `blocks` 64-byte blocks (little-endian words).
void ripemd160_compress(uint32_t* chain, const uint8_t* data, size_t blocks) noexcept;

}  // namespace owl

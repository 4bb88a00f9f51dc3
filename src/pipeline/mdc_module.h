// The modification detection code of integrity-protected data (RFC 4880 sections 5.13
// and 5.14): the last 22 bytes of the decrypted data are the packet D3 14 and the SHA-1
// digest of the encrypted-data prefix, of every plaintext byte and of those two header
// bytes.
//
// The MDC Check Module sits behind the cipher decryption of such data: it hashes the
// plaintext, hands on all but the last 22 bytes it has seen and, at the end of the data,
// compares them with the digest before it advises its tail of the end. A difference is
// OWLERR_MDC_MISMATCH, data too short for the code or without its D3 14 header
// OWLERR_MDC_MISSING; the tail is then not told that the data ended. A failure of the tail
// (damaged data often breaks the inner packets first) stops the hand-over but not the
// digest: it is returned at the end of the data, after the code matched. Size advice of
// more data is not handed on (the tail would be told 22 bytes too many).
//
// The writer's side is the Cipher Encryption Module of create_protected_cipher_stage
// (pipeline/cipher_module.h), which hashes what it encrypts.
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/pipe_module.h"

namespace owl {

inline constexpr size_t kMdcPacketSize = 22;

/// Creates an MDC Check Module in `slot`, its digest started over `prefix` (the decrypted
/// prefix, block size + 2 bytes). Returns its tail slot or nullptr (slot unchanged).
PipeSlot create_mdc_check(PipeSlot slot, std::span<const uint8_t> prefix);

}  // namespace owl

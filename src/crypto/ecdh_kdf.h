// The pieces of ECDH encryption (RFC 6637 section 8): the key derivation from the shared
// point and the AES key wrap of RFC 3394 that protects the session key with its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "env/secure_mem.h"

namespace owl {

struct HashDesc;
struct EcPublicFields;

/// The KDF's parameter block (RFC 6637 section 8): the curve OID with its length byte, the
/// algorithm 18, the KDF parameters with their length byte (03 01 hash cipher), the 20
/// bytes "Anonymous Sender    " and the recipient key's 20-byte fingerprint. Empty when
/// the fields hold no KDF parameters.
std::vector<uint8_t> ecdh_kdf_param(const EcPublicFields& fields, std::span<const uint8_t, 20> fingerprint);

/// KDF(X, key length, param) = the leftmost key-length bytes of Hash(00 00 00 01 || X ||
/// param), X the shared secret (the x coordinate, or the X25519 output). Returns 0, or
/// OWLERR_BADPARAM when `key` is longer than the digest.
[[nodiscard]] int32_t ecdh_kdf(const HashDesc& hash, std::span<const uint8_t> shared, std::span<const uint8_t> param,
                               std::span<uint8_t> key);

/// AES key wrap (RFC 3394 section 2.2.1, the default IV A6A6A6A6A6A6A6A6) of `plain`, a
/// multiple of 8 bytes and at least 16, under a key-encryption key of 16, 24 or 32 bytes;
/// `out` gets plain.size() + 8 bytes. Returns 0 or OWLERR_BADPARAM.
[[nodiscard]] int32_t aes_key_wrap(std::span<const uint8_t> kek, std::span<const uint8_t> plain, std::span<uint8_t> out);

/// AES key unwrap (RFC 3394 section 2.2.2) of `wrapped` (a multiple of 8 bytes, at least
/// 24) under a key-encryption key of 16, 24 or 32 bytes; `out` gets wrapped.size() - 8
/// bytes. Returns 0, OWLERR_ESK_CHECKSUM when the integrity check value is not the
/// default IV (a wrong key or damaged data; `out` is then wiped), or OWLERR_BADPARAM.
[[nodiscard]] int32_t aes_key_unwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped,
                                     std::span<uint8_t> out);

}  // namespace owl

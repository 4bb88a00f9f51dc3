// Key objects of the elliptic-curve algorithms 18 (ECDH), 19 (ECDSA) and 22 (EdDSA): the
// public fields of RFC 6637 section 9 and one secret MPI (section 9 there; for EdDSA and
// Curve25519 as current peers store it). Every operation goes to the curve's EcOps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/ec_curve.h"
#include "crypto/pubkey.h"
#include "env/result.h"

namespace owl {

/// The public fields of an elliptic-curve key object (PubKey or SecKey of algorithm 18,
/// 19 or 22), or null for any other key.
const EcPublicFields* ec_public_fields(const PubKey& key) noexcept;
const EcPublicFields* ec_public_fields(const SecKey& key) noexcept;

/// Key generation on a curve: a fresh unlocked key of `algorithm` (19 or 22 for signing,
/// 18 with `kdf` as its KDF parameters: 1, hash, key-wrap cipher) whose material is
/// encoded without protection. OWLERR_KEY_PKALG when the curve does not serve the
/// algorithm, OWLERR_PUBKEY_UNIMP when its arithmetic is not built.
Result<std::unique_ptr<SecKey>> generate_ec_key(uint8_t algorithm, const EcCurve& curve,
                                                std::span<const uint8_t> kdf, RandomSource& random);

/// The KDF parameters RFC 6637 section 9 recommends for a curve: SHA-256 and AES-128 for
/// 256 bits and below, SHA-384 and AES-192 to 384 bits, SHA-512 and AES-256 above.
std::span<const uint8_t> ec_default_kdf(const EcCurve& curve) noexcept;

}  // namespace owl

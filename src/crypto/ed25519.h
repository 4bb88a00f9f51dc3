// Ed25519 signatures (RFC 8032 section 5.1): the pure scheme over a message of any
// length. Key packets carry the public key as the point MPI 0x40 || A; signature packets
// carry R and S as two MPIs, and the message signed is the digest of the signature's
// hashed data (see the EdDSA key objects).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "env/secure_mem.h"

namespace owl {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

/// A secret key expanded from its 32-byte seed: the clamped scalar s, the nonce prefix
/// (the second half of SHA-512(seed)) and the public key A = [s] B. Wiped on destruction.
struct Ed25519Secret {
  SecureArray<uint8_t, 32> scalar;
  SecureArray<uint8_t, 32> prefix;
  std::array<uint8_t, 32> public_key{};
};

/// Expands a seed (RFC 8032 section 5.1.5).
void ed25519_expand(Ed25519Secret& key, std::span<const uint8_t, 32> seed);
/// The same without the public key (left as it is), for a caller that holds the public
/// key already and has checked it against the seed.
void ed25519_expand_secret(Ed25519Secret& key, std::span<const uint8_t, 32> seed);
/// The public key of a seed.
void ed25519_public_key(std::span<uint8_t, 32> public_key, std::span<const uint8_t, 32> seed);

/// Signs a message (RFC 8032 section 5.1.6): R || S. CT in the secret scalar and prefix.
void ed25519_sign(std::span<uint8_t, 64> signature, const Ed25519Secret& key, std::span<const uint8_t> message);

/// Checks R || S against a public key and message (RFC 8032 section 5.1.7, the cofactorless
/// equation [S] B = R + [k] A compared as encodings): false for S >= L, for a public key
/// or R that is not an encoding of a curve point with y below p, and for a bad signature.
[[nodiscard]] bool ed25519_verify(std::span<const uint8_t, 64> signature, std::span<const uint8_t, 32> public_key,
                                  std::span<const uint8_t> message);

}  // namespace owl

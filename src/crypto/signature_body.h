// Signature packet bodies (RFC 2440 section 5.2): version 3 for plain certifications,
// version 4 when a key expiration, message-recovery requests or preferred algorithms are
// to be carried.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace owl {

class HashContext;
class RandomSource;
class SecKey;

inline constexpr size_t kRecoveryRequestSize = 22;
inline constexpr size_t kMaxRecoveryRequests = 4;
inline constexpr size_t kMaxPreferredAlgorithms = 20;

/// What a signature is to say.
struct SignatureSpec {
  SecKey* key = nullptr;          // signs; its algorithm and key ID go into the body
  uint8_t signature_type = 0;
  uint32_t creation_time = 0;
  uint32_t key_expiration = 0;    // seconds, 0 for none
  std::span<const std::array<uint8_t, kRecoveryRequestSize>> recovery_requests;  // at most 4
  std::span<const uint8_t> preferred_algorithms;                                  // at most 20
  bool version4 = false;          // version 4 even without subpackets beyond the creation time
};

/// True when the body will be version 4.
bool signature_is_v4(const SignatureSpec& request);

/// The largest body make_signature_body can produce for `request`, or a negative code when
/// the key cannot sign (OWLERR_PUBKEY_UNIMP) or the request is out of bounds (OWLERR_BADPARAM).
[[nodiscard]] int32_t signature_body_size(const SignatureSpec& request);

/// Finishes the digest of the signed data (a clone of `hashed`; the caller's context is
/// not changed) with the signature's own fields, signs it and writes the body into `out`
/// (at least signature_body_size bytes). Returns the body length or a negative code.
[[nodiscard]] int32_t make_signature_body(std::span<uint8_t> out, const SignatureSpec& request, RandomSource& random,
                                          const HashContext& hashed);

}  // namespace owl

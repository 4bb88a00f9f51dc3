// Signature packet bodies (RFC 4880 section 5.2): version 3 for plain certifications of
// the older form, version 4 when asked for or when a key expiration, message-recovery
// requests, preferred algorithms, an issuer fingerprint or other subpackets are to be
// carried.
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
inline constexpr size_t kMaxExtraSubpackets = 1024;
inline constexpr size_t kIssuerFingerprintSize = 20;

/// What a signature is to say.
struct SignatureSpec {
  SecKey* key = nullptr;          // signs; its algorithm and key ID go into the body
  uint8_t signature_type = 0;
  uint32_t creation_time = 0;
  uint32_t key_expiration = 0;    // seconds, 0 for none
  std::span<const std::array<uint8_t, kRecoveryRequestSize>> recovery_requests;  // at most 4
  std::span<const uint8_t> preferred_algorithms;                                  // at most 20
  bool version4 = false;          // version 4 even without subpackets beyond the creation time
  /// A key expiration subpacket also for the value 0 (RFC 4880 section 5.2.3.6: never),
  /// which replaces an earlier expiration of the key.
  bool explicit_expiration = false;
  /// Further hashed subpackets, encoded (length, type, data), at most kMaxExtraSubpackets
  /// bytes; they follow the preferred algorithms.
  std::span<const uint8_t> subpackets;
  /// The signing version 4 key's fingerprint (empty or 20 bytes). When given, the issuer
  /// fingerprint (subpacket 33) and the issuer key ID (16) close the hashed area and the
  /// unhashed area is empty; otherwise the issuer key ID is the one unhashed subpacket.
  std::span<const uint8_t> issuer_fingerprint;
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

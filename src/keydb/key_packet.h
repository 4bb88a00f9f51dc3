// Key packet bodies (RFC 2440 section 5.5.2): the fields the key database indexes, key
// IDs (section 11.2) and fingerprints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/pk_algorithm.h"

namespace owl {

/// The size in bits of the named curve whose OID (the DER value bytes, without tag and
/// length) is given: Ed25519 and Curve25519 255, NIST P-256, P-384, P-521 and Brainpool
/// P256r1, P384r1, P512r1 by their size; 0 for a curve not known here.
uint16_t curve_bits(std::span<const uint8_t> oid);

/// The algorithm keys are looked up by: the RSA variants count as RSA.
constexpr uint8_t lookup_algorithm(uint8_t alg) { return is_rsa_algorithm(alg) ? uint8_t{kPkRsa} : alg; }

using KeyId = std::array<uint8_t, 8>;

/// A multi-precision integer of `bits` bits whose first value byte is first_byte is well
/// formed when its top set bit sits where the bit count says.
constexpr bool mpi_first_byte_ok(uint16_t bits, uint8_t first_byte) {
  return bits == 0 || (first_byte >> ((bits - 1) % 8)) == 1;
}

/// What parsing a key body yields. Fields the body does not reach stay 0.
struct KeyInfo {
  uint8_t version = 0;
  uint8_t algorithm = 0;
  uint16_t bits = 0;       // bit count of the first MPI; for elliptic-curve keys the curve's
  uint32_t created = 0;    // seconds since 1970
  uint16_t validity = 0;   // days, versions 2 and 3 only; 0 means no expiry
  KeyId key_id{};
};

/// Parses a public key body (tags 6, 14) or, with is_secret, a secret key body (tags 5,
/// 7; bytes may follow the public part). Returns 0 or OWLERR_KEY_VERSION, _MODMPI,
/// _SHORT, _EXPMPI, _MODEVEN, _EXPEVEN, _LONG, _PKALG; out.key_id holds the fallback
/// identity (CRC-32 of the body, then four zero bytes) wherever no real one can be made.
/// Key IDs: version 2 and 3 RSA keys take the low 64 bits of the modulus, every other key
/// the low 64 bits of its 20-byte fingerprint. A version 4 public body of an algorithm
/// other than 1, 2, 3, 16, 17 keeps its fingerprint ID even when its fields do not parse
/// as MPIs (the result code still says so). A version 4 elliptic-curve key (18, 19, 22)
/// is read as RFC 6637 lays it out: a curve OID after its length byte, the point as an
/// MPI, and for ECDH the KDF parameters; OWLERR_KEY_MPI when a field is malformed.
[[nodiscard]] int32_t parse_key(std::span<const uint8_t> body, bool is_secret, KeyInfo& out);

/// Length of the public part of a secret key body, or 0 when unknown (version not 2, 3, 4,
/// body shorter than its public fields, algorithm not 1, 2, 3, 16, 17 nor a version 4
/// elliptic-curve key).
size_t public_part_length(std::span<const uint8_t> secret_body);

/// MD5 over the value bytes of n and e of a version 2 or 3 RSA key. Returns 16, or writes
/// zeros and returns what parsing the body as a public key gives (0 for a sound key that
/// has no such fingerprint: other algorithms, and version 4 keys).
[[nodiscard]] int32_t fingerprint16(std::span<const uint8_t> body, std::span<uint8_t, 16> out);

/// SHA-1 over 0x99, the two-byte length and the public key body (only the public part
/// of a secret body). Returns 20 or OWLERR_KEY_SHORT when a secret body's public part
/// cannot be found.
[[nodiscard]] int32_t fingerprint20(std::span<const uint8_t> body, bool is_secret,
                                    std::span<uint8_t, 20> out);

/// The fingerprint a key is shown and asked for by: 16 bytes for version 2 and 3 RSA keys,
/// 20 bytes for every other key. Returns the length written, or a negative code.
[[nodiscard]] int32_t key_fingerprint(std::span<const uint8_t> body, bool is_secret,
                                      std::span<uint8_t, 20> out);

}  // namespace owl

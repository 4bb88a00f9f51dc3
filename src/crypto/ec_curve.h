// Named elliptic curves as key packets carry them (RFC 6637 section 11, RFC 5639, and the
// Ed25519 and Curve25519 OIDs in use by current peers), and the operations each curve
// offers to the key objects of algorithms 18 (ECDH), 19 (ECDSA) and 22 (EdDSA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "env/secure_mem.h"

namespace owl {

class BigNum;
class RandomSource;
struct HashDesc;

enum class EcCurveId : uint8_t {
  nist_p256,
  nist_p384,
  nist_p521,
  brainpool_p256r1,
  brainpool_p384r1,
  brainpool_p512r1,
  ed25519,
  curve25519,
};

/// The family of a curve, which decides the algorithms its keys may have: short
/// Weierstrass curves serve ECDSA and ECDH, Ed25519 serves EdDSA, Curve25519 serves ECDH.
enum class EcCurveKind : uint8_t { weierstrass, edwards, montgomery };

struct EcCurve;

/// What an algorithm does on a curve. A null entry means "not supported" (the key objects
/// answer OWLERR_PUBKEY_UNIMP). Points are the value bytes of the point MPI as stored in the
/// key packet (0x04 || x || y for the Weierstrass curves, 0x40 || native bytes for the
/// curves of Bernstein); secrets are the number of the secret MPI.
struct EcOps {
  /// Signature check of (r, s) over a digest: 1 valid, 0 not valid (a point not on the
  /// curve included), negative on memory.
  int32_t (*verify)(const EcCurve& curve, std::span<const uint8_t> point, const BigNum& r, const BigNum& s,
                    const HashDesc& hash, std::span<const uint8_t> digest);
  /// Signature by the secret belonging to `point`: 0 and r, s, or a negative code.
  int32_t (*sign)(const EcCurve& curve, const BigNum& secret, std::span<const uint8_t> point,
                  const HashDesc& hash, std::span<const uint8_t> digest, BigNum& r, BigNum& s,
                  RandomSource& random);
  /// Whether the secret is in range and its public point is `point`: 1, 0, negative.
  int32_t (*check_secret)(const EcCurve& curve, const BigNum& secret, std::span<const uint8_t> point);
  /// A fresh key pair: the secret as stored and the point bytes. 0 or a negative code.
  int32_t (*generate)(const EcCurve& curve, BigNum& secret, std::vector<uint8_t>& point, RandomSource& random);
  /// ECDH: the shared secret (the x coordinate for the Weierstrass curves, the X25519 output
  /// for Curve25519) of the secret and a peer's point. 0, OWLERR_KEY_MPI for a point not on
  /// the curve, or another negative code.
  int32_t (*agree)(const EcCurve& curve, const BigNum& secret, std::span<const uint8_t> point, SecureBytes& shared);
};

struct EcCurve {
  EcCurveId id;
  EcCurveKind kind;
  const char* name;          // as shown to users
  std::span<const uint8_t> oid;  // DER value bytes, without tag and length
  uint16_t bits;             // the size shown for keys on the curve
  const EcOps* ops;          // null while the curve's arithmetic is not built
};

/// The curve whose OID value bytes are `oid`, or null.
const EcCurve* ec_curve_by_oid(std::span<const uint8_t> oid) noexcept;
/// The curve of an id (never null).
const EcCurve& ec_curve(EcCurveId id) noexcept;
/// Every curve of the table.
std::span<const EcCurve> ec_curves() noexcept;

/// Whether keys of algorithm 18, 19 or 22 may live on the curve.
bool ec_curve_serves(const EcCurve& curve, uint8_t algorithm) noexcept;

/// The public fields of an elliptic-curve key (RFC 6637 section 9): the curve OID (kept as
/// bytes also when the curve is not known here), the point MPI and, for ECDH, the KDF
/// parameters (the bytes after their length byte: 1, hash, key-wrap cipher).
struct EcPublicFields {
  std::vector<uint8_t> oid;
  std::vector<uint8_t> point;  // the MPI value bytes
  std::vector<uint8_t> kdf;    // ECDH only
  const EcCurve* curve = nullptr;
};

/// Reads the public fields of algorithm `algorithm` from the start of `material` (the key
/// body after its algorithm byte). Returns the bytes they take, OWLERR_KEY_SHORT when cut
/// short, OWLERR_KEY_MPI when malformed (reserved OID length, a point MPI whose bit count
/// disagrees with its first byte, KDF parameters that are not of version 1).
[[nodiscard]] int32_t read_ec_public(uint8_t algorithm, std::span<const uint8_t> material, EcPublicFields& out);
/// Bytes write_ec_public needs.
size_t ec_public_size(uint8_t algorithm, const EcPublicFields& fields);
/// Writes the fields as read_ec_public reads them; returns the bytes written.
size_t write_ec_public(uint8_t algorithm, const EcPublicFields& fields, std::span<uint8_t> out);

}  // namespace owl

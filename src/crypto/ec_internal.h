// The arithmetic each curve of the table offers, defined in the files of its algorithms
// (not part of the public interface).
#pragma once

#include "crypto/ec_curve.h"

namespace owl {

extern const EcOps kEcP256Ops;
extern const EcOps kEcP384Ops;
extern const EcOps kEcP521Ops;
extern const EcOps kEcBrainpoolP256Ops;
extern const EcOps kEcBrainpoolP384Ops;
extern const EcOps kEcBrainpoolP512Ops;
extern const EcOps kEcEd25519Ops;
extern const EcOps kEcCurve25519Ops;

/// ECDSA on a short Weierstrass curve with the purely deterministic nonces of RFC 6979
/// section 3.2 (no random input), for known-answer tests; EcOps::sign hedges its nonces.
/// The codes of EcOps::sign, OWLERR_PUBKEY_UNIMP for other curves.
int32_t ecdsa_sign_deterministic(const EcCurve& curve, const BigNum& secret, std::span<const uint8_t> point,
                                 const HashDesc& hash, std::span<const uint8_t> digest, BigNum& r, BigNum& s);

}  // namespace owl

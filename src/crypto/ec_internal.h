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

}  // namespace owl

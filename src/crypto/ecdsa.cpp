// ECDSA (FIPS 186-4 section 6, RFC 6637 section 5) and ECDH on the NIST and Brainpool
// curves.
#include "crypto/ec_internal.h"

namespace owl {

const EcOps kEcP256Ops{};
const EcOps kEcP384Ops{};
const EcOps kEcP521Ops{};
const EcOps kEcBrainpoolP256Ops{};
const EcOps kEcBrainpoolP384Ops{};
const EcOps kEcBrainpoolP512Ops{};

}  // namespace owl

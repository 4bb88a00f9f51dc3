// ECDH keys on Curve25519 (algorithm 18) as current peers write them: the public point MPI
// is 0x40 followed by the 32-byte u-coordinate of RFC 7748; the secret MPI holds the
// scalar as a big-endian number, so its 32 value bytes (padded on the left) are the
// scalar bytes of RFC 7748 in reverse order. Scalars are clamped when made.
#include <algorithm>
#include <cstring>

#include "crypto/bignum.h"
#include "crypto/curve25519_mpi.h"
#include "crypto/ec_internal.h"
#include "crypto/random_source.h"
#include "crypto/x25519.h"
#include "env/errors.h"

namespace owl {

namespace {

// The RFC 7748 scalar bytes of a stored secret; false when the number exceeds 32 bytes.
bool native_scalar(const BigNum& secret, std::span<uint8_t, 32> out) {
  if (secret.byte_length() > 32) return false;
  secret.export_le(out);
  return true;
}

int32_t x25519_check_secret(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point) {
  const uint8_t* u = native_point(point);
  if (u == nullptr) return 0;
  SecureArray<uint8_t, 32> k;
  if (!native_scalar(secret, k.span())) return 0;
  uint8_t expected[32];
  x25519_public_key(expected, k.span());
  return std::memcmp(expected, u, 32) == 0 ? 1 : 0;
}

int32_t x25519_generate(const EcCurve&, BigNum& secret, std::vector<uint8_t>& point, RandomSource& random) {
  SecureArray<uint8_t, 32> k;
  random.get_accounted(k.span());
  x25519_clamp(k.span());
  uint8_t u[32];
  x25519_public_key(u, k.span());
  try {
    point.assign(1, kNativePointPrefix);
    point.insert(point.end(), u, u + 32);
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  if (secret.import_le(k.span()) < 0) return OWLERR_NOMEM;
  return 0;
}

int32_t x25519_agree(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point, SecureBytes& shared) {
  const uint8_t* u = native_point(point);
  if (u == nullptr) return OWLERR_KEY_MPI;
  SecureArray<uint8_t, 32> k, out;
  if (!native_scalar(secret, k.span())) return OWLERR_KEY_MPI;
  // An all-zero result means a point of small order: nothing secret was agreed.
  if (!x25519(out.span(), k.span(), std::span<const uint8_t, 32>(u, 32))) return OWLERR_KEY_MPI;
  try {
    shared.assign(out.begin(), out.end());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

}  // namespace

const EcOps kEcCurve25519Ops{nullptr, nullptr, x25519_check_secret, x25519_generate, x25519_agree};

}  // namespace owl

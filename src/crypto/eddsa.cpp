// EdDSA keys on Ed25519 (algorithm 22) as current peers write them: the public point MPI
// is 0x40 followed by the 32-byte encoding of A; the secret MPI is the 32-byte seed; a
// signature is two MPIs whose value bytes, padded on the left to 32, are the encoding of
// R and the 32 little-endian bytes of S. The message given to Ed25519 is the digest of
// the signature's hashed data.
#include <cstring>

#include "crypto/bignum.h"
#include "crypto/curve25519_mpi.h"
#include "crypto/ec_internal.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "env/errors.h"

namespace owl {

namespace {

// The value bytes of an MPI of at most 32 bytes, padded on the left; false when longer.
bool padded32(const BigNum& n, std::span<uint8_t, 32> out) {
  if (n.byte_length() > 32) return false;
  n.export_be(out);
  return true;
}

int32_t eddsa_verify(const EcCurve&, std::span<const uint8_t> point, const BigNum& r, const BigNum& s,
                     const HashDesc&, std::span<const uint8_t> digest) {
  const uint8_t* a = native_point(point);
  if (a == nullptr) return 0;
  uint8_t signature[64];
  if (!padded32(r, std::span<uint8_t, 32>(signature, 32)) || !padded32(s, std::span<uint8_t, 32>(signature + 32, 32))) {
    return 0;
  }
  return ed25519_verify(signature, std::span<const uint8_t, 32>(a, 32), digest) ? 1 : 0;
}

int32_t expand_secret(const BigNum& secret, Ed25519Secret& key) {
  SecureArray<uint8_t, 32> seed;
  if (!padded32(secret, seed.span())) return OWLERR_KEY_MPI;
  ed25519_expand(key, seed.span());
  return 0;
}

int32_t eddsa_sign(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point, const HashDesc&,
                   std::span<const uint8_t> digest, BigNum& r, BigNum& s, RandomSource&) {
  // The point must be the seed's: signing with another public key would give the scalar
  // away (two signatures with one nonce and two challenges). Key objects check it when
  // they are unlocked (eddsa_check_secret), so the point is taken as it stands here.
  const uint8_t* a = native_point(point);
  if (a == nullptr) return OWLERR_KEY_MPI;
  SecureArray<uint8_t, 32> seed;
  if (!padded32(secret, seed.span())) return OWLERR_KEY_MPI;
  Ed25519Secret key;
  ed25519_expand_secret(key, seed.span());
  std::memcpy(key.public_key.data(), a, 32);
  uint8_t signature[64];
  ed25519_sign(signature, key, digest);
  if (r.import_be(std::span<const uint8_t>(signature, 32)) < 0 ||
      s.import_be(std::span<const uint8_t>(signature + 32, 32)) < 0) {
    return OWLERR_NOMEM;
  }
  return 0;
}

int32_t eddsa_check_secret(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point) {
  const uint8_t* a = native_point(point);
  if (a == nullptr) return 0;
  Ed25519Secret key;
  if (expand_secret(secret, key) < 0) return 0;
  return std::memcmp(a, key.public_key.data(), 32) == 0 ? 1 : 0;
}

int32_t eddsa_generate(const EcCurve&, BigNum& secret, std::vector<uint8_t>& point, RandomSource& random) {
  SecureArray<uint8_t, 32> seed;
  random.get_accounted(seed.span());
  Ed25519Secret key;
  ed25519_expand(key, seed.span());
  try {
    point.assign(1, kNativePointPrefix);
    point.insert(point.end(), key.public_key.begin(), key.public_key.end());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  // The seed is stored as a 32-byte big-endian MPI value (leading zero bytes dropped).
  if (secret.import_be(seed.span()) < 0) return OWLERR_NOMEM;
  return 0;
}

}  // namespace

const EcOps kEcEd25519Ops{eddsa_verify, eddsa_sign, eddsa_check_secret, eddsa_generate, nullptr};

}  // namespace owl

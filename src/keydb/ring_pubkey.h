// Public-key objects for ring keys: the key or subkey packet re-read from its file and its
// material turned into a PubKey, for the use a caller has in mind.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <memory>

#include "crypto/pubkey.h"
#include "env/result.h"
#include "keydb/ring_pool.h"

namespace owl {

enum class KeyUse : uint8_t { sign = 1, encrypt = 2 };

/// The public key of a key or subkey object, with its key ID filled in. A key whose
/// files all hold its secret is read from the secret packet (its public part).
/// Failures: what re-reading gives (OWLERR_KEYIO_*, in the pool's last error too); a key
/// packet that does not parse cleanly gives its parse code (OWLERR_KEY_*); an RSA
/// encrypt-only key asked to verify gives OWLERR_KEY_NO_RSA_DECRYPT, an RSA sign-only
/// key asked to encrypt OWLERR_KEY_NO_RSA_ENCRYPT; ElGamal cannot verify and DSA cannot
/// encrypt (OWLERR_PUBKEY_UNIMP); a DSA group above 1024 bits other than those of
/// FIPS 186-3 (2048/224, 2048/256, 3072/256) is OWLERR_KEY_UNSUPP; OWLERR_NOMEM.
Result<std::unique_ptr<PubKey>> ring_public_key(RingPool& pool, RingKey* key, KeyUse use);

/// What ring_public_key makes its PubKey from: the algorithm and the key material of the
/// packet (valid until the pool's next fetch), after the same checks of the use.
struct RingPublicMaterial {
  uint8_t algorithm = 0;
  std::span<const uint8_t> material;
  std::array<uint8_t, 8> key_id{};
};
Result<RingPublicMaterial> ring_public_material(RingPool& pool, RingKey* key, KeyUse use);

/// True for the codes that mean "this key cannot be used so" rather than a failure of
/// the run: the key-format codes OWLERR_KEY_NO_RSA_ENCRYPT through OWLERR_KEY_UNSUPP and
/// OWLERR_PUBKEY_UNIMP.
constexpr bool is_key_format_error(int32_t code) {
  return (code <= OWLERR_KEY_NO_RSA_ENCRYPT && code >= OWLERR_KEY_UNSUPP) ||
         code == OWLERR_PUBKEY_UNIMP;
}

}  // namespace owl

/*
 * Turns a key object of the pool into usable public-key material: the packet is fetched again,
 * parsed, checked against the intended use and cut down to the bytes after its header, from which
 * a PubKey can then be built.
 */
#include "keydb/ring_pubkey.h"

#include "env/errors.h"
#include "keydb/key_packet.h"

namespace owl {

Result<RingPublicMaterial> ring_public_material(RingPool& pool, RingKey* key, KeyUse use) {
  using R = Result<RingPublicMaterial>;
  if (key == nullptr || !key->is_key()) return R::failure(OWLERR_BADPARAM);
  auto fetched = pool.fetch(key);
  if (!fetched.ok()) return R::failure(fetched.code());
  const std::span<const uint8_t> body = fetched.value();
  KeyInfo info;
  const int32_t parsed = parse_key(body, false, info);
  if (parsed < 0) return R::failure(parsed);
  // The material starts after version, creation time, (validity,) algorithm.
  const size_t start = info.version == 4 ? 6 : 8;
  // Guards the read of body[start - 1] and leaves at least one byte of material: a version 4 body
  // has its algorithm at offset 5 and must be 7 bytes or longer.
  if (body.size() <= start) return R::failure(OWLERR_KEY_SHORT);
  const uint8_t alg = body[start - 1];
  if (use == KeyUse::sign) {
    if (alg == kPkRsaEncryptOnly) return R::failure(OWLERR_KEY_NO_RSA_DECRYPT);
    if (alg == kPkElgamal || alg == kPkEcdh) return R::failure(OWLERR_PUBKEY_UNIMP);
  } else {
    if (alg == kPkRsaSignOnly) return R::failure(OWLERR_KEY_NO_RSA_ENCRYPT);
    if (alg == kPkDsa || alg == kPkEcdsa || alg == kPkEddsa) return R::failure(OWLERR_PUBKEY_UNIMP);
  }
  RingPublicMaterial out;
  out.algorithm = alg;
  // This is a view into the fetched body, not a copy, so it must be used before the pool's next
  // fetch.
  out.material = body.subspan(start);
  out.key_id = info.key_id;
  return out;
}

Result<std::unique_ptr<PubKey>> ring_public_key(RingPool& pool, RingKey* key, KeyUse use) {
  auto material = ring_public_material(pool, key, use);
  if (!material.ok()) return Result<std::unique_ptr<PubKey>>::failure(material.code());
  auto made = create_public_key(material.value().algorithm, material.value().material);
  if (!made.ok()) return made;
  // The key ID is set here because create_public_key receives only the algorithm and material.
  made.value()->key_id = material.value().key_id;
  return made;
}

}  // namespace owl

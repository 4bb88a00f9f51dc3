// Generating keys into a database (RFC 4880 sections 5.5.2, 5.2.1): version 4 key packets
// with version 4 self-certifications that say what the key is (self_sig.h), and
// encryption subkeys bound by a 0x18 signature that carries their key flags. With the
// `version` setting below 4 (the older form, on request) an RSA key is a version 3 key
// packet with a version 3 self-certification, and self-signatures carry only their
// expiration.
#include <algorithm>

#include "crypto/ec_curve.h"
#include "crypto/ec_key.h"
#include "crypto/keygen.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "keydb/crc32.h"
#include "keydb/key_change.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_ops.h"
#include "keydb/key_packet.h"
#include "keydb/ring_pubkey.h"
#include "keydb/self_sig.h"
#include "keydb/sig_packet.h"

namespace owl {

namespace {

constexpr unsigned kMinBits = 512;
constexpr unsigned kMaxBits = 4096;
constexpr size_t kMaxGeneratedUserId = 256;

// The packets of a new key: its public body and its secret body.
struct KeyPackets {
  // Both bodies start with the same header bytes; public key material follows in one, the encoded
  // secret in the other. The info is parsed from the public body.
  std::vector<uint8_t> public_body;
  SecureBytes secret_body;
  KeyInfo info;
};

// Appends the low bytes of v, highest first: 0x0201 with bytes = 2 gives 02 01.
void put_be(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds both bodies from a generated key that is already encoded. The header takes 1 + 4 + 2 + 1
// = 8 bytes below version 4 and 6 bytes at version 4, where validity_days is not written at all.
int build_packets(SecKey& sk, uint8_t version, uint32_t created, uint16_t validity_days, KeyPackets& out) {
  std::vector<uint8_t> header;
  header.push_back(version);
  put_be(header, created, 4);
  if (version < 4) put_be(header, validity_days, 2);
  header.push_back(sk.algorithm());
  auto pub = sk.make_public_key();
  if (!pub.ok()) return pub.code();
  out.public_body = header;
  const size_t at = out.public_body.size();
  out.public_body.resize(at + pub.value()->material_size());
  pub.value()->write_material(std::span<uint8_t>(out.public_body).subspan(at));
  out.secret_body.assign(header.begin(), header.end());
  out.secret_body.insert(out.secret_body.end(), sk.encoded().begin(), sk.encoded().end());
  // Parsing the finished body gives the key ID and size just as a reader of the packet would find
  // them. The ID can only be had now, as it may depend on header fields such as the creation time.
  const int32_t rc = parse_key(out.public_body, false, out.info);
  if (rc < 0) return rc;
  sk.key_id = out.info.key_id;
  return 0;
}

// Whether an elliptic-curve algorithm may be made on `curve` (given and serving it).
bool ec_choice_valid(uint8_t algorithm, const EcCurve* curve) {
  return curve != nullptr && ec_curve_serves(*curve, algorithm);
}

// Generates and protects a key pair of the given packet version (on `curve` for the
// elliptic-curve algorithms, whose size is the curve's).
Result<std::unique_ptr<SecKey>> make_pair(const RingPool& pool, uint8_t algorithm, unsigned bits, const EcCurve* curve,
                                          uint8_t version, bool fast, RandomSource* given, const Progress& progress,
                                          PassPhrase pass_phrase) {
  using R = Result<std::unique_ptr<SecKey>>;
  const bool ec = is_ec_algorithm(algorithm);
  if (ec && !ec_choice_valid(algorithm, curve)) return R::failure(OWLERR_BADPARAM);
  if (ec) bits = curve->bits;
  if (given == nullptr) {
    const RandomBitsNeeded need = key_random_bits_needed(pool.context().random, algorithm, bits);
    if (need.more > 0) return R::failure(OWLERR_KEYDB_NEEDMOREBITS);
  }
  RandomSource* random = operation_random(pool, given);
  if (random == nullptr) return R::failure(OWLERR_KEYDB_NEEDMOREBITS);
  auto made = ec ? generate_ec_key(algorithm, *curve, ec_default_kdf(*curve), *random)
                 : generate_key(algorithm, bits, fast, *random, progress);
  if (!made.ok()) return R::failure(made.code());
  std::unique_ptr<SecKey> sk = std::move(made.value());
  sk->set_packet_version(version);
  const int32_t rc = sk->reencode(pool.context().env, random, pass_phrase);
  if (rc < 0) return R::failure(rc);
  return sk;
}

// Cut to 32 bits because the packet's creation time is a four-byte field.
uint32_t key_time(KeyDB* db) { return static_cast<uint32_t>(db->now()); }

// The curve of an ECDH subkey for an elliptic-curve key: Curve25519 for Ed25519, the key's
// own curve for ECDSA; null when the key's curve cannot be read.
const EcCurve* ecdh_curve_for(RingPool& pool, RingKey* key) {
  auto pub = ring_public_key(pool, key, KeyUse::sign);
  if (!pub.ok()) return nullptr;
  const EcPublicFields* fields = ec_public_fields(*pub.value());
  if (fields == nullptr || fields->curve == nullptr) return nullptr;
  if (fields->curve->id == EcCurveId::ed25519) return &ec_curve(EcCurveId::curve25519);
  return ec_curve_serves(*fields->curve, kPkEcdh) ? fields->curve : nullptr;
}

}  // namespace

RandomBitsNeeded key_random_bits_needed(const RandomPool* random, uint8_t algorithm, unsigned bits) {
  RandomBitsNeeded out;
  out.needed = random_bits_needed(algorithm, bits);
  const unsigned have = random != nullptr ? random->estimate() : 0;
  out.more = out.needed > have ? out.needed - have : 0;
  return out;
}

Result<KeyHandle*> key_generate(KeySet* set, const KeyGenParams& params) {
  using R = Result<KeyHandle*>;
  if (set == nullptr) return R::failure(OWLERR_BADPARAM);
  const bool ec = params.algorithm == kPkEcdsa || params.algorithm == kPkEddsa;
  const bool sized = (params.algorithm == kPkRsa || params.algorithm == kPkDsa) && params.bits >= kMinBits &&
                     params.bits <= kMaxBits;
  if (!(sized || (ec && ec_choice_valid(params.algorithm, params.curve))) || params.user_id.empty() ||
      params.user_id.size() > kMaxGeneratedUserId || params.validity_days > kMaxValidityDays) {
    return R::failure(OWLERR_BADPARAM);
  }
  KeyDB* db = set->db();
  if (int rc = check_secrets_writable(db)) return R::failure(rc);
  const bool rsa = params.algorithm == kPkRsa;
  // Elliptic-curve keys exist only as version 4 keys, and always say what they are for.
  const bool modern = modern_forms(db->pool()) || ec;
  const uint8_t version = rsa && !modern ? 3 : 4;
  auto pair = make_pair(db->pool(), params.algorithm, params.bits, params.curve, version, params.fast, params.random,
                        params.progress, params.pass_phrase);
  if (!pair.ok()) return R::failure(pair.code());
  SecKey& sk = *pair.value();
  const uint32_t created = key_time(db);
  const auto validity = static_cast<uint16_t>(params.validity_days);
  KeyPackets packets;
  if (int rc = build_packets(sk, version, created, validity, packets)) return R::failure(rc);

  RingPool& pool = db->pool();
  if (pool.find_key_in_pool(params.algorithm, packets.info.key_id) != nullptr) {
    return R::failure(OWLERR_TROUBLE_DUPKEYID);
  }
  KeyChange change(db);
  RingKey* k = pool.new_key(params.algorithm, packets.info.key_id);
  if (k == nullptr) return R::failure(OWLERR_NOMEM);
  k->bits = packets.info.bits;
  k->created = created;
  k->validity = validity;
  // The working set starts empty: the key is new.
  if (int rc = change.begin(k)) {
    pool.delete_object(k);
    return R::failure(rc);
  }
  if (int rc = change.take(k, packets.public_body)) return R::failure(rc);
  RingSecret* secret = pool.new_secret(k, ring_crc32(packets.secret_body));
  if (int rc = change.take(secret, packets.secret_body)) return R::failure(rc);
  const std::span<const uint8_t> uid = text_bytes(params.user_id);
  RingName* name = pool.new_name(k, static_cast<uint32_t>(uid.size()), ring_crc32(uid));
  if (int rc = change.take(name, uid)) return R::failure(rc);
  SigExtras extras;
  // A version 4 key gets a version 4 self-certification, with or without an expiration;
  // its validity lives there, not in the key packet.
  extras.version4 = version == 4;
  if (version == 4 && validity != 0) extras.key_expiration = uint32_t{validity} * 86400u;
  // The subkey the caller may add next does the encrypting of a DSA key; an RSA key
  // without one does all it can.
  const std::vector<uint8_t> described =
      modern ? self_certification_subpackets(primary_capabilities(params.algorithm, !rsa), true)
             : std::vector<uint8_t>{};
  extras.subpackets = described;
  extras.random = params.random;
  auto sig = add_signature(change, k, sk, name, kSigCertGeneric, extras);
  if (!sig.ok()) return R::failure(sig.code());
  if (int rc = change.finish()) return R::failure(rc);
  KeyHandle* h = db->handle_of(k);
  if (h == nullptr) return R::failure(OWLERR_NOMEM);
  // The new key signed its own user ID: like every signer, it becomes axiomatic.
  make_signer_axiomatic(h);
  return h;
}

Result<SubKeyHandle*> key_generate_subkey(KeyHandle* key, const SubkeyGenParams& params) {
  using R = Result<SubKeyHandle*>;
  if (key == nullptr || key->deleted()) return R::failure(OWLERR_KEYDB_OBJECT_DELETED);
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  const uint8_t algorithm = params.algorithm;
  const bool elgamal_for_dsa = algorithm == kPkElgamal && k->pkalg == kPkDsa;
  const bool ec_key = k->pkalg == kPkEcdsa || k->pkalg == kPkEddsa;
  const EcCurve* curve = params.curve;
  if (algorithm == kPkEcdh && ec_key && curve == nullptr) curve = ecdh_curve_for(db->pool(), k);
  const bool ecdh_for_ec = algorithm == kPkEcdh && ec_key && ec_choice_valid(algorithm, curve);
  const bool sized = (elgamal_for_dsa || algorithm == kPkRsa) && params.bits >= kMinBits && params.bits <= kMaxBits;
  if (!(sized || ecdh_for_ec) || params.validity_days > kMaxValidityDays) return R::failure(OWLERR_BADPARAM);
  if (int rc = check_live(db, k)) return R::failure(rc);
  if (int rc = check_secrets_writable(db)) return R::failure(rc);
  // The key signs the binding: its secret must unlock before any work is done.
  auto key_secret = unlock_secret(db, k, params.key_pass_phrase);
  if (!key_secret.ok()) return R::failure(key_secret.code());
  auto pair = make_pair(db->pool(), algorithm, params.bits, curve, 4, params.fast, params.random,
                        params.progress, params.pass_phrase);
  if (!pair.ok()) return R::failure(pair.code());
  const uint32_t created = key_time(db);
  const auto validity = static_cast<uint16_t>(params.validity_days);
  KeyPackets packets;
  if (int rc = build_packets(*pair.value(), 4, created, 0, packets)) return R::failure(rc);

  RingPool& pool = db->pool();
  if (pool.find_key_in_pool(algorithm, packets.info.key_id) != nullptr) {
    return R::failure(OWLERR_TROUBLE_DUPKEYID);
  }
  KeyChange change(db);
  if (int rc = change.begin(k)) return R::failure(rc);
  RingKey* sub = pool.new_key(algorithm, packets.info.key_id, k);
  if (sub != nullptr) {
    sub->bits = packets.info.bits;
    sub->created = created;
    sub->validity = validity;
  }
  if (int rc = change.take(sub, packets.public_body)) return R::failure(rc);
  RingSecret* secret = pool.new_secret(sub, ring_crc32(packets.secret_body));
  if (int rc = change.take(secret, packets.secret_body)) return R::failure(rc);
  SigExtras extras;
  extras.version4 = true;
  if (validity != 0) extras.key_expiration = uint32_t{validity} * 86400u;
  const std::vector<uint8_t> described =
      modern_forms(db->pool()) || ecdh_for_ec ? binding_subpackets(subkey_capabilities(algorithm))
                                              : std::vector<uint8_t>{};
  extras.subpackets = described;
  extras.random = params.random;
  auto sig = add_signature(change, k, *key_secret.value(), sub, kSigSubkeyBinding, extras);
  if (!sig.ok()) return R::failure(sig.code());
  if (int rc = change.finish()) return R::failure(rc);
  for (SubKeyHandle* s : key->subkeys()) {
    if (s->ring() == sub) return s;
  }
  return R::failure(OWLERR_NOMEM);
}

}  // namespace owl

/*
 * Picks the key object that signs documents for a user's key, unlocks its secret and builds the
 * packet bodies that go with the signed data. DocumentSigner::open must succeed first: it stores
 * the secret, hash, key ID and fingerprint that one_pass_body and sign read. Neither changes them,
 * so one open serves several signatures. The caller hashes the data itself and hands sign the
 * context.
 */
#include "keydb/document_sign.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/pk_algorithm.h"
#include "crypto/signature_body.h"
#include "env/errors.h"
#include "keydb/key_change.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_packet.h"
#include "keydb/trust.h"

namespace owl {

namespace {

constexpr int kSignsDocuments = 0x02;  // key flag (RFC 4880 section 5.2.3.21)

// A flag that cannot be read counts as not set.
bool flag_set(Result<bool> f) { return f.ok() && f.value(); }

}  // namespace

RingKey* document_signing_object(KeyHandle* key) {
  if (key == nullptr || key->deleted() || key->ring() == nullptr) return nullptr;
  KeyDB* db = key->db();
  const RingSet* members = db->members();
  if (members != nullptr) {
    for (SubKeyHandle* s : key->subkeys()) {
      RingKey* sub = s->ring();
      if (s->deleted() || sub == nullptr) continue;
      if (!flag_set(get_flag(s, kPropCanSign)) || flag_set(get_flag(s, kPropRevoked)) ||
          flag_set(get_flag(s, kPropExpired)))
        continue;
      const int flags = key_usage_flags(sub);
      // Negative flags rule a subkey out, whereas the key itself is still accepted with them
      // below.
      if (flags < 0 || (flags & kSignsDocuments) == 0) continue;
      if (member_secret(members, sub) == nullptr) continue;
      if (!subkey_is_bound(db->pool(), members, sub, db->now())) continue;
      return sub;
    }
  }
  // A key whose flags allow certifications only does not sign data itself.
  const int flags = key_usage_flags(key->ring());
  // Flags of 0x01 give 0x01 & 0x02 = 0, hence nullptr; a negative result skips this test and the
  // key is returned.
  if (flags >= 0 && (flags & kSignsDocuments) == 0) return nullptr;
  return key->ring();
}

int32_t DocumentSigner::open(KeyHandle* key, RingKey* object, PassPhrase pass_phrase) {
  if (key == nullptr || object == nullptr) return OWLERR_BADPARAM;
  db_ = key->db();
  object_ = object;
  if (flag_set(get_flag(key, kPropRevoked)) || flag_set(get_flag(key, kPropExpired))) {
    return OWLERR_KEYDB_CERTIFYINGKEY_DEAD;
  }
  // The hash is settled before the unlock, so a key without a usable one fails before the pass
  // phrase is tried.
  int code = 0;
  hash_ = signing_hash(db_->pool(), object, &code);
  if (hash_ == nullptr) return code != 0 ? code : OWLERR_BAD_HASHNUM;
  auto secret = unlock_secret(db_, object, pass_phrase);
  if (!secret.ok()) return secret.code();
  secret_ = std::move(secret.value());
  if (secret_->max_signature_size() < 0) return OWLERR_PUBKEY_UNIMP;
  key_id_ = object->keyid;
  auto body = db_->pool().fetch(object);
  if (!body.ok()) return body.code();
  // Byte 0 of the key body is its version; with any other than 4, open still succeeds and
  // signatures carry no issuer fingerprint.
  has_fingerprint_ = !body.value().empty() && body.value()[0] == 4 &&
                     fingerprint20(body.value(), false, fingerprint_) == 20;
  return 0;
}

std::array<uint8_t, 13> DocumentSigner::one_pass_body(uint8_t type, bool last) const {
  std::array<uint8_t, 13> out{};
  out[0] = 3;
  out[1] = type;
  out[2] = hash_ != nullptr ? hash_->number : 0;
  out[3] = object_ != nullptr ? object_->pkalg : 0;
  // The eight key ID bytes fill out[4] to out[11], leaving out[12] for the last flag.
  std::copy(key_id_.begin(), key_id_.end(), out.begin() + 4);
  out[12] = last ? 1 : 0;
  return out;
}

int32_t DocumentSigner::sign(uint8_t type, const HashContext& data, std::vector<uint8_t>& body) {
  if (!secret_ || hash_ == nullptr) return OWLERR_BADPARAM;
  SignatureSpec request;
  request.key = secret_.get();
  request.signature_type = type;
  request.creation_time = signing_time(db_);
  request.version4 = true;
  if (has_fingerprint_) request.issuer_fingerprint = fingerprint_;
  const int32_t size = signature_body_size(request);
  if (size < 0) return size;
  RandomSource* random = operation_random(db_->pool(), nullptr);
  if (random == nullptr) return OWLERR_KEYDB_NEEDMOREBITS;
  // Room is made for the computed size first, then the vector is cut to the count actually
  // written.
  body.assign(static_cast<size_t>(size), 0);
  const int32_t n = make_signature_body(body, request, *random, data);
  if (n < 0) return n;
  body.resize(static_cast<size_t>(n));
  return 0;
}

}  // namespace owl

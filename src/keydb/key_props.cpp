// Properties of keys, subkeys, user IDs and certifications, read by number.
#include <algorithm>
#include <cstring>

#include "crypto/pk_algorithm.h"
#include "keydb/key_db.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_packet.h"
#include "keydb/key_props_internal.h"
#include "keydb/trust.h"

namespace owl {

namespace {

// T appears only in the return type, so it cannot be deduced and each call has to spell it out, as
// in fail<bool>(code).
template <typename T>
Result<T> fail(int code) {
  return Result<T>::failure(code);
}

// Reads the last four bytes of the ID, high byte first: 01 02 03 04 05 06 07 08 gives 0x05060708.
// An ID made by fallback_key_id keeps its CRC in the first four bytes and zeros in the rest, so it
// gives 0 here.
uint32_t low32(const KeyId& id) {
  return (uint32_t{id[4]} << 24) | (uint32_t{id[5]} << 16) | (uint32_t{id[6]} << 8) | id[7];
}

// Returns the full length of data, not the number of bytes copied, so a caller detects truncation
// by comparing the result with its buffer size. A 20-byte fingerprint read into an 8-byte buffer
// copies 8 bytes and returns 20; an empty buffer just asks for the length. whole_data depends on
// this.
Result<size_t> copy_out(std::span<const uint8_t> data, std::span<uint8_t> out) {
  // An empty span may carry a null pointer, which memcpy must not be given even for 0 bytes.
  if (size_t n = std::min(out.size(), data.size()); n != 0) std::memcpy(out.data(), data.data(), n);
  return data.size();
}

// ---- Keys and subkeys share everything but a few properties.

Result<uint32_t> key_number(RingKey* k, int property) {
  switch (property) {
    case kPropKeyId:
      return low32(k->keyid);
    case kPropAlgorithm:
      return uint32_t{lookup_pkalg(k->pkalg)};
    case kPropBits:
      return uint32_t{k->bits};
    default:
      // Owner trust and validity also end here when asked of a subkey, because only the KeyHandle
      // overload of get_number answers them before calling this function.
      return fail<uint32_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  }
}

Result<int64_t> key_time(RingPool& pool, RingKey* k, int property) {
  switch (property) {
    case kPropCreated:
      return int64_t{k->created};
    case kPropExpiration:
      return key_expiration(pool, k);
    default:
      return fail<int64_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  }
}

// Whether the secret of k (a member of the database) is protected by a pass phrase.
Result<bool> needs_pass_phrase(KeyDB* db, RingKey* k) {
  const RingSet* members = db->members();
  if (members == nullptr) return fail<bool>(pool_code(db->pool()));
  RingSecret* secret = member_secret(members, k);
  // A key without a secret is an error rather than false, so callers can tell it from a secret
  // stored without a pass phrase.
  if (secret == nullptr) return fail<bool>(OWLERR_NO_SECKEY);
  PacketBufferWipe wipe(db->pool());  // the secret packet is not left in the buffer
  auto body = db->pool().fetch(secret);
  if (!body.ok()) return fail<bool>(body.code());
  // The length of the public part is also the offset of the first byte after it. For a version 4
  // RSA key with a 1024-bit modulus and a 17-bit exponent it is 6 + (2 + 128) + (2 + 3) = 141.
  const size_t pub = public_part_length(body.value());
  // 0 means the public fields could not be measured, and a length equal to the body size means no
  // byte follows them. Either way there is nothing to read at that offset.
  if (pub == 0 || pub >= body.value().size()) return fail<bool>(OWLERR_KEY_PKALG);
  // The byte right after the public fields says how the secret part is protected; zero means it is
  // stored in the clear. It is read before wipe goes out of scope.
  return body.value()[pub] != 0;
}

// Serves main keys (top true) and subkeys (top false). A property that exists for only one of the
// two breaks out of the switch and gets the same error as an unknown number. The member set is
// obtained first, so its failure is reported for every property, even those that do not use it.
Result<bool> key_flag(KeyDB* db, RingKey* k, bool top, int property) {
  const RingSet* members = db->members();
  if (members == nullptr) return fail<bool>(pool_code(db->pool()));
  RingPool& pool = db->pool();
  switch (property) {
    case kPropHasSecret:
      return member_secret(members, k) != nullptr;
    case kPropAxiomatic:
      if (!top) break;
      return key_is_axiomatic(k);
    case kPropRevoked:
      return key_is_revoked(pool, members, k);
    case kPropDisabled:
      return key_is_disabled(k);
    case kPropParsesCleanly:
      return !k->bad_parse();
    case kPropExpired:
      return key_is_expired(pool, k, db->now());
    case kPropNeedsPassPhrase:
      return needs_pass_phrase(db, k);
    case kPropBound:
      if (top) break;
      return subkey_is_bound(pool, members, k, db->now());
    case kPropCanSign: {
      // Key flags of the newest good self-signature, where it has them, narrow what the
      // algorithm allows.
      const int usage = key_usage_flags(k);
      // A negative usage means there are no key flags and the algorithm alone decides. With flags
      // present, either certify or sign is enough, and a value of 0 denies signing.
      return algorithm_can_sign(k->pkalg) && (usage < 0 || (usage & (kKeyFlagCertify | kKeyFlagSign)) != 0);
    }
    case kPropCanEncrypt: {
      const int usage = key_usage_flags(k);
      const int encrypt = kKeyFlagEncryptCommunications | kKeyFlagEncryptStorage;
      // The key's own ability is tried first. A subkey must also be usable at the current time;
      // for a main key that test is skipped.
      if (algorithm_can_encrypt(k->pkalg) && (usage < 0 || (usage & encrypt) != 0) &&
          (top || subkey_is_usable(pool, members, k, db->now())))
        return true;
      // A subkey answers only for itself; a main key goes on to its subkeys.
      if (!top) return false;
      // A main key counts as able to encrypt when one of its member subkeys can: a DSA key with a
      // usable Elgamal subkey gives true. is_subkey is tested before as_key, since the child list
      // holds other kinds of objects too.
      for (RingObject* c = k->down; c != nullptr; c = c->next) {
        if (c->is_subkey() && members->is_member(c) && algorithm_can_encrypt(as_key(c)->pkalg) &&
            subkey_is_usable(pool, members, as_key(c), db->now())) {
          return true;
        }
      }
      return false;
    }
    default:
      break;
  }
  return fail<bool>(OWLERR_KEYDB_INVALIDPROPERTY);
}

Result<size_t> key_data(KeyDB* db, RingKey* k, int property, std::span<uint8_t> out) {
  switch (property) {
    case kPropKeyId:
      return copy_out(k->keyid, out);
    case kPropFingerprint: {
      auto body = db->pool().fetch(k);
      if (!body.ok()) return fail<size_t>(body.code());
      // Sized for the longer fingerprint. Version 2 and 3 RSA keys fill only 16 bytes, so n, not
      // the array size, sets how much is handed out.
      std::array<uint8_t, 20> fp{};
      const int32_t n = key_fingerprint(body.value(), false, fp);
      if (n < 0) return fail<size_t>(n);
      return copy_out(std::span<const uint8_t>(fp.data(), static_cast<size_t>(n)), out);
    }
    case kPropCurve: {
      // A version 4 body: version, 4 bytes of time, algorithm, then the OID's length
      // and value bytes (RFC 6637 section 9).
      if (!is_ec_algorithm(k->pkalg)) return copy_out(std::span<const uint8_t>(), out);
      auto body = db->pool().fetch(k);
      if (!body.ok()) return fail<size_t>(body.code());
      const std::span<const uint8_t> b = body.value();
      // The OID starts at offset 7 and its length is in b[6], where 0 and 0xFF are reserved
      // values. An 8-byte OID such as that of P-256 therefore needs a body of at least 15 bytes. A
      // body that fails these tests yields an empty value, as a key of another algorithm does, and
      // not an error.
      if (b.size() < 7 || b[0] != 4 || b[6] == 0 || b[6] == 0xFF || b.size() < size_t{7} + b[6]) {
        return copy_out(std::span<const uint8_t>(), out);
      }
      return copy_out(b.subspan(7, b[6]), out);
    }
    default:
      return fail<size_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  }
}

// Calls the span overload of get_data for the handle type and repeats with a larger buffer until
// the value fits. A 300-byte user ID is cut at 64 bytes in the first pass, which returns 300; the
// second pass reads it whole.
template <typename H>
Result<std::vector<uint8_t>> whole_data(H* h, int property) {
  // 64 bytes take key IDs (8) and fingerprints (16 or 20) in a single pass.
  std::vector<uint8_t> out(64);
  for (;;) {
    auto n = get_data(h, property, std::span<uint8_t>(out));
    if (!n.ok()) return fail<std::vector<uint8_t>>(n.code());
    if (n.value() <= out.size()) {
      out.resize(n.value());
      return out;
    }
    out.resize(n.value());
  }
}

}  // namespace

// Finds the first secret packet under key that belongs to set, or null when there is none. set
// must not be null.
RingSecret* member_secret(const RingSet* set, RingKey* key) {
  // Asked for the signer of every certification a listing shows: a key with many user
  // IDs has its children walked once, not once per certification it made.
  const auto* secrets = set->pool()->children_where(RingPool::ChildQuery::secrets, key,
                                                    [](const RingObject* c) { return c->is_secret(); });
  // Without a child list from the pool, the children are walked directly with the same two tests.
  if (secrets == nullptr) {
    for (RingObject* c = key->down; c != nullptr; c = c->next) {
      if (c->is_secret() && set->is_member(c)) return as_secret(c);
    }
    return nullptr;
  }
  // The list is selected by kind alone, so membership in this particular set still has to be
  // tested on each call.
  for (const RingObject* c : *secrets) {
    if (set->is_member(c)) return as_secret(const_cast<RingObject*>(c));
  }
  return nullptr;
}

// Tells what the algorithm permits, not what a given key may do; key_flag narrows the answer by
// the key's usage flags. Plain RSA passes both this test and algorithm_can_encrypt.
bool algorithm_can_sign(uint8_t pkalg) {
  return pkalg == kPkRsa || pkalg == kPkRsaSignOnly || pkalg == kPkDsa || pkalg == kPkEcdsa || pkalg == kPkEddsa;
}

bool algorithm_can_encrypt(uint8_t pkalg) {
  return pkalg == kPkRsa || pkalg == kPkRsaEncryptOnly || pkalg == kPkElgamal || pkalg == kPkEcdh;
}

// Passes on the span from the pool's fetch without copying the text; get_data copies from it at
// once.
Result<std::span<const uint8_t>> user_id_bytes(UserIdHandle* name) {
  if (name == nullptr || name->deleted()) return fail<std::span<const uint8_t>>(OWLERR_KEYDB_OBJECT_DELETED);
  return name->key()->db()->pool().fetch(name->ring());
}

// Values of 1 and below, negative ones included, are reported as 2; from 2 upwards they pass
// unchanged. The handle is not checked here, so callers must pass a live key.
uint32_t owner_trust_value(KeyHandle* key) {
  KeyDB* db = key->db();
  const int t = key_owner_trust(db->pool(), db->members(), key->ring());
  return t <= 1 ? 2u : static_cast<uint32_t>(t);
}

// A missing or deleted user ID and a negative result all give 0, which lets get_number take a
// maximum over user IDs without handling errors.
uint32_t user_id_validity(UserIdHandle* name) {
  if (name == nullptr || name->deleted()) return 0;
  KeyDB* db = name->key()->db();
  const int v = name_validity(db->pool(), db->members(), name->ring(), db->now());
  return v < 0 ? 0u : static_cast<uint32_t>(v);
}

// ---- Keys.

Result<uint32_t> get_number(KeyHandle* key, int property) {
  if (key == nullptr || key->deleted()) return fail<uint32_t>(OWLERR_KEYDB_OBJECT_DELETED);
  if (property == kPropOwnerTrust) return owner_trust_value(key);
  if (property == kPropValidity) {
    // A key is as valid as its best user ID: validities 1, 3 and 0 give 3. With no user IDs left
    // the result is 0.
    uint32_t best = 0;
    for (UserIdHandle* n : key->user_ids()) {
      if (!n->deleted()) best = std::max(best, user_id_validity(n));
    }
    return best;
  }
  return key_number(key->ring(), property);
}

Result<int64_t> get_time(KeyHandle* key, int property) {
  if (key == nullptr || key->deleted()) return fail<int64_t>(OWLERR_KEYDB_OBJECT_DELETED);
  return key_time(key->db()->pool(), key->ring(), property);
}

Result<bool> get_flag(KeyHandle* key, int property) {
  if (key == nullptr || key->deleted()) return fail<bool>(OWLERR_KEYDB_OBJECT_DELETED);
  return key_flag(key->db(), key->ring(), true, property);
}

Result<size_t> get_data(KeyHandle* key, int property, std::span<uint8_t> out) {
  if (key == nullptr || key->deleted()) return fail<size_t>(OWLERR_KEYDB_OBJECT_DELETED);
  return key_data(key->db(), key->ring(), property, out);
}

// ---- Subkeys.

Result<uint32_t> get_number(SubKeyHandle* subkey, int property) {
  if (subkey == nullptr || subkey->deleted()) return fail<uint32_t>(OWLERR_KEYDB_OBJECT_DELETED);
  return key_number(subkey->ring(), property);
}

Result<int64_t> get_time(SubKeyHandle* subkey, int property) {
  if (subkey == nullptr || subkey->deleted()) return fail<int64_t>(OWLERR_KEYDB_OBJECT_DELETED);
  return key_time(subkey->key()->db()->pool(), subkey->ring(), property);
}

Result<bool> get_flag(SubKeyHandle* subkey, int property) {
  if (subkey == nullptr || subkey->deleted()) return fail<bool>(OWLERR_KEYDB_OBJECT_DELETED);
  // Passing false makes key_flag refuse kPropAxiomatic, answer kPropBound, and judge encryption by
  // this subkey alone.
  return key_flag(subkey->key()->db(), subkey->ring(), false, property);
}

Result<size_t> get_data(SubKeyHandle* subkey, int property, std::span<uint8_t> out) {
  if (subkey == nullptr || subkey->deleted()) return fail<size_t>(OWLERR_KEYDB_OBJECT_DELETED);
  return key_data(subkey->key()->db(), subkey->ring(), property, out);
}

// ---- User IDs.

Result<uint32_t> get_number(UserIdHandle* name, int property) {
  if (name == nullptr || name->deleted()) return fail<uint32_t>(OWLERR_KEYDB_OBJECT_DELETED);
  if (property == kPropUserIdRevoked) {
    KeyDB* db = name->key()->db();
    return name_is_revoked(db->members(), name->ring()) ? 1u : 0u;
  }
  if (property != kPropUserIdValidity) return fail<uint32_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  return user_id_validity(name);
}

Result<size_t> get_data(UserIdHandle* name, int property, std::span<uint8_t> out) {
  if (name == nullptr || name->deleted()) return fail<size_t>(OWLERR_KEYDB_OBJECT_DELETED);
  if (property != kPropUserIdText) return fail<size_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  auto text = user_id_bytes(name);
  if (!text.ok()) return fail<size_t>(text.code());
  // No terminating zero is added; the text ends at the returned length.
  return copy_out(text.value(), out);
}

// ---- Certifications.

Result<uint32_t> get_number(CertHandle* cert, int property) {
  if (cert == nullptr || cert->deleted()) return fail<uint32_t>(OWLERR_KEYDB_OBJECT_DELETED);
  switch (property) {
    case kPropCertSignerId:
      return low32(cert->ring()->signer()->keyid);
    case kPropCertType:
      return uint32_t{cert->ring()->type};
    case kPropCertDigest:
      return uint32_t{cert->ring()->hashalg};
    default:
      return fail<uint32_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  }
}

Result<int64_t> get_time(CertHandle* cert, int property) {
  if (cert == nullptr || cert->deleted()) return fail<int64_t>(OWLERR_KEYDB_OBJECT_DELETED);
  if (property != kPropCertCreated) return fail<int64_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  return int64_t{cert->ring()->created};
}

Result<bool> get_flag(CertHandle* cert, int property) {
  if (cert == nullptr || cert->deleted()) return fail<bool>(OWLERR_KEYDB_OBJECT_DELETED);
  KeyDB* db = cert->user_id()->key()->db();
  RingSig* sig = cert->ring();
  const RingSet* members = db->members();
  if (members == nullptr) return fail<bool>(pool_code(db->pool()));
  switch (property) {
    case kPropCertRevoked:
      return sig_is_revoked(db->pool(), members, sig);
    case kPropCertParsesCleanly:
      return !sig->bad_parse();
    case kPropCertChecked:
      // This flag and kPropCertGood report bits already stored in the signature's trust value; no
      // signature is verified here.
      return (sig->trust & kSigTrustChecked) != 0;
    case kPropCertGood:
      return (sig->trust & kSigTrustGood) != 0;
    case kPropCertSignerSecret: {
      RingKey* signer = sig->signer();
      // The order matters: the null test protects the calls after it, and a signer outside the
      // member set gives false without a search for its secret.
      return signer != nullptr && members->is_member(signer) &&
             member_secret(members, signer) != nullptr;
    }
    default:
      return fail<bool>(OWLERR_KEYDB_INVALIDPROPERTY);
  }
}

Result<size_t> get_data(CertHandle* cert, int property, std::span<uint8_t> out) {
  if (cert == nullptr || cert->deleted()) return fail<size_t>(OWLERR_KEYDB_OBJECT_DELETED);
  if (property != kPropCertSignerId) return fail<size_t>(OWLERR_KEYDB_INVALIDPROPERTY);
  return copy_out(cert->ring()->signer()->keyid, out);
}

// The overloads without a buffer return the whole value in a vector of exactly its length, with
// the same error codes as the span versions they call through whole_data.
Result<std::vector<uint8_t>> get_data(KeyHandle* key, int property) { return whole_data(key, property); }
Result<std::vector<uint8_t>> get_data(SubKeyHandle* subkey, int property) {
  return whole_data(subkey, property);
}
Result<std::vector<uint8_t>> get_data(UserIdHandle* name, int property) {
  return whole_data(name, property);
}
Result<std::vector<uint8_t>> get_data(CertHandle* cert, int property) {
  return whole_data(cert, property);
}

}  // namespace owl

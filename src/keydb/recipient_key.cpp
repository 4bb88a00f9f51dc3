/*
 * Checks whether a key may take a message at all, then settles on one key object and copies what
 * the sender needs from it into the result. Two outcomes travel separately: a failure code means
 * the keyring could not be read, while 0 with a standing tells whether the key can be used. The
 * helper that loads a candidate adds a third outcome, 1, which lets the search move on to the next
 * candidate. Cipher and compression preferences are read last, and from the primary key even when
 * a subkey was chosen.
 */
#include "keydb/recipient_key.h"

#include <algorithm>

#include "env/errors.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_packet.h"
#include "keydb/ring_pubkey.h"
#include "keydb/sig_packet.h"
#include "keydb/trust.h"

namespace owl {

namespace {

constexpr uint8_t kSubPreferredSymmetric = 11;    // RFC 4880 section 5.2.3.7
constexpr uint8_t kSubPreferredCompression = 22;  // RFC 4880 section 5.2.3.9
constexpr int kEncrypts = kKeyFlagEncryptCommunications | kKeyFlagEncryptStorage;
constexpr uint8_t kPkEcdh = 18;  // RFC 6637

// RSA and ElGamal, and ECDH, which encrypts only (the key listings count it as neither).
bool takes_session_key(uint8_t pkalg) { return algorithm_can_encrypt(pkalg) || pkalg == kPkEcdh; }

// The key or subkey as a public key for encryption, with its 20-byte fingerprint.
// A key-format failure (an algorithm or curve we cannot encrypt to) gives 1.
int32_t take(KeyDB* db, RingKey* object, MessageRecipient& out) {
  auto pub = ring_public_key(db->pool(), object, KeyUse::encrypt);
  if (!pub.ok()) return is_key_format_error(pub.code()) ? 1 : pub.code();
  auto body = db->pool().fetch(object);
  if (!body.ok()) return body.code();
  out.fingerprint.fill(0);
  // Only a version 4 body gets a fingerprint; for other versions, or a result that is not 20 bytes
  // long, the field stays all zeros.
  if (!body.value().empty() && body.value()[0] == 4 &&
      fingerprint20(body.value(), false, out.fingerprint) != 20) {
    out.fingerprint.fill(0);
  }
  out.key = std::move(pub.value());
  out.object = object;
  return 0;
}

// The preferences of the key's newest good self-signature.
int32_t read_preferences(KeyDB* db, RingKey* key, MessageRecipient& out) {
  const RingSig* sig = newest_self_signature(key);
  // Version 3 signatures have no subpackets, so the preferences then count as not stated, which is
  // no failure.
  if (sig == nullptr || sig->version != 4) return 0;
  auto body = db->pool().fetch(sig);
  if (!body.ok()) return body.code();
  const SubpacketSearch ciphers = find_subpacket(body.value(), kSubPreferredSymmetric, 0);
  // Only the hashed area is covered by the signature, so a preference found outside it is ignored.
  // The flag is set even for an empty list, which keeps "states none" apart from "says nothing".
  // The bytes are copied because the fetched body lasts only until the pool's next fetch.
  if (ciphers.match && ciphers.match->hashed) {
    out.states_ciphers = true;
    out.ciphers.assign(ciphers.match->data.begin(), ciphers.match->data.end());
  }
  const SubpacketSearch compressions = find_subpacket(body.value(), kSubPreferredCompression, 0);
  if (compressions.match && compressions.match->hashed) {
    out.states_compressions = true;
    out.compressions.assign(compressions.match->data.begin(), compressions.match->data.end());
  }
  return 0;
}

}  // namespace

int32_t message_recipient(KeyHandle* handle, MessageRecipient& out, SubKeyHandle* named) {
  // The reset also sets the standing to kNoEncryptionKey, which the last search below relies on
  // when it finds nothing.
  out = MessageRecipient();
  if (handle == nullptr || handle->deleted() || handle->ring() == nullptr)
    return OWLERR_KEYDB_OBJECT_DELETED;
  KeyDB* db = handle->db();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  RingPool& pool = db->pool();
  RingKey* key = handle->ring();
  const int64_t now = db->now();
  // The first match decides: a key both revoked and expired is reported as revoked.
  if (key_is_revoked(pool, members, key)) {
    out.standing = RecipientStanding::kRevoked;
    return 0;
  }
  if (key_is_expired(pool, key, now)) {
    out.standing = RecipientStanding::kExpired;
    return 0;
  }
  if (key_is_disabled(key)) {
    out.standing = RecipientStanding::kDisabled;
    return 0;
  }

  if (named != nullptr) {
    RingKey* sub = named->deleted() ? nullptr : named->ring();
    // A subkey that hangs under another key is an error here, not a standing.
    if (sub == nullptr || !members->is_member(sub) || sub->up != key) return OWLERR_KEYDB_OBJECT_DELETED;
    const int usage = key_usage_flags(sub);
    // A negative usage does not rule the subkey out, so the algorithm alone decides; a usage of 0
    // does.
    if (!takes_session_key(sub->pkalg) || (usage >= 0 && (usage & kEncrypts) == 0)) {
      out.standing = RecipientStanding::kSubkeyCannotEncrypt;
      return 0;
    }
    if (!subkey_is_usable(pool, members, sub, now)) {
      out.standing = RecipientStanding::kSubkeyNotLive;
      return 0;
    }
    const int32_t rc = take(db, sub, out);
    if (rc < 0) return rc;
    if (rc > 0) {
      out.standing = RecipientStanding::kSubkeyCannotEncrypt;
      return 0;
    }
    out.is_subkey = true;
    if (int32_t e = read_preferences(db, key, out); e != 0) return e;
    out.standing = RecipientStanding::kUsable;
    return 0;
  }

  // The usable encryption subkeys, newest first (at the same second the later one in the
  // keyring).
  std::vector<RingKey*> subkeys;
  bool dead_subkeys = false;
  for (RingObject* c = key->down; c != nullptr; c = c->next) {
    // The child list also holds user IDs and signatures, and as_key is an unchecked cast, so the
    // kind must be tested first.
    if (!c->is_subkey() || !members->is_member(c)) continue;
    RingKey* sub = as_key(c);
    if (!takes_session_key(sub->pkalg)) continue;
    if (subkey_is_usable(pool, members, sub, now)) {
      subkeys.push_back(sub);
    } else {
      dead_subkeys = true;
    }
  }
  // With creation times 300, 500, 500 for A, B, C in list order, the result is B, C, A: equal
  // times keep their list order.
  std::stable_sort(subkeys.begin(), subkeys.end(),
                   [](const RingKey* a, const RingKey* b) { return a->created > b->created; });
  // Starting at 1 sends a key without usable subkeys straight to the primary key below.
  int32_t rc = 1;
  for (RingKey* sub : subkeys) {
    // Success and a real failure both end the loop; only 1 tries the next subkey.
    if ((rc = take(db, sub, out)) <= 0) {
      out.is_subkey = true;
      break;
    }
  }
  if (rc < 0) return rc;
  if (rc > 0) {
    const int usage = key_usage_flags(key);
    if (takes_session_key(key->pkalg) && (usage < 0 || (usage & kEncrypts) != 0))
      rc = take(db, key, out);
    if (rc < 0) return rc;
  }
  if (rc > 0) {
    // Reached only when the primary key cannot serve either. A live subkey that take() passed over
    // does not count as dead.
    if (dead_subkeys) out.standing = RecipientStanding::kSubkeysDead;
    return 0;
  }
  if (int32_t e = read_preferences(db, key, out); e != 0) return e;
  // Set last, so a failure while reading the preferences never leaves the result marked usable.
  out.standing = RecipientStanding::kUsable;
  return 0;
}

}  // namespace owl

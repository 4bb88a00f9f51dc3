// Operations on keys: user IDs, certifications, revocations, removal, pass phrases and
// the trust-like settings; the signer of a certification, the message-recovery key and
// the default signing key.
#include "keydb/key_ops.h"

#include <algorithm>
#include <cstring>

#include "crypto/random_pool.h"
#include "env/env.h"
#include "keydb/crc32.h"
#include "keydb/key_change.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_packet.h"
#include "keydb/key_props_internal.h"
#include "keydb/self_sig.h"
#include "keydb/sig_packet.h"
#include "keydb/trust.h"

namespace owl {

namespace {

// Carries out the changes a caller asks of a key, user ID, subkey or certification handle, and
// answers a few questions about signers and default keys. A change first tests the handle and
// whether the database can be written, and unlocks a secret where a signature or new protection
// needs one. New packets then go through a KeyChange, in the order begin, take or add_signature,
// finish; removals go straight to the backend and are followed by a sync of the handles. Trust
// settings alter the ring key in place, then tell the backend and re-sort the lists. Ring pointers
// are shared with the pool, so a new handle is found by comparing its ring pointer after the
// change is finished.
constexpr size_t kMaxUserIdBytes = 1023;
// Preferred symmetric algorithms (RFC 2440 section 5.2.3.7).
constexpr uint8_t kSubPreferredAlgorithmsType = 11;

// A null handle and a deleted one give the same code. Callers compute the flag as "null or
// deleted", which keeps them from calling deleted() on a null pointer.
int deleted_or(const void* h, bool deleted) { return (h == nullptr || deleted) ? OWLERR_KEYDB_OBJECT_DELETED : 0; }

// Trust-like changes: the trust byte changes in place and the database is told.
int trust_changed(KeyDB* db, RingKey* k) {
  // The lists are refreshed even when the backend reports an error, because the key in memory has
  // changed by then. A positive result counts as success.
  int rc = db->backend().changed(k);
  KeyDbAccess::notify(db);
  return rc < 0 ? rc : 0;
}

// A new revocation or validity takes effect in the key's trust state at once.
void revocation_taken(KeyDB* db) {
  // The result of compute_trust is dropped on purpose: the signatures are already in the database,
  // so trouble with the calculation must not make the finished change look failed. The lists are
  // refreshed with or without members.
  const RingSet* now_members = db->members();
  if (now_members != nullptr) (void)compute_trust(db->pool(), now_members, db->now(), db->holds_secrets());
  KeyDbAccess::notify(db);
}

// The newest good self-certification of key's user IDs (types 0x10..0x13) among members
// that accept(sig) takes, or nullptr; accept is asked only about one newer than the best so far.
template <typename Accept>
RingSig* newest_self_cert(KeyDB* db, const RingSet* members, RingKey* key, bool unrevoked, Accept accept) {
  // Both the user ID and the signature must be members, the signer must be the key itself, and the
  // signature must already be marked good; nothing is verified here. The cheap tests come first,
  // and accept, which may fetch a packet, comes last.
  RingSig* best = nullptr;
  for (RingObject* c = key->down; c != nullptr; c = c->next) {
    if (!c->is_name() || !members->is_member(c)) continue;
    for (RingObject* s = c->down; s != nullptr; s = s->next) {
      if (!s->is_sig() || !members->is_member(s)) continue;
      RingSig* sig = as_sig(s);
      if (sig->signer() != key || sig->type < kSigCertGeneric || sig->type > kSigCertPositive) continue;
      if ((sig->trust & kSigTrustGood) == 0) continue;
      if (unrevoked && sig_is_revoked(db->pool(), members, sig)) continue;
      // On equal creation times the one found first stays. Because accept runs only past this
      // point, a callback that stores data ends up holding the data of the signature returned.
      if (best != nullptr && sig->created <= best->created) continue;
      if (accept(sig)) best = sig;
    }
  }
  return best;
}

// The key's validity as the expiration of a self-signature: seconds after its creation.
uint32_t validity_seconds(RingPool& pool, RingKey* key) {
  // Zero stands for no expiration, and is also the answer when the expiration is not after the
  // creation time. Created at 1000 and expiring at 87400 gives 86400, one day; longer spans than
  // 32 bits can hold are capped.
  const int64_t expires = key_expiration(pool, key);
  if (expires == 0 || expires <= key->created) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(expires - key->created, UINT32_MAX));
}

// The version 4 extras of a self-certification of key: its preferred algorithms (from the
// hashed area of its newest good self-certification) and its validity in seconds. In the
// modern form every subpacket that describes the key is copied (described holds them),
// or made afresh when the newest self-certification has none.
SigExtras self_cert_extras(KeyDB* db, RingKey* key, std::vector<uint8_t>& preferred, std::vector<uint8_t>& described) {
  // The caller supplies preferred and described, so the bytes gathered here are still there when
  // it signs after this helper has returned.
  SigExtras extras;
  const RingSet* members = db->members();
  RingSig* newest =
      members == nullptr ? nullptr : newest_self_cert(db, members, key, false, [](RingSig*) { return true; });
  const bool modern = modern_forms(db->pool());
  if (newest != nullptr) {
    auto body = db->pool().fetch(newest);
    if (body.ok() && modern) {
      described = copy_key_subpackets(body.value(), false);
    } else if (body.ok()) {
      SubpacketSearch found = find_subpacket(body.value(), kSubPreferredAlgorithmsType, 0);
      // Only a match in the hashed area is taken over, since the signature does not cover the
      // unhashed one. Copying from there would put the key's signature on data it never vouched
      // for.
      if (found.match && found.match->hashed) {
        preferred.assign(found.match->data.begin(), found.match->data.end());
      }
    }
  }
  // This also catches a key with no good self-certification and one whose packet could not be
  // fetched. Whether a member subkey can encrypt is found out first, because the capabilities
  // stated for the primary key depend on it.
  if (modern && described.empty()) {
    bool encryption_subkey = false;
    for (RingObject* c = key->down; c != nullptr; c = c->next) {
      if (c->is_subkey() && members != nullptr && members->is_member(c) &&
          algorithm_can_encrypt(as_key(c)->pkalg)) {
        encryption_subkey = true;
      }
    }
    described = self_certification_subpackets(primary_capabilities(key->pkalg, encryption_subkey), false);
  }
  extras.preferred = preferred;
  extras.subpackets = described;
  extras.key_expiration = validity_seconds(db->pool(), key);
  return extras;
}

// The newest good self-signature of key on parent (a user ID: certifications 0x10..0x13;
// a subkey: bindings), or nullptr.
RingSig* newest_self_signature_on(const RingSet* members, RingKey* key, RingObject* parent) {
  RingSig* best = nullptr;
  for (RingObject* s = parent->down; s != nullptr; s = s->next) {
    if (!s->is_sig() || !members->is_member(s)) continue;
    RingSig* sig = as_sig(s);
    if (sig->signer() != key || (sig->trust & kSigTrustGood) == 0) continue;
    const bool fits = parent->is_subkey() ? sig->type == kSigSubkeyBinding
                                          : sig->type >= kSigCertGeneric && sig->type <= kSigCertPositive;
    // Here a later signature wins a tie in creation time, unlike in newest_self_cert. A subkey
    // accepts only bindings and a user ID only the four certification types, so a revocation is
    // not picked for either.
    if (fits && (best == nullptr || sig->created >= best->created)) best = sig;
  }
  return best;
}

// Where a change made in db is handed over: the handle's key becomes current again.
template <typename H>
H* handle_for(KeyDB* db, RingKey* key, const void* ring, std::span<H* const> (KeyHandle::*list)()) {
  // Starts from the ring key rather than from a handle the caller holds, and matches on the
  // address of the ring object. The member-function pointer chooses which of the key's handle
  // lists is searched.
  KeyHandle* k = db->handle_of(key);
  if (k == nullptr) return nullptr;
  for (H* h : (k->*list)()) {
    if (h->ring() == ring) return h;
  }
  return nullptr;
}

CertHandle* cert_handle_for(KeyDB* db, RingSig* sig) {
  // The signature must sit on a user ID: its parent is looked up among the user-ID handles of the
  // top key, and then the signature among that handle's certifications.
  RingObject* parent = sig->up;
  UserIdHandle* n = handle_for<UserIdHandle>(db, parent->top_key(), parent, &KeyHandle::user_ids);
  if (n == nullptr) return nullptr;
  for (CertHandle* c : n->certs()) {
    if (c->ring() == sig) return c;
  }
  return nullptr;
}

bool any_user_id_contains(KeyHandle* key, std::string_view text) {
  for (UserIdHandle* n : key->user_ids()) {
    // Deleted handles and user IDs that cannot be read are passed over, so one bad packet does not
    // hide a match in another.
    if (n->deleted()) continue;
    auto bytes = user_id_bytes(n);
    if (bytes.ok() && contains_ignoring_case(bytes.value(), text_bytes(text))) return true;
  }
  return false;
}

bool all_hex(std::string_view s) {
  // The empty string is refused explicitly because all_of is true for it; otherwise a text
  // starting with a colon would be split as "hex:text".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The ring-level key search of the myname option: "*", a key ID, "hex:text", or a user-ID
// substring.
bool matches_key_text(KeyHandle* key, std::string_view text) {
  if (text == "*") return true;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && all_hex(text.substr(0, colon))) {
    // Up to eight digits are looked for in the low four bytes of the key ID, more in all eight.
    // For the ID 0123456789ABCDEF, "cdef:bob" searches "89ABCDEF", while "456789abcdef:bob"
    // searches all sixteen digits. The digits may match anywhere in that text, and a user ID must
    // contain the part after the colon as well.
    std::string_view hex = text.substr(0, colon);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string id;
    const auto& kid = key->ring()->keyid;
    for (size_t i = hex.size() > 8 ? 0 : 4; i < 8; ++i) {
      id.push_back(kDigits[kid[i] >> 4]);
      id.push_back(kDigits[kid[i] & 15]);
    }
    return contains_ignoring_case(text_bytes(id), text_bytes(hex)) && any_user_id_contains(key, text.substr(colon + 1));
  }
  // Text that has the form of a key ID is settled here and is not tried as a user-ID substring
  // afterwards.
  if (is_key_id_text(text)) {
    auto id = parse_key_id_text(text);
    if (!id.ok()) return false;
    const auto& kid = key->ring()->keyid;
    // The comparison is with the tail of the key ID, so an ID of four bytes is held against the
    // last four and one of eight against the whole.
    return std::equal(id.value().begin(), id.value().end(), kid.end() - static_cast<long>(id.value().size()));
  }
  return any_user_id_contains(key, text);
}

}  // namespace

// ---- User IDs.

Result<UserIdHandle*> key_add_user_id(KeyHandle* key, std::string_view text, PassPhrase pass_phrase) {
  using R = Result<UserIdHandle*>;
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return R::failure(rc);
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  if (int rc = check_live(db, k)) return R::failure(rc);
  if (int rc = check_writable(db)) return R::failure(rc);
  if (text.empty()) return R::failure(OWLERR_BADPARAM);
  // The limit is in bytes, not characters: 1023 is accepted and 1024 refused.
  if (text.size() > kMaxUserIdBytes) return R::failure(OWLERR_TROUBLE_NAME2BIG);
  const std::span<const uint8_t> bytes = text_bytes(text);
  for (UserIdHandle* n : key->user_ids()) {
    if (n->deleted()) continue;
    auto have = user_id_bytes(n);
    // Only an exact byte match is a duplicate, so "Bob" and "bob" can stand side by side. A user
    // ID that cannot be read does not block the new one.
    if (have.ok() && have.value().size() == bytes.size() &&
        std::equal(bytes.begin(), bytes.end(), have.value().begin())) {
      return R::failure(OWLERR_KEYDB_DUPLICATE_USERID);
    }
  }
  // Unlocking comes before the change is begun, so a wrong pass phrase ends the call with nothing
  // added to the pool.
  auto secret = unlock_secret(db, k, pass_phrase);
  if (!secret.ok()) return R::failure(secret.code());

  KeyChange change(db);
  if (int rc = change.begin(k)) return R::failure(rc);
  RingName* name = db->pool().new_name(k, static_cast<uint32_t>(bytes.size()), ring_crc32(bytes));
  if (int rc = change.take(name, bytes)) return R::failure(rc);
  std::vector<uint8_t> preferred;
  std::vector<uint8_t> described;
  SigExtras extras;
  // Keys of other packet versions are signed with the default extras, since they hold their
  // validity in the key packet and not in a self-certification.
  if (key_packet_version(db->pool(), k) == 4) extras = self_cert_extras(db, k, preferred, described);
  auto sig = add_signature(change, k, *secret.value(), name, kSigCertGeneric, extras);
  if (!sig.ok()) return R::failure(sig.code());
  if (int rc = change.finish()) return R::failure(rc);
  // The handle is looked up by the new ring object once the change is finished; if none is found,
  // the call reports lack of memory.
  UserIdHandle* made = handle_for<UserIdHandle>(db, k, name, &KeyHandle::user_ids);
  return made != nullptr ? R(made) : R::failure(OWLERR_NOMEM);
}

int key_set_primary_user_id(UserIdHandle* name) {
  if (int rc = deleted_or(name, name == nullptr || name->deleted())) return rc;
  KeyHandle* key = name->key();
  KeyDB* db = key->db();
  if (int rc = check_writable(db)) return rc;
  // Asking for the user ID that is already primary is a success and writes nothing.
  if (key->primary_user_id() == name) return 0;
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  RingPool& pool = db->pool();
  RingName* old = name->ring();
  // Keyrings are written in the order their files hold the packets, so moving the
  // object would not last: the user ID and everything under it are copied into the
  // memory file, the copy goes first, and the old objects leave the database.
  KeyChange change(db);
  if (int rc = change.begin(key->ring())) return rc;
  auto fetched = pool.fetch(old);
  if (!fetched.ok()) return fetched.code();
  // The bytes are copied out of the fetch result before the pool is called again, because the loop
  // below fetches each child packet in turn.
  const std::vector<uint8_t> body(fetched.value().begin(), fetched.value().end());
  RingName* copy = pool.new_name(key->ring(), old->length, old->crc, old->attribute());
  if (int rc = change.take(copy, body)) return rc;
  // The copy takes over the trust byte together with the flag that says it is valid, so the user
  // ID does not lose its standing by being moved.
  copy->trust = old->trust;
  copy->flags = static_cast<uint8_t>(copy->flags | (old->flags & kRingFlagTrustValid));
  std::vector<std::pair<RingSig*, RingSig*>> sigs;
  constexpr uint8_t kKept = kRingFlagTrustValid | kRingFlagBadParse | kRingFlagSigExtraLen;
  for (RingObject* c = old->down; c != nullptr; c = c->next) {
    // Children that are not members stay behind, so the copy shows just what the database showed
    // under the old user ID.
    if (!members->is_member(c) || !(c->is_sig() || c->is_unknown())) continue;
    auto child = pool.fetch(c);
    if (!child.ok()) return child.code();
    const std::vector<uint8_t> bytes(child.value().begin(), child.value().end());
    RingObject* made = nullptr;
    if (c->is_sig()) {
      const RingSig* from = as_sig(c);
      RingSig* to = pool.new_sig(copy, from->signer());
      if (to != nullptr) {
        to->type = from->type;
        to->hashalg = from->hashalg;
        to->version = from->version;
        to->validity = from->validity;
        to->created = from->created;
        to->flags = static_cast<uint8_t>(to->flags | (from->flags & kKept));
        // Each pair is old first, new second, as repoint expects. Unknown packets get no pair
        // because only certifications have handles to move.
        sigs.emplace_back(as_sig(c), to);
      }
      made = to;
    } else {
      made = pool.new_unknown(copy, as_unknown(c)->tag, as_unknown(c)->crc);
    }
    if (int rc = change.take(made, bytes)) return rc;
    // The trust byte is carried over for signatures too. It holds the "good" mark that
    // newest_self_cert and its like test, so without it the copied self-certifications would be
    // ignored.
    made->trust = c->trust;
  }
  pool.make_primary_name(copy);
  // From here the caller's handle stands for the copy, so it stays usable when the old object is
  // removed further down.
  KeyDbAccess::repoint(name, copy, sigs);
  int rc = change.finish();
  // An error from finish() alone does not decide the matter. If the backend holds the copy in
  // spite of it, the handles stay with the copy and control goes on to the sync below, which still
  // ends in that error.
  if (rc < 0 && !db->backend().is_member(copy)) {
    // Not taken: the copies go again and the handles stay with the old objects.
    std::vector<std::pair<RingSig*, RingSig*>> back;
    for (const auto& [from, to] : sigs) back.emplace_back(to, from);
    KeyDbAccess::repoint(name, old, back);
    return rc;
  }
  // The old user ID goes only after the copy was taken without error, so a failure cannot leave
  // the key without it. The sync runs either way, and an earlier error takes precedence over its
  // result.
  if (rc == 0) rc = db->backend().remove(old);
  const int sync = KeyDbAccess::changed(db, nullptr);
  return rc < 0 ? rc : sync;
}

// ---- Validity.

int key_set_validity(KeyHandle* key, uint32_t seconds, PassPhrase pass_phrase) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  // An expired key may be given a new validity; a revoked one is dead for good.
  if (key_is_revoked(db->pool(), members, k)) return OWLERR_KEYDB_ALREADY_REVOKED;
  // A version 3 key holds its validity in the key packet, which its signatures cover.
  if (key_packet_version(db->pool(), k) != 4) return OWLERR_BADPARAM;
  if (int rc = check_writable(db)) return rc;
  auto secret = unlock_secret(db, k, pass_phrase);
  if (!secret.ok()) return secret.code();

  // The new self-signatures replace the old ones: they take the old ones' subpackets that
  // describe the key (the primary user ID flag too) and are made after the newest of them.
  struct Target {
    // The parent is the user ID or subkey to be signed again, and described holds the subpackets
    // its new signature will state.
    RingObject* parent;
    std::vector<uint8_t> described;
  };
  std::vector<Target> targets;
  // One lower bound serves all the new signatures. If the newest old ones date from 1000 and 1500,
  // it becomes 1501, and each new signature is then later than each one it replaces.
  uint32_t not_before = 0;
  const bool modern = modern_forms(db->pool());
  bool encryption_subkey = false;
  for (RingObject* c = k->down; c != nullptr; c = c->next) {
    if (!members->is_member(c)) continue;
    const bool subkey = c->is_subkey();
    if (!subkey && !c->is_name()) continue;
    // Subkeys that cannot encrypt and revoked subkeys get no new binding, and so keep the validity
    // they have.
    if (subkey && (!algorithm_can_encrypt(as_key(c)->pkalg) || key_is_revoked(db->pool(), members, as_key(c)))) {
      continue;
    }
    // Targets are gathered in full before any missing subpackets are made, because a subkey may
    // follow the user IDs in the list and the capabilities stated on a user ID depend on it.
    encryption_subkey = encryption_subkey || subkey;
    Target t{c, {}};
    if (RingSig* old = newest_self_signature_on(members, k, c)) {
      not_before = std::max(not_before, old->created + 1);
      auto body = db->pool().fetch(old);
      if (!body.ok()) return body.code();
      if (modern) t.described = copy_key_subpackets(body.value(), !subkey);
    } else if (!subkey) {
      continue;  // a user ID the key never certified stays as it is
    }
    targets.push_back(std::move(t));
  }
  bool primary_given = false;
  for (Target& t : targets) {
    const bool name = t.parent->is_name();
    // Subpackets are made afresh only where none could be copied. The primary mark is then given
    // just to the first user ID among the targets: if that one had copied subpackets, a second one
    // without any is not marked.
    if (modern && t.described.empty()) {
      t.described = name ? self_certification_subpackets(primary_capabilities(k->pkalg, encryption_subkey),
                                                         !primary_given)
                         : binding_subpackets(subkey_capabilities(as_key(t.parent)->pkalg));
    }
    if (name) primary_given = true;
  }
  // With nothing to sign, the new validity could not be recorded, so the call stops before a
  // change is begun.
  if (targets.empty()) return OWLERR_BADPARAM;

  KeyChange change(db);
  if (int rc = change.begin(k)) return rc;
  // All signatures belong to the one change, so user IDs and subkeys get the same expiration and
  // the same lower bound together.
  for (const Target& t : targets) {
    SigExtras extras;
    extras.version4 = true;
    extras.key_expiration = seconds;
    extras.explicit_expiration = true;
    extras.subpackets = t.described;
    extras.not_before = not_before;
    auto sig = add_signature(change, k, *secret.value(), t.parent,
                             t.parent->is_subkey() ? kSigSubkeyBinding : kSigCertGeneric, extras);
    if (!sig.ok()) return sig.code();
  }
  if (int rc = change.finish()) return rc;
  // The new expiration holds at once: the key and its subkeys read it from the newest
  // self-signatures, checked just now.
  const uint16_t days = expiration_days(seconds);
  // The ring objects count validity in days while the signatures count seconds, hence the
  // conversion. Only the subkeys signed above are updated with the key.
  k->validity = days;
  for (const Target& t : targets) {
    if (t.parent->is_subkey()) as_key(t.parent)->validity = days;
  }
  // Trust has to be worked out again, because a new expiration can bring an expired key back to
  // life or end a live one.
  revocation_taken(db);
  return 0;
}

// ---- Removal.

namespace {

int remove_object(KeyDB* db, RingObject* o) {
  if (int rc = check_writable(db)) return rc;
  // An object may be visible through the database's members and yet not be held by the backend
  // itself; such an object cannot be removed here.
  if (!db->backend().is_member(o)) return OWLERR_KEYDB_OBJECTREADONLY;
  const int rc = db->backend().remove(o);
  // The handles are synced even after a failed removal, and the removal's own error is the one
  // reported.
  const int sync = KeyDbAccess::changed(db, nullptr);
  return rc < 0 ? rc : sync;
}

}  // namespace

int key_remove(KeyHandle* key) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  return remove_object(key->db(), key->ring());
}

int key_remove_subkey(SubKeyHandle* subkey) {
  if (int rc = deleted_or(subkey, subkey == nullptr || subkey->deleted())) return rc;
  return remove_object(subkey->key()->db(), subkey->ring());
}

int key_remove_user_id(UserIdHandle* name) {
  if (int rc = deleted_or(name, name == nullptr || name->deleted())) return rc;
  size_t live = 0;
  // Deleted handles stay in the list and must not be counted. With two handles of which one is
  // deleted, one live user ID is left, and removing it is refused: a key keeps at least one.
  for (UserIdHandle* n : name->key()->user_ids()) live += n->deleted() ? 0 : 1;
  if (live <= 1) return OWLERR_BADPARAM;
  return remove_object(name->key()->db(), name->ring());
}

int key_remove_cert(CertHandle* cert) {
  if (int rc = deleted_or(cert, cert == nullptr || cert->deleted())) return rc;
  return remove_object(cert->user_id()->key()->db(), cert->ring());
}

// ---- Certifications and revocations.

Result<CertHandle*> key_sign_user_id(UserIdHandle* name, KeyHandle* signer, PassPhrase pass_phrase) {
  using R = Result<CertHandle*>;
  if (int rc = deleted_or(name, name == nullptr || name->deleted())) return R::failure(rc);
  KeyDB* db = name->key()->db();
  RingKey* target = name->key()->ring();
  if (int rc = check_live(db, target)) return R::failure(rc);
  if (int rc = check_writable(db)) return R::failure(rc);
  if (signer == nullptr) {
    for (KeySet* s : KeyDbAccess::state(db).sets) {
      // Without a given signer, the default signing key of the set that covers the whole database
      // is used. That can still be null, for example when two keys qualify.
      if (s->kind() == KeySetKind::whole) {
        signer = key_default_signing_key(s);
        break;
      }
    }
    if (signer == nullptr) return R::failure(OWLERR_NO_SECKEY);
  }
  if (signer->deleted()) return R::failure(OWLERR_KEYDB_OBJECT_DELETED);
  RingKey* s = signer->ring();
  // Whatever is wrong with the signer is reported as a dead certifying key, to set it apart from
  // trouble with the key being signed, which was tested above.
  if (check_live(signer->db(), s) != 0) return R::failure(OWLERR_KEYDB_CERTIFYINGKEY_DEAD);
  const RingSet* members = db->members();
  if (members == nullptr) return R::failure(pool_code(db->pool()));
  // Only the signer's newest word counts: a certification it has not revoked stands in the
  // way; a revoked one does not, and the new one is made after the newest revocation.
  uint32_t after_revocation = 0;
  for (RingObject* c = name->ring()->down; c != nullptr; c = c->next) {
    // Signatures by others do not matter here; signers are compared by ring key, not by key ID.
    if (!c->is_sig() || !members->is_member(c) || as_sig(c)->signer() != s) continue;
    RingSig* old = as_sig(c);
    if (old->type == kSigCertRevocation) {
      // A revocation made at 5000 gives 5001, so the new certification is later even if the clock
      // has not moved on. With no revocation the bound stays 0.
      after_revocation = std::max(after_revocation, old->created + 1);
    } else if (!sig_is_revoked(db->pool(), members, old)) {
      return R::failure(OWLERR_KEYDB_DUPLICATE_CERT);
    }
  }
  // The secret comes from the signer's own database, which need not be the one that holds the user
  // ID; the change below is made in the latter.
  auto secret = unlock_secret(signer->db(), s, pass_phrase);
  if (!secret.ok()) return R::failure(secret.code());
  KeyChange change(db);
  if (int rc = change.begin(target)) return R::failure(rc);
  SigExtras extras;
  extras.not_before = after_revocation;
  auto sig = add_signature(change, s, *secret.value(), name->ring(), kSigCertGeneric, extras);
  if (!sig.ok()) return R::failure(sig.code());
  if (int rc = change.finish()) return R::failure(rc);
  // Signing with its secret makes the signer axiomatic, as generating a key does. It is done only
  // once the certification has been taken.
  make_signer_axiomatic(signer);
  CertHandle* made = cert_handle_for(db, sig.value());
  return made != nullptr ? R(made) : R::failure(OWLERR_NOMEM);
}

namespace {

// The reason subpacket (29) of a revocation, in the version 4 form only.
std::vector<uint8_t> reason_subpacket(const RingPool& pool, const RevocationReason& reason) {
  // The content is one byte of code followed by the text, so a code with the text "lost" makes
  // five bytes. In the older form the result stays empty and the reason is left out. Text beyond
  // kMaxReasonText is cut, not refused.
  std::vector<uint8_t> out;
  if (!modern_forms(pool)) return out;
  std::vector<uint8_t> data;
  data.push_back(reason.code);
  const std::string_view text = reason.text.substr(0, kMaxReasonText);
  data.insert(data.end(), text.begin(), text.end());
  append_subpacket(out, kSubRevocationReason, data);
  return out;
}

// The key signs itself or its subkey with a revocation.
int self_revoke(KeyHandle* key, RingObject* target, uint8_t type, PassPhrase pass_phrase,
                const RevocationReason& reason) {
  // Whatever the target, the primary key is the signer, so its secret is the one the pass phrase
  // must open, for a subkey as well. Recomputing trust is left to the callers, which do it only
  // after success.
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  if (int rc = check_writable(db)) return rc;
  auto secret = unlock_secret(db, k, pass_phrase);
  if (!secret.ok()) return secret.code();
  KeyChange change(db);
  if (int rc = change.begin(k)) return rc;
  const std::vector<uint8_t> why = reason_subpacket(db->pool(), reason);
  SigExtras extras;
  extras.subpackets = why;
  auto sig = add_signature(change, k, *secret.value(), target, type, extras);
  if (!sig.ok()) return sig.code();
  return change.finish();
}

}  // namespace

// Tells whether key_revoke could go ahead, without needing a pass phrase. The order decides which
// code a caller sees: a missing secret is reported before an earlier revocation, and that before
// expiry. A database that cannot be written comes last.
int key_revoke_check(KeyHandle* key) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  KeyDB* db = key->db();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  RingKey* k = key->ring();
  if (member_secret(members, k) == nullptr) return OWLERR_NO_SECKEY;
  if (key_is_revoked(db->pool(), members, k)) return OWLERR_KEYDB_ALREADY_REVOKED;
  if (key_is_expired(db->pool(), k, db->now())) return OWLERR_KEYDB_KEY_EXPIRED;
  return check_writable(db);
}

int key_revoke(KeyHandle* key, PassPhrase pass_phrase, const RevocationReason& reason) {
  // The tests are run again here, so a caller need not have asked key_revoke_check first.
  if (int rc = key_revoke_check(key)) return rc;
  const int rc = self_revoke(key, key->ring(), kSigKeyRevocation, pass_phrase, reason);
  if (rc < 0) return rc;
  revocation_taken(key->db());
  return 0;
}

int key_revoke_subkey(SubKeyHandle* subkey, PassPhrase pass_phrase, const RevocationReason& reason) {
  if (int rc = deleted_or(subkey, subkey == nullptr || subkey->deleted())) return rc;
  KeyDB* db = subkey->key()->db();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  // Unlike key_revoke_check, this does not look at expiry, so an expired subkey can still be
  // revoked. A secret that is missing shows up when self_revoke tries to unlock it.
  if (key_is_revoked(db->pool(), members, subkey->ring())) return OWLERR_KEYDB_ALREADY_REVOKED;
  const int rc = self_revoke(subkey->key(), subkey->ring(), kSigSubkeyRevocation, pass_phrase, reason);
  if (rc < 0) return rc;
  revocation_taken(db);
  return 0;
}

int key_revoke_cert(CertHandle* cert, KeySet* signers, PassPhrase pass_phrase, bool again) {
  if (int rc = deleted_or(cert, cert == nullptr || cert->deleted())) return rc;
  KeyDB* db = cert->user_id()->key()->db();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  RingSig* sig = cert->ring();
  // With again set, a certification that is already revoked may be given one more revocation.
  if (!again && sig_is_revoked(db->pool(), members, sig)) return OWLERR_KEYDB_ALREADY_REVOKED;
  if (int rc = check_writable(db)) return rc;
  if (signers == nullptr) return OWLERR_NO_SECKEY;
  // The revocation must come from the key that made the certification, so that very key is looked
  // up in the given set. The set may belong to another database, which is why the signer's own
  // database is used to test and unlock it.
  KeyHandle* signer = signers->lookup(sig->signer()->keyid);
  if (signer == nullptr) return OWLERR_NO_SECKEY;
  if (check_live(signer->db(), signer->ring()) != 0) return OWLERR_KEYDB_CERTIFYINGKEY_DEAD;
  auto secret = unlock_secret(signer->db(), signer->ring(), pass_phrase);
  if (!secret.ok()) return secret.code();
  RingName* name = cert->user_id()->ring();
  KeyChange change(db);
  if (int rc = change.begin(name->top_key())) return rc;
  static constexpr RevocationReason kNoLongerValid{kRevokeUserIdInvalid, "certification no longer valid"};
  const std::vector<uint8_t> why = reason_subpacket(db->pool(), kNoLongerValid);
  SigExtras extras;
  extras.subpackets = why;
  // The revocation is attached to the user ID, beside the certification it cancels, and the
  // certification itself stays in place.
  auto made = add_signature(change, signer->ring(), *secret.value(), name, kSigCertRevocation, extras);
  if (!made.ok()) return made.code();
  return change.finish();
}

// ---- Pass phrases.

namespace {

int change_pass_phrase(KeyHandle* top, RingKey* k, PassPhrase old_phrase, PassPhrase new_phrase) {
  KeyDB* db = top->db();
  if (int rc = check_secrets_writable(db)) return rc;
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  RingSecret* old_secret = member_secret(members, k);
  if (old_secret == nullptr) return OWLERR_NO_SECKEY;
  auto body = db->pool().fetch(old_secret);
  if (!body.ok()) return body.code();
  // The copy has to be made before the wipe, which clears the buffer that the fetched bytes lie
  // in. SecureBytes is used because the body holds secret material.
  SecureBytes old_body(body.value().begin(), body.value().end());
  db->pool().wipe_packet_buffer();  // the secret is not left in the pool's buffer
  const size_t pub = public_part_length(old_body);
  // A length of zero, or one that leaves no byte after the public part, means there is no secret
  // part to work on.
  if (pub == 0 || pub >= old_body.size()) return OWLERR_KEY_PKALG;
  // The byte right after the public part tells how the secret is protected; in OpenPGP zero means
  // it is stored in the clear.
  const bool is_protected = old_body[pub] != 0;
  if (old_phrase.empty() && new_phrase.empty()) return 0;
  // Equal phrases are a no-op only for a protected key. One stored in the clear goes on, as it
  // still has to be encrypted under the phrase.
  if (is_protected && old_phrase.size() == new_phrase.size() &&
      std::equal(old_phrase.begin(), old_phrase.end(), new_phrase.begin())) {
    return 0;
  }
  auto secret = unlock_secret(db, k, old_phrase);
  if (!secret.ok()) return secret.code();
  SecKey& sk = *secret.value();
  RandomSource* random = operation_random(db->pool(), nullptr);
  if (random == nullptr) return OWLERR_KEYDB_NEEDMOREBITS;
  int32_t rc = sk.reencode(db->pool().context().env, random, new_phrase);
  if (rc < 0) return rc;
  // Same version, creation time, validity and algorithm; new protected material.
  const size_t header = old_body[0] >= 4 ? 6 : 8;
  // Version, creation time and algorithm take 1 + 4 + 1 = 6 bytes; below version 4 two bytes of
  // validity come in between, which makes 8. This is the layout that build_packets in key_gen.cpp
  // writes, with the encoded material directly after it.
  SecureBytes fresh(old_body.begin(), old_body.begin() + static_cast<long>(header));
  fresh.insert(fresh.end(), sk.encoded().begin(), sk.encoded().end());

  KeyChange change(db);
  if ((rc = change.begin(top->ring())) != 0) return rc;
  RingSecret* made = db->pool().new_secret(k, ring_crc32(fresh));
  if ((rc = change.take(made, fresh)) != 0) return rc;
  if ((rc = change.finish()) != 0) return rc;
  // The old secret is removed only after the new one has been taken, so an error on the way does
  // not leave the key without a secret.
  rc = db->backend().remove(old_secret);
  const int sync = KeyDbAccess::changed(db, nullptr);
  if (rc < 0) return rc;
  if (sync < 0) return sync;
  // A subkey does not sign here, so only a changed primary key counts as a signer.
  if (k->is_top_key()) make_signer_axiomatic(top);
  return 0;
}

}  // namespace

int key_change_pass_phrase(KeyHandle* key, PassPhrase old_phrase, PassPhrase new_phrase) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  return change_pass_phrase(key, key->ring(), old_phrase, new_phrase);
}

int key_change_pass_phrase(SubKeyHandle* subkey, PassPhrase old_phrase, PassPhrase new_phrase) {
  if (int rc = deleted_or(subkey, subkey == nullptr || subkey->deleted())) return rc;
  return change_pass_phrase(subkey->key(), subkey->ring(), old_phrase, new_phrase);
}

int key_check_pass_phrase(KeyHandle* key, PassPhrase pass_phrase) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  // The unlocked secret is dropped when the function returns, and neither the pool nor the backend
  // is changed.
  auto secret = unlock_secret(key->db(), key->ring(), pass_phrase);
  return secret.ok() ? 0 : secret.code();
}

// ---- Trust-like settings.

int key_set_owner_trust(KeyHandle* key, int level) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  if (level < 1 || level > 6) return OWLERR_BADPARAM;
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  if (int rc = check_live(db, k)) return rc;
  // An axiomatic key does not take an owner trust level of its own; that status has to be cleared
  // first with key_clear_axiomatic.
  if (key_is_axiomatic(k)) return OWLERR_BADPARAM;
  if (int rc = check_writable(db)) return rc;
  const int rc = set_owner_trust(db->pool(), db->members(), k, level, db->now());
  if (rc < 0) return rc;
  return trust_changed(db, k);
}

int key_set_axiomatic(KeyHandle* key, bool check, PassPhrase pass_phrase) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  // Only a key whose secret is a member can become axiomatic. One that already is succeeds at
  // once, before the pass phrase is looked at.
  if (member_secret(members, k) == nullptr) return OWLERR_BADPARAM;
  if (key_is_axiomatic(k)) return 0;
  if (int rc = check_writable(db)) return rc;
  if (check) {
    auto secret = unlock_secret(db, k, pass_phrase);
    if (!secret.ok()) return secret.code();
  }
  // The disabled mark is cleared first, because the two states exclude each other:
  // set_key_disabled refuses to disable an axiomatic key.
  int rc = set_disabled(db->pool(), k, false);
  if (rc < 0) return rc;
  rc = set_axiomatic(db->pool(), members, k, db->now());
  if (rc < 0) return rc;
  return trust_changed(db, k);
}

int key_clear_axiomatic(KeyHandle* key) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  KeyDB* db = key->db();
  if (!key_is_axiomatic(key->ring())) return OWLERR_BADPARAM;
  if (int rc = check_writable(db)) return rc;
  const int rc = clear_axiomatic(db->pool(), key->ring());
  if (rc < 0) return rc;
  return trust_changed(db, key->ring());
}

namespace {

int set_key_disabled(KeyHandle* key, bool disabled) {
  if (int rc = deleted_or(key, key == nullptr || key->deleted())) return rc;
  KeyDB* db = key->db();
  RingKey* k = key->ring();
  if (int rc = check_live(db, k)) return rc;
  // Only disabling is barred for an axiomatic key; enabling one passes and changes nothing about
  // that status.
  if (disabled && key_is_axiomatic(k)) return OWLERR_BADPARAM;
  if (int rc = check_writable(db)) return rc;
  const int rc = set_disabled(db->pool(), k, disabled);
  if (rc < 0) return rc;
  return trust_changed(db, k);
}

}  // namespace

int key_disable(KeyHandle* key) { return set_key_disabled(key, true); }
int key_enable(KeyHandle* key) { return set_key_disabled(key, false); }

// ---- Queries.

KeyHandle* key_cert_signer(CertHandle* cert) {
  if (cert == nullptr || cert->deleted()) return nullptr;
  KeyDB* db = cert->user_id()->key()->db();
  RingKey* signer = cert->ring()->signer();
  if (signer == nullptr) return nullptr;
  // The signer may be known to the pool without having a live handle in this database. A null
  // result therefore means only that the signer cannot be shown here, not that the certification
  // is bad.
  KeyHandle* h = db->handle_of(signer);
  return (h != nullptr && !h->deleted()) ? h : nullptr;
}

Result<RecoveryKey> key_recovery_key(KeyHandle* key) {
  using R = Result<RecoveryKey>;
  if (key == nullptr || key->deleted()) return R::failure(OWLERR_KEYDB_OBJECT_DELETED);
  KeyDB* db = key->db();
  const RingSet* members = db->members();
  if (members == nullptr) return R::failure(pool_code(db->pool()));
  RingKey* k = key->ring();
  // The newest good, unrevoked self-certification that asks for a recovery key in its
  // hashed area; an unhashed request could have been added by anyone.
  std::array<uint8_t, 22> request{};
  RingSig* best = newest_self_cert(db, members, k, true, [&](RingSig* sig) {
    auto body = db->pool().fetch(sig);
    if (!body.ok()) return false;
    SubpacketSearch found = find_subpacket(body.value(), kSubRecoveryKey, 0);
    // A refusal here makes the search keep its earlier choice, so a newer self-certification
    // without a usable request does not hide an older one that has it.
    if (!found.match || !found.match->hashed || found.match->data.size() < request.size()) return false;
    std::copy_n(found.match->data.begin(), request.size(), request.begin());
    return true;
  });
  if (best == nullptr) return R::failure(OWLERR_NO_RECOVERYKEY);
  KeyId id;
  // The request is a class byte, an algorithm byte and a 20-byte fingerprint. The key ID of a
  // version 4 key is the last 8 bytes of its fingerprint, so bytes 14 to 21 serve for the lookup.
  std::copy(request.end() - 8, request.end(), id.begin());
  KeyHandle* found = nullptr;
  for (KeySet* s : KeyDbAccess::state(db).sets) {
    if (s->kind() == KeySetKind::whole && (found = s->lookup(id)) != nullptr) break;
  }
  if (found == nullptr) return R::failure(OWLERR_NO_RECOVERYKEY);
  auto fp = get_data(found, kPropFingerprint);
  // The key ID only finds a candidate; the whole fingerprint, from byte 2 of the request on, must
  // agree as well, since different keys can share a key ID. A fingerprint of another length, such
  // as the 16 bytes of a version 3 key, is refused.
  if (!fp.ok() || fp.value().size() != 20 || !std::equal(fp.value().begin(), fp.value().end(), request.begin() + 2)) {
    return R::failure(OWLERR_NO_RECOVERYKEY);
  }
  RecoveryKey out;
  out.key = found;
  out.class_byte = request[0];
  out.algorithm = request[1];
  return out;
}

KeyHandle* key_default_signing_key(KeySet* set) {
  if (set == nullptr) return nullptr;
  KeyDB* db = set->db();
  const RingSet* members = db->members();
  if (members == nullptr) return nullptr;
  const int64_t now = db->now();
  // Revocation and expiry are judged by the database's members and by one reading of the clock, so
  // that all candidates are measured at the same moment.
  auto usable = [&](KeyHandle* k) {
    return !key_is_revoked(db->pool(), members, k->ring()) && !key_is_expired(db->pool(), k->ring(), now);
  };
  const Env* env = db->pool().context().env;
  const char* myname = env != nullptr ? env_get_string(env, ENV_MYNAME) : nullptr;
  KeyHandle* chosen = nullptr;
  // A name in the settings takes the place of the rule that there must be a single candidate. If
  // nothing matches it the result is null, and the other branch is not tried.
  if (myname != nullptr && myname[0] != '\0') {
    for (KeyHandle* k : db->keys()) {
      if (!set->is_member(k) || member_secret(members, k->ring()) == nullptr || !usable(k)) continue;
      if (!matches_key_text(k, myname)) continue;
      // Of several matches the one created last wins, and on equal times the first in the
      // database's key order.
      if (chosen == nullptr || k->ring()->created > chosen->ring()->created) chosen = k;
    }
    // The algorithm is tested after the choice, so a newest match that cannot sign gives null
    // instead of falling back to an older match.
    if (chosen != nullptr && !algorithm_can_sign(chosen->ring()->pkalg)) return nullptr;
  } else {
    for (KeyHandle* k : db->keys()) {
      // A revoked or expired key is no candidate: the one live key beside it is the default.
      if (!set->is_member(k) || member_secret(members, k->ring()) == nullptr ||
          !algorithm_can_sign(k->ring()->pkalg) || !usable(k)) {
        continue;
      }
      if (chosen != nullptr) return nullptr;  // more than one: no default
      chosen = k;
    }
  }
  return (chosen != nullptr && usable(chosen)) ? chosen : nullptr;
}

}  // namespace owl

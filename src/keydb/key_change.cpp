// The common pattern of a change, secret keys unlocked for signing, and new signatures
// (RFC 2440 section 5.2.4: what a certification, a binding and a revocation hash).
#include "keydb/key_change.h"

#include <algorithm>
#include <array>

#include "crypto/hash.h"
#include "crypto/random_pool.h"
#include "crypto/signature_body.h"
#include "env/env.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_packet.h"
#include "keydb/sig_packet.h"
#include "keydb/ring_pubkey.h"
#include "keydb/trust.h"

namespace owl {

namespace {

// Writes lead and then n as width big-endian bytes, the framing hashed before a packet body. The
// buffer holds five bytes, so width may be at most 4. With lead 0x99, n = 418 and width 2, the
// hash gets 99 01 A2.
void put_length(HashContext& h, uint8_t lead, size_t n, int width) {
  uint8_t b[5] = {lead};
  for (int i = 0; i < width; ++i) b[1 + i] = static_cast<uint8_t>(n >> (8 * (width - 1 - i)));
  h.update(b, static_cast<size_t>(1 + width));
}

// A key or subkey packet as hashed: 0x99, the two-byte length, the body.
int hash_key(RingPool& pool, HashContext& h, RingKey* key) {
  auto body = pool.fetch(key);
  if (!body.ok()) return body.code();
  put_length(h, 0x99, body.value().size(), 2);
  h.update(body.value());
  return 0;
}

// The q of a DSA signer, in bits (0 when its key cannot be read).
size_t dsa_q_bits_of(RingPool& pool, RingKey* signer) {
  auto made = ring_public_key(pool, signer, KeyUse::sign);
  if (!made.ok()) return 0;
  auto c = made.value()->components();
  // The components of a DSA key come as p, q, g, y, so index 1 is q. A result of 0 makes the
  // length test in signer_hash pass, and a SHA-1 or SHA-2 digest the user asked for then stays.
  return c.size() > 1 ? c[1].bit_length() : 0;
}

// The hash a signer uses: hashnum (SHA-256 unless the user chose another). A DSA signer
// needs a digest of SHA-1 or SHA-2 at least as long as its q (RFC 4880 section 13.6,
// truncated to q): SHA-256 covers every q up to 256 bits.
const HashDesc* signer_hash(RingPool& pool, RingKey* signer, int* code) {
  // Without an environment, or with a setting of zero or less, the choice starts from SHA-256. The
  // branches below then adjust it to the signer's algorithm; other algorithms, such as RSA, keep
  // the number as it is.
  const Env* env = pool.context().env;
  int32_t priority = 0;
  int32_t number = env != nullptr ? env_get_int(env, ENV_HASHNUM, &priority) : kHashSha256;
  if (number <= 0) number = kHashSha256;
  if (signer->pkalg == kPkDsa) {
    const HashDesc* asked = hash_by_number(static_cast<unsigned>(number));
    const bool family = number == kHashSha1 || number == kHashSha224 || number == kHashSha256 ||
                        number == kHashSha384 || number == kHashSha512;
    const size_t q_bits = dsa_q_bits_of(pool, signer);
    // The digest size is in bytes and q in bits: SHA-1 gives 8 * 20 = 160, which is enough for a
    // 160-bit q but gives way to SHA-256 for a 224-bit one.
    if (asked == nullptr || !family || 8 * size_t{asked->digest_size} < q_bits) number = kHashSha256;
  } else if (signer->pkalg == kPkEcdsa) {
    // ECDSA: a digest at least as long as the curve's order (RFC 6637 section 12.2),
    // unless the user chose another of SHA-1 and SHA-2.
    const bool chosen = priority >= PRI_USER_FILE && (number == kHashSha1 || (number >= kHashSha256 && number <= kHashSha224));
    // A 256-bit curve gets SHA-256, a 384-bit one SHA-384, and a 521-bit one SHA-512.
    if (!chosen) number = signer->bits <= 256 ? kHashSha256 : signer->bits <= 384 ? kHashSha384 : kHashSha512;
  } else if (signer->pkalg == kPkEddsa) {
    // EdDSA: a digest of at least 256 bits, as its peers require.
    if (number != kHashSha256 && number != kHashSha384 && number != kHashSha512) number = kHashSha256;
  }
  const HashDesc* desc = hash_by_number(static_cast<unsigned>(number));
  // The code is written only on failure, so callers test the returned pointer and not the code.
  if (desc == nullptr) *code = OWLERR_BAD_HASHNUM;
  return desc;
}

uint32_t signature_time(KeyDB* db) {
  const Env* env = db->pool().context().env;
  const int64_t tzfix = env != nullptr ? env_get_int(env, ENV_TZFIX) : 0;
  // tzfix counts hours: a setting of -1 dates the signature 3600 seconds before the database's
  // clock.
  return static_cast<uint32_t>(db->now() + tzfix * 3600);
}

}  // namespace

const HashDesc* signing_hash(RingPool& pool, RingKey* signer, int* code) { return signer_hash(pool, signer, code); }
uint32_t signing_time(KeyDB* db) { return signature_time(db); }

KeyChange::~KeyChange() {
  if (!finished_) {
    // Abandoned: the new objects go again, newest first (signatures before their keys).
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) pool().delete_object(*it);
  }
  ring_set_destroy(work_);
}

// Must succeed before take or finish is called, since both use work_ without testing it.
int KeyChange::begin(RingKey* key) {
  const RingSet* members = db_->members();
  if (members == nullptr) return pool_code(pool());
  work_ = ring_set_create(pool());
  if (work_ == nullptr) return pool_code(pool());
  const int rc = work_->add_with_descendants(members, key);
  return rc < 0 ? rc : 0;
}

// A null object is accepted and reported with the pool's own code, so the result of a pool
// creation call can be passed on directly. The object is recorded before its packet is stored; if
// a later step fails, the destructor still finds it and deletes it.
int KeyChange::take(RingObject* o, std::span<const uint8_t> body) {
  if (o == nullptr) return pool_code(pool());
  try {
    made_.push_back(o);
  } catch (...) {
    // The object did not get into made_, so the destructor would not know of it; it has to be
    // deleted here.
    pool().delete_object(o);
    return OWLERR_NOMEM;
  }
  int rc = pool().set_memory_packet(o, body);
  if (rc < 0) return rc;
  rc = work_->add(o);
  return rc < 0 ? rc : 0;
}

int KeyChange::finish() {
  work_->freeze();
  const int rc = db_->backend().add(work_);
  if (rc < 0) return rc;
  // From here the database has the objects and the destructor must leave them alone. A failure
  // further down is still returned, but it no longer undoes the change.
  finished_ = true;
  int sync = KeyDbAccess::sync(db_, work_);
  if (sync == 0) {
    // The new signatures are checked at once, so that they read as good.
    if (const RingSet* members = db_->members()) sync = check_signatures(pool(), members, false);
  }
  // Listeners are told even when the sync or the signature check failed, because the backend has
  // already taken the new objects.
  KeyDbAccess::notify(db_);
  return sync < 0 ? sync : 0;
}

int check_writable(KeyDB* db) { return db->is_writable() ? 0 : OWLERR_KEYDB_KEYDBREADONLY; }

int check_secrets_writable(KeyDB* db) {
  return db->is_writable() && db->holds_secrets() ? 0 : OWLERR_KEYDB_KEYDBREADONLY;
}

int check_live(KeyDB* db, RingKey* key) {
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  // Expiry is judged by the database's plain clock, without the tzfix shift that new signatures
  // get.
  if (key_is_revoked(db->pool(), members, key) || key_is_expired(db->pool(), key, db->now())) return OWLERR_BADPARAM;
  return 0;
}

bool modern_forms(const RingPool& pool) {
  const Env* env = pool.context().env;
  return env == nullptr || env_get_int(env, ENV_VERSION) >= 4;
}

uint8_t key_packet_version(RingPool& pool, RingKey* key) {
  auto body = pool.fetch(key);
  return body.ok() && !body.value().empty() ? body.value()[0] : 0;
}

RandomSource* operation_random(const RingPool& pool, RandomSource* given) {
  return given != nullptr ? given : pool.context().random;
}

// Finds the secret packet that belongs to key, parses it from a private copy and unlocks it if it
// is protected. A pass phrase given for an unprotected secret is ignored.
Result<std::unique_ptr<SecKey>> unlock_secret(KeyDB* db, RingKey* key, PassPhrase pass_phrase) {
  using R = Result<std::unique_ptr<SecKey>>;
  const RingSet* members = db->members();
  if (members == nullptr) return R::failure(pool_code(db->pool()));
  RingSecret* secret = member_secret(members, key);
  if (secret == nullptr) return R::failure(OWLERR_NO_SECKEY);
  auto fetched = db->pool().fetch(secret);
  if (!fetched.ok()) return R::failure(fetched.code());
  // The copy must be made before the pool's buffer is wiped on the next line, as everything below
  // reads the packet from it.
  SecureBytes body(fetched.value().begin(), fetched.value().end());
  db->pool().wipe_packet_buffer();  // the secret is not left in the pool's buffer
  if (body.empty()) return R::failure(OWLERR_KEY_SHORT);
  const uint8_t version = body[0];
  // Version 4 has 1 + 4 + 1 = 6 bytes before the key material; older versions have two validity
  // bytes more, giving 8. The algorithm is the last header byte in both, hence body[header - 1].
  const size_t header = version >= 4 ? 6 : 8;  // version, time, (validity,) algorithm
  if (body.size() <= header) return R::failure(OWLERR_KEY_SHORT);
  auto made = create_secret_key(body[header - 1], std::span<const uint8_t>(body).subspan(header), version);
  if (!made.ok()) return R::failure(made.code());
  std::unique_ptr<SecKey> sk = std::move(made.value());
  sk->key_id = key->keyid;
  if (sk->is_locked()) {
    if (pass_phrase.empty()) return R::failure(OWLERR_KEYDB_BADPASSPHRASE);
    const int32_t rc = sk->unlock(db->pool().context().env, pass_phrase);
    if (rc < 0) return R::failure(rc);
    // unlock tells a wrong pass phrase (0) from an error (negative); both end here without a key.
    if (rc == 0) return R::failure(OWLERR_KEYDB_BADPASSPHRASE);
  }
  return sk;
}

// Builds the request, hashes the target, makes the packet body and only then creates the ring
// object. The change must have begun, and the signature reaches the database only when the caller
// finishes it.
Result<RingSig*> add_signature(KeyChange& change, RingKey* signer, SecKey& secret, RingObject* target,
                               uint8_t type, const SigExtras& extras) {
  using R = Result<RingSig*>;
  RingPool& pool = change.pool();
  int code = 0;
  const HashDesc* desc = signer_hash(pool, signer, &code);
  if (desc == nullptr) return R::failure(code);
  SignatureSpec request;
  request.key = &secret;
  request.signature_type = type;
  // not_before wins over a clock that is behind it: with a clock of 1000 and a not_before of 1005,
  // the signature is dated 1005.
  request.creation_time = std::max(signature_time(change.db()), extras.not_before);
  request.key_expiration = extras.key_expiration;
  request.explicit_expiration = extras.explicit_expiration;
  // Elliptic-curve keys have no version 3 signatures: theirs are always version 4.
  request.version4 = extras.version4 || is_ec_algorithm(signer->pkalg);
  request.preferred_algorithms = extras.preferred.subspan(0, std::min(extras.preferred.size(), kMaxPreferredAlgorithms));
  request.subpackets = extras.subpackets;
  std::array<uint8_t, 20> fingerprint{};
  if (modern_forms(pool)) {
    request.version4 = true;
    auto body = pool.fetch(signer);
    if (!body.ok()) return R::failure(body.code());
    if (!body.value().empty() && body.value()[0] == 4 && fingerprint20(body.value(), false, fingerprint) == 20) {
      request.issuer_fingerprint = fingerprint;
    }
  }
  // Asked once the request is filled in, since the answer decides both how a name is hashed and
  // what is recorded on the ring object.
  const bool v4 = signature_is_v4(request);

  HashContext h(*desc);
  RingKey* top = target->top_key();
  // The top key is hashed first for every target. A subkey or a name follows it, while a signature
  // on the top key itself hashes nothing more here.
  int rc = hash_key(pool, h, top);
  if (rc < 0) return R::failure(rc);
  if (target->is_subkey()) {
    rc = hash_key(pool, h, as_key(target));
    if (rc < 0) return R::failure(rc);
  } else if (target->is_name()) {
    auto body = pool.fetch(target);
    if (!body.ok()) return R::failure(body.code());
    // Version 4 puts an octet and a four-byte length before the name, so a 23-byte name is
    // preceded by the octet and 00 00 00 17. Version 3 hashes the name bare.
    if (v4) put_length(h, as_name(target)->cert_hash_octet(), body.value().size(), 4);
    h.update(body.value());
  }

  const int32_t size = signature_body_size(request);
  if (size < 0) return R::failure(size);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  RandomSource* random = operation_random(pool, extras.random);
  if (random == nullptr) return R::failure(OWLERR_KEYDB_NEEDMOREBITS);
  const int32_t n = make_signature_body(out, request, *random, h);
  if (n < 0) return R::failure(n);

  // Created only after signing succeeded, so the failures above leave no ring object to delete.
  RingSig* sig = pool.new_sig(target, signer);
  if (sig == nullptr) return R::failure(pool_code(pool));
  sig->type = type;
  sig->hashalg = desc->number;
  sig->version = v4 ? 4 : 3;
  sig->validity = 0;
  sig->created = request.creation_time;
  if (v4) {
    // What the new signature says of its key, as the keyring reader notes it.
    const std::span<const uint8_t> made(out.data(), static_cast<size_t>(n));
    // A signature on a key or subkey describes that key; one on a name describes the top key.
    RingKey* subject = target->is_key() ? as_key(target) : top;
    auto expiry = find_subpacket(made, kSubKeyExpiration, 0);
    // Only a hashed subpacket counts, as the signature covers it. Four zero bytes mean that the
    // key never expires, so they set no mark.
    if (expiry.match && expiry.match->hashed && expiry.match->data.size() == 4 &&
        (expiry.match->data[0] | expiry.match->data[1] | expiry.match->data[2] | expiry.match->data[3]) != 0) {
      sig->held = static_cast<uint8_t>(sig->held | RingSig::kSigHasKeyExpiry);
      // The key is marked only when its own top key signed; a signature by another key leaves the
      // marks unchanged.
      if (signer == top) subject->self_sig_marks = static_cast<uint8_t>(subject->self_sig_marks | RingKey::kSelfSigExpiry);
    }
    auto usage = find_subpacket(made, kSubKeyUsage, 0);
    if (usage.match && usage.match->hashed && !usage.match->data.empty()) {
      sig->key_flags = usage.match->data[0];
      sig->held = static_cast<uint8_t>(sig->held | RingSig::kSigHasKeyFlags);
      if (signer == top) subject->self_sig_marks = static_cast<uint8_t>(subject->self_sig_marks | RingKey::kSelfSigFlags);
    }
  }
  sig->trust = 0;
  if (v4) sig->flags = static_cast<uint8_t>(sig->flags | kRingFlagSigExtraLen);
  // Only the n bytes actually written are stored, not the whole buffer sized beforehand. From this
  // call on the change deletes the signature if it is abandoned.
  rc = change.take(sig, std::span<const uint8_t>(out.data(), static_cast<size_t>(n)));
  if (rc < 0) return R::failure(rc);
  return sig;
}

// Returns nothing: when the database is read-only, its members are unavailable or the marking
// fails, the key stays as it was and the caller is not told.
void make_signer_axiomatic(KeyHandle* signer) {
  KeyDB* db = signer->db();
  RingKey* k = signer->ring();
  if (!db->is_writable() || key_is_axiomatic(k)) return;
  const RingSet* members = db->members();
  if (members == nullptr) return;
  // The backend and the listeners hear of the key only after the marking succeeded.
  if (set_axiomatic(db->pool(), members, k, db->now()) == 0) {
    (void)db->backend().changed(k);
    KeyDbAccess::notify(db);
  }
}

}  // namespace owl

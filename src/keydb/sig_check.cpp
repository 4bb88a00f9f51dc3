// Checking the signatures on keys (RFC 2440 section 5.2.4): each signature is verified
// over the path from its top-level key down to its parent, then its own hashed material.
#include <new>

#include "env/bounded_read.h"
#include "env/errors.h"
#include "keydb/ring_pubkey.h"
#include "keydb/sig_packet.h"
#include "keydb/trust_internal.h"

namespace owl {
namespace trust_detail {

namespace {

constexpr uint8_t kCheckBits = kSigTrustChecked | kSigTrustGood;

uint32_t be16(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
uint32_t be32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void hash_key_body(HashContext& h, std::span<const uint8_t> body) {
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(body.size() >> 8),
                           static_cast<uint8_t>(body.size())};
  h.update(head, sizeof head);
  h.update(body);
}

// Version 4 certifications hash a header first (RFC 4880 section 5.2.4): 0xB4 for a user
// ID, 0xD1 for a user attribute, then the four-byte length.
void hash_name(HashContext& h, const RingName* name, std::span<const uint8_t> text, bool v4) {
  if (v4) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    const uint8_t head[5] = {name->cert_hash_octet(), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    h.update(head, sizeof head);
  }
  h.update(text);
}

/// Where a signature body's hashed material and algorithm material lie.
struct SigLayout {
  std::span<const uint8_t> hashed;    // version 2/3: the L bytes; version 4: bytes 0..6+H
  std::span<const uint8_t> material;  // the signature MPIs
  bool ok = false;
};

SigLayout layout_of(std::span<const uint8_t> body) {
  SigLayout out;
  if (body.empty()) return out;
  if (body[0] == 4) {
    if (body.size() < 8) return out;
    const size_t h = be16(body, 4);
    if (body.size() < 8 + h) return out;
    const size_t u = be16(body, 6 + h);
    if (body.size() < 10 + h + u) return out;
    out.hashed = body.first(6 + h);
    out.material = body.subspan(10 + h + u);
  } else {
    if (body.size() < 2) return out;
    const size_t l = body[1];
    if (body.size() < 14 + l) return out;
    out.hashed = body.subspan(2, l);
    out.material = body.subspan(14 + l);
  }
  out.ok = true;
  return out;
}

}  // namespace

bool trust_byte_unstored(const RingObject* o) {
  if (!o->is_sig()) return false;
  const RingSig* s = as_sig(o);
  return s->type == kSigKeyRevocation && o->parent() != nullptr && o->parent()->is_top_key() &&
         s->signer() == o->parent();
}

void mark_trust_changed(RingPool& pool, RingObject* o) {
  o->flags |= kRingFlagTrustChanged;
  const RingMask files = static_cast<RingMask>(o->mask & pool.file_mask());
  for (int slot = 0; slot < kRingSlots; ++slot) {
    if ((files & (1u << slot)) != 0) pool.file(slot)->set_file_flags(kRingFileTrustChanged);
  }
}

bool store_trust(RingPool& pool, RingObject* o, uint8_t value) {
  const bool differs = o->trust != value || !o->trust_valid();
  o->trust = value;
  o->flags |= kRingFlagTrustValid;
  if (differs && !trust_byte_unstored(o)) mark_trust_changed(pool, o);
  return differs;
}

int SigChecker::enter(Level& level, const RingObject* o) {
  if (level.object == o) return level.code;
  level.object = o;
  level.code = 0;
  level.body.clear();
  for (auto& per_digest : level.states)
    for (auto& s : per_digest) s.reset();
  if (&level == &top_) enter(child_, nullptr);
  if (o == nullptr) return 0;
  auto fetched = pool_.fetch(o);
  if (!fetched.ok()) return level.code = fetched.code();
  level.body.assign(fetched.value().begin(), fetched.value().end());
  return 0;
}

const HashContext* SigChecker::path_state(const RingObject* parent, const HashDesc& desc, bool v4,
                                          int* code) {
  const RingObject* top = parent->is_top_key() ? parent : parent->parent();
  if ((*code = enter(top_, top)) < 0) return nullptr;
  const size_t d = desc.number < top_.states.size() ? desc.number : 0;
  if (d == 0) return nullptr;  // not cacheable: no digest of ours is numbered so
  std::optional<HashContext>& key_state = top_.states[d][0];
  if (!key_state) {
    key_state.emplace(desc);
    hash_key_body(*key_state, top_.body);
  }
  if (parent == top) return &*key_state;
  if ((*code = enter(child_, parent)) < 0) return nullptr;
  const int form = parent->is_name() && v4 ? 1 : 0;
  std::optional<HashContext>& state = child_.states[d][form];
  if (!state) {
    state.emplace(*key_state);
    if (parent->is_name())
      hash_name(*state, as_name(parent), child_.body, v4);
    else
      hash_key_body(*state, child_.body);
  }
  return &*state;
}

PubKey* SigChecker::signer_key(RingKey* signer, int* code) {
  if (signer != signer_) {
    signer_ = signer;
    signer_pub_.reset();
    auto made = ring_public_key(pool_, signer, KeyUse::sign);
    signer_code_ = made.ok() ? 0 : made.code();
    if (made.ok()) signer_pub_ = std::move(made).value();
  }
  *code = 0;
  if (signer_code_ < 0) {
    if (!is_key_format_error(signer_code_)) *code = signer_code_;
    return nullptr;
  }
  return signer_pub_.get();
}

int SigChecker::verify(RingSig* sig) {
  const HashDesc* desc = hash_by_number(sig->hashalg);
  if (desc == nullptr) return 2;
  int code = 0;
  PubKey* key = signer_key(sig->signer(), &code);
  if (key == nullptr) {
    if (code < 0) signer_ = nullptr;  // try again next time: the failure may pass
    return code < 0 ? code : 2;
  }
  const HashContext* path = path_state(sig->parent(), *desc, sig->version == 4, &code);
  if (path == nullptr) return code < 0 ? code : 2;
  auto fetched = pool_.fetch(sig);  // last: the other fetches reuse the packet buffer
  if (!fetched.ok()) return fetched.code();
  const std::span<const uint8_t> body = fetched.value();
  const SigLayout layout = layout_of(body);
  if (!layout.ok) return 0;
  HashContext h(*path);
  h.update(layout.hashed);
  if (sig->version == 4) {
    const uint32_t n = static_cast<uint32_t>(layout.hashed.size());
    const uint8_t trailer[6] = {0x04, 0xFF, static_cast<uint8_t>(n >> 24),
                                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n)};
    h.update(trailer, sizeof trailer);
  }
  const std::span<const uint8_t> digest = h.final();
  const int32_t rc = key->verify(sig->type, layout.material, *desc, digest);
  if (rc == OWLERR_NOMEM) return rc;
  if (rc != 1) return 0;
  // A good self-signature gives the key (or subkey) on its path its validity period;
  // only the hashed area counts (RFC 2440 section 5.2.3.2).
  RingKey* top = sig->top_key();
  if (sig->version == 4 && sig->signer() == top) {
    auto found = find_subpacket(body, kSubKeyExpiration, 0);
    if (found.match && found.match->hashed && found.match->data.size() >= 4) {
      RingObject* parent = sig->parent();
      RingKey* target = parent->is_key() ? as_key(parent) : top;
      target->validity = expiration_days(be32(found.match->data));
    }
  }
  return 1;
}

int SigChecker::check(RingSig* sig) {
  uint8_t t = sig->trust;
  // A signature the policy refuses (its digest at its time) is unverified, whatever an
  // earlier check found, as one whose signer is missing.
  if (!signers_->is_member(sig->signer()) ||
      !pool_.context().signature_policy().accepts(sig->hashalg, sig->created)) {
    store_trust(pool_, sig, static_cast<uint8_t>(t & ~kCheckBits));
    return 0;
  }
  if (!recheck_ && (t & kCheckBits) != 0) return 0;
  RingObject* parent = sig->parent();
  t = static_cast<uint8_t>(t & ~kCheckBits);
  const bool classic = sig->version == 4 || (sig->flags & kRingFlagSigExtraLen) == 0;
  if (!sig->bad_parse() && !sig->signer()->bad_parse() && classic) {
    // Checking a large keyring takes seconds: an interrupt is honoured between
    // verifications (the check has written nothing yet; the run leaves without a commit).
    if (++verified_ % 16 == 0) run_read_interrupt_check();
    const int rc = verify(sig);
    if (rc < 0) return rc;
    if (rc == 1) t |= kSigTrustChecked | kSigTrustGood;
    if (rc == 0) t |= kSigTrustChecked;
  }
  // A user ID's approval is forgotten when its certifications are examined anew: on a
  // recheck of all, or when one is verified. A signature that again could not be
  // verified (no such digest, a signer that cannot sign) changes nothing, so it must not
  // take the user's approval at every opening.
  if (parent->is_name() && (parent->trust & kNameTrustApproved) != 0 &&
      (recheck_ || (t & kSigTrustChecked) != 0))
    store_trust(pool_, parent, static_cast<uint8_t>(parent->trust & ~kNameTrustApproved));
  store_trust(pool_, sig, t);
  if (progress_ != nullptr) progress_(arg_, sig);
  return 0;
}

int SigChecker::check_tree(RingKey* top) {
  int rc = 0;
  walk_tree(top, [&](RingObject* o) {
    if (rc < 0 || !o->is_sig() || !set_->is_member(o)) return;
    rc = check(as_sig(o));
  });
  return rc;
}

}  // namespace trust_detail

namespace {

int check_member_trees(RingPool& pool, const RingSet* set, const RingSet* signers, bool recheck,
                       TrustProgress progress, void* arg) {
  if (set == nullptr || signers == nullptr) return pool.fail(OWLERR_BADPARAM);
  try {
    trust_detail::SigChecker checker(pool, set, recheck, progress, arg, signers);
    for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) {
      if (!set->is_member(k)) continue;
      const int rc = checker.check_tree(k);
      if (rc < 0) return pool.fail(rc);
    }
  } catch (const std::bad_alloc&) {
    return pool.fail(OWLERR_NOMEM);
  }
  return 0;
}

}  // namespace

int check_signatures(RingPool& pool, const RingSet* set, bool recheck, TrustProgress progress,
                     void* arg) {
  return check_member_trees(pool, set, set, recheck, progress, arg);
}

int check_signatures_of(RingPool& pool, const RingSet* set, const RingSet* signers, bool recheck) {
  return check_member_trees(pool, set, signers, recheck, nullptr, nullptr);
}

}  // namespace owl

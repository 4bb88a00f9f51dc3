// The trust computation: validity flows from the user's axiomatic keys through
// certifications made by keys whose owners the user trusts as introducers; the weight of
// each certification is that of its signer's owner trust.
#include "keydb/trust.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/errors.h"
#include "keydb/sig_packet.h"
#include "keydb/trust_internal.h"

namespace owl {

using namespace trust_detail;

namespace {

// Tested with != 0, so either bit alone makes a key dead.
constexpr uint8_t kKeyDead = kKeyTrustRevoked | kKeyTrustExpired;
constexpr uint8_t kOwnerNever = 2;
// The low five bits of RingName::depth hold the round, 0 meaning the name has not reached the
// threshold. RingName::kCached shares the byte and has to survive every change of the depth.
constexpr uint8_t kDepthMask = 0x1F;
// Sums are clipped here after each addition, so adding a weight of up to 0x80000000 to a stored
// sum cannot wrap 32 bits.
constexpr uint32_t kWeightCap = 0x7FFFFFFF;
/// Names the on-demand validity may look at per question: it recurses through signers,
/// and a hostile key file must not make that explode.
constexpr int kOnDemandBudget = 4096;

// Takes 0x10 to 0x13 only. is_certification in sig_packet.h is wider: it accepts any 0x1X type
// except the subkey binding.
bool is_cert_type(uint8_t type) { return type >= kSigCertGeneric && type <= kSigCertPositive; }

struct Weights {
  uint32_t marginal = 0, complete = 0, ultimate = 1, threshold = 1;
};

// Scales the weights so that one integer threshold serves both kinds of introducer. With 3
// marginals or 2 completes needed, a marginal weighs 2, a complete 3 and the threshold is 6: three
// marginals reach it, two completes reach it, and so do one complete and two marginals (3 + 4 =
// 7). If one count is 0, that kind of introducer weighs nothing; if both are, only ultimate trust
// counts.
Weights weights_of(const RingPool& pool) {
  const uint32_t m = static_cast<uint32_t>(pool.marginals_needed());
  const uint32_t c = static_cast<uint32_t>(pool.completes_needed());
  if (m > 0 && c > 0) return {c, m, m * c, m * c};
  if (c > 0) return {0, 1, c, c};
  if (m > 0) return {1, 0, m, m};
  return {};
}

// Levels other than 5, 6 and 7 carry no weight. The weight for 7 equals the threshold, so one such
// signer is enough by itself.
uint32_t weight_of(const Weights& w, int owner_trust) {
  switch (owner_trust) {
    case 5:
      return w.marginal;
    case 6:
      return w.complete;
    case 7:
      return w.ultimate;
    default:
      return 0;
  }
}

uint8_t with_owner_trust(uint8_t trust, int level) {
  return static_cast<uint8_t>((trust & ~kKeyTrustOwnerMask) | (level & kKeyTrustOwnerMask));
}

/// A key's trust byte after a verified revocation or expiry: never trusted, not axiomatic.
uint8_t dead_trust(uint8_t trust, uint8_t bit) {
  // Clearing the revoked or expired bit later, as phase1 does when the cause is gone, brings back
  // neither the axiomatic bit nor the earlier owner trust.
  return with_owner_trust(static_cast<uint8_t>((trust | bit) & ~kKeyTrustAxiomatic), kOwnerNever);
}

// The order of the tests matters: a dead key, or one that lost its axiomatic standing for this
// run, counts as never trusted even while its axiomatic bit is set. An axiomatic key counts as 7
// whatever its owner bits say.
int effective_owner_trust(const RingKey* k) {
  if ((k->trust & kKeyDead) != 0) return kOwnerNever;
  if ((k->run_trust & kKeyRunAxiomaticLost) != 0) return kOwnerNever;
  if ((k->trust & kKeyTrustAxiomatic) != 0) return 7;
  return k->trust & kKeyTrustOwnerMask;
}

bool has_secret_in(const RingSet* set, const RingKey* key) {
  const auto* secrets = set->pool()->children_where(RingPool::ChildQuery::secrets, key,
                                                    [](const RingObject* c) { return c->is_secret(); });
  if (secrets == nullptr) {
    for (const RingObject* c = key->first_child(); c != nullptr; c = c->next)
      if (c->is_secret() && set->is_member(c)) return true;
    return false;
  }
  for (const RingObject* c : *secrets)
    if (set->is_member(c)) return true;
  return false;
}

/// A checked, good signature of that type by signer directly on o that has not expired
/// at *now (nullptr: whatever its expiry).
bool good_sig_on(const RingSet* set, const RingObject* o, uint8_t type, const RingKey* signer,
                 const int64_t* now) {
  for (const RingObject* c = o->first_child(); c != nullptr; c = c->next) {
    if (!c->is_sig() || !set->is_member(c)) continue;
    const RingSig* s = as_sig(c);
    if (s->type == type && s->signer() == signer && sig_checked_good(s) &&
        (now == nullptr || !sig_expired(s, *now)))
      return true;
  }
  return false;
}

/// A checked, good, unexpired signature of that type by signer directly on o.
bool has_good_sig(const RingSet* set, const RingObject* o, uint8_t type, const RingKey* signer,
                  int64_t now) {
  return good_sig_on(set, o, type, signer, &now);
}

/// Of two usable signatures by one signer on one parent the newer counts; at the same
/// second a revocation wins.
bool newer(const RingSig* a, const RingSig* b) {
  if (a->created != b->created) return a->created > b->created;
  // Two signatures of the same second and kind compare false both ways, which std::sort in
  // OnDemandValidity::weight relies on.
  return a->type == kSigCertRevocation && b->type != kSigCertRevocation;
}

void set_user_trust(RingPool& pool, RingObject* o, uint8_t value) {
  if (o->trust == value && o->trust_valid()) return;
  pool.note_trust_change();
  o->trust = value;
  o->flags |= kRingFlagTrustValid;
  mark_trust_changed(pool, o);
}

/// Bytes of a user ID, copied (fetching again reuses the pool's buffer).
bool name_text(RingPool& pool, const RingName* n, std::vector<uint8_t>& out) {
  auto fetched = pool.fetch(n);
  if (!fetched.ok()) return false;
  out.assign(fetched.value().begin(), fetched.value().end());
  return true;
}

// Compares cheapest first: identity, then length and CRC, and only then the fetched text, since
// different texts can share a CRC. A name that cannot be fetched counts as different.
bool same_name_text(RingPool& pool, const RingName* a, const RingName* b) {
  if (a == b) return true;
  if (!a->is_user_id() || !b->is_user_id()) return false;
  if (a->length != b->length || a->crc != b->crc) return false;
  std::vector<uint8_t> ta, tb;
  return name_text(pool, a, ta) && name_text(pool, b, tb) && ta == tb;
}

// ---- The full computation.

class TrustRun {
 public:
  TrustRun(RingPool& pool, const RingSet* set, int64_t now, bool secret_ring)
      : pool_(pool), set_(set), now_(now), secret_ring_(secret_ring), w_(weights_of(pool)) {}

  int run() {
    phase1();
    pool_.rebuild_signer_index();
    const int depth_limit = pool_.cert_depth();
    // The work list of its own: borrowing the key index's links would cost a rebuild of
    // the whole index afterwards, a write to a bucket anywhere in memory for every key.
    std::vector<RingKey*> list;
    for (int depth = 1; !work_.empty() && depth < depth_limit; ++depth) {
      list.clear();
      list.swap(work_);
      // Newest first, as queued.
      for (auto k = list.rbegin(); k != list.rend(); ++k) propagate_from(*k, depth);
    }
    return phase3();
  }

 private:
  void queue(RingKey* k) {
    k->flags |= kRingFlagQueued;
    work_.push_back(k);
  }

  void phase1() {
    for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
      if (!set_->is_member(k)) continue;
      k->flags &= static_cast<uint8_t>(~kRingFlagQueued);
      k->run_trust &= static_cast<uint8_t>(~kKeyRunAxiomaticLost);
      uint8_t t = k->trust;
      if (has_good_sig(set_, k, kSigKeyRevocation, k, now_))
        t = dead_trust(t, kKeyTrustRevoked);
      else
        t &= static_cast<uint8_t>(~kKeyTrustRevoked);
      if (key_is_expired(pool_, k, now_))
        t = dead_trust(t, kKeyTrustExpired);
      else
        t &= static_cast<uint8_t>(~kKeyTrustExpired);
      for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
        if (!set_->is_member(c)) continue;
        if (c->is_name()) {
          RingName* n = as_name(c);
          n->weight = 0;
          n->depth &= RingName::kCached;
        } else if (c->is_subkey()) {
          RingKey* sub = as_key(c);
          uint8_t st = sub->trust;
          st = has_good_sig(set_, sub, kSigSubkeyRevocation, k, now_)
                   ? static_cast<uint8_t>(st | kKeyTrustRevoked)
                   : static_cast<uint8_t>(st & ~kKeyTrustRevoked);
          st = key_is_expired(pool_, sub, now_) ? static_cast<uint8_t>(st | kKeyTrustExpired)
                                         : static_cast<uint8_t>(st & ~kKeyTrustExpired);
          store_trust(pool_, sub, st);
        }
      }
      if ((t & kKeyTrustAxiomatic) != 0 && (t & kKeyDead) == 0) {
        // Without its secret the key stops acting as the user's own for this run only,
        // and only when the database has a secret keyring that could have held it.
        if (secret_ring_ && !has_secret_in(set_, k))
          k->run_trust |= kKeyRunAxiomaticLost;
        else
          queue(k);
      }
      store_trust(pool_, k, t);
    }
  }

  /// A signer's signatures are listed grouped by what they sign. s is at the start of
  /// such a run and is moved past it; the newest signature of the run that is a member,
  /// checked good and unexpired is returned, or nullptr.
  RingSig* newest_usable_in_run(RingSig*& s) const {
    const RingObject* parent = s->parent();
    RingSig* best = nullptr;
    // s advances even past signatures that are skipped, so the callers' loops always end. An
    // unusable newer signature does not hide an older usable one.
    for (; s != nullptr && s->parent() == parent; s = s->signer_next) {
      if (!set_->is_member(s) || !sig_checked_good(s) || sig_expired(s, now_)) continue;
      if (best == nullptr || newer(s, best)) best = s;
    }
    // The result may be a revocation. Callers test its type afterwards, and that is how a
    // revocation cancels the older certification of the same run.
    return best;
  }

  void propagate_from(RingKey* k, int depth) {
    // A key is queued once one of its names is valid, whatever its owner trust. Here the owner
    // trust decides whether its certifications carry any weight.
    const uint32_t w = weight_of(w_, effective_owner_trust(k));
    if (w == 0) return;
    for (RingSig* s = k->sigs_made(); s != nullptr;) {
      RingSig* best = newest_usable_in_run(s);
      if (best == nullptr || !best->parent()->is_name() || !is_cert_type(best->type)) continue;
      RingName* n = as_name(best->parent());
      RingKey* l = n->top_key();
      credit(n, l, w, depth);
      // A nonzero depth means n has reached the threshold, in this round or an earlier one. Only
      // then is l's owner known well enough to vouch for the same name elsewhere.
      if (l != k && (l->trust & kKeyDead) == 0 && (n->depth & kDepthMask) != 0)
        continue_name(k, n, l, w, depth);
    }
  }

  // Adds one certification's weight to n and queues its key l when n first reaches the threshold.
  // With a threshold of 2 and two marginals of weight 1, the first leaves n at 1 with depth 0; the
  // second makes it 2, sets the depth to the current round and queues l.
  void credit(RingName* n, RingKey* l, uint32_t w, int depth) {
    n->weight = std::min<uint32_t>(kWeightCap, n->weight + w);
    if (n->weight < w_.threshold || (n->depth & kDepthMask) != 0) return;
    // Written once per run, and since rounds only rise it is the smallest depth at which the name
    // became valid. The clip to 31 keeps it inside its five bits.
    n->depth = static_cast<uint8_t>((n->depth & RingName::kCached) |
                                    std::min<int>(depth, kDepthMask));
    if ((l->flags & kRingFlagQueued) == 0 && (l->trust & kKeyDead) == 0) queue(l);
  }

  /// The owner of l, known by n, vouches for the same name on other keys it certified:
  /// those certifications are credited with the weight of k's certification of n.
  void continue_name(RingKey* k, RingName* n, RingKey* l, uint32_t w, int depth) {
    for (RingName* n2 : candidates(l)) {
      // A name k has certified itself is skipped, so that k's weight is not added to it both
      // directly and through l. For this test any certification by k counts, even an unchecked or
      // expired one.
      if (!same_name_text(pool_, n, n2) || certified_by(n2, k)) continue;
      credit(n2, n2->top_key(), w, depth);
    }
  }

  bool certified_by(const RingName* n, const RingKey* k) const {
    for (const RingObject* c = n->first_child(); c != nullptr; c = c->next)
      if (c->is_sig() && set_->is_member(c) && as_sig(c)->signer() == k &&
          is_cert_type(as_sig(c)->type))
        return true;
    return false;
  }

  /// The user IDs of other keys that l's newest certifications (checked, good, unexpired)
  /// are on and that carry a good, unexpired self-certification; found once per key and
  /// run.
  const std::vector<RingName*>& candidates(RingKey* l) {
    // The entry is made before the search, so an empty result is remembered too. Nothing else is
    // inserted during the search, so the iterator stays valid.
    auto [it, fresh] = candidates_.try_emplace(l);
    if (!fresh) return it->second;
    for (RingSig* s = l->sigs_made(); s != nullptr;) {
      RingSig* best = newest_usable_in_run(s);
      if (best == nullptr || !best->parent()->is_name() || !is_cert_type(best->type)) continue;
      RingName* n2 = as_name(best->parent());
      RingKey* l2 = n2->top_key();
      // Length and CRC only narrow the list here; continue_name compares the text itself. The
      // self-certification shows that the other key claims the name too, and not just that l put
      // it there.
      if (l2 == l || !carries_name_of(l, n2) || !self_certified(n2, l2)) continue;
      it->second.push_back(n2);
    }
    return it->second;
  }

  /// Whether one of key's user IDs may be n's text (same length and CRC-32): candidates
  /// for continuity are only those, so a key's certifications of others cost nothing
  /// per certification it receives.
  bool carries_name_of(const RingKey* key, const RingName* n) const {
    for (const RingObject* c = key->first_child(); c != nullptr; c = c->next) {
      if (!c->is_name() || !set_->is_member(c)) continue;
      const RingName* own = as_name(c);
      if (own->length == n->length && own->crc == n->crc) return true;
    }
    return false;
  }

  bool self_certified(const RingName* n, const RingKey* key) const {
    for (const RingObject* c = n->first_child(); c != nullptr; c = c->next) {
      if (!c->is_sig() || !set_->is_member(c)) continue;
      const RingSig* s = as_sig(c);
      if (s->signer() == key && is_cert_type(s->type) && sig_checked_good(s) &&
          !sig_expired(s, now_))
        return true;
    }
    return false;
  }

  int phase3() {
    int undefined = 0;
    for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
      if (!set_->is_member(k)) continue;
      k->flags &= static_cast<uint8_t>(~kRingFlagQueued);
      const int owner = effective_owner_trust(k);
      if (owner == 0) ++undefined;
      store_trust(pool_, k, k->trust);
      for (RingSig* s = k->sigs_made(); s != nullptr; s = s->signer_next) {
        if (!set_->is_member(s)) continue;
        // A signature carries its signer's effective owner trust, or "never" while it is unchecked
        // or bad.
        const int level = sig_checked_good(s) ? owner : kOwnerNever;
        store_trust(pool_, s,
                    static_cast<uint8_t>((s->trust & ~kSigTrustOwnerMask) | level));
      }
      const bool dead = (k->trust & kKeyDead) != 0;
      const bool own = key_is_axiomatic(k);
      for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
        if (!c->is_name() || !set_->is_member(c)) continue;
        const RingName* n = as_name(c);
        // Validity is 1 below half the threshold, 2 from half and 3 from the full threshold. For a
        // threshold of 3, weight 1 gives 1, weight 2 gives 2 and weight 3 gives 3. A dead key's
        // names get 1 whatever weight they gathered.
        int v = 1;
        if (dead)
          v = 1;
        else if (own || n->weight >= w_.threshold)
          v = 3;
        else if (uint64_t{n->weight} * 2 >= w_.threshold)
          v = 2;
        store_trust(pool_, c,
                    static_cast<uint8_t>((c->trust & ~kNameTrustValidityMask) | v));
      }
    }
    return undefined;
  }

  RingPool& pool_;
  const RingSet* set_;
  int64_t now_;
  bool secret_ring_;
  Weights w_;
  std::vector<RingKey*> work_;
  std::unordered_map<RingKey*, std::vector<RingName*>> candidates_;
};

// ---- On demand.

// The signatures a key's tree needs before its check on demand is shared with workers.
constexpr size_t kOnDemandWorkersFrom = 64;

/// Verifies the untested signatures of key's tree and records a verified revocation.
void key_state_on_demand(RingPool& pool, const RingSet* set, RingKey* key) {
  RingKey* top = key->top_key();
  SigChecker checker(pool, set, false);
  int rc = 0;
  if (key == top) {
    // A key of many user IDs or certifications is verified on every core, as -c does; a
    // key of a few is not worth waking the workers for (nor asking the system how many
    // cores there are, once for each key of a large import).
    size_t sigs = 0;
    walk_tree(top, [&](RingObject* o) { sigs += o->is_sig() && set->is_member(o); });
    if (sigs >= kOnDemandWorkersFrom) checker.use_workers(check_threads(pool));
    rc = checker.check_tree(top);
    if (rc >= 0) rc = checker.finish();
  } else {
    for (RingObject* c = key->first_child(); c != nullptr && rc >= 0; c = c->next)
      if (c->is_sig() && set->is_member(c)) rc = checker.check(as_sig(c));
  }
  if (rc < 0) pool.fail(rc);
  // No time is known here: a verified revocation counts whatever its own expiry (the
  // key's expiry is asked of key_is_expired with the time).
  const bool revoked = key == top ? good_sig_on(set, key, kSigKeyRevocation, key, nullptr)
                                  : good_sig_on(set, key, kSigSubkeyRevocation, top, nullptr);
  if (revoked) key->trust = key == top ? dead_trust(key->trust, kKeyTrustRevoked)
                                       : static_cast<uint8_t>(key->trust | kKeyTrustRevoked);
  mark_trust_changed(pool, key);
}

// Does nothing when the trust byte is already valid or was worked out earlier. key must not be
// null; the public functions test that before calling.
void ensure_key_state(RingPool& pool, const RingSet* set, RingKey* key) {
  if (set == nullptr || key->trust_valid() || key->trust_changed()) return;
  try {
    key_state_on_demand(pool, set, key);
  } catch (const std::bad_alloc&) {
    pool.fail(OWLERR_NOMEM);  // the byte stays as it was, to be tried again
  }
}

class OnDemandValidity {
 public:
  OnDemandValidity(RingPool& pool, const RingSet* set, int64_t now)
      : pool_(pool), set_(set), now_(now), w_(weights_of(pool)) {}

  /// The weight of n's certifications by signers that can act within hops more steps
  /// from an axiomatic key; stops once it reaches the threshold.
  uint32_t weight(RingName* n, int hops) {
    // Running out of hops or budget yields no weight, so a search cut short can only make a name
    // look less valid, never more.
    if (hops <= 0 || --budget_ < 0) return 0;
    RingKey* key = n->top_key();
    // Keys on the chain are refused as signers further down, so two keys that certify each other
    // cannot support one another or recurse forever.
    chain_.push_back(key);
    // The newest usable signature of each signer decides (a revocation among them too).
    std::vector<RingSig*> newest;
    for (RingObject* c = n->first_child(); c != nullptr; c = c->next) {
      if (!c->is_sig() || !set_->is_member(c)) continue;
      RingSig* s = as_sig(c);
      // The key's own signatures are left out: a self-certification is no evidence from someone
      // else.
      if (s->signer() == key || !sig_checked_good(s) || sig_expired(s, now_)) continue;
      newest.push_back(s);
    }
    std::sort(newest.begin(), newest.end(), [](const RingSig* a, const RingSig* b) {
      // The address order has no meaning beyond bringing each signer's signatures together, newest
      // first.
      if (a->signer() != b->signer()) return a->signer() < b->signer();
      return newer(a, b);
    });
    uint32_t sum = 0;
    for (size_t i = 0; i < newest.size() && sum < w_.threshold; ++i) {
      RingSig* s = newest[i];
      // Only the first signature of each signer's group is considered. If it is a revocation, the
      // next test drops it and this one drops the older certifications behind it.
      if (i > 0 && newest[i - 1]->signer() == s->signer()) continue;
      if (!is_cert_type(s->type)) continue;
      sum = std::min<uint32_t>(kWeightCap, sum + signer_weight(s->signer(), hops));
    }
    chain_.pop_back();
    return sum;
  }

  // Must use the same limits as phase3, since both results are stored in the same bits.
  int validity_of(uint32_t w) const {
    if (w >= w_.threshold) return 3;
    if (uint64_t{w} * 2 >= w_.threshold) return 2;
    return 1;
  }

 private:
  uint32_t signer_weight(RingKey* k, int hops) {
    if (!set_->is_member(k) || !k->is_top_key()) return 0;
    if (std::find(chain_.begin(), chain_.end(), k) != chain_.end()) return 0;
    ensure_key_state(pool_, set_, k);
    if ((k->trust & kKeyDead) != 0 || key_is_expired(pool_, k, now_)) return 0;
    const uint32_t w = weight_of(w_, effective_owner_trust(k));
    if (w == 0) return 0;
    if (key_is_axiomatic(k)) return w;
    // An introducer needs a completely valid user ID one step nearer an axiomatic key.
    for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
      if (!c->is_name() || !set_->is_member(c)) continue;
      RingName* n = as_name(c);
      if (n->trust_valid()) {
        const int depth = n->depth & kDepthMask;
        if ((n->trust & kNameTrustValidityMask) == 3 && (depth == 0 || depth < hops)) return w;
        continue;
      }
      if (weight(n, hops - 1) >= w_.threshold) return w;
    }
    return 0;
  }

  RingPool& pool_;
  const RingSet* set_;
  int64_t now_;
  Weights w_;
  // The keys whose names are being worked out, outermost first.
  std::vector<RingKey*> chain_;
  int budget_ = kOnDemandBudget;
};

}  // namespace

int compute_trust(RingPool& pool, const RingSet* set, int64_t now, bool secret_ring_included) {
  if (set == nullptr) return pool.fail(OWLERR_BADPARAM);
  try {
    return TrustRun(pool, set, now, secret_ring_included).run();
  } catch (const std::bad_alloc&) {
    return pool.fail(OWLERR_NOMEM);
  }
}

// ---- Keys.

int key_owner_trust(RingPool& pool, const RingSet* set, RingKey* key) {
  if (key == nullptr) return 0;
  ensure_key_state(pool, set, key);
  return effective_owner_trust(key);
}

int set_owner_trust(RingPool& pool, const RingSet* set, RingKey* key, int level, int64_t now) {
  if (key == nullptr || !key->is_top_key() || level < 0 || level > 7)
    return pool.fail(OWLERR_BADPARAM);
  if (key_is_revoked(pool, set, key) || key_is_expired(pool, key, now)) return pool.fail(OWLERR_BADPARAM);
  if ((key->trust & kKeyTrustOwnerMask) != level) set_user_trust(pool, key, with_owner_trust(key->trust, level));
  return 0;
}

bool key_is_axiomatic(const RingKey* key) {
  return key != nullptr && (key->trust & kKeyTrustAxiomatic) != 0 &&
         (key->run_trust & kKeyRunAxiomaticLost) == 0;
}

int set_axiomatic(RingPool& pool, const RingSet* set, RingKey* key, int64_t now) {
  if (key == nullptr || set == nullptr || !key->is_top_key() || !has_secret_in(set, key))
    return pool.fail(OWLERR_BADPARAM);
  if (key_is_axiomatic(key)) return 0;
  if (key_is_revoked(pool, set, key) || key_is_expired(pool, key, now)) return pool.fail(OWLERR_BADPARAM);
  key->run_trust &= static_cast<uint8_t>(~kKeyRunAxiomaticLost);
  const uint8_t kept = key->trust & (0x08 | kKeyTrustDisabled | kKeyTrustExpired);
  set_user_trust(pool, key, static_cast<uint8_t>(kept | kKeyTrustAxiomatic | 7));
  return 0;
}

int clear_axiomatic(RingPool& pool, RingKey* key) {
  if (key == nullptr) return pool.fail(OWLERR_BADPARAM);
  key->run_trust &= static_cast<uint8_t>(~kKeyRunAxiomaticLost);
  if ((key->trust & kKeyTrustAxiomatic) == 0) return 0;
  // Owner trust falls back to 0, undefined, because the level the key had before it became
  // axiomatic is not kept.
  set_user_trust(pool, key,
                 with_owner_trust(static_cast<uint8_t>(key->trust & ~kKeyTrustAxiomatic), 0));
  return 0;
}

// Not a plain read: the first question about a key may verify its signatures and update its trust
// byte. Works for subkeys as well.
bool key_is_revoked(RingPool& pool, const RingSet* set, RingKey* key) {
  if (key == nullptr) return false;
  ensure_key_state(pool, set, key);
  return (key->trust & kKeyTrustRevoked) != 0;
}

bool key_is_disabled(const RingKey* key) {
  return key != nullptr && (key->trust & kKeyTrustDisabled) != 0;
}

int set_disabled(RingPool& pool, RingKey* key, bool disabled) {
  if (key == nullptr) return pool.fail(OWLERR_BADPARAM);
  const uint8_t t = disabled ? static_cast<uint8_t>(key->trust | kKeyTrustDisabled)
                             : static_cast<uint8_t>(key->trust & ~kKeyTrustDisabled);
  if (t != key->trust) set_user_trust(pool, key, t);
  return 0;
}

const RingSig* newest_self_signature(const RingKey* key) {
  if (key == nullptr) return nullptr;
  const RingKey* top = const_cast<RingKey*>(key)->top_key();
  const RingSig* best = nullptr;
  // Verified good, by the key itself; revocations and others' certifications never
  // count. At the same second the later one in the keyring wins.
  const auto consider = [&](const RingObject* o, bool wanted) {
    if (!wanted || !o->is_sig()) return;
    const RingSig* s = as_sig(o);
    if (s->signer() != top || !sig_checked_good(s)) return;
    if (best == nullptr || s->created >= best->created) best = s;
  };
  for (const RingObject* c = key->first_child(); c != nullptr; c = c->next) {
    if (key != top) {
      consider(c, c->is_sig() && as_sig(c)->type == kSigSubkeyBinding);
    } else if (c->is_name()) {
      for (const RingObject* d = c->first_child(); d != nullptr; d = d->next)
        consider(d, d->is_sig() && is_cert_type(as_sig(d)->type));
    } else {
      consider(c, c->is_sig() && as_sig(c)->type == kSigDirectKey);
    }
  }
  return best;
}

int64_t key_expiration(RingPool& pool, const RingKey* key) {
  if (key == nullptr) return 0;
  // Validity days are those of a version 2 or 3 key packet, or of a key made in this run.
  if (key->validity != 0) return int64_t{key->created} + int64_t{key->validity} * kSecondsPerDay;
  if ((key->self_sig_marks & RingKey::kSelfSigExpiry) == 0) return 0;  // no self-signature says one
  // Asked for every user ID of a key (its validity): the search of its self-signatures,
  // which walks all its certifications, is made once while nothing changes.
  RingPool::SelfSignatureMemo& memo = pool.self_signature_memo();
  if (memo.key != key || memo.tree_changes != pool.tree_changes() || memo.trust_changes != pool.trust_changes()) {
    memo.key = key;
    memo.newest = newest_self_signature(key);
    memo.tree_changes = pool.tree_changes();
    memo.trust_changes = pool.trust_changes();
  }
  const RingSig* self = memo.newest;
  if (self == nullptr || self->version != 4 || (self->held & RingSig::kSigHasKeyExpiry) == 0) return 0;
  auto body = pool.fetch(self);
  if (!body.ok()) return 0;
  // The reader marked it only for a key expiration in the hashed area, found first.
  auto found = find_subpacket(body.value(), kSubKeyExpiration, 0);
  if (!found.match || found.match->data.size() != 4) return 0;
  const std::span<const uint8_t> d = found.match->data;
  const uint32_t seconds = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return seconds == 0 ? 0 : int64_t{key->created} + int64_t{seconds};
}

int key_usage_flags(const RingKey* key) {
  if (key == nullptr || (key->self_sig_marks & RingKey::kSelfSigFlags) == 0) return -1;
  const RingSig* self = newest_self_signature(key);
  if (self == nullptr || self->version != 4 || (self->held & RingSig::kSigHasKeyFlags) == 0) return -1;
  return self->key_flags;
}

bool key_is_expired(RingPool& pool, const RingKey* key, int64_t now) {
  const int64_t at = key_expiration(pool, key);
  return at != 0 && at <= now;
}

bool subkey_is_bound(RingPool& pool, const RingSet* set, RingKey* subkey, int64_t now) {
  if (subkey == nullptr || set == nullptr || !subkey->is_subkey() || !set->is_member(subkey)) return false;
  RingKey* top = subkey->top_key();
  bool bound = false;
  try {
    SigChecker checker(pool, set, false);
    for (RingObject* c = subkey->first_child(); c != nullptr; c = c->next) {
      if (!c->is_sig() || !set->is_member(c)) continue;
      RingSig* s = as_sig(c);
      if (s->type != kSigSubkeyBinding || s->signer() != top || sig_expired(s, now)) continue;
      if ((s->trust & kSigTrustChecked) == 0) {
        const int rc = checker.check(s);
        if (rc < 0) pool.fail(rc);
      }
      if (sig_checked_good(s)) bound = true;
    }
  } catch (const std::bad_alloc&) {
    pool.fail(OWLERR_NOMEM);
  }
  return bound;
}

bool subkey_is_usable(RingPool& pool, const RingSet* set, RingKey* subkey, int64_t now) {
  if (!subkey_is_bound(pool, set, subkey, now)) return false;
  if (key_is_revoked(pool, set, subkey) || key_is_expired(pool, subkey, now)) return false;
  // The newest good binding's key flags, where it has them, must allow encryption.
  const int usage = key_usage_flags(subkey);
  return usage < 0 || (usage & (kKeyFlagEncryptCommunications | kKeyFlagEncryptStorage)) != 0;
}

// ---- User IDs.

int name_validity(RingPool& pool, const RingSet* set, RingName* name, int64_t now) {
  if (name == nullptr) return 0;
  RingKey* key = name->top_key();
  ensure_key_state(pool, set, key);
  if ((key->trust & kKeyDead) != 0 || key_is_expired(pool, key, now)) return 1;
  if (key_is_axiomatic(key)) return 3;
  if (name->trust_valid() || name->trust_changed() || set == nullptr)
    return name->trust & kNameTrustValidityMask;
  int v = 1;
  try {
    OnDemandValidity od(pool, set, now);
    v = od.validity_of(od.weight(name, pool.cert_depth() - 1));
  } catch (const std::bad_alloc&) {
    pool.fail(OWLERR_NOMEM);
    return 1;  // not believed while it cannot be worked out
  }
  name->trust = static_cast<uint8_t>((name->trust & ~kNameTrustValidityMask) | v);
  pool.note_trust_change();
  mark_trust_changed(pool, name);
  return v;
}

int approve_name(RingPool& pool, RingName* name) {
  if (name == nullptr) return pool.fail(OWLERR_BADPARAM);
  if ((name->trust & kNameTrustApproved) == 0)
    set_user_trust(pool, name, static_cast<uint8_t>(name->trust | kNameTrustApproved));
  return 0;
}

// ---- Certifications.

int sig_state(RingPool& pool, const RingSet* set, RingSig* sig) {
  // The codes 8, 11, 12 and 13 lie above the owner trust levels 0 to 7, so one number tells either
  // what is wrong or how far the signer is trusted. The signer has to be found in the set before
  // the checked and good bits are considered.
  if (sig == nullptr || sig->bad_parse()) return 12;
  if (set == nullptr || !set->is_member(sig->signer())) return 8;
  if ((sig->trust & kSigTrustChecked) == 0) return 11;
  if ((sig->trust & kSigTrustGood) == 0) return 13;
  // A signing subkey speaks for its top-level key.
  return key_owner_trust(pool, set, sig->signer()->top_key());
}

bool name_is_revoked(const RingSet* set, const RingName* name) {
  if (set == nullptr || name == nullptr) return false;
  const RingKey* top = const_cast<RingName*>(name)->top_key();
  const RingSig* best = nullptr;
  for (const RingObject* c = name->first_child(); c != nullptr; c = c->next) {
    if (!c->is_sig() || !set->is_member(c)) continue;
    const RingSig* s = as_sig(c);
    if (s->signer() != top || !sig_checked_good(s)) continue;
    if (!is_cert_type(s->type) && s->type != kSigCertRevocation) continue;
    if (best == nullptr || newer(s, best)) best = s;
  }
  return best != nullptr && best->type == kSigCertRevocation;
}

bool sig_is_revoked(RingPool& pool, const RingSet* set, const RingSig* sig) {
  if (sig == nullptr || set == nullptr) return false;
  const RingObject* parent = sig->parent();
  const auto revokes = [&](const RingObject* c) {
    if (c == sig || !c->is_sig() || !set->is_member(c)) return false;
    const RingSig* r = as_sig(c);
    return r->type == kSigCertRevocation && r->signer() == sig->signer() && sig_checked_good(r) &&
           r->created >= sig->created;
  };
  // Listing or checking asks this of every certification of a parent in turn.
  const auto* revocations = pool.children_where(RingPool::ChildQuery::revocations, parent, [](const RingObject* c) {
    return c->is_sig() && as_sig(c)->type == kSigCertRevocation;
  });
  if (revocations == nullptr) {
    for (const RingObject* c = parent->first_child(); c != nullptr; c = c->next) {
      if (revokes(c)) return true;
    }
    return false;
  }
  for (const RingObject* r : *revocations) {
    if (revokes(r)) return true;
  }
  return false;
}

}  // namespace owl

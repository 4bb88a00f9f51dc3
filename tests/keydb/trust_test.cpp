// The trust computation over webs of keys built in the pool, with signature trust bytes
// set as a check would leave them (no packets needed).
#include "keydb/trust.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "env/errors.h"
#include "keydb/ring_util.h"
#include "keydb/sig_packet.h"

namespace owl {
namespace {

constexpr int64_t kNow = 2000000000;
constexpr uint32_t kDay = 86400;
constexpr uint8_t kGood = kSigTrustChecked | kSigTrustGood;

class Web : public testing::Test {
 protected:
  void SetUp() override {
    file_ = pool_.open_file(nullptr);
    ASSERT_NE(file_, nullptr);
  }
  void hold(RingObject* o) {
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(pool_.set_position(o, file_, pos_), 0);
    pos_ += 10;
  }
  /// A key with one user ID ("user <n>", cached) and its self-certification.
  RingKey* key(uint8_t owner_trust, bool axiomatic = false, bool secret = false,
               const std::string& text = "") {
    const uint32_t n = ++count_;
    RingKey* k = pool_.new_key(1, test::key_id(n, static_cast<uint8_t>(n)));
    hold(k);
    k->created = kNow - 100 * kDay;
    k->trust = static_cast<uint8_t>(owner_trust | (axiomatic ? kKeyTrustAxiomatic : 0));
    k->flags |= kRingFlagTrustValid;
    if (secret) hold(pool_.new_secret(k, n));
    add_name(k, text.empty() ? "user " + std::to_string(n) : text);
    certify(k, k);
    return k;
  }
  RingName* add_name(RingKey* k, const std::string& text) {
    RingName* name = pool_.new_name(k, static_cast<uint32_t>(text.size()), 0);
    hold(name);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    name->crc = static_cast<uint32_t>(std::hash<std::string>{}(text));
    EXPECT_EQ(pool_.cache_name(name, file_, bytes), 0);
    return name;
  }
  static RingName* name_of(RingKey* k) {
    for (RingObject* c = k->first_child(); c != nullptr; c = c->next)
      if (c->is_name()) return as_name(c);
    return nullptr;
  }
  RingSig* sign(RingObject* parent, RingKey* signer, uint8_t type, uint32_t created = kNow - kDay,
                uint16_t validity = 0, uint8_t trust = kGood) {
    RingSig* s = pool_.new_sig(parent, signer);
    hold(s);
    s->type = type;
    s->version = 4;
    s->hashalg = 2;
    s->created = created;
    s->validity = validity;
    s->trust = trust;
    s->flags |= kRingFlagTrustValid;
    return s;
  }
  RingSig* certify(RingKey* signer, RingKey* target, uint8_t type = kSigCertGeneric,
                   uint32_t created = kNow - kDay) {
    return sign(name_of(target), signer, type, created);
  }
  int run(bool secret_ring = false, int64_t now = kNow) {
    pool_.rebuild_signer_index();
    return compute_trust(pool_, file_, now, secret_ring);
  }
  static int validity(RingKey* k) { return name_of(k)->trust & kNameTrustValidityMask; }

  RingPool pool_;
  RingFile* file_ = nullptr;
  int64_t pos_ = 0;
  uint32_t count_ = 0;
};

// Introducers of the given owner trusts certify one target, each introducer certified by
// the axiomatic key; the target's validity follows the weights table.
struct WeightCase {
  int marginals, completes;
  std::vector<uint8_t> introducers;  // owner trusts; 7 means the axiomatic key itself
  int expected;
};

void PrintTo(const WeightCase& c, std::ostream* os) {
  *os << "M=" << c.marginals << " C=" << c.completes << " introducers";
  for (uint8_t t : c.introducers) *os << ' ' << int(t);
}

class Weights : public Web, public testing::WithParamInterface<WeightCase> {};

TEST_P(Weights, ValidityFollowsTheTable) {
  const WeightCase& c = GetParam();
  pool_.set_trust_settings(4, c.marginals, c.completes);
  RingKey* root = key(7, true, true);
  RingKey* target = key(0);
  for (uint8_t trust : c.introducers) {
    if (trust == 7) {
      certify(root, target);
      continue;
    }
    RingKey* k = key(trust);
    certify(root, k);
    certify(k, target);
  }
  ASSERT_GE(run(), 0);
  EXPECT_EQ(validity(target), c.expected);
  EXPECT_EQ(validity(root), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Weights,
    testing::Values(WeightCase{2, 1, {6}, 3}, WeightCase{2, 1, {5}, 2},
                    WeightCase{2, 1, {5, 5}, 3}, WeightCase{2, 1, {1, 2, 0}, 1},
                    WeightCase{2, 1, {7}, 3}, WeightCase{0, 1, {5, 5, 5}, 1},
                    WeightCase{0, 1, {6}, 3}, WeightCase{3, 0, {6, 6}, 1},
                    WeightCase{3, 0, {5, 5}, 2}, WeightCase{3, 0, {5, 5, 5}, 3},
                    WeightCase{0, 0, {6}, 1}, WeightCase{0, 0, {7}, 3},
                    WeightCase{3, 2, {6, 5}, 2}, WeightCase{3, 2, {6, 5, 5}, 3}));

// A chain root -> b -> c -> d -> e of complete introducers: each depth adds one link.
TEST_F(Web, CertDepthBoundsTheChain) {
  struct Case {
    int depth;
    std::vector<int> expected;  // validity of b, c, d, e
  };
  for (const Case& c : {Case{1, {1, 1, 1, 1}}, Case{2, {3, 1, 1, 1}}, Case{3, {3, 3, 1, 1}},
                        Case{4, {3, 3, 3, 1}}, Case{5, {3, 3, 3, 3}}}) {
    pool_.set_trust_settings(c.depth, 2, 1);
    RingKey* root = key(7, true, true);
    std::vector<RingKey*> chain = {root};
    for (int i = 0; i < 4; ++i) {
      chain.push_back(key(6));
      certify(chain[chain.size() - 2], chain.back());
    }
    ASSERT_GE(run(), 0);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(validity(chain[i + 1]), c.expected[i]) << "depth " << c.depth << " link " << i;
  }
}

// Many introducers queued at once, two levels deep: each certified key is valid, and the
// key index still finds every key afterwards (the computation keeps its own work list).
TEST_F(Web, ManyIntroducersAndTheKeyIndexStaysWhole) {
  pool_.set_trust_settings(4, 2, 1);
  RingKey* root = key(7, true, true);
  std::vector<RingKey*> introducers, certified;
  for (int i = 0; i < 1500; ++i) {
    introducers.push_back(key(6));
    certify(root, introducers.back());
    certified.push_back(key(0));
    certify(introducers.back(), certified.back());
  }
  ASSERT_GE(run(), 0);
  for (size_t i = 0; i < certified.size(); ++i) {
    ASSERT_EQ(validity(introducers[i]), 3) << i;
    ASSERT_EQ(validity(certified[i]), 3) << i;
  }
  for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next))
    ASSERT_EQ(pool_.find_key_in_pool(1, k->keyid), k);
}

TEST_F(Web, RevokedIntroducerStopsPropagating) {
  RingKey* root = key(7, true, true);
  RingKey* b = key(6);
  RingKey* c = key(0);
  certify(root, b);
  certify(b, c);
  RingSig* revocation = sign(b, b, kSigKeyRevocation, kNow - kDay, 0, kSigTrustChecked);
  ASSERT_GE(run(), 0);
  EXPECT_EQ(validity(c), 3);  // a revocation that did not verify counts for nothing
  revocation->trust = kGood;
  ASSERT_GE(run(), 0);
  EXPECT_NE(b->trust & kKeyTrustRevoked, 0);
  EXPECT_EQ(b->trust & kKeyTrustOwnerMask, 2);  // stored: a verified revocation
  EXPECT_EQ(validity(b), 1);
  EXPECT_EQ(validity(c), 1);
  EXPECT_EQ(set_owner_trust(pool_, file_, b, 6, kNow), OWLERR_BADPARAM);
}

TEST_F(Web, ExpiredKeysAndSignatures) {
  RingKey* root = key(7, true, true);
  RingKey* b = key(6);
  RingKey* c = key(0);
  RingKey* d = key(0);
  certify(root, b);
  certify(b, c);
  // Valid for 10 days, created 11 days ago: expired; its certification no longer counts.
  b->created = kNow - 11 * kDay;
  b->validity = 10;
  // d's only certification was valid for 2 days from 3 days ago.
  sign(name_of(d), root, kSigCertGeneric, kNow - 3 * kDay, 2);
  ASSERT_GE(run(), 0);
  EXPECT_NE(b->trust & kKeyTrustExpired, 0);
  EXPECT_EQ(key_owner_trust(pool_, file_, b), 2);
  EXPECT_EQ(validity(b), 1);
  EXPECT_EQ(validity(c), 1);
  EXPECT_EQ(validity(d), 1);
  EXPECT_EQ(name_validity(pool_, file_, name_of(b), kNow), 1);

  // Two days earlier nothing had expired yet (b's stored owner trust went with its expiry).
  b->trust = 6;
  ASSERT_GE(run(false, kNow - 2 * kDay), 0);
  EXPECT_EQ(b->trust & kKeyTrustExpired, 0);
  EXPECT_EQ(validity(c), 3);
  EXPECT_EQ(validity(d), 3);
}

TEST_F(Web, ExpirationDoesNotWrapPast32Bits) {
  RingKey* k = key(0);
  k->created = 0xFFFF0000u;
  k->validity = 10;
  EXPECT_EQ(key_expiration(pool_, k), int64_t{0xFFFF0000u} + 10 * int64_t{kDay});
  EXPECT_FALSE(key_is_expired(pool_, k, int64_t{0xFFFF0000u} + kDay));
  ASSERT_GE(run(false, int64_t{0xFFFF0000u} + kDay), 0);
  EXPECT_EQ(k->trust & kKeyTrustExpired, 0);
  k->validity = 0;
  EXPECT_EQ(key_expiration(pool_, k), 0);
}

// A signer's certifications of one user ID count once, and only its newest usable one.
TEST_F(Web, NewestCertificationBySignerCounts) {
  RingKey* root = key(7, true, true);
  RingKey* m = key(5);
  RingKey* twice = key(0);
  RingKey* revoked = key(0);
  RingKey* newest_expired = key(0);
  certify(root, m);
  certify(m, twice, kSigCertGeneric, kNow - 3 * kDay);
  certify(m, twice, kSigCertPositive, kNow - 2 * kDay);
  certify(root, revoked, kSigCertGeneric, kNow - 3 * kDay);
  sign(name_of(revoked), root, kSigCertRevocation, kNow - 2 * kDay);
  certify(root, newest_expired, kSigCertGeneric, kNow - 9 * kDay);
  sign(name_of(newest_expired), root, kSigCertRevocation, kNow - 5 * kDay, 1);
  ASSERT_GE(run(), 0);
  EXPECT_EQ(validity(twice), 2);  // one marginal, not two
  EXPECT_EQ(validity(revoked), 1);
  EXPECT_EQ(validity(newest_expired), 3);  // the revocation expired: the certification stands
  const RingSig* cert = as_sig(name_of(revoked)->first_child()->next);
  EXPECT_TRUE(sig_is_revoked(pool_, file_, cert));
  EXPECT_FALSE(sig_is_revoked(pool_, file_, as_sig(name_of(twice)->first_child()->next)));
}

// Revocations and secrets are looked up through what was collected of a parent's
// children; a change of the tree is seen at the next question.
TEST_F(Web, RevocationAndSecretAnswersFollowChanges) {
  RingKey* target = key(0);
  std::vector<RingKey*> signers;
  std::vector<RingSig*> certs;
  for (int i = 0; i < 60; ++i) {
    signers.push_back(key(0));
    certs.push_back(certify(signers.back(), target, kSigCertGeneric, kNow - 3 * kDay));
  }
  for (RingSig* c : certs) EXPECT_FALSE(sig_is_revoked(pool_, file_, c));
  sign(name_of(target), signers[41], kSigCertRevocation, kNow - 2 * kDay);
  EXPECT_FALSE(sig_is_revoked(pool_, file_, certs[40]));
  EXPECT_TRUE(sig_is_revoked(pool_, file_, certs[41]));
  EXPECT_FALSE(sig_is_revoked(pool_, file_, as_sig(name_of(signers[3])->first_child())));
  EXPECT_TRUE(sig_is_revoked(pool_, file_, certs[41]));

  EXPECT_EQ(set_axiomatic(pool_, file_, target, kNow), OWLERR_BADPARAM);  // no secret yet
  hold(pool_.new_secret(target, 7));
  EXPECT_EQ(set_axiomatic(pool_, file_, target, kNow), 0);
}

// The axiomatic mark goes only when a secret keyring is in the database and has no secret
// of the key, and then only for the run: the stored byte keeps the user's setting.
TEST_F(Web, AxiomaticWithoutSecretIsSuspendedNotDestroyed) {
  RingKey* root = key(7, true, false);
  RingKey* b = key(0);
  certify(root, b);
  const uint8_t stored = root->trust;

  ASSERT_GE(run(false), 0);
  EXPECT_TRUE(key_is_axiomatic(root));
  EXPECT_EQ(validity(b), 3);

  ASSERT_GE(run(true), 0);
  EXPECT_FALSE(key_is_axiomatic(root));
  EXPECT_EQ(key_owner_trust(pool_, file_, root), 2);
  EXPECT_EQ(validity(b), 1);
  EXPECT_EQ(root->trust, stored);
  EXPECT_EQ(set_axiomatic(pool_, file_, root, kNow), OWLERR_BADPARAM);  // no secret

  hold(pool_.new_secret(root, 99));
  ASSERT_GE(run(true), 0);
  EXPECT_TRUE(key_is_axiomatic(root));
  EXPECT_EQ(validity(b), 3);
}

TEST_F(Web, OwnerTrustCountsAndSignatureTrust) {
  RingKey* root = key(7, true, true);
  RingKey* undefined1 = key(0);
  RingKey* undefined2 = key(0);
  RingKey* marginal = key(5);
  RingSig* by_marginal = certify(marginal, undefined1);
  RingSig* bad = sign(name_of(undefined2), marginal, kSigCertGeneric, kNow - kDay, 0,
                      kSigTrustChecked);
  RingSig* by_root = certify(root, marginal);
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(by_marginal->trust & kSigTrustOwnerMask, 5);
  EXPECT_EQ(bad->trust & kSigTrustOwnerMask, 2);
  EXPECT_EQ(by_root->trust & kSigTrustOwnerMask, 7);
  EXPECT_TRUE(by_root->trust_valid());
  EXPECT_TRUE(file_->trust_changed());
  EXPECT_EQ(sig_state(pool_, file_, by_marginal), 5);
  EXPECT_EQ(sig_state(pool_, file_, bad), 13);
}

// The owner of l certified another key that carries the same user ID: the weight that
// made l's user ID valid reaches that user ID too.
TEST_F(Web, NameContinuity) {
  RingKey* root = key(7, true, true);
  RingKey* k = key(6);
  RingKey* l = key(0, false, false, "Lena <lena@example.org>");
  RingKey* l2 = key(0, false, false, "Lena <lena@example.org>");
  RingKey* other = key(0, false, false, "Otto <otto@example.org>");
  certify(root, k);
  certify(k, l);
  certify(l, l2);
  certify(l, other);
  ASSERT_GE(run(), 0);
  EXPECT_EQ(validity(l), 3);
  EXPECT_EQ(validity(l2), 3);
  EXPECT_EQ(validity(other), 1);

  // Without l2's own good self-certification nothing carries over.
  as_sig(name_of(l2)->first_child())->trust = kSigTrustChecked;
  ASSERT_GE(run(), 0);
  EXPECT_EQ(validity(l2), 1);
}

// A certification and its revocation made in the same second: the revocation wins,
// whichever comes first among the user ID's signatures, in the full computation, on
// demand, and when asked whether the certification is revoked.
TEST_F(Web, RevocationInTheSameSecondAsTheCertificationWins) {
  for (bool revocation_first : {false, true}) {
    SCOPED_TRACE(revocation_first ? "revocation first" : "certification first");
    RingKey* root = key(7, true, true);
    RingKey* t = key(0);
    const uint32_t at = kNow - 2 * kDay;
    RingSig* cert = nullptr;
    if (revocation_first) sign(name_of(t), root, kSigCertRevocation, at);
    cert = certify(root, t, kSigCertGeneric, at);
    if (!revocation_first) sign(name_of(t), root, kSigCertRevocation, at);
    ASSERT_GE(run(), 0);
    EXPECT_EQ(validity(t), 1);
    EXPECT_TRUE(sig_is_revoked(pool_, file_, cert));
    RingName* n = name_of(t);
    n->flags &= static_cast<uint8_t>(~(kRingFlagTrustValid | kRingFlagTrustChanged));
    n->trust = 0;
    EXPECT_EQ(name_validity(pool_, file_, n, kNow), 1);
  }
}

// A signature valid for one day has expired exactly one day after its creation, and not
// a second before.
TEST_F(Web, SignatureExpiresExactlyAtCreationPlusValidity) {
  RingKey* root = key(7, true, true);
  RingKey* t = key(0);
  const uint32_t created = kNow - 10 * kDay;
  sign(name_of(t), root, kSigCertGeneric, created, 1);
  ASSERT_GE(run(false, int64_t{created} + kDay - 1), 0);
  EXPECT_EQ(validity(t), 3);
  ASSERT_GE(run(false, int64_t{created} + kDay), 0);
  EXPECT_EQ(validity(t), 1);
}

// On demand, an introducer counts when its user ID was made valid nearer an axiomatic key
// than the hops left: a stored depth equal to the hops is one step too far.
TEST_F(Web, OnDemandIntroducerDepthMustBeBelowTheHops) {
  struct Case {
    int stored_depth;  // 0: not known
    int expected;
  };
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 1}, Case{3, 1}}) {
    pool_.set_trust_settings(3, 2, 1);  // the question starts with 2 hops
    RingKey* b = key(6);
    RingKey* t = key(0);
    certify(b, t);
    RingName* nb = name_of(b);
    nb->trust = static_cast<uint8_t>((nb->trust & ~kNameTrustValidityMask) | 3);
    nb->flags |= kRingFlagTrustValid;
    nb->depth = static_cast<uint8_t>((nb->depth & RingName::kCached) | c.stored_depth);
    RingName* nt = name_of(t);
    nt->flags &= static_cast<uint8_t>(~(kRingFlagTrustValid | kRingFlagTrustChanged));
    nt->trust = 0;
    pool_.rebuild_signer_index();
    EXPECT_EQ(name_validity(pool_, file_, nt, kNow), c.expected) << "stored depth " << c.stored_depth;
  }
}

// A marginal introducer that certified both a user ID and the same user ID on another key
// counts once for the second: continuity does not add its weight again.
TEST_F(Web, NameContinuityDoesNotCountASignerTwice) {
  RingKey* root = key(7, true, true);
  RingKey* complete = key(6);
  RingKey* marginal = key(5);
  RingKey* l = key(0, false, false, "Lena <lena@example.org>");
  RingKey* l2 = key(0, false, false, "Lena <lena@example.org>");
  certify(root, complete);
  certify(complete, marginal);  // the marginal introducer acts one step later
  certify(complete, l);         // l's user ID is valid before the marginal one acts
  certify(complete, l2, kSigCertGeneric, kNow - 3 * kDay);
  sign(name_of(l2), complete, kSigCertRevocation, kNow - 2 * kDay);  // withdrawn
  certify(l, l2);
  certify(marginal, l);
  certify(marginal, l2);
  ASSERT_GE(run(), 0);
  EXPECT_EQ(validity(l), 3);
  EXPECT_EQ(validity(l2), 2);  // the marginal certification, once
}

TEST_F(Web, Setters) {
  RingKey* k = key(0, false, true);
  k->trust |= kKeyTrustDisabled | 0x08;
  k->flags &= static_cast<uint8_t>(~kRingFlagTrustChanged);
  ASSERT_EQ(set_owner_trust(pool_, file_, k, 5, kNow), 0);
  EXPECT_EQ(k->trust, kKeyTrustDisabled | 0x08 | 5);
  EXPECT_TRUE(k->trust_changed());
  EXPECT_EQ(set_owner_trust(pool_, file_, k, 8, kNow), OWLERR_BADPARAM);

  ASSERT_EQ(set_axiomatic(pool_, file_, k, kNow), 0);
  EXPECT_EQ(k->trust, kKeyTrustAxiomatic | kKeyTrustDisabled | 0x08 | 7);
  EXPECT_TRUE(key_is_axiomatic(k));
  ASSERT_EQ(clear_axiomatic(pool_, k), 0);
  EXPECT_EQ(k->trust, kKeyTrustDisabled | 0x08);
  ASSERT_EQ(set_disabled(pool_, k, false), 0);
  EXPECT_FALSE(key_is_disabled(k));

  RingKey* no_secret = key(0);
  EXPECT_EQ(set_axiomatic(pool_, file_, no_secret, kNow), OWLERR_BADPARAM);
  no_secret->validity = 1;
  EXPECT_EQ(set_owner_trust(pool_, file_, no_secret, 6, kNow), OWLERR_BADPARAM);  // expired
}

// Without computed trust bytes a user ID's validity is found from its certifications,
// with every certification type and the depth limit of the full computation.
TEST_F(Web, OnDemandValidity) {
  RingKey* root = key(7, true, true);
  RingKey* b = key(6);
  RingKey* c = key(0);
  certify(root, b, kSigCertPositive);
  certify(b, c);
  for (RingKey* k : {b, c}) {
    RingName* n = name_of(k);
    n->flags &= static_cast<uint8_t>(~(kRingFlagTrustValid | kRingFlagTrustChanged));
    n->trust = 0;
  }
  pool_.set_trust_settings(2, 2, 1);
  EXPECT_EQ(name_validity(pool_, file_, name_of(c), kNow), 1);  // two links: too deep
  name_of(c)->flags &= static_cast<uint8_t>(~kRingFlagTrustChanged);
  pool_.set_trust_settings(4, 2, 1);
  EXPECT_EQ(name_validity(pool_, file_, name_of(c), kNow), 3);
  EXPECT_TRUE(name_of(c)->trust_changed());
  EXPECT_EQ(name_validity(pool_, file_, name_of(b), kNow), 3);
  EXPECT_EQ(name_validity(pool_, file_, name_of(root), kNow), 3);
}

}  // namespace
}  // namespace owl

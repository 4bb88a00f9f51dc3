// Operations on keys over fixture keyrings with secrets: certifying, revoking, user IDs,
// pass phrases, trust-like settings, generation, the recovery key and the default key.
#include "keydb/key_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/errors.h"
#include "keydb/document_sign.h"
#include "keydb/key_change.h"
#include "keydb/key_packet.h"
#include "keydb/keydb_util.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/ring_pubkey.h"
#include "keydb/sig_packet.h"
#include "keydb/trust.h"

namespace owl {
namespace {

using test::Bytes;
using test::by_id;
using test::phrase;

// Verifies a signature the RFC 2440 section 5.2.4 way, independently of the trust code.
bool verifies(RingPool& pool, RingSig* sig) {
  // Answers false for each step that fails, so a caller can't tell a bad signature from an
  // unreadable one. The signature body is copied out here because the key and user ID are fetched
  // through the same pool further down, and the body is still needed after that.
  auto fetched = pool.fetch(sig);
  if (!fetched.ok()) return false;
  const Bytes body(fetched.value().begin(), fetched.value().end());
  SigInfo info;
  if (parse_signature(body, info) < 0) return false;
  const HashDesc* desc = hash_by_number(info.hash_algorithm);
  if (desc == nullptr) return false;
  HashContext h(*desc);
  // Adds one key packet in the form in which keys are hashed: 0x99, a two-byte big-endian length,
  // then the body. A body of 141 bytes gets the header 99 00 8D. The length has room for 65535
  // bytes at most.
  auto add_key = [&](RingKey* k) {
    auto kb = pool.fetch(k);
    if (!kb.ok()) return false;
    const Bytes b(kb.value().begin(), kb.value().end());
    const uint8_t head[3] = {0x99, static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
    h.update(head, 3);
    h.update(b);
    return true;
  };
  // What was signed is the signature's parent in the tree: the key itself, a subkey or a user ID.
  // The primary key is hashed first in all three cases, and the subkey or user ID follows; another
  // order would give another digest.
  RingObject* parent = sig->up;
  if (!add_key(parent->top_key())) return false;
  if (parent->is_subkey() && !add_key(as_key(parent))) return false;
  if (parent->is_name()) {
    auto nb = pool.fetch(parent);
    if (!nb.ok()) return false;
    const Bytes n(nb.value().begin(), nb.value().end());
    // Version 4 puts 0xB4 and a four-byte length before the user ID, so a 26-byte name is preceded
    // by B4 00 00 00 1A. Version 3 hashes the bare text. The two upper length bytes are fixed at
    // zero, which is enough for names up to 65535 bytes.
    if (info.version == 4) {
      const uint8_t head[5] = {0xB4, 0, 0, static_cast<uint8_t>(n.size() >> 8), static_cast<uint8_t>(n.size())};
      h.update(head, 5);
    }
    h.update(n);
  }
  size_t material = 0;
  if (info.version == 4) {
    // The hashed part runs from the version byte to the end of the hashed subpackets: version,
    // type, two algorithm bytes and a two-byte length make the 6. With 10 bytes of hashed
    // subpackets, `hashed` is 16 and the trailer is 04 FF 00 00 00 10.
    const size_t hashed = 6 + info.hashed_length;
    h.update(body.data(), hashed);
    const uint8_t trailer[6] = {0x04, 0xFF, 0, 0, static_cast<uint8_t>(hashed >> 8), static_cast<uint8_t>(hashed)};
    h.update(trailer, 6);
    const size_t unhashed = (size_t{body[hashed]} << 8) | body[hashed + 1];
    // Steps over the hashed part, the two-byte unhashed length, the unhashed subpackets and the
    // two digest check bytes. With `hashed` 16 and 10 unhashed bytes, the signature's numbers
    // begin at 16 + 2 + 10 + 2 = 30.
    material = hashed + 2 + unhashed + 2;
  } else {
    // Version 3 hashes just the type and the four-byte time, at offsets 2 to 6. The numbers begin
    // at 19: version, length byte, type, time (4), key ID (8), two algorithm bytes and two check
    // bytes.
    h.update(body.data() + 2, 5);
    material = 19;
  }
  const std::span<const uint8_t> done = h.final();
  const Bytes digest(done.begin(), done.end());
  auto key = ring_public_key(pool, sig->signer(), KeyUse::sign);
  if (!key.ok()) return false;
  // Only the result 1 counts as a good signature, so any other value from `verify`, an error code
  // included, comes out as false.
  return key.value()->verify(info.type, std::span<const uint8_t>(body).subspan(material), *desc, digest) == 1;
}

// A self-signature of the modern form: issuer fingerprint and key ID hashed, nothing
// unhashed, key flags `flags`, the preferences, features, and the primary user ID flag
// exactly when `primary`.
void expect_self_description(RingPool& pool, KeyHandle* key, RingSig* sig, int flags, bool primary) {
  auto fp = get_data(key, kPropFingerprint);
  // An ASSERT in this helper ends the helper alone. The calling test goes on after it, though it
  // is marked as failed.
  ASSERT_TRUE(fp.ok());
  auto fetched = pool.fetch(sig);
  ASSERT_TRUE(fetched.ok());
  const Bytes body(fetched.value().begin(), fetched.value().end());
  // Gives the subpacket's data in hex, or "-" when it is absent, unhashed or critical. A subpacket
  // in the wrong area therefore fails the comparisons below just as a missing one does. More than
  // one match of the same type is reported as well.
  auto hashed = [&](uint8_t type) {
    SubpacketSearch found = find_subpacket(body, type, 0);
    EXPECT_EQ(found.matches, found.match ? 1u : 0u) << int(type);
    return found.match && found.match->hashed && !found.match->critical ? test::to_hex(found.match->data)
                                                                        : std::string("-");
  };
  // The issuer fingerprint subpacket starts with the key version, here 04, and the fingerprint
  // follows.
  EXPECT_EQ(hashed(33), "04" + test::to_hex(fp.value()));
  // A version 4 key ID is the last 8 bytes of the fingerprint, so both issuer subpackets are
  // checked against the same value.
  EXPECT_EQ(hashed(16), test::to_hex(std::span<const uint8_t>(fp.value()).last(8)));
  EXPECT_EQ(hashed(27), test::to_hex(std::vector<uint8_t>{uint8_t(flags)}));
  // The preference lists hold one byte per algorithm, the most preferred first, so the order is
  // checked along with the contents.
  EXPECT_EQ(hashed(11), "090807030201");
  EXPECT_EQ(hashed(21), "0A09080B02");
  EXPECT_EQ(hashed(22), "0201");
  EXPECT_EQ(hashed(30), "01");
  EXPECT_EQ(hashed(25), primary ? "01" : "-");
  // The unhashed length sits right behind the hashed area: 6 fixed bytes plus the length read from
  // bytes 4 and 5. The check on the next line covers both length bytes before they are read; two
  // zeros mean that the unhashed area is empty.
  const size_t unhashed_at = 6 + ((size_t{body[4]} << 8) | body[5]);
  ASSERT_LT(unhashed_at + 1, body.size());
  EXPECT_EQ(body[unhashed_at], 0);
  EXPECT_EQ(body[unhashed_at + 1], 0);
}

// An error becomes the text "<error>", so a deleted or unreadable user ID shows up as a failed
// comparison and does not stop the test.
std::string text_of(UserIdHandle* n) {
  auto d = get_data(n, kPropUserIdText);
  return d.ok() ? std::string(d.value().begin(), d.value().end()) : std::string("<error>");
}

// Key IDs in upper-case hex, as `to_hex` writes them: they are compared with its output as strings
// and also turned back into bytes with `from_hex`.
constexpr const char* kDave = "11A847CD08E92B33";
constexpr const char* kAlice = "6F1140C465A36D5D";
constexpr const char* kBob = "BCBD609B6D20693A";
constexpr const char* kErin = "749FBF3C9FBA9858";

// Gives each test its own pool, environment and key set. The context goes into the pool before any
// ring is opened, and a test changes settings through `env_` or by setting a changed context on
// `pool_`. `open` replaces the current set, so handles taken from an earlier one should not be
// used after it.
class KeyOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.reset(env_create());
    ASSERT_NE(env_, nullptr);
    KeyDbContext context;
    context.env = env_.get();
    context.random = &global_random_pool();
    pool_.set_context(context);
  }
  // Drops the key set while the pool and the environment it works with still exist.
  void TearDown() override { set_ = Ref<KeySet>(); }

  // `writable` decides whether the backend takes changes at all, while `secrets` decides whether
  // the database is opened with secret keys. Both can lead to the same read-only error, as the
  // tests below show.
  KeySet* open(const std::vector<std::string>& files, bool writable = true, bool secrets = true) {
    std::vector<Bytes> rings;
    for (const auto& f : files) rings.push_back(test::read_keydb_file(f));
    return open_bytes(rings, writable, secrets);
  }
  KeySet* open_bytes(const std::vector<Bytes>& rings, bool writable = true, bool secrets = true) {
    auto backend = std::make_unique<test::FakeBackend>(pool_, rings, writable);
    // The plain pointer is taken before ownership moves into the key set. It serves for looking at
    // the dirty flag and is good only while that set lives.
    backend_ = backend.get();
    auto set = keydb_from_backend(std::move(backend), secrets);
    EXPECT_TRUE(set.ok());
    if (set.ok()) set_ = std::move(set.value());
    // Time stands still at this value, so creation and expiry times can be compared exactly.
    set_->db()->set_fixed_time(1700000000);
    return set_.get();
  }

  RingPool pool_;
  EnvHandle env_;
  test::FakeBackend* backend_ = nullptr;
  Ref<KeySet> set_;
};

TEST_F(KeyOpsTest, SigningAUserIdMakesAGoodCertificationOnce) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"});
  KeyHandle* bob = by_id(set, kBob);
  KeyHandle* dave = by_id(set, kDave);
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(dave, nullptr);
  UserIdHandle* name = bob->primary_user_id();
  // Bob's user ID already carries certifications from the fixture, so the test counts from here
  // and not from zero.
  const size_t before = name->certs().size();
  auto cert = key_sign_user_id(name, dave, {});
  ASSERT_TRUE(cert.ok()) << cert.code();
  EXPECT_EQ(name->certs().size(), before + 1);
  EXPECT_EQ(test::to_hex(get_data(cert.value(), kPropCertSignerId).value()), kDave);
  // The signer is resolved to the very handle that was passed in, not to a second handle for the
  // same key.
  EXPECT_EQ(key_cert_signer(cert.value()), dave);
  EXPECT_TRUE(get_flag(cert.value(), kPropCertSignerSecret).value());
  EXPECT_EQ(get_time(cert.value(), kPropCertCreated).value(), 1700000000);
  RingSig* sig = cert.value()->ring();
  EXPECT_EQ(sig->type, 0x10);
  EXPECT_EQ(sig->hashalg, 8);  // a version 4 RSA key signs with SHA-256 by default
  EXPECT_TRUE(verifies(pool_, sig));
  EXPECT_TRUE(backend_->is_dirty());

  EXPECT_EQ(key_sign_user_id(name, dave, {}).code(), OWLERR_KEYDB_DUPLICATE_CERT);
  // The revocation says why; a second one is refused and says so.
  EXPECT_EQ(key_revoke_cert(cert.value(), set, {}), 0);
  RingSig* revocation = nullptr;
  // A revocation is stored beside the certification it revokes, as another child of the same user
  // ID, so it is found by its type 0x30 among the children.
  for (RingObject* c = name->ring()->down; c != nullptr; c = c->next) {
    if (c->is_sig() && as_sig(c)->type == 0x30) revocation = as_sig(c);
  }
  ASSERT_NE(revocation, nullptr);
  EXPECT_TRUE(verifies(pool_, revocation));
  auto rb = pool_.fetch(revocation);
  ASSERT_TRUE(rb.ok());
  SubpacketSearch why = find_subpacket(rb.value(), kSubRevocationReason, 0);
  ASSERT_TRUE(why.match.has_value());
  EXPECT_TRUE(why.match->hashed);
  // The data is one reason code, 0x20, followed by the text. The literal is split after \x20
  // because the compiler would otherwise read the "ce" of "certification" as further hex digits of
  // the escape.
  EXPECT_EQ(std::string(why.match->data.begin(), why.match->data.end()), "\x20" "certification no longer valid");
  EXPECT_EQ(key_revoke_cert(cert.value(), set, {}), OWLERR_KEYDB_ALREADY_REVOKED);
  // A revoked certification can be made anew, a second after the revocation so that the
  // new one is the newer; it stands, and a further one is a duplicate again.
  auto renewed = key_sign_user_id(name, dave, {});
  ASSERT_TRUE(renewed.ok()) << renewed.code();
  EXPECT_EQ(get_time(renewed.value(), kPropCertCreated).value(), 1700000001);
  EXPECT_FALSE(get_flag(renewed.value(), kPropCertRevoked).value());
  EXPECT_TRUE(get_flag(renewed.value(), kPropCertGood).value());
  // Renewal leaves the old certification as it was: still revoked, with the new one standing next
  // to it.
  EXPECT_TRUE(get_flag(cert.value(), kPropCertRevoked).value());
  EXPECT_EQ(key_sign_user_id(name, dave, {}).code(), OWLERR_KEYDB_DUPLICATE_CERT);
  // Alice's secret is not here.
  EXPECT_EQ(key_sign_user_id(by_id(set, kErin)->primary_user_id(), by_id(set, kAlice), {}).code(),
            OWLERR_NO_SECKEY);
}

TEST_F(KeyOpsTest, HashOfCertificationsFollowsKeyVersionAndUserChoice) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"});
  // The environment setting overrides the default of 8 seen in the test above. It is read when a
  // signature is made, so it can be changed between two operations on an open key set.
  ASSERT_EQ(env_set_int(env_.get(), ENV_HASHNUM, 1, PRI_USER_FILE), 0);
  auto cert = key_sign_user_id(by_id(set, kBob)->primary_user_id(), by_id(set, kDave), {});
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(cert.value()->ring()->hashalg, 1);  // MD5 when the user asks for it
  EXPECT_TRUE(verifies(pool_, cert.value()->ring()));
  // SHA-2 digests chosen by number sign and verify too.
  for (auto [id, number] : {std::pair<const char*, int>{kErin, 10}, std::pair<const char*, int>{kAlice, 11}}) {
    ASSERT_EQ(env_set_int(env_.get(), ENV_HASHNUM, number, PRI_USER_FILE), 0);
    auto made = key_sign_user_id(by_id(set, id)->primary_user_id(), by_id(set, kDave), {});
    ASSERT_TRUE(made.ok()) << made.code();
    EXPECT_EQ(made.value()->ring()->hashalg, number);
    EXPECT_TRUE(verifies(pool_, made.value()->ring()));
  }
}

TEST_F(KeyOpsTest, ProtectedSecretsNeedTheirPassPhrase) {
  KeySet* set = open({"all-public.pkr", "dave-secret-cast5-simple.skr"});
  UserIdHandle* name = by_id(set, kBob)->primary_user_id();
  KeyHandle* dave = by_id(set, kDave);
  // Taken before the refused attempts, so that a packet created before the pass phrase was found
  // wanting would show in the count.
  const size_t objects = pool_.object_count();
  // A missing pass phrase and a wrong one give the same error code.
  EXPECT_EQ(key_sign_user_id(name, dave, {}).code(), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_EQ(key_sign_user_id(name, dave, phrase("wrong")).code(), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_EQ(pool_.object_count(), objects);  // nothing half-made is left behind
  EXPECT_FALSE(backend_->is_dirty());
  auto cert = key_sign_user_id(name, dave, phrase("owlk test"));
  ASSERT_TRUE(cert.ok()) << cert.code();
  EXPECT_TRUE(verifies(pool_, cert.value()->ring()));
  EXPECT_TRUE(key_is_axiomatic(dave->ring()));  // the signer becomes axiomatic
}

TEST_F(KeyOpsTest, ChangingThePassPhraseReprotectsTheSecret) {
  KeySet* set = open({"all-public.pkr", "dave-secret-cast5-simple.skr"});
  KeyHandle* dave = by_id(set, kDave);
  EXPECT_EQ(key_change_pass_phrase(dave, phrase("wrong"), phrase("new one")), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_EQ(key_change_pass_phrase(dave, {}, {}), 0);  // nothing given: nothing changes
  // The secret packet as it stands in the working set.
  auto secret_body = [&] {
    Bytes out;
    for (RingObject* c = dave->ring()->down; c != nullptr; c = c->next) {
      if (c->is_secret() && set->db()->members()->is_member(c)) {
        auto body = pool_.fetch(c);
        if (body.ok()) out.assign(body.value().begin(), body.value().end());
      }
    }
    return out;
  };
  const Bytes original = secret_body();
  // A secret packet begins with the same bytes as the public packet, so the size of the public
  // body is the index of the first byte after them. With a public body of 141 bytes, the
  // protection byte is at index 141.
  const size_t at = pool_.fetch(dave->ring()).value().size();  // the protection byte
  ASSERT_GT(original.size(), at);
  EXPECT_EQ(original[at], 3);  // the cipher byte alone: CAST5, simple string-to-key
  // Re-locked with the same pass phrase, the key keeps its layout byte for byte.
  ASSERT_EQ(key_change_pass_phrase(dave, phrase("owlk test"), phrase("owlk test")), 0);
  EXPECT_EQ(secret_body(), original);
  ASSERT_EQ(key_change_pass_phrase(dave, phrase("owlk test"), phrase("new one")), 0);
  EXPECT_TRUE(get_flag(dave, kPropNeedsPassPhrase).value());
  // A new pass phrase re-encodes the version 4 key under 254 with AES-128.
  const Bytes fresh = secret_body();
  ASSERT_GT(fresh.size(), at + 1);
  EXPECT_EQ(fresh[at], 254);
  EXPECT_EQ(fresh[at + 1], 7);
  UserIdHandle* name = by_id(set, kBob)->primary_user_id();
  // The old pass phrase must stop working as soon as the new one is set; the next line shows that
  // the new one works for signing.
  EXPECT_EQ(key_sign_user_id(name, dave, phrase("owlk test")).code(), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_TRUE(key_sign_user_id(name, dave, phrase("new one")).ok());
  // Exactly one secret is left under the key.
  int secrets = 0;
  for (RingObject* c = dave->ring()->down; c != nullptr; c = c->next) {
    secrets += (c->is_secret() && set->db()->members()->is_member(c)) ? 1 : 0;
  }
  EXPECT_EQ(secrets, 1);
  // Removing the protection.
  ASSERT_EQ(key_change_pass_phrase(dave, phrase("new one"), {}), 0);
  EXPECT_FALSE(get_flag(dave, kPropNeedsPassPhrase).value());
}

TEST_F(KeyOpsTest, UserIdsAddedMadePrimaryAndRemoved) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"});
  KeyHandle* dave = by_id(set, kDave);
  // Kept as a handle for later: after the user ID is removed, the handle still exists and answers
  // with an error instead of its text.
  UserIdHandle* first = dave->primary_user_id();
  auto added = key_add_user_id(dave, "Dave at Work <dave@work.example>", {});
  ASSERT_TRUE(added.ok()) << added.code();
  EXPECT_EQ(text_of(added.value()), "Dave at Work <dave@work.example>");
  // A new user ID arrives with exactly one certification, the one the key makes on itself.
  ASSERT_EQ(added.value()->certs().size(), 1u);
  EXPECT_TRUE(verifies(pool_, added.value()->certs()[0]->ring()));
  // The new self-certification repeats the preferred algorithms of the key's own.
  auto preferred = [&](UserIdHandle* n) {
    auto body = pool_.fetch(n->certs()[0]->ring());
    EXPECT_TRUE(body.ok());
    SubpacketSearch found = find_subpacket(body.value(), 11, 0);
    return found.match && found.match->hashed ? test::to_hex(found.match->data) : std::string("none");
  };
  EXPECT_NE(preferred(first), "none");
  EXPECT_EQ(preferred(added.value()), preferred(first));
  EXPECT_EQ(key_add_user_id(dave, "Dave at Work <dave@work.example>", {}).code(),
            OWLERR_KEYDB_DUPLICATE_USERID);
  // A user ID of 1024 bytes is too long. This has an error code of its own, whereas `key_generate`
  // answers a bad length with OWLERR_BADPARAM.
  EXPECT_EQ(key_add_user_id(dave, std::string(1024, 'd'), {}).code(), OWLERR_TROUBLE_NAME2BIG);
  EXPECT_EQ(key_add_user_id(by_id(set, kBob), "Not Bob", {}).code(), OWLERR_NO_SECKEY);

  // The primary user ID is moved first, so the removal below takes away one that is no longer
  // primary.
  ASSERT_EQ(key_set_primary_user_id(added.value()), 0);
  EXPECT_EQ(dave->primary_user_id(), added.value());
  // This sorted list stays open while the user ID it was built with is removed.
  auto list = KeyList::create(set, KeyOrder::user_id_ascending);
  ASSERT_TRUE(list.ok());

  ASSERT_EQ(key_remove_user_id(first), 0);
  EXPECT_TRUE(first->deleted());
  EXPECT_EQ(get_data(first, kPropUserIdText).code(), OWLERR_KEYDB_OBJECT_DELETED);
  EXPECT_EQ(key_remove_user_id(first), OWLERR_KEYDB_OBJECT_DELETED);
  // By now this is the key's only user ID, so removal is refused and the count below stays at one.
  EXPECT_EQ(key_remove_user_id(added.value()), OWLERR_BADPARAM);  // the last one stays
  EXPECT_EQ(dave->user_ids().size(), 1u);
}

TEST_F(KeyOpsTest, RemovingKeysSubkeysAndCertifications) {
  KeySet* set = open({"all-public.pkr"});
  KeyHandle* bob = by_id(set, kBob);
  auto list = KeyList::create(set, KeyOrder::user_id_ascending);
  ASSERT_TRUE(list.ok());
  // The iterator and its list stay open through all the removals below and must follow them.
  auto iter = KeyIter::create(list.value().get());
  ASSERT_TRUE(iter.ok());
  ASSERT_EQ(iter.value()->seek(bob), 0);
  UserIdHandle* name = bob->primary_user_id();
  // Relies on the order in the fixture, where Alice's certification is the second of the two on
  // Bob's user ID.
  CertHandle* by_alice = name->certs()[1];
  ASSERT_EQ(key_remove_cert(by_alice), 0);
  EXPECT_TRUE(by_alice->deleted());
  // A deleted handle gives an error for its flags, which callers must keep apart from a flag that
  // is merely false.
  EXPECT_EQ(get_flag(by_alice, kPropCertGood).code(), OWLERR_KEYDB_OBJECT_DELETED);
  EXPECT_EQ(name->certs().size(), 1u);

  KeyHandle* ivan = by_id(set, "1BB9F4721195BCFD");
  SubKeyHandle* sub = ivan->subkeys()[0];
  ASSERT_EQ(key_remove_subkey(sub), 0);
  EXPECT_TRUE(sub->deleted());
  // Ivan starts with two subkeys, and only the chosen one goes.
  EXPECT_EQ(ivan->subkeys().size(), 1u);

  ASSERT_EQ(key_remove(bob), 0);
  EXPECT_TRUE(bob->deleted());
  // Removing a key also marks the handles below it as deleted, here the user ID taken earlier.
  EXPECT_TRUE(name->deleted());
  // The public fixture holds nine keys, so eight are left, and the open list drops the key without
  // being rebuilt by the caller.
  EXPECT_EQ(set->count(), 8u);
  EXPECT_EQ(list.value()->count(), 8u);
  // The iterator stood on Bob: the next key is the one after him (Carol).
  KeyHandle* next = iter.value()->next_key();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(text_of(next->primary_user_id()).substr(0, 5), "Carol");
}

TEST_F(KeyOpsTest, OwnerTrustChangeResortsListsAndKeepsIterators) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"});
  // In this order a change of owner trust can move a key, unlike in the lists by user ID above.
  auto list = KeyList::create(set, KeyOrder::trust_highest);
  ASSERT_TRUE(list.ok());
  auto iter = KeyIter::create(list.value().get());
  ASSERT_TRUE(iter.ok());
  KeyHandle* erin = by_id(set, kErin);
  ASSERT_EQ(iter.value()->seek(erin), 0);
  // The change sorts Erin to the top of the open list. The iterator follows the key and not the
  // old position, so it still stands on her, now at index 0.
  ASSERT_EQ(key_set_owner_trust(erin, 6), 0);
  EXPECT_EQ(get_number(erin, kPropOwnerTrust).value(), 6u);
  EXPECT_EQ(list.value()->at(0), erin);
  EXPECT_EQ(iter.value()->key(), erin);
  EXPECT_EQ(iter.value()->index(), 0);
  // The values 0 and 7 lie outside the accepted range and are refused without touching the 6 set
  // above.
  EXPECT_EQ(key_set_owner_trust(erin, 7), OWLERR_BADPARAM);
  EXPECT_EQ(key_set_owner_trust(erin, 0), OWLERR_BADPARAM);

  KeyHandle* dave = by_id(set, kDave);
  EXPECT_EQ(key_set_axiomatic(by_id(set, kBob), false, {}), OWLERR_BADPARAM);  // no secret
  ASSERT_EQ(key_set_axiomatic(dave, true, {}), 0);
  EXPECT_TRUE(get_flag(dave, kPropAxiomatic).value());
  // An axiomatic key takes neither an owner trust nor a disabled state. The axiomatic setting has
  // to be cleared first; after that, the same `key_disable` call succeeds.
  EXPECT_EQ(key_set_owner_trust(dave, 5), OWLERR_BADPARAM);
  EXPECT_EQ(key_disable(dave), OWLERR_BADPARAM);  // not an axiomatic key
  ASSERT_EQ(key_clear_axiomatic(dave), 0);
  // Clearing twice is an error, not a silent success.
  EXPECT_EQ(key_clear_axiomatic(dave), OWLERR_BADPARAM);
  ASSERT_EQ(key_disable(dave), 0);
  EXPECT_TRUE(get_flag(dave, kPropDisabled).value());
  ASSERT_EQ(key_enable(dave), 0);
  EXPECT_FALSE(get_flag(dave, kPropDisabled).value());
}

TEST_F(KeyOpsTest, ReadOnlyAndPublicOnlyDatabasesRefuseChanges) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"}, false);
  KeyHandle* dave = by_id(set, kDave);
  EXPECT_EQ(key_set_owner_trust(by_id(set, kErin), 5), OWLERR_KEYDB_KEYDBREADONLY);
  EXPECT_EQ(key_sign_user_id(by_id(set, kBob)->primary_user_id(), dave, {}).code(),
            OWLERR_KEYDB_KEYDBREADONLY);
  EXPECT_EQ(key_remove(dave), OWLERR_KEYDB_KEYDBREADONLY);

  // The second database gets a pool of its own, so that its objects stay apart from those of the
  // set opened above.
  RingPool pool;
  auto backend = std::make_unique<test::FakeBackend>(
      pool, std::vector<Bytes>{test::read_keydb_file("all-public.pkr"), test::read_keydb_file("dave-secret-clear.skr")});
  // The backend here is writable and even holds Dave's secret ring; the `false` alone is what
  // opens the database without secrets.
  auto pub_only = keydb_from_backend(std::move(backend), false);
  ASSERT_TRUE(pub_only.ok());
  KeyHandle* d = by_id(pub_only.value().get(), kDave);
  // Changing or creating a secret fails with the same code as on a read-only database, although
  // the backend takes other changes.
  EXPECT_EQ(key_change_pass_phrase(d, {}, phrase("x")), OWLERR_KEYDB_KEYDBREADONLY);
  KeyGenParams params;
  params.algorithm = 1;
  params.user_id = "New";
  params.random = &global_random_pool();
  // The parameters are complete, randomness included, so the refusal comes from the database and
  // not from a missing value.
  EXPECT_EQ(key_generate(pub_only.value().get(), params).code(), OWLERR_KEYDB_KEYDBREADONLY);
  // Trust settings of public keys still work there.
  EXPECT_EQ(key_set_owner_trust(by_id(pub_only.value().get(), kErin), 5), 0);
}

// By default: a version 4 key packet (20-byte fingerprint, expiry in the
// self-certification), a version 4 self-certification over SHA-256 that says what the key
// is, and the secret under protection byte 254 with AES-128.
TEST_F(KeyOpsTest, GeneratedRsaKeyIsVersion4WithSha256SelfCertification) {
  KeySet* set = open({"all-public.pkr"});
  KeyGenParams params;
  params.algorithm = 1;
  params.bits = 1024;
  params.validity_days = 30;
  params.user_id = "Vera V4 <vera@example.org>";
  params.pass_phrase = phrase("vera pass");
  params.random = &global_random_pool();
  auto made = key_generate(set, params);
  ASSERT_TRUE(made.ok()) << made.code();
  KeyHandle* k = made.value();
  EXPECT_EQ(get_data(k, kPropFingerprint).value().size(), 20u);
  // Thirty days are 2592000 seconds, so the key expires at 1702592000.
  EXPECT_EQ(get_time(k, kPropExpiration).value(), 1700000000 + 30 * 86400);
  auto body = pool_.fetch(k->ring());
  ASSERT_TRUE(body.ok());
  // The body holds the version, four bytes of creation time and then the algorithm, which puts the
  // algorithm at index 5.
  EXPECT_EQ(body.value()[0], 4);
  EXPECT_EQ(body.value()[5], 1);  // no validity field: the algorithm follows the time
  RingSig* self = k->primary_user_id()->certs()[0]->ring();
  EXPECT_EQ(self->version, 4);
  EXPECT_EQ(self->hashalg, 8);
  EXPECT_TRUE(verifies(pool_, self));
  // An RSA key does all the work itself, so its flags 0x0F join the 0x03 of the DSA key below and
  // the 0x0C of that key's subkey.
  expect_self_description(pool_, k, self, 0x0F, true);
  // Copied before the secret packet is fetched through the same pool; only the length is used
  // further on.
  const Bytes pub(body.value().begin(), body.value().end());
  RingObject* secret_object = nullptr;
  for (RingObject* c = k->ring()->first_child(); c != nullptr; c = c->next) {
    if (c->is_secret()) secret_object = c;
  }
  ASSERT_NE(secret_object, nullptr);
  auto secret = pool_.fetch(secret_object);
  ASSERT_TRUE(secret.ok());
  // The secret packet repeats the public fields first, so the protection byte comes right after
  // them and the cipher number after that.
  const size_t at = pub.size();
  ASSERT_GT(secret.value().size(), at + 2);
  EXPECT_EQ(secret.value()[at], 254);
  EXPECT_EQ(secret.value()[at + 1], 7);
  // The pass phrase unlocks it for signing.
  EXPECT_EQ(key_revoke(k, phrase("wrong")), OWLERR_KEYDB_BADPASSPHRASE);
  EXPECT_EQ(key_revoke(k, phrase("vera pass")), 0);
}

// With version 3 and MD5 asked for by the user: the older form, a version 3 key packet
// with its validity in days and a version 3 MD5 self-certification.
TEST_F(KeyOpsTest, GeneratedRsaKeyWithVersion3IsTheOlderForm) {
  KeySet* set = open({"all-public.pkr"});
  // Both settings are made before the key is generated: one picks the key packet's version, the
  // other the hash of the self-certification.
  ASSERT_EQ(env_set_int(env_.get(), ENV_VERSION, 3, PRI_USER_FILE), 0);
  ASSERT_EQ(env_set_int(env_.get(), ENV_HASHNUM, 1, PRI_USER_FILE), 0);
  KeyGenParams params;
  params.algorithm = 1;
  params.bits = 1024;
  params.validity_days = 30;
  params.user_id = "Rita RSA <rita@example.org>";
  params.pass_phrase = phrase("rita pass");
  params.random = &global_random_pool();
  auto made = key_generate(set, params);
  ASSERT_TRUE(made.ok()) << made.code();
  KeyHandle* k = made.value();
  // Nine keys come from the fixture and the tenth is the new one.
  EXPECT_EQ(set->count(), 10u);
  EXPECT_EQ(get_number(k, kPropAlgorithm).value(), 1u);
  EXPECT_EQ(get_number(k, kPropBits).value(), 1024u);
  EXPECT_EQ(get_time(k, kPropCreated).value(), 1700000000);
  EXPECT_EQ(get_time(k, kPropExpiration).value(), 1700000000 + 30 * 86400);
  EXPECT_TRUE(get_flag(k, kPropNeedsPassPhrase).value());
  // Version 3 fingerprints are MD5 digests of 16 bytes, against 20 for version 4.
  EXPECT_EQ(get_data(k, kPropFingerprint).value().size(), 16u);
  auto body = pool_.fetch(k->ring());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value()[0], 3);
  // In version 3 two bytes of validity come between the creation time and the algorithm, high byte
  // first, so 30 days read 00 1E.
  EXPECT_EQ((body.value()[5] << 8) | body.value()[6], 30);  // validity in days
  UserIdHandle* name = k->primary_user_id();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(text_of(name), "Rita RSA <rita@example.org>");
  ASSERT_EQ(name->certs().size(), 1u);
  RingSig* self = name->certs()[0]->ring();
  EXPECT_EQ(self->version, 3);
  EXPECT_EQ(self->hashalg, 1);
  EXPECT_EQ(self->signer(), k->ring());
  EXPECT_TRUE(verifies(pool_, self));
  EXPECT_EQ(key_change_pass_phrase(k, phrase("wrong"), phrase("x")), OWLERR_KEYDB_BADPASSPHRASE);
  // Its validity lives in the key packet: it cannot be changed.
  EXPECT_EQ(key_set_validity(k, 0, phrase("rita pass")), OWLERR_BADPARAM);
  // The revocation changes the answer to the same validity call: being revoked is reported ahead
  // of the key having the wrong version.
  EXPECT_EQ(key_revoke(k, phrase("rita pass")), 0);
  EXPECT_EQ(key_set_validity(k, 0, phrase("rita pass")), OWLERR_KEYDB_ALREADY_REVOKED);
  // An RSA key takes no ElGamal subkey.
  SubkeyGenParams sub;
  // The algorithm is left at its default, which is ElGamal, as the DSA test below shows with its
  // 16.
  sub.random = &global_random_pool();
  EXPECT_EQ(key_generate_subkey(k, sub).code(), OWLERR_BADPARAM);
}

TEST_F(KeyOpsTest, GeneratedDsaKeyWithElGamalSubkey) {
  // Starts from an empty database, so the generated key is the only one in it.
  KeySet* set = open({});
  KeyGenParams params;
  params.algorithm = 17;
  params.bits = 1024;
  params.validity_days = 10;
  params.user_id = "Dora DSA <dora@example.org>";
  params.pass_phrase = phrase("dora");
  params.random = &global_random_pool();
  auto made = key_generate(set, params);
  ASSERT_TRUE(made.ok()) << made.code();
  KeyHandle* k = made.value();
  auto body = pool_.fetch(k->ring());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value()[0], 4);
  EXPECT_EQ(get_data(k, kPropFingerprint).value().size(), 20u);
  RingSig* self = k->primary_user_id()->certs()[0]->ring();
  EXPECT_EQ(self->version, 4);
  EXPECT_EQ(self->hashalg, 8);  // SHA-256, cut to the 160 bits of q
  EXPECT_TRUE(verifies(pool_, self));
  // The flags leave encryption out, since a DSA key can only sign; encryption comes with the
  // subkey.
  expect_self_description(pool_, k, self, 0x03, true);
  auto sb = pool_.fetch(self);
  ASSERT_TRUE(sb.ok());
  SubpacketSearch exp = find_subpacket(sb.value(), kSubKeyExpiration, 0);
  ASSERT_TRUE(exp.match.has_value());
  EXPECT_TRUE(exp.match->hashed);
  // The value is in seconds counted from the key's creation: 10 * 86400 = 864000, which is
  // 0x000D2F00.
  EXPECT_EQ(test::to_hex(exp.match->data), "000D2F00");  // 10 days

  SubkeyGenParams sub;
  sub.bits = 1536;
  // Two pass phrases are involved: this one protects the new subkey, while `key_pass_phrase`
  // unlocks the primary key that signs the binding. Giving only the first is therefore refused,
  // even though both are the same text here.
  sub.pass_phrase = phrase("dora");
  sub.random = &global_random_pool();
  EXPECT_EQ(key_generate_subkey(k, sub).code(), OWLERR_KEYDB_BADPASSPHRASE);  // the key's is missing
  sub.key_pass_phrase = phrase("dora");
  auto s = key_generate_subkey(k, sub);
  ASSERT_TRUE(s.ok()) << s.code();
  EXPECT_EQ(get_number(s.value(), kPropAlgorithm).value(), 16u);
  EXPECT_EQ(get_number(s.value(), kPropBits).value(), 1536u);
  EXPECT_TRUE(get_flag(s.value(), kPropCanEncrypt).value());
  // The primary key cannot encrypt by itself, but the flag speaks for the key as a whole and is
  // true once there is a subkey for it.
  EXPECT_TRUE(get_flag(k, kPropCanEncrypt).value());
  RingSig* binding = nullptr;
  for (RingObject* c = s.value()->ring()->down; c != nullptr; c = c->next) {
    if (c->is_sig()) binding = as_sig(c);
  }
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->type, 0x18);
  EXPECT_EQ(binding->hashalg, 8);
  // Here `verifies` hashes the primary key and then the subkey, so the binding is shown to cover
  // both.
  EXPECT_TRUE(verifies(pool_, binding));
  auto bb = pool_.fetch(binding);
  ASSERT_TRUE(bb.ok());
  SubpacketSearch flags = find_subpacket(bb.value(), 27, 0);
  ASSERT_TRUE(flags.match.has_value());
  EXPECT_TRUE(flags.match->hashed);
  EXPECT_EQ(test::to_hex(flags.match->data), "0C");  // encrypt communications and storage
}

TEST_F(KeyOpsTest, GenerationParametersAndEntropyAreChecked) {
  KeySet* set = open({});
  // Each row spoils one parameter: two sizes for RSA, two algorithms, and a user ID that is empty
  // or 257 bytes long. The other values in a row are acceptable, so the refusal can be traced to
  // one cause.
  struct Case {
    uint8_t algorithm;
    unsigned bits;
    size_t uid_length;
  } bad[] = {{1, 4097, 5}, {1, 511, 5}, {16, 1024, 5}, {2, 1024, 5}, {17, 1024, 0}, {17, 1024, 257}};
  for (const Case& c : bad) {
    KeyGenParams params;
    params.algorithm = c.algorithm;
    params.bits = c.bits;
    // The text has a name of its own so that it is still there when `key_generate` reads it
    // through the parameters.
    const std::string uid(c.uid_length, 'u');
    params.user_id = uid;
    params.random = &global_random_pool();
    EXPECT_EQ(key_generate(set, params).code(), OWLERR_BADPARAM) << int{c.algorithm} << " " << c.bits;
  }
  const RandomBitsNeeded need = key_random_bits_needed(&global_random_pool(), 1, 1024);
  // For a 1024-bit RSA key the need is 1088 bits, 64 more than the key size.
  EXPECT_EQ(need.needed, 1088u);
  // How much the shared pool has gathered depends on what ran before, so the refusal is checked
  // only when bits are really lacking.
  if (need.more > 0) {
    KeyGenParams params;
    params.algorithm = 1;
    params.user_id = "x";
    EXPECT_EQ(key_generate(set, params).code(), OWLERR_KEYDB_NEEDMOREBITS);
  }
  // None of the refused calls may have left a key behind.
  EXPECT_EQ(set->count(), 0u);
}

// Dave's key whose self-certification carries one more subpacket, in the hashed area or
// not; a trust packet marks the certification checked and good.
Bytes ring_with_self_subpacket(uint8_t type, const Bytes& data, bool hashed) {
  const auto packets = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  // The creation time 0x60000000 is 1610612736, which is earlier than the fixed time of the tests,
  // so the certification does not lie in the future.
  Bytes area = test::subpacket(2, {0x60, 0, 0, 0});
  // The issuer's key ID always goes into the unhashed area; only the extra subpacket changes
  // places.
  Bytes unhashed = test::subpacket(16, test::from_hex(kDave));
  test::append(hashed ? area : unhashed, test::subpacket(type, data));
  // The order of packets carries meaning: the user ID belongs to the key before it, the signature
  // to the user ID, and the trust packet to the signature. Moving one would attach it to something
  // else.
  Bytes ring = test::packet(6, test::nth_body(packets, 6));
  test::append(ring, test::packet(13, test::nth_body(packets, 13)));
  test::append(ring, test::packet(2, test::v4_sig_body(0x13, area, unhashed)));
  test::append(ring, test::packet(12, {0x60}));
  return ring;
}

Bytes ring_with_recovery(bool hashed) {
  // The request is a class byte 0x80, the algorithm number 1 and the 20-byte fingerprint of the
  // recovery key, whose last 8 bytes are Erin's key ID. The recovery test below expects the same
  // class and algorithm back.
  Bytes request = {0x80, 0x01};
  test::append(request, test::from_hex("6ADAD54453C3FC7C72C149B3749FBF3C9FBA9858"));  // Erin
  return ring_with_self_subpacket(10, request, hashed);
}

// The database draws randomness only from its context (or what an operation is given):
// over a pool whose context has none, every operation that signs or protects a secret
// fails and adds nothing; none falls back on a process-wide source.
TEST_F(KeyOpsTest, WithoutRandomnessInTheContextSigningIsRefused) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr", "alice-secret-clear.skr"});
  KeyHandle* dave = by_id(set, kDave);
  KeyHandle* alice = by_id(set, kAlice);
  ASSERT_NE(dave, nullptr);
  ASSERT_NE(alice, nullptr);
  // The subkey revocation case below takes the first subkey without looking, so the test stops
  // here if there is none.
  ASSERT_FALSE(alice->subkeys().empty());
  // A certification by dave to revoke, made while there is randomness.
  auto cert = key_sign_user_id(by_id(set, kBob)->primary_user_id(), dave, {});
  ASSERT_TRUE(cert.ok()) << cert.code();
  // Committing clears the dirty flag that the certification just set. Without this, the dirty
  // checks in the loop would fail before any case had done anything.
  ASSERT_EQ(set->db()->commit(), 0);
  // Changes a copy of the present context, so the environment stays in place and randomness is the
  // one thing missing.
  KeyDbContext context = pool_.context();
  context.random = nullptr;
  pool_.set_context(context);
  const uint8_t new_phrase[] = {'n', 'e', 'w'};
  // Inside this test the name hides the helper function `phrase`. The bytes behind it are a local
  // array that lives as long as the cases that use it.
  const PassPhrase phrase(new_phrase);
  const size_t names = dave->user_ids().size();
  // Each case wraps one operation and reduces its result to a plain error code, so that calls with
  // different return types can share one loop.
  struct Case {
    const char* what;
    std::function<int()> run;
  } cases[] = {
      {"a new user ID", [&] { return key_add_user_id(dave, "Dave Three", {}).code(); }},
      {"a certification", [&] { return key_sign_user_id(alice->primary_user_id(), dave, {}).code(); }},
      {"a new validity", [&] { return key_set_validity(dave, 86400, {}); }},
      {"a key revocation", [&] { return key_revoke(dave, {}); }},
      {"a subkey revocation", [&] { return key_revoke_subkey(alice->subkeys()[0], {}); }},
      {"a certification revocation", [&] { return key_revoke_cert(cert.value(), set, {}); }},
      {"a new protection", [&] { return key_change_pass_phrase(dave, {}, phrase); }},
      {"a subkey and its binding", [&] {
         SubkeyGenParams sub;
         sub.algorithm = 1;
         sub.bits = 1024;
         return key_generate_subkey(dave, sub).code();
       }},
      {"a document signature", [&] {
         DocumentSigner signer;
         // Opening the signer may already fail; its code is then the result of the case, and no
         // signature is tried.
         int rc = signer.open(dave, document_signing_object(dave), {});
         if (rc < 0) return rc;
         HashContext h(signer.hash());
         std::vector<uint8_t> body;
         return static_cast<int>(signer.sign(0x00, h, body));
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), OWLERR_KEYDB_NEEDMOREBITS) << c.what;
    // Checked after each case and not once at the end, so a change is reported under the name of
    // the operation that made it.
    EXPECT_FALSE(set->db()->is_dirty()) << c.what;
  }
  EXPECT_EQ(dave->user_ids().size(), names);
  // A generation given its own randomness uses it for the key and its self-certification.
  KeyGenParams params;
  params.algorithm = 1;
  params.bits = 1024;
  params.user_id = "Given Random";
  // The context still has no randomness at this point, so success can come only from the source
  // given here.
  params.random = &global_random_pool();
  EXPECT_TRUE(key_generate(set, params).ok());
}

// A new signature's time is the context's clock plus its Env's tzfix hours.
int64_t clock_2020() { return 1600000000; }

TEST_F(KeyOpsTest, SignatureTimeComesFromTheContextClockAndTzfix) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"});
  // Zero turns the fixed time off, and the database goes back to the clock in the context.
  set->db()->set_fixed_time(0);
  ASSERT_EQ(env_set_int(env_.get(), ENV_TZFIX, 2, PRI_PROGRAM), 0);
  KeyDbContext context = pool_.context();
  context.clock = &clock_2020;
  pool_.set_context(context);
  // `now` is not shifted by the two hours; the correction appears only in the time written into
  // the signature, 1600000000 + 7200 = 1600007200.
  EXPECT_EQ(set->db()->now(), 1600000000);
  auto added = key_add_user_id(by_id(set, kDave), "Dave Clock", {});
  ASSERT_TRUE(added.ok()) << added.code();
  EXPECT_EQ(added.value()->certs()[0]->ring()->created, 1600000000u + 2 * 3600);
}

// Unlocking a secret for an operation leaves nothing of its packet in the pool's buffer,
// where a fetch of a public packet does leave bytes.
TEST_F(KeyOpsTest, UnlockingASecretWipesThePacketBuffer) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr"});
  KeyHandle* dave = by_id(set, kDave);
  ASSERT_NE(dave, nullptr);
  // This fetch makes sure that there is something in the buffer beforehand. The zero at the end
  // then proves that it was wiped and not merely unused.
  ASSERT_TRUE(pool_.fetch(dave->ring()).ok());
  EXPECT_GT(pool_.packet_dirty_length(), 0u);
  auto secret = unlock_secret(set->db(), dave->ring(), {});
  ASSERT_TRUE(secret.ok()) << secret.code();
  EXPECT_EQ(pool_.packet_dirty_length(), 0u);
}

TEST_F(KeyOpsTest, PreferredAlgorithmsCountOnlyFromTheHashedArea) {
  for (bool hashed : {true, false}) {
    // A new pool for each round keeps the two versions of Dave's key apart. It takes over the
    // fixture's context, because the self-certification made below needs randomness.
    RingPool pool;
    pool.set_context(pool_.context());
    // The constructed ring supplies the public key and the fixture its secret, so Dave can sign
    // with a certification of the test's own making.
    auto backend = std::make_unique<test::FakeBackend>(
        pool, std::vector<Bytes>{ring_with_self_subpacket(11, {3, 1}, hashed),
                                 test::read_keydb_file("dave-secret-clear.skr")});
    auto set = keydb_from_backend(std::move(backend));
    ASSERT_TRUE(set.ok());
    auto added = key_add_user_id(by_id(set.value().get(), kDave), "Dave Two", {});
    ASSERT_TRUE(added.ok()) << added.code();
    auto body = pool.fetch(added.value()->certs()[0]->ring());
    ASSERT_TRUE(body.ok());
    // The hashed preferences are copied; unhashed ones are not, and the new
    // self-certification states this system's own instead.
    SubpacketSearch found = find_subpacket(body.value(), 11, 0);
    ASSERT_TRUE(found.match.has_value());
    // One match only: the copied list takes the place of the default one and is not added beside
    // it.
    EXPECT_EQ(found.matches, 1u);
    EXPECT_EQ(test::to_hex(found.match->data), hashed ? "0301" : "090807030201");
  }
}

TEST_F(KeyOpsTest, RecoveryKeyCountsOnlyFromTheHashedArea) {
  for (bool hashed : {true, false}) {
    RingPool pool;
    // This pool is given no context, as looking up the recovery key signs nothing.
    auto backend = std::make_unique<test::FakeBackend>(
        pool, std::vector<Bytes>{ring_with_recovery(hashed), test::read_keydb_file("erin-rsa2048.pkr")});
    auto set = keydb_from_backend(std::move(backend));
    ASSERT_TRUE(set.ok());
    auto got = key_recovery_key(by_id(set.value().get(), kDave));
    // A request in the unhashed area is not covered by the signature, and it is answered as if
    // there were none, even though Erin's key is at hand.
    if (!hashed) {
      EXPECT_EQ(got.code(), OWLERR_NO_RECOVERYKEY);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.code();
    // The fingerprint in the request is resolved to the key in the same database.
    EXPECT_EQ(got.value().key, by_id(set.value().get(), kErin));
    EXPECT_EQ(got.value().class_byte, 0x80);
    EXPECT_EQ(got.value().algorithm, 1);
  }
}

TEST_F(KeyOpsTest, DefaultSigningKey) {
  KeySet* set = open({"all-public.pkr", "dave-secret-clear.skr", "alice-secret-clear.skr"});
  EXPECT_EQ(key_default_signing_key(set), nullptr);  // two candidates
  // A name picks a key by part of the user ID, by the short key ID with or without 0x, or by both
  // joined with a colon, when both must fit. 08E92B33 is the end of Dave's ID, so adding "alice"
  // finds nothing, and "bob" finds no key with a secret.
  struct Case {
    const char* myname;
    const char* want;  // key ID or nullptr
  } cases[] = {
      {"alice", kAlice},        {"0x08E92B33", kDave}, {"08e92b33:dave", kDave},
      {"08e92b33:alice", nullptr}, {"bob", nullptr},     {"*", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(env_set_string(env_.get(), ENV_MYNAME, c.myname, PRI_COMMAND_LINE), 0);
    KeyHandle* got = key_default_signing_key(set);
    // The row for "*" has no expected key and passes through both branches unchecked; it is
    // examined after the loop.
    if (c.want == nullptr && std::string(c.myname) != "*") {
      EXPECT_EQ(got, nullptr) << c.myname;
    } else if (c.want != nullptr) {
      EXPECT_EQ(got, by_id(set, c.want)) << c.myname;
    }
  }
  // "*" takes the newest key with a secret.
  ASSERT_EQ(env_set_string(env_.get(), ENV_MYNAME, "*", PRI_COMMAND_LINE), 0);
  KeyHandle* newest = key_default_signing_key(set);
  ASSERT_NE(newest, nullptr);
  // Compares creation times and names no key, so the check holds whichever of the two fixture keys
  // is newer.
  EXPECT_GE(newest->ring()->created, std::max(by_id(set, kAlice)->ring()->created, by_id(set, kDave)->ring()->created));

  RingPool pool;
  // Takes the name away again. The null result for `set` further down depends on this, since "*"
  // would have picked a key there.
  ASSERT_EQ(env_set_string(env_.get(), ENV_MYNAME, static_cast<const char*>(nullptr), PRI_PREFERENCE), 0);
  auto backend = std::make_unique<test::FakeBackend>(
      pool, std::vector<Bytes>{test::read_keydb_file("all-public.pkr"), test::read_keydb_file("dave-secret-clear.skr")});
  auto one = keydb_from_backend(std::move(backend));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(key_default_signing_key(one.value().get()), by_id(one.value().get(), kDave));

  // Without myname a revoked key is no candidate: the one live key beside it is the default.
  EXPECT_EQ(key_default_signing_key(set), nullptr);
  // Alice's revocation leaves Dave as the only candidate, which settles the choice that was open
  // one line earlier.
  ASSERT_EQ(key_revoke(by_id(set, kAlice), {}), 0);
  EXPECT_EQ(key_default_signing_key(set), by_id(set, kDave));
}

// Revoking what cannot be revoked changes nothing and says why: an expired key, a revoked
// key or subkey.
TEST_F(KeyOpsTest, RevocationOfExpiredOrRevokedKeysIsRefused) {
  KeySet* set = open({});
  KeyGenParams params;
  params.algorithm = 17;
  params.bits = 768;
  params.validity_days = 1;
  params.user_id = "Eve Expiring <eve@example.org>";
  // No pass phrase is set, so the empty ones in the revocations below are enough to unlock the key
  // and its subkey.
  params.random = &global_random_pool();
  auto made = key_generate(set, params);
  ASSERT_TRUE(made.ok()) << made.code();
  KeyHandle* k = made.value();
  SubkeyGenParams sub;
  sub.bits = 1536;
  sub.random = &global_random_pool();
  auto s = key_generate_subkey(k, sub);
  ASSERT_TRUE(s.ok()) << s.code();
  // Counts signatures in the whole tree under the key, subkeys included, so one added anywhere is
  // noticed.
  auto signatures = [&] {
    size_t n = 0;
    walk_tree(k->ring(), [&](RingObject* o) { n += o->is_sig() ? 1 : 0; });
    return n;
  };
  const size_t before = signatures();
  EXPECT_EQ(key_revoke_check(k), 0);
  // Two days later, the one-day key has expired. Nothing in the key changes; only the database's
  // clock is moved.
  set->db()->set_fixed_time(1700000000 + 2 * 86400);
  EXPECT_EQ(key_revoke_check(k), OWLERR_KEYDB_KEY_EXPIRED);
  EXPECT_EQ(key_revoke(k, {}), OWLERR_KEYDB_KEY_EXPIRED);
  EXPECT_EQ(signatures(), before);
  EXPECT_FALSE(get_flag(k, kPropRevoked).value());

  // With the clock back inside the validity period the key counts as live again, so it can be
  // revoked after all.
  set->db()->set_fixed_time(1700000000);
  EXPECT_EQ(key_revoke_subkey(s.value(), {}, RevocationReason{kRevokeRetired, "old"}), 0);
  EXPECT_EQ(key_revoke_subkey(s.value(), {}), OWLERR_KEYDB_ALREADY_REVOKED);
  EXPECT_EQ(key_revoke(k, {}, RevocationReason{kRevokeSuperseded, ""}), 0);
  // Two signatures more: one revocation for the subkey and one for the key. The refused second
  // attempts on both add none.
  EXPECT_EQ(signatures(), before + 2);
  EXPECT_EQ(key_revoke_check(k), OWLERR_KEYDB_ALREADY_REVOKED);
  EXPECT_EQ(key_revoke(k, {}), OWLERR_KEYDB_ALREADY_REVOKED);
  EXPECT_EQ(signatures(), before + 2);
  // Each revocation carries its reason, and verifies.
  std::vector<std::string> reasons;
  walk_tree(k->ring(), [&](RingObject* o) {
    // Takes key revocations (0x20) and subkey revocations (0x28) and passes over the
    // self-certification and the binding. The ASSERTs in here leave only the current visit, and
    // the walk goes on.
    if (!o->is_sig() || (as_sig(o)->type != 0x20 && as_sig(o)->type != 0x28)) return;
    EXPECT_TRUE(verifies(pool_, as_sig(o)));
    auto body = pool_.fetch(o);
    ASSERT_TRUE(body.ok());
    SubpacketSearch why = find_subpacket(body.value(), kSubRevocationReason, 0);
    ASSERT_TRUE(why.match.has_value());
    reasons.push_back(test::to_hex(why.match->data));
  });
  // Sorted so that the comparison does not depend on the order in which the walk meets the two
  // revocations.
  std::sort(reasons.begin(), reasons.end());
  // Each entry is the reason code followed by its text: 01 with an empty text for the superseded
  // key, and 03 with 6F 6C 64, the letters of "old", for the retired subkey.
  EXPECT_EQ(reasons, (std::vector<std::string>{"01", "036F6C64"}));
}

}  // namespace
}  // namespace owl

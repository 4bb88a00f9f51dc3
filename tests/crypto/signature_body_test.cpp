// Version 3 and version 4 signature bodies: layout, what the digest covers, and that the
// signature in them checks.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keygen.h"
#include "crypto/mpi.h"
#include "crypto/pubkey.h"
#include "crypto/signature_body.h"
#include "env/errors.h"
#include "keydb/sig_packet.h"
#include "pk_util.h"

namespace owl {
namespace {

using test::DeterministicRandom;
using Bytes = std::vector<uint8_t>;

// Builds signature bodies from several requests and checks them byte by byte against layouts
// written out by hand. The tests share one RSA key, made once for the suite, so a test that
// changes its state has to restore it. A test sizes the buffer with signature_body_size, fills it
// with make_signature_body and cuts it to the returned length. The result then goes to
// expect_verifies, which rebuilds the digest independently, and in most cases to
// expect_parses_back, which reads the fields through the key database's parser. Refused requests
// are checked by their error codes.
class SignatureBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DeterministicRandom random(77);
    auto made = generate_key(kPkRsa, 768, false, random, {});
    ASSERT_TRUE(made.ok());
    // The static pointer takes ownership here, and TearDownTestSuite deletes it. If generation
    // failed, the assertion above has already returned and the pointer stays null, which delete
    // accepts.
    key_ = std::move(made).value().release();
    // A fixed, recognisable key ID lets the tests write the issuer bytes as literals.
    key_->key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  }
  static void TearDownTestSuite() { delete key_; }

  // Hashes the signed data the key database would have put in: a key packet header.
  static HashContext signed_data() {
    // Each call builds a fresh context, so the signer and the verifier hash the same prefix
    // without sharing state.
    HashContext ctx(kSha1Desc);
    const uint8_t data[] = {0x99, 0x00, 0x03, 'k', 'e', 'y'};
    ctx.update(data, sizeof data);
    return ctx;
  }

  // The body verifies: the digest of the signed data and `trailer` matches the material.
  static void expect_verifies(const Bytes& body, size_t material_at, const Bytes& trailer) {
    // The digest is rebuilt from the expected trailer, not taken from the code under test, so a
    // wrong choice of hashed bytes shows up as a mismatch.
    HashContext ctx = signed_data();
    ctx.update(trailer);
    auto digest = ctx.final();
    // The two bytes just before the material repeat the start of the digest, in both versions.
    EXPECT_EQ(body[material_at - 2], digest[0]);
    EXPECT_EQ(body[material_at - 1], digest[1]);
    auto pub = key_->make_public_key();
    ASSERT_TRUE(pub.ok());
    // The material runs to the end of the vector, so the caller must first resize the body to the
    // length returned; leftover buffer space would otherwise be passed to verify as signature
    // data.
    Bytes material(body.begin() + static_cast<std::ptrdiff_t>(material_at), body.end());
    EXPECT_EQ(pub.value()->verify(0, material, kSha1Desc, digest), 1);
  }

  // The body reads back through the key database's signature parser with every field
  // the request asked for, each subpacket in the area it belongs to.
  static void expect_parses_back(const Bytes& body, const SignatureSpec& request) {
    constexpr uint8_t kPreferred = 11;  // preferred symmetric algorithms
    SigInfo info;
    // A fatal assertion in this helper returns from the helper alone, and the calling test carries
    // on.
    ASSERT_EQ(parse_signature(body, info), 0);
    const bool v4 = signature_is_v4(request);
    EXPECT_EQ(info.version, v4 ? 4 : 3);
    EXPECT_EQ(info.type, request.signature_type);
    EXPECT_EQ(info.algorithm, key_->algorithm());
    EXPECT_EQ(info.hash_algorithm, kHashSha1);
    EXPECT_EQ(info.created, request.creation_time);
    // A key expiration is a separate subpacket and must not be reported as the validity of the
    // signature itself.
    EXPECT_EQ(info.validity, 0);
    EXPECT_EQ(info.signer, key_->key_id);
    const size_t prefs = request.preferred_algorithms.size();
    // Sum of the hashed subpackets: 6 for the creation time, 6 for a key expiration, 24 per
    // recovery request, and 2 bytes of header plus the list for preferences. Two requests and
    // three preferences give 6 + 48 + 5 = 59. Version 3 hashes a fixed 5 bytes, the type and the
    // time.
    const size_t hashed = v4 ? 6 + (request.key_expiration != 0 ? 6 : 0) + 24 * request.recovery_requests.size() +
                                   (prefs != 0 ? 2 + prefs : 0)
                             : 5;
    EXPECT_EQ(info.hashed_length, hashed);
    if (!v4) {
      EXPECT_FALSE(find_subpacket(body, kSubIssuer, 0).match);
      return;
    }
    // Spans have no equality operator, so both sides are copied into vectors to be compared.
    auto bytes = [](std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); };
    auto expect_one = [&](uint8_t type, bool in_hashed, const Bytes& data) {
      const SubpacketSearch found = find_subpacket(body, type, 0);
      // This guards the dereferences below; on failure it leaves the lambda, and the remaining
      // subpackets are still checked.
      ASSERT_TRUE(found.match) << int(type);
      EXPECT_EQ(found.match->hashed, in_hashed) << int(type);
      EXPECT_FALSE(found.match->critical) << int(type);
      EXPECT_EQ(bytes(found.match->data), data) << int(type);
      EXPECT_EQ(found.matches, 1u) << int(type);
    };
    auto be32 = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    expect_one(kSubCreationTime, true, be32(request.creation_time));
    expect_one(kSubIssuer, false, bytes(key_->key_id));
    if (request.key_expiration != 0) {
      expect_one(kSubKeyExpiration, true, be32(request.key_expiration));
    } else {
      EXPECT_FALSE(find_subpacket(body, kSubKeyExpiration, 0).match);
    }
    if (prefs != 0) {
      expect_one(kPreferred, true, bytes(request.preferred_algorithms));
    } else {
      EXPECT_FALSE(find_subpacket(body, kPreferred, 0).match);
    }
    const size_t requests = request.recovery_requests.size();
    for (size_t i = 0; i < requests; ++i) {
      // The last argument selects among subpackets of the same type, so request i must come back
      // at index i, in the order given.
      const SubpacketSearch found = find_subpacket(body, kSubRecoveryKey, static_cast<unsigned>(i));
      ASSERT_TRUE(found.match) << i;
      EXPECT_TRUE(found.match->hashed) << i;
      EXPECT_EQ(bytes(found.match->data), bytes(request.recovery_requests[i])) << i;
    }
    // Asking one past the last index proves there are no extra requests; with none requested,
    // index 0 must already find nothing.
    EXPECT_FALSE(find_subpacket(body, kSubRecoveryKey, static_cast<unsigned>(requests)).match);
  }

  static SecKey* key_;
};
SecKey* SignatureBody::key_ = nullptr;

TEST_F(SignatureBody, PlainCertificationIsVersion3) {
  SignatureSpec request;
  request.key = key_;
  request.signature_type = 0x10;
  request.creation_time = 0x5A000000;
  // No expiration, preferences or recovery requests are set, so the older form is enough. Its
  // fixed part is 19 bytes: 17 of header fields and 2 of digest.
  int32_t size = signature_body_size(request);
  EXPECT_EQ(size, 19 + key_->max_signature_size());
  Bytes body(static_cast<size_t>(size));
  HashContext hashed = signed_data();
  // A copy of the state is needed, to compare with the context after signing.
  const Bytes before(hashed.state().begin(), hashed.state().end());
  DeterministicRandom random;
  int32_t len = make_signature_body(body, request, random, hashed);
  ASSERT_GT(len, 19);
  // The size was computed from the largest possible signature, so the body is cut to what was
  // really written.
  body.resize(static_cast<size_t>(len));
  EXPECT_EQ(Bytes(hashed.state().begin(), hashed.state().end()), before);  // caller's context untouched
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 17),
            (Bytes{3, 5, 0x10, 0x5A, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, kPkRsa, kHashSha1}));
  expect_verifies(body, 19, Bytes{0x10, 0x5A, 0, 0, 0});
  expect_parses_back(body, request);
}

TEST_F(SignatureBody, KeyExpirationMakesVersion4) {
  SignatureSpec request;
  request.key = key_;
  request.signature_type = 0x13;
  request.creation_time = 0x01020304;
  request.key_expiration = 86400;
  int32_t size = signature_body_size(request);
  // The fields before the material take 32 bytes here, so this size leaves 2 to spare: it is an
  // upper bound, and the 28 has room for a preference header even when there are no preferences.
  EXPECT_EQ(size, 28 + 6 + key_->max_signature_size());
  Bytes body(static_cast<size_t>(size));
  DeterministicRandom random;
  int32_t len = make_signature_body(body, request, random, signed_data());
  ASSERT_GT(len, 0);
  body.resize(static_cast<size_t>(len));
  // The hashed length 12 covers two subpackets of 6 bytes. Each starts with a length that counts
  // the type byte, so 5 means one type byte and four of data; 86400 is 0x00015180.
  const Bytes head = {4, 0x13, kPkRsa, kHashSha1, 0, 12, 5, 2, 1, 2, 3, 4, 5, 9, 0x00, 0x01, 0x51, 0x80};
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 18), head);
  EXPECT_EQ(Bytes(body.begin() + 18, body.begin() + 30), (Bytes{0x00, 0x0A, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The digest covers the body up to the hashed subpackets and the trailer, not the
  // unhashed issuer.
  Bytes trailer = head;
  // The final number is the count of body bytes hashed: 6 of header plus 12 of subpackets.
  trailer.insert(trailer.end(), {0x04, 0xFF, 0, 0, 0, 18});
  expect_verifies(body, 32, trailer);
  expect_parses_back(body, request);
}

TEST_F(SignatureBody, RecoveryRequestsAndPreferences) {
  std::array<std::array<uint8_t, kRecoveryRequestSize>, 2> requests{};
  requests[0].fill(0xAA);
  requests[1].fill(0xBB);
  const uint8_t prefs[] = {3, 1, 2};
  SignatureSpec request;
  request.key = key_;
  request.signature_type = 0x10;
  request.recovery_requests = requests;
  request.preferred_algorithms = prefs;
  int32_t size = signature_body_size(request);
  EXPECT_EQ(size, 28 + 3 + 48 + key_->max_signature_size());
  Bytes body(static_cast<size_t>(size));
  DeterministicRandom random;
  int32_t len = make_signature_body(body, request, random, signed_data());
  ASSERT_GT(len, 0);
  body.resize(static_cast<size_t>(len));
  // 6 for the creation time, 2 * 24 for the requests and 5 for the preferences.
  EXPECT_EQ((body[4] << 8) | body[5], 59);
  // The first request follows the 6 header bytes and the 6-byte creation time; its length 23 is
  // the type byte and 22 of data.
  EXPECT_EQ(body[12], 23);
  EXPECT_EQ(body[13], 10);
  // Offset 60 is 6 + 6 + 48, just past both requests.
  EXPECT_EQ(Bytes(body.begin() + 60, body.begin() + 65), (Bytes{4, 11, 3, 1, 2}));
  Bytes trailer(body.begin(), body.begin() + 65);
  for (uint8_t b : {0x04, 0xFF, 0, 0, 0, 65}) trailer.push_back(b);
  expect_verifies(body, 65 + 12 + 2, trailer);
  expect_parses_back(body, request);
}

// The form written by default: further subpackets, an explicit "never expires", and the
// issuer named by fingerprint and key ID in the hashed area, with an empty unhashed area.
TEST_F(SignatureBody, IssuerFingerprintAndSubpacketsAreHashed) {
  Bytes fingerprint(20);
  for (size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = static_cast<uint8_t>(0xC0 + i);
  const uint8_t extra[] = {2, 27, 0x03, 2, 30, 0x01};  // key flags, features
  SignatureSpec request;
  request.key = key_;
  request.signature_type = 0x13;
  request.creation_time = 0x01020304;
  request.explicit_expiration = true;
  request.subpackets = extra;
  request.issuer_fingerprint = fingerprint;
  const int32_t size = signature_body_size(request);
  ASSERT_GT(size, 0);
  Bytes body(static_cast<size_t>(size));
  DeterministicRandom random;
  const int32_t len = make_signature_body(body, request, random, signed_data());
  ASSERT_GT(len, 0);
  ASSERT_LE(len, size);
  body.resize(static_cast<size_t>(len));
  // The hashed length adds creation time, key expiration, extra subpackets, fingerprint and key
  // ID, 51 in all. The expiration is present with value zero because it was asked for explicitly.
  Bytes head = {4, 0x13, kPkRsa, kHashSha1, 0, 6 + 6 + 6 + 23 + 10, 5, 2, 1, 2, 3, 4, 5, 9, 0, 0, 0, 0};
  head.insert(head.end(), std::begin(extra), std::end(extra));
  // Length 22 counts the type, a version byte and the 20 fingerprint bytes.
  head.insert(head.end(), {22, 33, 4});
  head.insert(head.end(), fingerprint.begin(), fingerprint.end());
  head.insert(head.end(), {9, 16, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(head.size(), 6u + 51);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 57), head);
  EXPECT_EQ(Bytes(body.begin() + 57, body.begin() + 59), (Bytes{0, 0}));  // nothing unhashed
  Bytes trailer = head;
  trailer.insert(trailer.end(), {0x04, 0xFF, 0, 0, 0, 57});
  // The material starts after 57 hashed bytes, the empty unhashed length and the two digest bytes.
  expect_verifies(body, 61, trailer);
  // expect_parses_back does not fit this form: it wants the key ID unhashed and no expiration
  // subpacket when the value is zero.
  SigInfo info;
  ASSERT_EQ(parse_signature(body, info), 0);
  EXPECT_EQ(info.signer, key_->key_id);
  EXPECT_EQ(info.validity, 0);
  const SubpacketSearch issuer = find_subpacket(body, kSubIssuerFingerprint, 0);
  ASSERT_TRUE(issuer.match);
  EXPECT_TRUE(issuer.match->hashed);
  // A fingerprint of another length is refused.
  request.issuer_fingerprint = std::span<const uint8_t>(fingerprint).first(16);
  EXPECT_EQ(signature_body_size(request), OWLERR_BADPARAM);
}

TEST_F(SignatureBody, FailuresLeaveNoDigestBytes) {
  SignatureSpec request;
  request.key = key_;
  key_->lock();
  // The 0x55 fill makes the zeros checked below meaningful, since they must have been written by
  // the failing call.
  Bytes body(static_cast<size_t>(signature_body_size(request)), 0x55);
  DeterministicRandom random;
  EXPECT_EQ(make_signature_body(body, request, random, signed_data()), OWLERR_KEY_ISLOCKED);
  EXPECT_EQ(body[17], 0);
  EXPECT_EQ(body[18], 0);
  // The key is shared by the suite, so it must be unlocked again before another test signs. The
  // checks above are non-fatal so that this line is reached.
  ASSERT_EQ(key_->unlock(nullptr, {}), 1);

  std::array<std::array<uint8_t, kRecoveryRequestSize>, 5> too_many{};
  request.recovery_requests = too_many;
  EXPECT_EQ(signature_body_size(request), OWLERR_BADPARAM);

  DeterministicRandom elg_random(3);
  auto elgamal = generate_key(kPkElgamal, 1536, true, elg_random, {});
  ASSERT_TRUE(elgamal.ok());
  SignatureSpec by_elgamal;
  // The pointer is borrowed; the generated key stays owned by the result and outlives the request.
  by_elgamal.key = elgamal.value().get();
  EXPECT_EQ(signature_body_size(by_elgamal), OWLERR_PUBKEY_UNIMP);
}

}  // namespace
}  // namespace owl

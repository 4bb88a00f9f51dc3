// Secret keys on Ed25519 and Curve25519 as a current peer exports them (protection 254,
// AES-128, iterated and salted SHA-1): unlocked by the pass phrase and checked against
// their public points; Ed25519 signatures they make verify in OpenSSL; keys made here
// read back the same.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/ec_curve.h"
#include "crypto/ec_key.h"
#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pk_algorithm.h"
#include "crypto/pubkey.h"
#include "crypto/random_source.h"
#include "crypto/x25519.h"
#include "env/errors.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

using test::Bytes;

std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Key packet bodies of the fixture, primary first.
std::vector<Bytes> secret_bodies(const char* file) {
  std::vector<Bytes> out;
  for (const test::RawPacket& p : test::split_packets(test::read_keydb_file(file)))
    if (p.tag == 5 || p.tag == 7) out.push_back(p.body);
  return out;
}

std::unique_ptr<SecKey> secret_of(const Bytes& body) {
  auto made = create_secret_key(body[5], std::span<const uint8_t>(body).subspan(6), body[0]);
  EXPECT_TRUE(made.ok()) << made.code();
  return made.ok() ? std::move(made).value() : nullptr;
}

class CountingRandom final : public RandomSource {
 public:
  const char* name() const override { return "test"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override {
    for (uint8_t& b : out) {
      state_ = state_ * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<uint8_t>(state_ >> 56);
    }
  }
  void stir() override {}
  void wipe() override {}

 private:
  uint64_t state_ = 0x2545F4914F6CDD1Du;
};

// An Ed25519 signature material (two MPIs) checked by OpenSSL over `message`.
bool openssl_verifies(const SecKey& key, std::span<const uint8_t> material, std::span<const uint8_t> message) {
  const EcPublicFields* fields = ec_public_fields(key);
  if (fields == nullptr || fields->point.size() != 33) return false;
  BigNum r, s;
  const int32_t lr = read_mpi(r, material);
  if (lr <= 0) return false;
  if (read_mpi(s, material.subspan(static_cast<size_t>(lr))) <= 0) return false;
  std::array<uint8_t, 64> sig{};
  r.export_be(std::span<uint8_t>(sig.data(), 32));
  s.export_be(std::span<uint8_t>(sig.data() + 32, 32));
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, fields->point.data() + 1, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), 64, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

TEST(Curve25519Keys, PeerSecretKeysUnlockAndSign) {
  std::vector<Bytes> bodies = secret_bodies("ed-secret.skr");
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[0][5], kPkEddsa);
  ASSERT_EQ(bodies[1][5], kPkEcdh);
  for (const Bytes& body : bodies) {
    std::unique_ptr<SecKey> key = secret_of(body);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->is_locked());
    EXPECT_EQ(key->unlock(nullptr, text("owlk tesT")), 0);
    EXPECT_TRUE(key->is_locked());
    ASSERT_EQ(key->unlock(nullptr, text("owlk test")), 1) << int(body[5]);
    EXPECT_FALSE(key->is_locked());
    if (body[5] == kPkEcdh) {
      // The stored scalar is clamped when read in the order of RFC 7748 (reversed bytes).
      const BigNum& secret = key->components()[0];
      std::array<uint8_t, 32> native{};
      secret.export_le(native);
      EXPECT_EQ(native[0] & 7, 0);
      EXPECT_EQ(native[31] & 0xC0, 0x40);
      continue;
    }
    const uint8_t digest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    std::vector<uint8_t> out(static_cast<size_t>(key->max_signature_size()));
    size_t length = 0;
    CountingRandom random;
    ASSERT_EQ(key->sign(kSha256Desc, digest, out, &length, random), 0);
    const std::span<const uint8_t> material(out.data(), length);
    EXPECT_TRUE(openssl_verifies(*key, material, digest));
    auto pub = key->make_public_key();
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(pub.value()->verify(0x10, material, kSha256Desc, digest), 1);
    uint8_t other[32] = {};
    EXPECT_EQ(pub.value()->verify(0x10, material, kSha256Desc, other), 0);
  }
}

// The shared secret of the peer's Curve25519 subkey with another key's point is what
// OpenSSL derives from the same scalar; a point of small order or of the wrong form agrees
// on nothing.
TEST(Curve25519Keys, SubkeyAgreesAsOpenSslDoes) {
  std::vector<Bytes> bodies = secret_bodies("ed-secret.skr");
  ASSERT_EQ(bodies.size(), 2u);
  std::unique_ptr<SecKey> key = secret_of(bodies[1]);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->unlock(nullptr, text("owlk test")), 1);
  const BigNum& secret = key->components()[0];
  std::array<uint8_t, 32> native{};
  secret.export_le(native);
  const EcCurve& curve = ec_curve(EcCurveId::curve25519);
  ASSERT_NE(curve.ops->agree, nullptr);

  std::array<uint8_t, 32> other{}, u{};
  other.fill(0x5A);
  x25519_public_key(u, other);
  Bytes point(33, 0x40);
  std::copy(u.begin(), u.end(), point.begin() + 1);
  SecureBytes shared;
  ASSERT_EQ(curve.ops->agree(curve, secret, point, shared), 0);
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, native.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  std::array<uint8_t, 32> theirs{};
  size_t len = 32;
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, theirs.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  EXPECT_EQ(test::to_hex(shared.data(), shared.size()), test::to_hex(theirs));

  Bytes small_order(33, 0);
  small_order[0] = 0x40;
  small_order[1] = 1;  // u = 1
  EXPECT_EQ(curve.ops->agree(curve, secret, small_order, shared), OWLERR_KEY_MPI);
  Bytes no_prefix(32);
  std::copy(u.begin(), u.end(), no_prefix.begin());
  EXPECT_EQ(curve.ops->agree(curve, secret, no_prefix, shared), OWLERR_KEY_MPI);
}

// A secret that does not belong to the point beside it is refused at unlock: the public
// point of each fixture key changed in one byte (the material still parses).
TEST(Curve25519Keys, SecretNotMatchingItsPointIsRefused) {
  for (Bytes body : secret_bodies("ed-secret.skr")) {
    // version, time, algorithm, OID length, OID, bit count (2), 0x40, then the point.
    const size_t point = 6 + 1 + body[6] + 2 + 1;
    body[point + 7] ^= 0x20;
    auto made = create_secret_key(body[5], std::span<const uint8_t>(body).subspan(6), body[0]);
    if (!made.ok()) continue;  // refused at creation is as good
    EXPECT_EQ(made.value()->unlock(nullptr, text("owlk test")), 0) << int(body[5]);
  }
}

// Keys made here: Ed25519 with a seed as secret, Curve25519 with a clamped scalar stored
// reversed; both read back from their encoded material and check against their points.
TEST(Curve25519Keys, GeneratedKeysReadBack) {
  CountingRandom random;
  struct Case {
    uint8_t algorithm;
    EcCurveId curve;
  } cases[] = {{kPkEddsa, EcCurveId::ed25519}, {kPkEcdh, EcCurveId::curve25519}};
  for (const Case& c : cases) {
    const EcCurve& curve = ec_curve(c.curve);
    auto made = generate_ec_key(c.algorithm, curve, ec_default_kdf(curve), random);
    ASSERT_TRUE(made.ok()) << made.code();
    SecKey& key = *made.value();
    const EcPublicFields* fields = ec_public_fields(key);
    ASSERT_NE(fields, nullptr);
    ASSERT_EQ(fields->point.size(), 33u);
    EXPECT_EQ(fields->point[0], 0x40);
    auto again = create_secret_key(c.algorithm, key.encoded(), 4);
    ASSERT_TRUE(again.ok()) << again.code();
    EXPECT_FALSE(again.value()->is_locked());  // unprotected and checked against the point
    if (c.algorithm == kPkEcdh) {
      std::array<uint8_t, 32> native{}, u{};
      key.components()[0].export_le(native);
      EXPECT_EQ(native[0] & 7, 0);
      EXPECT_EQ(native[31] & 0xC0, 0x40);
      x25519_public_key(u, native);
      EXPECT_EQ(test::to_hex(u), test::to_hex(fields->point.data() + 1, 32));
    }
  }
}

}  // namespace
}  // namespace owl

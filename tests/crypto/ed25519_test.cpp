// Ed25519 against RFC 8032's vectors and OpenSSL (sign here, verify there, and back).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/vector_file_util.h"

namespace owl {
namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;
using Sig = std::array<uint8_t, 64>;

std::span<const uint8_t, 32> key32(const Bytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }

Sig sign(const Bytes& seed, const Bytes& message) {
  Ed25519Secret key;
  ed25519_expand(key, key32(seed));
  Sig sig;
  ed25519_sign(sig, key, message);
  return sig;
}

bool verify(const Sig& sig, const Bytes& pub, const Bytes& message) {
  return ed25519_verify(sig, key32(pub), message);
}

TEST(Ed25519, Rfc8032Vectors) {
  auto records = read_vector_file(test_data_path("crypto/ed25519.txt"));
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    ASSERT_EQ(r.size(), 4u);
    Bytes seed = from_hex(r[0]), pub = from_hex(r[1]), message = from_hex(r[2]), expected = from_hex(r[3]);
    Ed25519Secret key;
    ed25519_expand(key, key32(seed));
    EXPECT_EQ(to_hex(key.public_key), r[1]);
    Sig sig = sign(seed, message);
    EXPECT_EQ(to_hex(sig), r[3]);
    EXPECT_TRUE(verify(sig, pub, message)) << r[3];
    // One bit changed anywhere (signature, key, message) makes it bad.
    for (size_t bit = 0; bit < 512; bit += 37) {
      Sig bad = sig;
      bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(verify(bad, pub, message)) << "signature bit " << bit;
    }
    Bytes bad_pub = pub;
    bad_pub[5] ^= 0x10;
    EXPECT_FALSE(verify(sig, bad_pub, message));
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(verify(sig, pub, longer));
  }
}

TEST(Ed25519, VerificationRefusesNonCanonicalSAndBadPoints) {
  Bytes seed = test_bytes(32, 7), message = test_bytes(50, 8);
  Ed25519Secret key;
  ed25519_expand(key, key32(seed));
  Bytes pub(key.public_key.begin(), key.public_key.end());
  Sig sig = sign(seed, message);
  ASSERT_TRUE(verify(sig, pub, message));

  // S + L satisfies the group equation as S does; it must be refused.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  Sig plus_l = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += plus_l[32 + i] + kL[i];
    plus_l[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_FALSE(verify(plus_l, pub, message)) << "S + L";

  struct Case {
    const char* pub;
    const char* what;
  } bad_keys[] = {
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p"},
      {"0200000000000000000000000000000000000000000000000000000000000000", "not on the curve"},
      {"0100000000000000000000000000000000000000000000000000000000000080", "x = 0 with the sign set"},
  };
  for (const Case& c : bad_keys) EXPECT_FALSE(verify(sig, from_hex(c.pub), message)) << c.what;

  // The cofactorless equation holds for the neutral element as key, R = (0, 1) and
  // S = 0 (RFC 8032 does not refuse such keys); R written with y = p + 1 in place of 1
  // is not an encoding we produce, so it fails.
  Sig zero_sig{};
  zero_sig[0] = 1;  // R = (0, 1), S = 0
  EXPECT_TRUE(verify(zero_sig, from_hex("0100000000000000000000000000000000000000000000000000000000000000"), message));
  // R not canonical (y = p + 1 for the neutral y = 1) is never equal to an encoding.
  Sig noncanonical = zero_sig;
  std::memcpy(noncanonical.data(),
              from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").data(), 32);
  EXPECT_FALSE(verify(noncanonical, from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
                      message));
}

struct OsslKey {
  EVP_PKEY* k = nullptr;
  ~OsslKey() { EVP_PKEY_free(k); }
};

TEST(Ed25519, AgreesWithOpenSsl) {
  for (uint32_t seed_no = 1; seed_no <= 60; ++seed_no) {
    Bytes seed = test_bytes(32, seed_no), message = test_bytes(seed_no * 7 % 300, seed_no + 100);
    OsslKey priv;
    priv.k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    ASSERT_NE(priv.k, nullptr);
    Bytes pub(32);
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(priv.k, pub.data(), &len), 1);
    Ed25519Secret key;
    ed25519_expand(key, key32(seed));
    ASSERT_EQ(to_hex(key.public_key), to_hex(pub));

    // OpenSSL signs, we verify.
    Sig theirs;
    size_t sig_len = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, priv.k), 1);
    ASSERT_EQ(EVP_DigestSign(ctx, theirs.data(), &sig_len, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    EXPECT_TRUE(verify(theirs, pub, message)) << seed_no;

    // We sign (deterministically the same), OpenSSL verifies.
    Sig ours = sign(seed, message);
    EXPECT_EQ(to_hex(ours), to_hex(theirs)) << seed_no;
    OsslKey pubkey;
    pubkey.k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
    ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pubkey.k), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, ours.data(), 64, message.data(), message.size()), 1) << seed_no;
    // And both refuse the same altered signature.
    ours[seed_no % 64] ^= 0x04;
    EXPECT_NE(EVP_DigestVerify(ctx, ours.data(), 64, message.data(), message.size()), 1);
    EXPECT_FALSE(verify(ours, pub, message));
    EVP_MD_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace owl

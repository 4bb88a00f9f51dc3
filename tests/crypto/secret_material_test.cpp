// Secret key material: unlocking keys protected by another implementation, re-encoding in
// both layouts, refusals (0) against errors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/keygen.h"
#include "crypto/mpi.h"
#include "crypto/pubkey.h"
#include "env/env.h"
#include "env/errors.h"
#include "crypto/openssl_ref_util.h"
#include "pk_util.h"

namespace owl {
namespace {

using test::DeterministicRandom;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> pass(const char* text) {
  return {reinterpret_cast<const uint8_t*>(text), std::char_traits<char>::length(text)};
}

// A secret key packet from a fixture file (old-format headers): version, algorithm and the
// material after the algorithm byte.
struct SecretPacket {
  uint8_t version = 0;
  uint8_t algorithm = 0;
  Bytes material;
};

// The n-th packet of a file whose tag is 5 or 7.
SecretPacket secret_packet(const std::string& file, int index = 0) {
  Bytes data = test::read_file(std::string(OWL_TEST_DATA_DIR) + "/crypto/keys/" + file);
  size_t pos = 0;
  while (pos < data.size()) {
    uint8_t ctb = data[pos];
    EXPECT_TRUE((ctb & 0xC0) == 0x80) << "old-format header expected";
    size_t n = size_t{1} << (ctb & 3);
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | data[pos + 1 + i];
    size_t body = pos + 1 + n;
    unsigned tag = (ctb >> 2) & 15;
    if ((tag == 5 || tag == 7) && index-- == 0) {
      SecretPacket p;
      p.version = data[body];
      size_t alg_at = body + (p.version == 4 ? 5 : 7);
      p.algorithm = data[alg_at];
      p.material.assign(data.begin() + static_cast<std::ptrdiff_t>(alg_at + 1),
                        data.begin() + static_cast<std::ptrdiff_t>(body + len));
      return p;
    }
    pos = body + len;
  }
  ADD_FAILURE() << "no secret packet " << index << " in " << file;
  return {};
}

std::unique_ptr<SecKey> load(const SecretPacket& p) {
  auto key = create_secret_key(p.algorithm, p.material, p.version);
  EXPECT_TRUE(key.ok()) << key.code();
  return key.ok() ? std::move(key).value() : nullptr;
}

void expect_same_components(const SecKey& a, const SecKey& b) {
  ASSERT_EQ(a.components().size(), b.components().size());
  for (size_t i = 0; i < a.components().size(); ++i) EXPECT_EQ(a.components()[i].compare(b.components()[i]), 0) << i;
}

// Offset of the protection byte: after the public MPIs.
size_t protection_at(const SecKey& key) { return static_cast<size_t>(public_material_length(key.algorithm(), key.encoded())); }

struct FixtureCase {
  const char* file;
  const char* clear;
  int index;
};

class Fixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(Fixture, UnlocksWithItsPassPhraseOnly) {
  const FixtureCase& c = GetParam();
  auto key = load(secret_packet(c.file, c.index));
  auto clear = load(secret_packet(c.clear, c.index));
  ASSERT_TRUE(key && clear);
  EXPECT_EQ(key->packet_version(), 4);
  EXPECT_TRUE(key->is_locked());
  EXPECT_FALSE(clear->is_locked());
  EXPECT_EQ(key->unlock(nullptr, {}), 0);
  EXPECT_EQ(key->unlock(nullptr, pass("owlk tesT")), 0);
  EXPECT_EQ(key->unlock(nullptr, pass("wrong")), 0);
  EXPECT_TRUE(key->is_locked());
  ASSERT_EQ(key->unlock(nullptr, pass("owlk test")), 1);
  EXPECT_FALSE(key->is_locked());
  expect_same_components(*key, *clear);
  key->lock();
  EXPECT_TRUE(key->is_locked());
  for (size_t i = key->public_count(); i < key->components().size(); ++i) EXPECT_TRUE(key->components()[i].is_zero());
}

INSTANTIATE_TEST_SUITE_P(Keys, Fixture,
                         ::testing::Values(FixtureCase{"dave-secret-cast5-simple.skr", "dave-secret-clear.skr", 0},
                                           FixtureCase{"dave-secret-3des-simple.skr", "dave-secret-clear.skr", 0},
                                           FixtureCase{"alice-secret-cast5-iterated.skr", "alice-secret-clear.skr", 0},
                                           FixtureCase{"alice-secret-cast5-iterated.skr", "alice-secret-clear.skr", 1}));

TEST(SecretMaterial, FixtureUnlockedKeysWork) {
  // Dave's key decrypts what its public half encrypts, and signs.
  auto dave = load(secret_packet("dave-secret-cast5-simple.skr"));
  ASSERT_TRUE(dave);
  auto pub = dave->make_public_key();
  ASSERT_TRUE(pub.ok());
  Bytes block = {3, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Bytes esk(static_cast<size_t>(pub.value()->max_encrypted_size()));
  size_t len = 0;
  DeterministicRandom random;
  ASSERT_EQ(pub.value()->encrypt(block, esk, &len, random), 0);
  esk.resize(len);
  Bytes out(64);
  size_t got = 0;
  // A locked key unlocks on demand; a wrong pass phrase is reported as locked.
  EXPECT_EQ(dave->decrypt(nullptr, esk, out, &got, pass("nope")), OWLERR_KEY_ISLOCKED);
  ASSERT_EQ(dave->decrypt(nullptr, esk, out, &got, pass("owlk test")), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)), block);
}

TEST(SecretMaterial, UnprotectedKeysRefuseAPassPhrase) {
  auto clear = load(secret_packet("dave-secret-clear.skr"));
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->unlock(nullptr, pass("owlk test")), 0);
  EXPECT_EQ(clear->unlock(nullptr, {}), 1);
}

class Reencode : public ::testing::Test {
 protected:
  static std::unique_ptr<SecKey> generate(uint8_t alg, unsigned bits) {
    DeterministicRandom random(bits + alg);
    auto made = generate_key(alg, bits, true, random, {});
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  // A copy of a key from its encoded material.
  static std::unique_ptr<SecKey> reload(const SecKey& key) {
    auto made = create_secret_key(key.algorithm(), key.encoded(), key.packet_version());
    EXPECT_TRUE(made.ok()) << made.code();
    return made.ok() ? std::move(made).value() : nullptr;
  }
};

TEST_F(Reencode, OlderRsaLayout) {
  auto key = generate(kPkRsa, 512);
  ASSERT_EQ(key->packet_version(), 3);
  DeterministicRandom random(1);
  ASSERT_EQ(key->reencode(nullptr, &random, pass("secret")), 0);
  const Bytes enc(key->encoded().begin(), key->encoded().end());
  size_t at = protection_at(*key);
  EXPECT_EQ(enc[at], 1);  // IDEA, simple string-to-key
  // d's bit count stays in clear after the 8-byte IV.
  const BigNum& d = key->components()[2];
  EXPECT_EQ((enc[at + 9] << 8) | enc[at + 10], static_cast<int>(d.bit_length()));
  // The clear checksum is the sum of the plain secret MPIs.
  unsigned sum = 0;
  for (size_t i = 2; i < 6; ++i) {
    for (uint8_t b : test::mpi_bytes(key->components()[i])) sum += b;
  }
  EXPECT_EQ((enc[enc.size() - 2] << 8) | enc.back(), static_cast<int>(sum & 0xFFFF));
  EXPECT_EQ(key->encoded_length(), enc.size());

  auto copy = reload(*key);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_locked());
  EXPECT_EQ(copy->unlock(nullptr, pass("Secret")), 0);
  ASSERT_EQ(copy->unlock(nullptr, pass("secret")), 1);
  expect_same_components(*copy, *key);

  // One changed ciphertext byte of d: refused, not an error.
  Bytes bad = enc;
  bad[at + 14] ^= 0x01;
  auto damaged = create_secret_key(kPkRsa, bad, 3);
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(damaged.value()->unlock(nullptr, pass("secret")), 0);
  // One byte after the checksum.
  Bytes longer = enc;
  longer.push_back(0);
  auto extra = create_secret_key(kPkRsa, longer, 3);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra.value()->unlock(nullptr, pass("secret")), OWLERR_KEY_LONG);
}

TEST_F(Reencode, ConfiguredCipherNeedsUserPriority) {
  auto key = generate(kPkRsa, 512);
  EnvHandle env(env_create());
  ASSERT_TRUE(env);
  ASSERT_EQ(env_set_int(env.get(), ENV_CIPHERNUM, 2, PRI_SYSTEM_FILE), 0);
  DeterministicRandom random(2);
  ASSERT_EQ(key->reencode(env.get(), &random, pass("pw")), 0);
  EXPECT_EQ(key->encoded()[protection_at(*key)], 1);
  ASSERT_EQ(env_set_int(env.get(), ENV_CIPHERNUM, 2, PRI_COMMAND_LINE), 0);
  ASSERT_EQ(key->reencode(env.get(), &random, pass("pw")), 0);
  EXPECT_EQ(key->encoded()[protection_at(*key)], 2);
  auto copy = reload(*key);
  ASSERT_EQ(copy->unlock(env.get(), pass("pw")), 1);
  expect_same_components(*copy, *key);
}

TEST_F(Reencode, StreamLayoutForDsaAndElgamal) {
  for (auto [alg, bits] : {std::pair<uint8_t, unsigned>{kPkDsa, 512}, std::pair<uint8_t, unsigned>{kPkElgamal, 1536}}) {
    auto key = generate(alg, bits);
    ASSERT_EQ(key->packet_version(), 4);
    DeterministicRandom random(3);
    ASSERT_EQ(key->reencode(nullptr, &random, pass("another pass")), 0);
    const Bytes enc(key->encoded().begin(), key->encoded().end());
    size_t at = protection_at(*key);
    EXPECT_EQ(enc[at], 254);     // SHA-1 check
    EXPECT_EQ(enc[at + 1], 7);   // AES-128
    EXPECT_EQ(enc[at + 2], 3);   // iterated and salted
    EXPECT_EQ(enc[at + 3], 2);   // SHA-1
    EXPECT_EQ(enc[at + 12], 0x60);
    // protection, cipher, 11-byte specifier, 16-byte IV, then x and its SHA-1 encrypted
    EXPECT_EQ(enc.size(), at + 1 + 1 + 11 + 16 + test::mpi_bytes(key->components().back()).size() + 20);
    auto copy = reload(*key);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->unlock(nullptr, pass("another pasS")), 0);
    ASSERT_EQ(copy->unlock(nullptr, pass("another pass")), 1);
    expect_same_components(*copy, *key);
    // Every single flipped byte of the encrypted part is refused with 0.
    for (size_t i = at + 29; i < enc.size(); ++i) {
      Bytes bad = enc;
      bad[i] ^= 0x80;
      auto damaged = create_secret_key(alg, bad, 4);
      ASSERT_TRUE(damaged.ok());
      EXPECT_EQ(damaged.value()->unlock(nullptr, pass("another pass")), 0) << i;
    }
    // Without a pass phrase: protection byte 0 and no IV; unlocks without one.
    ASSERT_EQ(key->reencode(nullptr, nullptr, {}), 0);
    EXPECT_EQ(key->encoded()[at], 0);
    auto open = reload(*key);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->is_locked());
  }
}

TEST_F(Reencode, Version4RsaUsesTheStreamLayout) {
  auto dave = load(secret_packet("dave-secret-cast5-simple.skr"));
  ASSERT_TRUE(dave);
  DeterministicRandom random(4);
  EXPECT_EQ(dave->reencode(nullptr, &random, pass("x")), OWLERR_KEY_ISLOCKED);
  ASSERT_EQ(dave->unlock(nullptr, pass("owlk test")), 1);
  ASSERT_EQ(dave->reencode(nullptr, &random, pass("new pass")), 0);
  size_t at = protection_at(*dave);
  EXPECT_EQ(dave->encoded()[at], 254);
  EXPECT_EQ(dave->encoded()[at + 1], 7);
  EXPECT_EQ(dave->encoded()[at + 2], 3);
  auto copy = reload(*dave);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->unlock(nullptr, pass("owlk test")), 0);
  ASSERT_EQ(copy->unlock(nullptr, pass("new pass")), 1);
  expect_same_components(*copy, *dave);
  // The encoded material copies out whole.
  Bytes out(copy->encoded_length());
  EXPECT_EQ(copy->copy_encoded(out), out.size());
  Bytes small(out.size() - 1, 0xAA);
  EXPECT_EQ(copy->copy_encoded(small), 0u);
  EXPECT_EQ(small, Bytes(out.size() - 1, 0xAA));
  EXPECT_EQ(out, Bytes(dave->encoded().begin(), dave->encoded().end()));
}

// Protection byte 254 (RFC 4880 section 5.5.3) laid out here byte by byte, with OpenSSL's
// SHA-1 and AES-128-CFB: public MPIs, 254, cipher 7, the iterated and salted specifier over
// SHA-1, a 16-byte IV, then the secret MPIs and their SHA-1 hash encrypted as one stream.
TEST(SecretMaterial, Sha1CheckedAes128KeyUnlocksWithItsPassPhraseOnly) {
  const SecretPacket clear = secret_packet("dave-secret-clear.skr");
  ASSERT_EQ(clear.version, 4);
  const size_t pub = static_cast<size_t>(public_material_length(clear.algorithm, clear.material));
  ASSERT_EQ(clear.material[pub], 0);
  const Bytes secret(clear.material.begin() + static_cast<std::ptrdiff_t>(pub + 1), clear.material.end() - 2);

  const Bytes salt = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const uint8_t count_byte = 0x60;  // (16 + 0) << (6 + 6) = 65536 bytes
  const std::string phrase = "a pass phrase for AES";
  Bytes stream;
  while (stream.size() < 65536) {
    stream.insert(stream.end(), salt.begin(), salt.end());
    stream.insert(stream.end(), phrase.begin(), phrase.end());
  }
  stream.resize(65536);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  ASSERT_EQ(EVP_Digest(stream.data(), stream.size(), digest, &digest_length, EVP_sha1(), nullptr), 1);
  const Bytes aes_key(digest, digest + 16);
  Bytes plain = secret;
  ASSERT_EQ(EVP_Digest(secret.data(), secret.size(), digest, &digest_length, EVP_sha1(), nullptr), 1);
  plain.insert(plain.end(), digest, digest + 20);
  const Bytes iv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  const Bytes encrypted = test::openssl_encrypt("AES-128-CFB", aes_key, iv, plain);
  ASSERT_EQ(encrypted.size(), plain.size());

  Bytes material(clear.material.begin(), clear.material.begin() + static_cast<std::ptrdiff_t>(pub));
  material.insert(material.end(), {254, 7, 3, 2});
  material.insert(material.end(), salt.begin(), salt.end());
  material.push_back(count_byte);
  material.insert(material.end(), iv.begin(), iv.end());
  material.insert(material.end(), encrypted.begin(), encrypted.end());

  auto key = create_secret_key(clear.algorithm, material, 4);
  ASSERT_TRUE(key.ok()) << key.code();
  EXPECT_TRUE(key.value()->is_locked());
  EXPECT_EQ(key.value()->unlock(nullptr, pass("a pass phrase for aes")), 0);
  EXPECT_EQ(key.value()->unlock(nullptr, {}), 0);
  EXPECT_TRUE(key.value()->is_locked());
  ASSERT_EQ(key.value()->unlock(nullptr, pass("a pass phrase for AES")), 1);
  expect_same_components(*key.value(), *load(clear));

  // A changed byte of the hash, a hash cut short, and the same material under a version 3
  // packet (whose layout has no SHA-1 check).
  Bytes bad = material;
  bad.back() ^= 0x01;
  auto damaged = create_secret_key(clear.algorithm, bad, 4);
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(damaged.value()->unlock(nullptr, pass("a pass phrase for AES")), 0);
  Bytes cut(material.begin(), material.end() - 18);
  auto short_hash = create_secret_key(clear.algorithm, cut, 4);
  ASSERT_TRUE(short_hash.ok());
  EXPECT_EQ(short_hash.value()->unlock(nullptr, pass("a pass phrase for AES")), 0);
  auto older = create_secret_key(clear.algorithm, material, 3);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older.value()->unlock(nullptr, pass("a pass phrase for AES")), OWLERR_KEY_UNSUPP);
}

// The public MPIs of a secret key are protected by nothing but the key ID; a group
// changed in them (p or g, as CFB malleability allows) must not unlock, whether the
// secret part is protected or in clear.
TEST(SecretMaterial, ChangedGroupIsRefused) {
  using Tamper = void (*)(std::vector<BigNum>&);
  struct Case {
    int index;  // in Alice's files: 0 the DSA key, 1 the ElGamal subkey
    const char* what;
    Tamper tamper;
  };
  const Case cases[] = {
      {0, "DSA g squared (still of order q)",
       [](std::vector<BigNum>& c) { ASSERT_EQ(bn_multiply(c[2], c[2], c[2]), 0); ASSERT_EQ(bn_remainder(c[2], c[2], c[0]), 0); }},
      {0, "DSA p + 2q (q still divides p - 1)",
       [](std::vector<BigNum>& c) { for (int i = 0; i < 2; ++i) ASSERT_EQ(c[0].add(c[1]), 0); }},
      {0, "DSA g of order 1", [](std::vector<BigNum>& c) { ASSERT_EQ(c[2].set_small(1), 0); }},
      {1, "ElGamal g squared",
       [](std::vector<BigNum>& c) { ASSERT_EQ(bn_multiply(c[1], c[1], c[1]), 0); ASSERT_EQ(bn_remainder(c[1], c[1], c[0]), 0); }},
      {1, "ElGamal p + 2", [](std::vector<BigNum>& c) { ASSERT_EQ(c[0].add_small(2), 0); }},
  };
  for (const Case& c : cases) {
    for (const char* file : {"alice-secret-cast5-iterated.skr", "alice-secret-clear.skr"}) {
      SecretPacket packet = secret_packet(file, c.index);
      auto good = load(packet);
      auto clear = load(secret_packet("alice-secret-clear.skr", c.index));
      ASSERT_TRUE(good && clear);
      std::vector<BigNum> pub(clear->public_count());
      for (size_t i = 0; i < pub.size(); ++i) ASSERT_EQ(pub[i].copy(clear->components()[i]), 0);
      c.tamper(pub);
      Bytes material;
      for (const BigNum& n : pub) {
        Bytes m = test::mpi_bytes(n);
        material.insert(material.end(), m.begin(), m.end());
      }
      const size_t secret_at = static_cast<size_t>(public_material_length(packet.algorithm, packet.material));
      material.insert(material.end(), packet.material.begin() + static_cast<std::ptrdiff_t>(secret_at), packet.material.end());
      auto made = create_secret_key(packet.algorithm, material, packet.version);
      if (good->is_locked()) {
        ASSERT_EQ(good->unlock(nullptr, pass("owlk test")), 1);
        ASSERT_TRUE(made.ok()) << c.what;
        EXPECT_EQ(made.value()->unlock(nullptr, pass("owlk test")), 0) << c.what;
        EXPECT_TRUE(made.value()->is_locked()) << c.what;
      } else {
        EXPECT_EQ(made.code(), OWLERR_NOMEM) << c.what << " in clear";
      }
    }
  }
}

TEST(SecretMaterialErrors, DamagedMaterial) {
  auto clear = secret_packet("dave-secret-clear.skr");
  // Cut inside the public MPIs, right before the protection byte, inside the secret part.
  size_t pub = static_cast<size_t>(public_material_length(clear.algorithm, clear.material));
  for (size_t cut : {size_t{3}, pub, pub + 5, clear.material.size() - 1}) {
    Bytes part(clear.material.begin(), clear.material.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(create_secret_key(clear.algorithm, part, 4).code(), OWLERR_NOMEM) << cut;
  }
  EXPECT_EQ(create_secret_key(12, clear.material, 4).code(), OWLERR_KEY_PKALG);
  // An unprotected secret part that fails its checks (a changed byte of d, a wrong
  // checksum) makes no key.
  for (size_t at : {pub + 5, clear.material.size() - 1}) {
    Bytes bad = clear.material;
    bad[at] ^= 0x01;
    EXPECT_EQ(create_secret_key(clear.algorithm, bad, 4).code(), OWLERR_NOMEM) << at;
  }
  // A protected key with an unknown cipher number, and with a specifier cut off.
  Bytes unknown = clear.material;
  unknown[pub] = 6;
  auto key = create_secret_key(clear.algorithm, unknown, 4);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value()->unlock(nullptr, pass("pw")), OWLERR_BAD_CIPHERNUM);
  Bytes cut(clear.material.begin(), clear.material.begin() + static_cast<std::ptrdiff_t>(pub + 4));
  cut[pub] = 255;
  cut[pub + 1] = 3;
  cut[pub + 2] = 3;
  cut[pub + 3] = 2;
  auto short_spec = create_secret_key(clear.algorithm, cut, 4);
  ASSERT_TRUE(short_spec.ok());
  EXPECT_LT(short_spec.value()->unlock(nullptr, pass("pw")), 0);
}

}  // namespace
}  // namespace owl

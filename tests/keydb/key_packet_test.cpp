/*
 * Checks how an OpenPGP key packet body is parsed, identified and measured, with keyring files on
 * disk and RSA bodies built in memory as input. A body goes to parse_key with a flag saying
 * whether it is secret, and the resulting KeyInfo and return code are compared with known values
 * or with an id computed here by SHA-1 or CRC. Damaged bodies are made by editing copies of a good
 * one, which shows at what point of the parse the identity changes from a fallback to a real one.
 * For secret bodies, public_part_length must find where the public fields stop, since the identity
 * rests on them alone.
 */
#include "keydb/key_packet.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "env/errors.h"
#include "keydb/crc32.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;

// One expected key. The index counts packets of the same tag, which is why tags 6 and 14 can both
// have index 0 in one file. Tags 5 and 7 are the secret forms of 6 and 14.
struct FixtureKey {
  const char* file;
  uint8_t tag;
  unsigned index;
  const char* key_id;
  const char* fingerprint;  // shown fingerprint (16 or 20 bytes), or "" when not listed
};

// googletest finds this by argument-dependent lookup and uses it in failure messages. The tag is
// cast to int because a uint8_t would be streamed as a character, so tag 6 would print as a
// control code.
void PrintTo(const FixtureKey& k, std::ostream* os) { *os << k.file << " tag " << int(k.tag) << " #" << k.index; }

class FixtureKeys : public testing::TestWithParam<FixtureKey> {};

TEST_P(FixtureKeys, KeyIdAndFingerprintMatchThePeer) {
  const FixtureKey& k = GetParam();
  auto packets = test::split_packets(test::read_keydb_file(k.file));
  Bytes body = test::nth_body(packets, k.tag, k.index);
  bool secret = k.tag == kTagSecretKey || k.tag == kTagSecretSubkey;
  KeyInfo info;
  EXPECT_EQ(parse_key(body, secret, info), 0);
  EXPECT_EQ(to_hex(info.key_id), k.key_id);
  EXPECT_GE(info.bits, 1024);
  EXPECT_NE(info.created, 0u);
  if (*k.fingerprint) {
    std::array<uint8_t, 20> fp{};
    int32_t n = key_fingerprint(body, secret, fp);
    // A result of zero or less must stop the test here, because a negative value cast to size_t
    // would make to_hex read far past the array. The positive value is the number of bytes filled:
    // 16 for the version 2 and 3 rows, 20 for version 4.
    ASSERT_GT(n, 0);
    EXPECT_EQ(to_hex(fp.data(), static_cast<size_t>(n)), k.fingerprint);
  }
  if (secret) {
    // The public part is exactly the public key packet's body.
    size_t pub = public_part_length(body);
    ASSERT_GT(pub, 0u);
    KeyInfo pub_info;
    // Parsing as a public key makes the boundary exact: one byte too few would be reported as
    // short and one too many as long.
    EXPECT_EQ(parse_key(std::span(body).first(pub), false, pub_info), 0);
    EXPECT_EQ(pub_info.key_id, info.key_id);
  }
}

// In the rows with a 20-byte fingerprint the key id is its last 16 hex digits. The two rows with a
// 16-byte fingerprint do not follow this, as their id comes from the modulus. Secret rows repeat
// the ids of their public counterparts, so both forms of a key must give one identity.
INSTANTIATE_TEST_SUITE_P(
    Peer, FixtureKeys,
    testing::Values(
        FixtureKey{"alice-dsa1024-elg2048.pkr", 6, 0, "6FDEFE00B55447F0", "B4580D64BB169B241BD25DD6B01456A437893AC1"},
        FixtureKey{"alice-dsa1024-elg2048.pkr", 14, 0, "12A843AEE8287623", ""},
        FixtureKey{"dave-rsa1024.pkr", 6, 0, "115CC4D2E51CFED3", "B4D49BD98C31BE1B585FE80F4B240D1D2099AA50"},
        FixtureKey{"erin-rsa2048.pkr", 6, 0, "749FBF3C9FBA9858", "6ADAD54453C3FC7C72C149B3749FBF3C9FBA9858"},
        FixtureKey{"erin-rsa2048.pkr", 14, 0, "BCE6D6992E50A6BB", ""},
        FixtureKey{"frank-two-uids.pkr", 6, 0, "0F595E1C7514C340", "56AA48BB15A8C481CA8E7DD50F595E1C7514C340"},
        FixtureKey{"alice-bob-carol.pkr", 6, 1, "BCBD609B6D20693A", "2288DE65D94F5FF2A71405B5BCBD609B6D20693A"},
        FixtureKey{"alice-bob-carol.pkr", 6, 2, "A3FE709B0B532592", "0DBFB9F1F694D28D559398DFA3FE709B0B532592"},
        FixtureKey{"alice-bob-carol.pkr", 14, 1, "F3E7A17953945574", ""},
        FixtureKey{"grace-revoked.pkr", 6, 0, "987AAB24EA9E15E3", "6AF127D8290D3AC2E5B3CD45987AAB24EA9E15E3"},
        FixtureKey{"heidi-expired.pkr", 6, 0, "FE1F0E10A9FEA215", "B464A21EA3E2D84083727C04FE1F0E10A9FEA215"},
        FixtureKey{"ivan-revoked-subkey.pkr", 6, 0, "1BB9F4721195BCFD", "F3B7BBCBA3AD3779035AB1561BB9F4721195BCFD"},
        FixtureKey{"ivan-revoked-subkey.pkr", 14, 0, "F705513F7EFE2C73", ""},
        FixtureKey{"ivan-revoked-subkey.pkr", 14, 1, "C989CC460F5775AD", ""},
        FixtureKey{"oscar-v3-rsa1024.pkr", 6, 0, "C0262A4255205B67", "9164ED8A61EADF3D26D7304C3836F469"},
        FixtureKey{"oscar-v2-rsa1024.pkr", 6, 0, "C0262A4255205B67", "9164ED8A61EADF3D26D7304C3836F469"},
        FixtureKey{"alice-secret-clear.skr", 5, 0, "6FDEFE00B55447F0", "B4580D64BB169B241BD25DD6B01456A437893AC1"},
        FixtureKey{"alice-secret-clear.skr", 7, 0, "12A843AEE8287623", ""},
        FixtureKey{"alice-secret-cast5-iterated.skr", 5, 0, "6FDEFE00B55447F0", ""},
        FixtureKey{"alice-secret-cast5-iterated.skr", 7, 0, "12A843AEE8287623", ""},
        FixtureKey{"dave-secret-clear.skr", 5, 0, "115CC4D2E51CFED3", "B4D49BD98C31BE1B585FE80F4B240D1D2099AA50"},
        FixtureKey{"dave-secret-cast5-simple.skr", 5, 0, "115CC4D2E51CFED3", ""},
        FixtureKey{"dave-secret-3des-simple.skr", 5, 0, "115CC4D2E51CFED3", ""}));

// 24 bytes with the top bit of 0xC3 set, so exactly 192 bits. It must stay odd, because an even
// modulus has its own error code.
const Bytes kModulus = from_hex("C3A1B2C3D4E5F60718293A4B5C6D7E8F9001122334455667");  // odd
const Bytes kExponent = {0x01, 0x00, 0x01};

TEST(KeyId, RsaVersionDecidesTheRule) {
  Bytes v3 = test::rsa_key_body(3, 1000, kModulus, kExponent, 30);
  Bytes v4 = test::rsa_key_body(4, 1000, kModulus, kExponent);
  KeyInfo i3, i4;
  ASSERT_EQ(parse_key(v3, false, i3), 0);
  ASSERT_EQ(parse_key(v4, false, i4), 0);
  // A version 3 id is the last eight bytes of the modulus, here 9001122334455667, with no hashing.
  EXPECT_EQ(to_hex(i3.key_id), to_hex(kModulus.data() + kModulus.size() - 8, 8));
  EXPECT_EQ(i3.validity, 30);
  EXPECT_EQ(i3.bits, 192);
  EXPECT_EQ(i3.created, 1000u);
  EXPECT_EQ(i3.algorithm, 1);
  // Version 4: the low 64 bits of SHA-1(0x99, length, body), as RFC 2440 section 11.2.
  Bytes hashed = {0x99, 0, static_cast<uint8_t>(v4.size())};
  test::append(hashed, v4);
  uint8_t md[20];
  SHA1(hashed.data(), hashed.size(), md);
  EXPECT_EQ(to_hex(i4.key_id), to_hex(md + 12, 8));
  std::array<uint8_t, 16> fp16{};
  EXPECT_EQ(fingerprint16(v4, fp16), 0);  // a version 4 key is shown by its 20 bytes
  EXPECT_EQ(fp16, (std::array<uint8_t, 16>{}));
}

// A modulus shorter than eight bytes is padded with zeros on the left: 01 03 05 fills the last
// three bytes of the id.
TEST(KeyId, ShortModulusIsRightAligned) {
  Bytes body = test::rsa_key_body(3, 1, {0x01, 0x03, 0x05}, {0x03});
  KeyInfo info;
  EXPECT_EQ(parse_key(body, false, info), 0);
  EXPECT_EQ(to_hex(info.key_id), "0000000000010305");
}

// The identity given to a body whose real id cannot be worked out: the CRC of the whole body, high
// byte first, then four zero bytes. A CRC of 0x12345678 gives 1234567800000000.
Bytes fallback_id(const Bytes& body) {
  uint32_t crc = ring_crc32(body);
  return {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
          static_cast<uint8_t>(crc), 0, 0, 0, 0};
}

struct BadKey {
  const char* name;
  Bytes body;
  bool secret;
  int32_t result;
  // Which identity must remain after the parse. kFallback is the CRC id, kZero is all zeros, and
  // kReal asserts that the id differs from the CRC id without comparing its exact value.
  enum { kFallback, kZero, kReal } id;
};

void PrintTo(const BadKey& k, std::ostream* os) { *os << k.name; }

class BadKeys : public testing::TestWithParam<BadKey> {};

TEST_P(BadKeys, GiveTheirCodeAndIdentity) {
  const BadKey& c = GetParam();
  KeyInfo info;
  EXPECT_EQ(parse_key(c.body, c.secret, info), c.result);
  if (c.id == BadKey::kFallback) {
EXPECT_EQ(to_hex(info.key_id), to_hex(fallback_id(c.body)));
}
  if (c.id == BadKey::kZero) {
EXPECT_EQ(info.key_id, KeyId{});
}
  if (c.id == BadKey::kReal) {
EXPECT_NE(to_hex(info.key_id), to_hex(fallback_id(c.body)));
}
}

// These three helpers take the body by value, so shared constants such as kV3 stay unchanged. The
// index is not range checked and must lie inside the body.
Bytes with_byte(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
Bytes plus(Bytes b, const Bytes& more) {
  test::append(b, more);
  return b;
}
// The length must not exceed the current size, since resize would then append zeros instead of
// cutting.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Must stay below kModulus and kExponent: globals in one file are initialized in order of
// definition, and this one reads both. Its 39 bytes are 8 fixed, the modulus count at 8, the
// modulus at 10 to 33, the exponent count at 34 and the exponent at 36 to 38.
const Bytes kV3 = test::rsa_key_body(3, 5, kModulus, kExponent);

// The identity depends on how far parsing gets. Until the modulus is complete it is the fallback;
// cut at 35, halfway through the exponent count, it is zero; from a full count on it is real, even
// when an error follows. In "expmpi" the first exponent byte turns from 01 to 03, making 18 bits
// where the count says 17. The same extra byte is an error in "long" but accepted in
// "secretmayrunon", where secret material may follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadKeys,
    testing::Values(
        BadKey{"version5", with_byte(kV3, 0, 5), false, OWLERR_KEY_VERSION, BadKey::kFallback},
        BadKey{"empty", {}, false, OWLERR_KEY_VERSION, BadKey::kFallback},
        BadKey{"modmpi", with_byte(kV3, 10, 0x03), false, OWLERR_KEY_MODMPI, BadKey::kFallback},
        BadKey{"shortfixed", cut(kV3, 9), false, OWLERR_KEY_SHORT, BadKey::kFallback},
        BadKey{"shortmodulus", cut(kV3, 20), false, OWLERR_KEY_SHORT, BadKey::kFallback},
        BadKey{"nocount", cut(kV3, 10 + kModulus.size() + 1), false, OWLERR_KEY_SHORT, BadKey::kZero},
        BadKey{"expmpi", with_byte(kV3, 12 + kModulus.size(), 0x03), false, OWLERR_KEY_EXPMPI, BadKey::kReal},
        BadKey{"shortexp", cut(kV3, kV3.size() - 1), false, OWLERR_KEY_SHORT, BadKey::kReal},
        BadKey{"modeven", with_byte(kV3, 9 + kModulus.size(), 0x66), false, OWLERR_KEY_MODEVEN, BadKey::kReal},
        BadKey{"expeven", with_byte(kV3, kV3.size() - 1, 0x02), false, OWLERR_KEY_EXPEVEN, BadKey::kReal},
        BadKey{"long", plus(kV3, {0}), false, OWLERR_KEY_LONG, BadKey::kReal},
        BadKey{"secretmayrunon", plus(kV3, {0}), true, 0, BadKey::kReal},
        BadKey{"unknownalgsecret", with_byte(plus(test::rsa_key_body(4, 5, kModulus, kExponent), {0}), 5, 99),
               true, OWLERR_KEY_PKALG, BadKey::kFallback}),
    [](const testing::TestParamInfo<BadKey>& i) { return std::string(i.param.name); });

TEST(ParseKey, EveryTruncationIsShortNeverACrash) {
  auto packets = test::split_packets(test::read_keydb_file("alice-secret-clear.skr"));
  for (uint8_t tag : {kTagSecretKey, kTagSecretSubkey}) {
    Bytes body = test::nth_body(packets, tag);
    KeyInfo whole;
    ASSERT_EQ(parse_key(body, true, whole), 0);
    const size_t pub = public_part_length(body);
    ASSERT_GT(pub, 0u);
    // Tries each proper prefix. With n at 0 there is no version byte, hence the version error;
    // from 1 to pub - 1 the body is short; at pub and beyond it parses, even with no secret bytes
    // at all.
    for (size_t n = 0; n < body.size(); ++n) {
      std::span<const uint8_t> part = std::span(body).first(n);
      KeyInfo info;
      int32_t rc = parse_key(part, true, info);
      std::array<uint8_t, 20> fp{};
      int32_t fp_rc = key_fingerprint(part, true, fp);
      if (n == 0) {
        EXPECT_EQ(rc, OWLERR_KEY_VERSION);
      } else if (n < pub) {
        // Cut inside the public part: short, and no public part to be found.
        EXPECT_EQ(rc, OWLERR_KEY_SHORT) << n;
        EXPECT_LT(fp_rc, 0) << n;
        EXPECT_EQ(public_part_length(part), 0u) << n;
      } else {
        // What follows the public part is not looked at here: the key and its identity are
        // those of the whole body.
        EXPECT_EQ(rc, 0) << n;
        EXPECT_EQ(info.key_id, whole.key_id) << n;
        EXPECT_EQ(public_part_length(part), pub) << n;
      }
    }
  }
}

// The low 64 bits of SHA-1 over 0x99, the two-byte length and a public key body.
std::string v4_key_id(const Bytes& body) {
  // The length is written high byte first: a 51-byte body starts the hash input with 99 00 33.
  Bytes hashed = {0x99, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  test::append(hashed, body);
  uint8_t md[20];
  SHA1(hashed.data(), hashed.size(), md);
  return to_hex(md + 12, 8);
}

// Elliptic-curve keys as RFC 6637 lays them out (a curve OID after its length byte, the
// point as an MPI, for ECDH the KDF parameters): the sample Ed25519 key of RFC 9580
// appendix A.3 and the keys of two public keyrings.
TEST(EllipticCurveKeys, ReadWithTheBitsOfTheirCurve) {
  struct Case {
    const char* file;
    uint8_t alg;
    uint16_t bits;
  } cases[] = {
      {"ed25519-v4-sample.pkr", 22, 255},        {"real/025AFE95AC9DF31B.pkr", 22, 255},
      {"real/025AFE95AC9DF31B.pkr", 18, 255},    {"real/47D37F29E62EB8FF.pkr", 19, 384},
      {"real/47D37F29E62EB8FF.pkr", 18, 384},
  };
  for (const Case& c : cases) {
    unsigned seen = 0;
    for (const auto& p : test::split_packets(test::read_keydb_file(c.file))) {
      // The tag is tested first so that other packets, such as user ids, are never indexed. Offset
      // 5 holds the algorithm in a version 4 body, after the version and the four-byte creation
      // time.
      if ((p.tag != kTagPublicKey && p.tag != kTagPublicSubkey) || p.body[5] != c.alg) continue;
      ++seen;
      KeyInfo info;
      EXPECT_EQ(parse_key(p.body, false, info), 0) << c.file;
      EXPECT_EQ(info.bits, c.bits) << c.file;
      EXPECT_EQ(info.algorithm, c.alg);
      EXPECT_EQ(to_hex(info.key_id), v4_key_id(p.body)) << c.file;
      // As the public part of a secret key body, followed by secret material.
      Bytes secret = plus(p.body, {0, 0x01, 0x01});
      EXPECT_EQ(public_part_length(secret), p.body.size()) << c.file;
      EXPECT_EQ(parse_key(secret, true, info), 0);
      EXPECT_EQ(to_hex(info.key_id), v4_key_id(p.body));
    }
    // Without this a file holding no key of the wanted algorithm would pass with nothing checked.
    EXPECT_GT(seen, 0u) << c.file;
  }
  // The primary key of a keyring file is the key its name gives.
  Bytes p384 = test::split_packets(test::read_keydb_file("real/47D37F29E62EB8FF.pkr")).at(0).body;
  KeyInfo info;
  ASSERT_EQ(parse_key(p384, false, info), 0);
  EXPECT_EQ(to_hex(info.key_id), "47D37F29E62EB8FF");
  Bytes ed = test::split_packets(test::read_keydb_file("ed25519-v4-sample.pkr")).at(0).body;
  ASSERT_EQ(parse_key(ed, false, info), 0);
  EXPECT_EQ(to_hex(info.key_id), "8CFDE12197965A9A");
  std::array<uint8_t, 20> fp{};
  ASSERT_EQ(key_fingerprint(ed, false, fp), 20);
  EXPECT_EQ(to_hex(fp), "C959BDBAFA32A2F89A153B678CFDE12197965A9A");
}

// A damaged elliptic-curve key gives its code and is still named by its fingerprint.
TEST(EllipticCurveKeys, DamagedFieldsAreReported) {
  Bytes ed = test::split_packets(test::read_keydb_file("ed25519-v4-sample.pkr")).at(0).body;
  Bytes ecdh;
  for (const auto& p : test::split_packets(test::read_keydb_file("real/025AFE95AC9DF31B.pkr"))) {
    if (p.tag == kTagPublicSubkey && p.body[5] == 18) ecdh = p.body;
  }
  ASSERT_EQ(ed[6], 9);  // OID length; the point's bit count follows the OID at 16
  ASSERT_EQ(ecdh[6], 10);
  const size_t kdf = ecdh.size() - 4;  // length 3, then 1, hash, cipher
  ASSERT_EQ(ecdh[kdf], 3);
  struct Case {
    const char* name;
    Bytes body;
    int32_t result;
    uint16_t bits;
  } cases[] = {
      {"oid_length_zero", with_byte(ed, 6, 0), OWLERR_KEY_MPI, 0},
      {"oid_length_reserved", with_byte(ed, 6, 0xFF), OWLERR_KEY_MPI, 0},
      {"oid_past_the_end", cut(ed, 12), OWLERR_KEY_SHORT, 0},
      {"unknown_curve", with_byte(ed, 15, 0x02), 0, 0},
      {"point_cut", cut(ed, ed.size() - 1), OWLERR_KEY_SHORT, 255},
      {"point_bits_wrong", with_byte(ed, 18, 0x01), OWLERR_KEY_MPI, 255},  // the prefix 0x40 is bit 263
      {"trailing_byte", plus(ed, {0}), OWLERR_KEY_LONG, 255},
      {"kdf_missing", cut(ecdh, kdf), OWLERR_KEY_SHORT, 255},
      {"kdf_cut", cut(ecdh, ecdh.size() - 1), OWLERR_KEY_SHORT, 255},
      {"kdf_reserved_byte", with_byte(ecdh, kdf + 1, 2), OWLERR_KEY_MPI, 255},
      {"kdf_too_short", with_byte(cut(ecdh, kdf + 3), kdf, 2), OWLERR_KEY_MPI, 255},
  };
  for (const Case& c : cases) {
    KeyInfo info;
    EXPECT_EQ(parse_key(c.body, false, info), c.result) << c.name;
    EXPECT_EQ(info.bits, c.bits) << c.name;
    EXPECT_EQ(to_hex(info.key_id), v4_key_id(c.body)) << c.name;
    // As a secret body only a public part that can be found names the key.
    if (c.result != 0 && c.result != OWLERR_KEY_LONG) {
      EXPECT_EQ(public_part_length(c.body), 0u) << c.name;
      EXPECT_LT(parse_key(c.body, true, info), 0) << c.name;
      EXPECT_EQ(to_hex(info.key_id), to_hex(fallback_id(c.body))) << c.name;
    }
  }
  // Shorter than the fixed fields, or an elliptic-curve algorithm in version 3: the
  // fallback identity.
  for (const Bytes& b : {cut(ed, 5), with_byte(ed, 0, 3)}) {
    KeyInfo i;
    EXPECT_LT(parse_key(b, false, i), 0);
    EXPECT_EQ(to_hex(i.key_id), to_hex(fallback_id(b)));
  }
}

// Zero means the public part cannot be found: an unsupported version, a body ending before the
// version 3 algorithm byte at offset 7, or an unknown algorithm there. With three bytes appended
// the answer stays 39, not 42.
TEST(PublicPartLength, UnknownCases) {
  EXPECT_EQ(public_part_length(with_byte(kV3, 0, 5)), 0u);
  EXPECT_EQ(public_part_length(cut(kV3, 7)), 0u);
  EXPECT_EQ(public_part_length(with_byte(kV3, 7, 99)), 0u);
  EXPECT_EQ(public_part_length(plus(kV3, {1, 2, 3})), kV3.size());
}

}  // namespace
}  // namespace owl

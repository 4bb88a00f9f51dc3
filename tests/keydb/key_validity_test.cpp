// Validity as peers see it: a key's expiry and usage come from its newest good
// self-signature, to the second; revocations, others' certifications, bad signatures and
// the unhashed area never count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keydb/key_db.h"
#include "keydb/keydb_util.h"
#include "keydb/self_sig_util.h"

namespace owl {
namespace {

using test::Bytes;
using test::SigFields;

uint32_t be32_at(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

struct Opened {
  RingPool pool;
  Ref<KeySet> db;
  KeyHandle* key = nullptr;
};

/// The ring opened as an import and checked; key is the one with the given key ID.
void open_checked(Opened& o, const Bytes& ring, const char* id) {
  auto db = keydb_open_import_buffer(o.pool, ring);
  ASSERT_TRUE(db.ok()) << db.code();
  o.db = std::move(*db);
  ASSERT_EQ(o.db->db()->check(false), 0);
  o.key = test::by_id(o.db.get(), id);
  ASSERT_NE(o.key, nullptr);
}

TEST(KeyValidity, ExpiryComesFromTheNewestGoodSelfSignature) {
  const Bytes key = test::dave_key_body();
  const Bytes uid = test::dave_user_id();
  const uint32_t c = be32_at(key, 1);  // the key's creation time
  const uint32_t e1 = 400 * 86400 + 17, e2 = 900 * 86400 + 3601;
  const struct {
    const char* what;
    std::vector<SigFields> sigs;  // in ring order after the user ID
    int64_t expires;            // 0: never
  } cases[] = {
      {"one, to the second", {{0x13, c + 100, e1, false, {}, false}}, int64_t{c} + e1},
      {"extended by a newer one", {{0x13, c + 100, e1, false, {}, false}, {0x13, c + 200, e2, false, {}, false}},
       int64_t{c} + e2},
      {"the newer one first in the ring", {{0x13, c + 200, e2, false, {}, false}, {0x10, c + 100, e1, false, {}, false}},
       int64_t{c} + e2},
      {"dropped by a newer one", {{0x13, c + 100, e1, false, {}, false}, {0x13, c + 200, {}, false, {}, false}}, 0},
      {"a newer bad one never counts", {{0x13, c + 100, e1, false, {}, false}, {0x13, c + 200, e2, false, {}, true}},
       int64_t{c} + e1},
      {"only in the unhashed area", {{0x13, c + 100, e1, true, {}, false}}, 0},
      {"a newer revocation never counts",
       {{0x13, c + 100, e1, false, {}, false}, {0x30, c + 200, e2, false, {}, false}}, int64_t{c} + e1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Bytes ring = test::packet(6, key);
    test::append(ring, test::packet(13, uid));
    for (const SigFields& s : t.sigs) {
      const Bytes sig = test::dave_signature(s, key, uid);
      ASSERT_FALSE(sig.empty());
      test::append(ring, sig);
    }
    Opened o;
    open_checked(o, ring, "11A847CD08E92B33");
    auto expires = get_time(o.key, kPropExpiration);
    ASSERT_TRUE(expires.ok());
    EXPECT_EQ(*expires, t.expires);
    auto expired = get_flag(o.key, kPropExpired);
    ASSERT_TRUE(expired.ok());
    EXPECT_EQ(*expired, t.expires != 0 && t.expires <= o.db->db()->now());
  }
}

// Another key's certification of a user ID, with a key expiration in its hashed area,
// says nothing about the key it certifies, whether or not the key's own self-signatures
// give it one.
TEST(KeyValidity, ThirdPartyExpiryIsIgnored) {
  const struct {
    const char* file;
    const char* id;
    int64_t own_expiry;  // after the key's creation, from its own self-signature; 0: none
  } cases[] = {
      {"erin-rsa2048.pkr", "749FBF3C9FBA9858", 0},
      {"heidi-expired.pkr", "FE1F0E10A9FEA215", 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes own = test::read_keydb_file(c.file);
    const auto packets = test::split_packets(own);
    const Bytes key = test::nth_body(packets, 6);
    const Bytes uid = test::nth_body(packets, 13);
    Bytes ring = own;
    // Newer than the key's own self-certification, so that only who made it keeps it out.
    const Bytes dave_cert = test::dave_signature({0x10, 0x5C000000, 1000 * 86400, false, {}, false}, key, uid);
    ASSERT_FALSE(dave_cert.empty());
    // Dave's certification right after the user ID, before any subkey.
    size_t at = 0;
    for (const auto& p : packets) {
      at += 1 + (size_t{1} << (p.tag_byte & 3)) + p.body.size();  // old-format headers
      if (p.tag == 13) break;
    }
    ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(at), dave_cert.begin(), dave_cert.end());
    test::append(ring, test::read_keydb_file("dave-rsa1024.pkr"));
    Opened o;
    open_checked(o, ring, c.id);
    const int64_t created = be32_at(key, 1);
    EXPECT_EQ(get_time(o.key, kPropExpiration).value(), c.own_expiry != 0 ? created + c.own_expiry : 0);
  }
}

// Key flags of the newest good self-signature decide what the key may be used for.
TEST(KeyValidity, KeyFlagsDecideTheUse) {
  const Bytes key = test::dave_key_body();
  const Bytes uid = test::dave_user_id();
  const uint32_t c = be32_at(key, 1);
  const struct {
    std::vector<SigFields> sigs;
    bool sign, encrypt;
  } cases[] = {
      {{{0x13, c + 100, {}, false, {}, false}}, true, true},     // no flags: the algorithm decides
      {{{0x13, c + 100, {}, false, 0x03, false}}, true, false},  // certify and sign
      {{{0x13, c + 100, {}, false, 0x0C, false}}, false, true},  // encrypt only
      {{{0x13, c + 100, {}, false, 0x0C, false}, {0x13, c + 200, {}, false, 0x02, false}}, true, false},
      {{{0x13, c + 100, {}, false, 0x02, false}, {0x13, c + 200, {}, false, 0x0C, true}}, true, false},
  };
  int n = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(n++);
    Bytes ring = test::packet(6, key);
    test::append(ring, test::packet(13, uid));
    for (const SigFields& s : t.sigs) test::append(ring, test::dave_signature(s, key, uid));
    Opened o;
    open_checked(o, ring, "11A847CD08E92B33");
    EXPECT_EQ(get_flag(o.key, kPropCanSign).value(), t.sign);
    EXPECT_EQ(get_flag(o.key, kPropCanEncrypt).value(), t.encrypt);
  }
}

}  // namespace
}  // namespace owl

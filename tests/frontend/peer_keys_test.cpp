// Keys as current peers write them, added with owlk -a and listed: binary and armored
// files of two other implementations, in the forms people pass them on (several blocks,
// mail, a key server's HTML page, no checksum line).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/owlk_run_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OwlkHome;
using testing::OwlkRun;
using testing::read_file;

std::string modern(const std::string& name) { return read_file(fs::path(OWL_TEST_DATA_DIR) / "frontend/modern" / name); }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Key IDs (low 32 bits) of the eight keys of the modern set, primaries and subkeys, as
// their writers report them.
const std::vector<std::string> kModernKeys = {
    "pub   255 8871A75D", "sub   255 65199052", "pub   256 F91D526F", "sub   256 52209EBF",
    "pub   384 D165927E", "pub   521 C0CA782B", "pub   256 D71A5616", "pub  3072 152ADC5C",
    "sub  3072 EDE77C02", "pub  2048 16E3D370", "pub  3072 EC0AA926",
};
const std::vector<std::string> kRob = {"pub  3072 152ADC5C", "sub  3072 EDE77C02", "uid  Rob RSA3072 <rob@example.org>"};
const std::vector<std::string> kRene = {"pub  2048 F232CA86", "sub  2048 4D56D3FC"};

std::string without_checksum(std::string armor) {
  size_t at = armor.find("\n=");
  if (at != std::string::npos) armor.erase(at + 1, armor.find('\n', at + 1) - at);
  return armor;
}

TEST(PeerKeys, EveryFormAddsItsKeysWithTheirIds) {
  const std::string rob = modern("rob-comment.asc");
  const std::string rene = modern("rene-second.asc");
  std::vector<std::string> both = kRob;
  both.insert(both.end(), kRene.begin(), kRene.end());
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> listed;
    const char* found;
  } cases[] = {
      {"binary", modern("modern-public.pkr"), kModernKeys, "8 matching keys found"},
      {"armored", modern("modern-public.asc"), kModernKeys, "8 matching keys found"},
      {"armored, CR LF", modern("modern-public-crlf.asc"), kModernKeys, "8 matching keys found"},
      {"no checksum line", without_checksum(modern("modern-public.asc")), kModernKeys, "8 matching keys found"},
      {"a Comment header", rob, kRob, "1 matching key found"},
      {"the second implementation", rene, kRene, "1 matching key found"},
      {"two blocks", rob + rene, both, "2 matching keys found"},
      {"in mail", "From: rob@example.org\nSubject: keys\n\nHi, mine and Rene's:\n\n" + rob + "\nand\n\n" + rene +
                      "\n-- \nRob\n",
       both, "2 matching keys found"},
      {"a key server's page", "<html><head><title>keys</title></head><body><h1>Search results</h1><pre>\n" + rob +
                                  "</pre>\n<hr>\n<pre>" + rene + "</pre></body></html>\n",
       both, "2 matching keys found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwlkHome home;
    std::ofstream(home.dir() / "keys", std::ios::binary) << c.bytes;
    OwlkRun r = home.run({"-a", (home.dir() / "keys").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, c.found)) << r.out;
    EXPECT_TRUE(has(r.err, "Keys added successfully.")) << r.err;
    const std::string listing = home.run({"-l"}).out;
    for (const std::string& line : c.listed) EXPECT_TRUE(has(listing, line)) << line << "\n" << listing;
  }
}

}  // namespace
}  // namespace owl

#include "frontend/keyring_inspect_util.h"

namespace owl {
namespace {

/// Tag and, for signatures, the class of each packet of the home's public keyring.
std::string ring_shape(const OwlkHome& home) {
  std::string out;
  for (const auto& p : testing::read_packets_without_trust(read_file(home.dir() / "pubring.pkr"))) {
    out += std::to_string(p.tag);
    if (p.tag == 2 && p.body.size() > 2) {
      out += ':';
      out += std::to_string(p.body[0] == 4 ? p.body[1] : p.body[2]);
    }
    out += " ";
  }
  return out;
}

// A revocation certificate alone in a file, as peers issue them: applied to the key on
// the keyring that issued it once it verifies over that key, and written right under the
// key; one for a key not on the keyring, or one that does not verify, is kept nowhere.
TEST(PeerKeys, StandaloneRevocationCertificate) {
  const std::vector<std::string> grace = testing::split_packets(read_file(fs::path(OWL_TEST_DATA_DIR) / "keydb/grace-revoked.pkr"));
  ASSERT_EQ(grace.size(), 4u);
  ASSERT_EQ(static_cast<uint8_t>(grace[1][3]), 0x20) << "the revocation follows the key";
  const std::string key = grace[0] + grace[2] + grace[3];
  const std::string certificate = grace[1];
  std::string forged = certificate;
  forged[forged.size() - 3] ^= 1;

  OwlkHome home;
  std::ofstream(home.dir() / "grace.pkr", std::ios::binary) << key;
  std::ofstream(home.dir() / "grace-rev.pkr", std::ios::binary) << certificate;
  std::ofstream(home.dir() / "forged.pkr", std::ios::binary) << forged;
  const std::string cert_file = (home.dir() / "grace-rev.pkr").string();

  OwlkRun r = home.run({"-a", cert_file});
  EXPECT_EQ(r.status, 106) << r.err;
  EXPECT_TRUE(has(r.err, "revocation certificate of key ID EA9E15E3, which is not on your keyring")) << r.err;
  EXPECT_EQ(ring_shape(home), "");

  ASSERT_EQ(home.run({"-a", (home.dir() / "grace.pkr").string()}).status, 0);
  const std::string unrevoked = ring_shape(home);
  EXPECT_EQ(unrevoked, "6 13 2:19 ");
  r = home.run({"-a", (home.dir() / "forged.pkr").string()});
  EXPECT_EQ(r.status, 136) << r.err;
  EXPECT_TRUE(has(r.err, "does not verify over that key; it was not kept")) << r.err;
  EXPECT_EQ(ring_shape(home), unrevoked);
  EXPECT_FALSE(has(home.run({"-l"}).out, "*REVOKED*"));

  r = home.run({"-a", cert_file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "key ID EA9E15E3 verifies: it was added")) << r.err;
  EXPECT_TRUE(has(r.err, "Keys added successfully.")) << r.err;
  EXPECT_EQ(ring_shape(home), "6 2:32 13 2:19 ");
  EXPECT_TRUE(has(home.run({"-l"}).out, "pub  1024 EA9E15E3 2018-01-16 *REVOKED*")) << home.run({"-l"}).out;

  // Armored, as peers hand them out, with no checksum line.
  std::string b64(4 * ((certificate.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(certificate.data()),
                                                 static_cast<int>(certificate.size()))));
  std::string armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: This is a revocation certificate\n\n";
  for (size_t at = 0; at < b64.size(); at += 64) armored += b64.substr(at, 64) + "\n";
  armored += "-----END PGP PUBLIC KEY BLOCK-----\n";
  std::ofstream(home.dir() / "grace-rev.asc") << armored;
  r = home.run({"-a", (home.dir() / "grace-rev.asc").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "already carries this revocation certificate")) << r.err;
  EXPECT_TRUE(has(r.err, "No keys to add.")) << r.err;
  EXPECT_EQ(ring_shape(home), "6 2:32 13 2:19 ");
}

}  // namespace
}  // namespace owl

#include <ctime>

#include "keydb/self_sig_util.h"

namespace owl {
namespace {

std::string utc_date(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

std::string bytes_text(const test::Bytes& b) { return std::string(b.begin(), b.end()); }

// Expiry, revoked user IDs and subkeys as the listing shows them: the expiry of the newest
// good self-signature (an extension counts, to the second: the UTC date of that
// instant), a user ID its key revoked marked on its line, a revoked subkey marked in its
// expiration column.
TEST(PeerKeys, ValidityInTheListing) {
  const test::Bytes key = test::dave_key_body();
  const test::Bytes uid = test::dave_user_id();
  const uint32_t created = (uint32_t{key[1]} << 24) | (uint32_t{key[2]} << 16) | (uint32_t{key[3]} << 8) | key[4];
  // One second before midnight UTC, then a day and a second later: whole days would be
  // off by one.
  const uint32_t first = static_cast<uint32_t>((int64_t{created} / 86400 + 500) * 86400 - 1 - created);
  const uint32_t extended = first + 86401 + 300 * 86400;
  auto ring_with = [&](const std::vector<test::SigFields>& sigs) {
    test::Bytes ring = test::packet(6, key);
    test::append(ring, test::packet(13, uid));
    for (const auto& s : sigs) test::append(ring, test::dave_signature(s, key, uid));
    return bytes_text(ring);
  };
  const struct {
    const char* what;
    std::string ring;
    std::string key_line;  // the start of it
    std::string uid_line;
  } cases[] = {
      {"one self-signature",
       ring_with({{0x13, created + 100, first, false, {}, false}}),
       "pub  1024 08E92B33 2018-01-11 " + utc_date(int64_t{created} + first) + " RSA",
       "uid  Dave Example <dave@example.org>\n"},
      {"extended by a newer one",
       ring_with({{0x13, created + 100, first, false, {}, false}, {0x13, created + 200, extended, false, {}, false}}),
       "pub  1024 08E92B33 2018-01-11 " + utc_date(int64_t{created} + extended) + " RSA",
       "uid  Dave Example <dave@example.org>\n"},
      {"the user ID revoked",
       ring_with({{0x13, created + 100, {}, false, {}, false}, {0x30, created + 200, {}, false, {}, false}}),
       "pub  1024 08E92B33 2018-01-11 ---------- RSA",
       "uid  Dave Example <dave@example.org>  *REVOKED*\n"},
      {"a revocation that a newer self-signature undoes",
       ring_with({{0x30, created + 100, {}, false, {}, false}, {0x13, created + 200, {}, false, {}, false}}),
       "pub  1024 08E92B33 2018-01-11 ---------- RSA", "uid  Dave Example <dave@example.org>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwlkHome home;
    std::ofstream(home.dir() / "pubring.pkr", std::ios::binary) << c.ring;
    const std::string listing = home.run({"-l"}).out;
    EXPECT_TRUE(has(listing, c.key_line)) << listing;
    EXPECT_TRUE(has(listing, c.uid_line)) << listing;
  }
  ASSERT_NE(utc_date(int64_t{created} + first), utc_date(int64_t{created} + first + 1));  // the instant is the last second

  // Ivan's revoked subkey, and his other one once its binding is gone: -c says it is
  // never used, and the key can no longer encrypt.
  OwlkHome ivan;
  ivan.put("keydb/ivan-revoked-subkey.pkr", "pubring.pkr");
  const std::string listing = ivan.run({"-l"}).out;
  EXPECT_TRUE(has(listing, "sub  1024 7EFE2C73 2018-01-17 *REVOKED*  ")) << listing;
  EXPECT_TRUE(has(listing, "sub  2048 0F5775AD 2018-01-17 ---------- ")) << listing;
  EXPECT_TRUE(has(listing, "Sign and Encrypt")) << listing;
  EXPECT_FALSE(has(ivan.run({"-c"}).out, "never used"));
  const std::vector<std::string> packets = testing::split_packets(read_file(fs::path(OWL_TEST_DATA_DIR) / "keydb/ivan-revoked-subkey.pkr"));
  ASSERT_EQ(static_cast<uint8_t>(packets.back()[0]) >> 2 & 15, 2) << "the last packet binds the second subkey";
  std::string unbound;
  for (size_t i = 0; i + 1 < packets.size(); ++i) unbound += packets[i];
  OwlkHome stripped;
  std::ofstream(stripped.dir() / "pubring.pkr", std::ios::binary) << unbound;
  const std::string check = stripped.run({"-c"}).out;
  const size_t sub = check.find("sub  2048 0F5775AD");
  ASSERT_NE(sub, std::string::npos) << check;
  const size_t next = check.find('\n', sub) + 1;
  EXPECT_EQ(check.substr(next, check.find('\n', next) - next),
            "     (no good binding signature by its key: this subkey is never used)")
      << check;
  EXPECT_TRUE(has(stripped.run({"-l"}).out, "Sign only")) << stripped.run({"-l"}).out;
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

// What -a writes already says what holds: every signature whose signer is on the keyring
// is stored checked (its trust packet), with the check made before the commit; Alice's
// certification of Bob can only be checked there, Alice being on the keyring alone.
TEST(PeerKeys, AddedSignaturesAreStoredChecked) {
  OwlkHome home;
  home.put("keydb/alice-dsa1024-elg2048.pkr", "pubring.pkr");
  OwlkRun r = home.run({"-a", (fs::path(OWL_TEST_DATA_DIR) / "frontend/bob-certified-by-alice.pkr").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto packets = testing::read_packets(read_file(home.dir() / "pubring.pkr"));
  int sigs = 0, checked = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].tag != 2) continue;
    ++sigs;
    ASSERT_LT(i + 1, packets.size());
    ASSERT_EQ(packets[i + 1].tag, 12) << "a trust packet after each signature";
    ASSERT_EQ(packets[i + 1].body.size(), 1u);
    if ((packets[i + 1].body[0] & 0x60) == 0x60) ++checked;  // checked and good
  }
  EXPECT_GT(sigs, 3);
  EXPECT_EQ(checked, sigs);
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

// User IDs in UTF-8 (RFC 4880 says they are) print as UTF-8 with +charset=utf-8 (and in
// a UTF-8 locale); escapes and invalid bytes stay escaped.
TEST(PeerKeys, Utf8UserIds) {
  test::Bytes ring = test::packet(6, test::dave_key_body());
  for (std::string uid : {std::string("J\xc3\xbcrgen M\xc3\xbcller <j@example.org>"),
                          std::string("\x1b[31mRed\xc2\x9b <red@example.org>"), std::string("Old \xe9t\xe9 <o@example.org>")}) {
    test::append(ring, test::packet(13, test::Bytes(uid.begin(), uid.end())));
  }
  OwlkHome home;
  std::ofstream(home.dir() / "pubring.pkr", std::ios::binary) << bytes_text(ring);
  const std::string plain = home.run({"-l"}).out;
  EXPECT_TRUE(has(plain, "uid  J\\303\\274rgen M\\303\\274ller <j@example.org>\n")) << plain;
  const std::string utf8 = home.run({"-l", "+charset=utf-8"}).out;
  EXPECT_TRUE(has(utf8, "uid  J\xc3\xbcrgen M\xc3\xbcller <j@example.org>\n")) << utf8;
  EXPECT_TRUE(has(utf8, "uid  \\33[31mRed\\302\\233 <red@example.org>\n")) << utf8;
  EXPECT_TRUE(has(utf8, "uid  Old \\351t\\351 <o@example.org>\n")) << utf8;
}

}  // namespace
}  // namespace owl

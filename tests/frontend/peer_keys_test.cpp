// Keys as current peers write them, added with owlk -a and listed: binary and armored
// files of two other implementations, in the forms people pass them on (several blocks,
// mail, a key server's HTML page, no checksum line).
#include <gtest/gtest.h>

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

// The packets of an old-format packet stream, each with its header.
std::vector<std::string> split_packets(const std::string& ring) {
  std::vector<std::string> out;
  for (size_t at = 0; at < ring.size();) {
    const uint8_t h = static_cast<uint8_t>(ring[at]);
    const size_t len_bytes = size_t{1} << (h & 3);
    size_t len = 0;
    for (size_t i = 0; i < len_bytes; ++i) len = len << 8 | static_cast<uint8_t>(ring[at + 1 + i]);
    out.push_back(ring.substr(at, 1 + len_bytes + len));
    at += 1 + len_bytes + len;
  }
  return out;
}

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
  const std::vector<std::string> grace = split_packets(read_file(fs::path(OWL_TEST_DATA_DIR) / "keydb/grace-revoked.pkr"));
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

  r = home.run({"-a", cert_file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "already carries this revocation certificate")) << r.err;
  EXPECT_TRUE(has(r.err, "No keys to add.")) << r.err;
  EXPECT_EQ(ring_shape(home), "6 2:32 13 2:19 ");
}

}  // namespace
}  // namespace owl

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

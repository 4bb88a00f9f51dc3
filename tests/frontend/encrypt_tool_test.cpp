// owle end to end, as built programs run in fresh homes: what it writes for each kind of
// recipient key and for pass phrases opens in owlv to exactly the plaintext, the
// session-key packets name the keys they should, and each kind of trouble ends with its
// own status and no output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/owlk_run_util.h"
#include "frontend/tool_home_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SuiteHome;
using testing::ToolResult;
using testing::write_bytes;

const std::string kModern = "frontend/modern/modern-public.pkr";
const std::string kOlder = "frontend/all-public.pkr";  // Alice (ElGamal), Grace (revoked), Heidi (expired), Ivan
const std::string kPhrase = "owlk test\n";

constexpr int kCancelled = 2, kRefused = 3, kUsage = 7, kNoPubKey = 106, kDiffer = 255, kBadParam = 253,
              kNoFile = 251, kDamaged = 32;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string secret(const std::string& who) {
  return who == "alice" ? "frontend/alice-secret-clear.skr" : "frontend/modern/" + who + "-secret.skr";
}

// A home with the modern and the older public keys and the secrets named.
struct Home : SuiteHome {
  explicit Home(const std::vector<std::string>& secrets = {}) : SuiteHome({kModern, kOlder}, [&] {
    std::vector<std::string> files;
    for (const std::string& s : secrets) files.push_back(secret(s));
    return files;
  }()) {}
};

struct Packet {
  int tag = 0;
  std::string body;
};

// The packets in front of the encrypted data (whose partial length ends the walk).
std::vector<Packet> leading_packets(const std::string& m) {
  std::vector<Packet> out;
  size_t at = 0;
  while (at < m.size()) {
    const uint8_t b = static_cast<uint8_t>(m[at]);
    if ((b & 0x80) == 0) break;
    Packet p;
    size_t length = 0, head = 0;
    if (b & 0x40) {
      p.tag = b & 0x3F;
      const uint8_t l = static_cast<uint8_t>(m[at + 1]);
      if (l >= 224) {  // a partial length: the encrypted data
        out.push_back(p);
        break;
      }
      if (l < 192) {
        length = l;
        head = 2;
      } else {
        length = ((l - 192) << 8) + static_cast<uint8_t>(m[at + 2]) + 192;
        head = 3;
      }
    } else {
      p.tag = (b >> 2) & 0x0F;
      const int type = b & 3;
      const int n = type == 0 ? 1 : type == 1 ? 2 : 4;
      for (int i = 0; i < n; ++i) length = (length << 8) | static_cast<uint8_t>(m[at + 1 + i]);
      head = 1 + n;
    }
    p.body = m.substr(at + head, length);
    out.push_back(p);
    at += head + length;
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Text with line ends to canonicalise and a line that starts with a dash.
const std::string kText = "first line  \r\n-- a dash line\nFrom the start\t \nlast line\n";

// One recipient of each public-key algorithm: the session key goes to its encryption
// subkey (named in the session-key packet with the algorithm), and only that secret
// key opens it.
TEST(EncryptTool, RoundTripForEachRecipientAlgorithm) {
  struct Case {
    const char* who;
    const char* name;
    const char* subkey_id;
    int algorithm;
  };
  const Case cases[] = {
      {"rob", "rob@example.org", "85BB06BCEDE77C02", 1},
      {"alice", "Alice", "1226585B222BF43D", 16},
      {"ed", "ed@example.org", "1164B6F865199052", 18},
      {"nia", "nia@example.org", "2433A47452209EBF", 18},
  };
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    Home home({c.who});
    write_bytes(home.at("doc.bin"), data);
    ToolResult e = home.run("owle", {"+force", "-r", c.name, "doc.bin"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has(e.err, std::string("key ID ") + c.subkey_id + " (an encryption subkey)")) << e.err;
    const std::string made = read_file(home.at("doc.bin.owl"));
    const std::vector<Packet> packets = leading_packets(made);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].tag, 1);
    ASSERT_GT(packets[0].body.size(), 10u);
    EXPECT_EQ(packets[0].body[0], 3);
    EXPECT_EQ(hex(packets[0].body.substr(1, 8)), c.subkey_id);
    EXPECT_EQ(static_cast<uint8_t>(packets[0].body[9]), c.algorithm);
    EXPECT_EQ(packets[1].tag, 18);

    ToolResult d = home.run("owlv", {"-o", "back.bin", "doc.bin.owl"}, kPhrase);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(has(d.err, "integrity protected")) << d.err;
    EXPECT_EQ(read_file(home.at("back.bin")), data);
    // Another's secret key does not open it.
    Home other({std::string(c.who) == "rob" ? "ed" : "rob"});
    write_bytes(other.at("m.owl"), made);
    EXPECT_EQ(other.run("owlv", {"m.owl"}, kPhrase).status, 34);
  }
}

// Several recipients and a pass phrase: each secret key alone opens the message, and so
// does the pass phrase without any.
TEST(EncryptTool, EveryRecipientAndThePassPhraseOpenIt) {
  Home home;
  write_bytes(home.at("doc.txt"), kText);
  ToolResult e = home.run("owle", {"+force", "-c", "-r", "rob@", "-r", "ed@", "-r", "Alice", "-r", "nia@", "doc.txt"},
                          "message phrase\nmessage phrase\n");
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(has(e.err, "and with the pass phrase")) << e.err;
  const std::string made = read_file(home.at("doc.txt.owl"));
  const std::vector<Packet> packets = leading_packets(made);
  ASSERT_EQ(packets.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(packets[i].tag, 1);
  EXPECT_EQ(packets[4].tag, 3);
  EXPECT_EQ(packets[5].tag, 18);
  for (const char* who : {"rob", "ed", "alice", "nia"}) {
    SCOPED_TRACE(who);
    Home reader({who});
    write_bytes(reader.at("m.owl"), made);
    ToolResult d = reader.run("owlv", {"-o", "out", "m.owl"}, kPhrase);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(reader.at("out")), kText);
  }
  Home nobody;
  write_bytes(nobody.at("m.owl"), made);
  ToolResult d = nobody.run("owlv", {"-o", "out", "m.owl"}, "message phrase\n");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(nobody.at("out")), kText);
}

// -c alone: a version 4 symmetric-key session-key packet, AES-256, iterated and salted
// SHA-256 at the highest count; the phrase typed twice must agree and not be empty.
TEST(EncryptTool, PassPhraseOnly) {
  Home home;
  write_bytes(home.at("doc.txt"), kText);
  ToolResult e = home.run("owle", {"-c", "doc.txt"}, "a phrase\na phrase\n");
  ASSERT_EQ(e.status, 0) << e.err;
  const std::vector<Packet> packets = leading_packets(read_file(home.at("doc.txt.owl")));
  ASSERT_EQ(packets.size(), 2u);
  ASSERT_EQ(packets[0].tag, 3);
  // version 4, AES-256 (9), S2K 3 over SHA-256 (8), 8 salt bytes, count byte 0xFF
  ASSERT_EQ(packets[0].body.size(), 13u);
  EXPECT_EQ(hex(packets[0].body.substr(0, 3)), "040903");
  EXPECT_EQ(hex(packets[0].body.substr(3, 1)), "08");
  EXPECT_EQ(hex(packets[0].body.substr(12, 1)), "FF");
  ToolResult d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, "a phrase\n");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back")), kText);

  struct Bad {
    const char* phrases;
    int status;
    const char* says;
  };
  for (const Bad& b : {Bad{"one\ntwo\n", kDiffer, "pass phrases differ"}, Bad{"\n\n", kBadParam, "empty pass phrase"},
                       Bad{"only one\n", kBadParam, "ended before"}}) {
    SCOPED_TRACE(b.phrases);
    fs::remove(home.at("doc.txt.owl"));
    ToolResult r = home.run("owle", {"-c", "doc.txt"}, b.phrases);
    EXPECT_EQ(r.status, b.status) << r.err;
    EXPECT_TRUE(has(r.err, b.says)) << r.err;
    EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  }
}

}  // namespace
}  // namespace owl

// owle end to end, as built programs run in fresh homes: what it writes for each kind of
// recipient key and for pass phrases opens in owlv to exactly the plaintext, the
// session-key packets name the keys they should, and each kind of trouble ends with its
// own status and no output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
const std::string kOlder =
    "frontend/all-public.pkr";  // Alice (ElGamal), Grace (revoked), Heidi (expired), Ivan
const std::string kPhrase = "owlk test\n";

constexpr int kCancelled = 2, kRefused = 3, kUsage = 7, kNoPubKey = 106, kDiffer = 255,
              kBadParam = 253, kNoFile = 251, kDamaged = 32;

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string secret(const std::string& who) {
  return who == "alice" ? "frontend/alice-secret-clear.skr"
                        : "frontend/modern/" + who + "-secret.skr";
}

// A home with the modern and the older public keys and the secrets named.
struct Home : SuiteHome {
  explicit Home(const std::vector<std::string>& secrets = {})
      : SuiteHome({kModern, kOlder}, [&] {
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

const std::string& kText = testing::kSampleText;

using testing::canonical_text;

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
    EXPECT_TRUE(has(e.err, std::string("key ID ") + c.subkey_id + " (an encryption subkey)"))
        << e.err;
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
  ToolResult e = home.run(
      "owle", {"+force", "-c", "-r", "rob@", "-r", "ed@", "-r", "Alice", "-r", "nia@", "doc.txt"},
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
  for (const Bad& b : {Bad{"one\ntwo\n", kDiffer, "pass phrases differ"},
                       Bad{"\n\n", kBadParam, "empty pass phrase"},
                       Bad{"only one\n", kBadParam, "ended before"}}) {
    SCOPED_TRACE(b.phrases);
    fs::remove(home.at("doc.txt.owl"));
    ToolResult r = home.run("owle", {"-c", "doc.txt"}, b.phrases);
    EXPECT_EQ(r.status, b.status) << r.err;
    EXPECT_TRUE(has(r.err, b.says)) << r.err;
    EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  }
}

// The cipher every recipient's preferences allow, best first (a key that states none takes
// AES-128, and triple DES is tacitly allowed by all); ciphernum overrides with a warning.
// Compression as the recipients prefer, none when compress is off.
TEST(EncryptTool, CipherAndCompressionChoice) {
  struct Case {
    std::vector<std::string> args;
    const char* cipher;
    const char* compression;
  };
  const std::vector<Case> cases = {
      {{"-r", "rob@"}, "AES256", "compressed (ZLIB)"},
      {{"-r", "rob@", "-r", "Oscar"}, "AES128", "compressed (ZIP)"},  // Oscar states no preferences
      {{"-r", "rob@", "-r", "Alice"}, "3DES", "compressed (ZIP)"},    // Alice's: CAST5, ...; no AES
      {{"+ciphernum=8", "-r", "rob@", "-r", "Alice"}, "AES192", "does not list AES192"},
      {{"+compress=off", "-r", "rob@"}, "AES256", "integrity protected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    SuiteHome home({kModern, kOlder, "frontend/oscar-v3-rsa1024.pkr"}, {secret("rob")});
    write_bytes(home.at("doc.txt"), kText);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "+force");
    args.push_back("doc.txt");
    ToolResult e = home.run("owle", args);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has(e.err, std::string("cipher ") + c.cipher)) << e.err;
    EXPECT_TRUE(has(e.err, c.compression)) << e.err;
    ToolResult d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, kPhrase);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(has(d.err, std::string("decrypted with ") + c.cipher + ", integrity protected"))
        << d.err;
    EXPECT_EQ(read_file(home.at("back")), kText);
  }
}

// -s signs inside the encryption as owls does, -a armors, -t writes canonical text: owlv
// reports the good signature and gives back what was meant.
TEST(EncryptTool, SignedArmoredAndTextMessages) {
  struct Case {
    std::vector<std::string> options;
    const char* file;
    const char* starts;
    std::string back;
    bool signed_;
  };
  const Case cases[] = {
      {{"-s", "-u", "rob@"}, "doc.txt.owl", "\x84", kText, true},
      {{"-a", "-t"}, "doc.txt.asc", "-----BEGIN PGP MESSAGE-----\n", canonical_text(kText), false},
      {{"-ats", "-u", "rob@", "+compress=off"},
       "doc.txt.asc",
       "-----BEGIN PGP MESSAGE-----\n",
       canonical_text(kText),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    Home home({"rob", "ed"});
    write_bytes(home.at("doc.txt"), kText);
    std::vector<std::string> args = c.options;
    for (const char* a : {"+force", "-r", "ed@", "doc.txt"}) args.push_back(a);
    ToolResult e = home.run("owle", args, kPhrase);
    ASSERT_EQ(e.status, 0) << e.err;
    const std::string made = read_file(home.at(c.file));
    EXPECT_EQ(made.substr(0, std::string(c.starts).size()), c.starts);
    ToolResult d = home.run("owlv", {"-o", "back", c.file}, kPhrase);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(home.at("back")), c.back);
    EXPECT_EQ(has(d.err, "Good signature from \"Rob RSA3072 <rob@example.org>\""), c.signed_)
        << d.err;
  }
}

// Nothing is encrypted to a key that may not take it, or that the user did not mean: each
// case has its status and leaves no output.
TEST(EncryptTool, RecipientsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"+force", "-r", "Grace"}, "", kRefused, "(key ID EA9E15E3) is revoked"},
      {{"+force", "-r", "Heidi"}, "", kRefused, "(key ID A9FEA215) has expired"},
      {{"+force", "-r", "rob@", "-r", "Heidi"}, "", kRefused, "has expired"},
      {{"+force", "-r", "Dina"}, "", kNoPubKey, "has no key that may encrypt"},
      {{"+force", "-r", "nobody"},
       "",
       kNoPubKey,
       "no key on the public keyring matches \"nobody\""},
      {{}, "", kNoPubKey, "no recipient"},
      {{"-r", "rob@"}, "n\n", kCancelled, "is not used"},
      {{"-r", "rob@"}, "", kCancelled, "is not used"},
      {{"+batchmode", "-r", "rob@"}, "y\n", kRefused, "batchmode uses no key that is not valid"},
      {{"+force", "+batchmode", "-r", "example.org"},
       "",
       kRefused,
       "keys match \"example.org\"; batchmode does not choose"},
      {{"+force", "-r", "example.org"}, "", kCancelled, "no key chosen"},
      {{"+ciphernum=5", "-r", "rob@", "+force"}, "", 241, "ciphernum 5 names no cipher"},
      {{"-u", "rob", "-r", "rob@"}, "", kUsage, "-u names the key that signs with -s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Home home({"rob"});
    write_bytes(home.at("doc.txt"), kText);
    std::vector<std::string> args = c.args;
    args.push_back("doc.txt");
    ToolResult e = home.run("owle", args, "", c.input);
    EXPECT_EQ(e.status, c.status) << e.err;
    EXPECT_TRUE(has(e.err + e.out, c.says)) << e.err;
    EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  }
  // A disabled key is refused as well; enabled again, it is used.
  Home home;
  write_bytes(home.at("doc.txt"), kText);
  ASSERT_EQ(home.run("owlk", {"-d", "Erin"}, "", "y\n").status, 0);
  ToolResult disabled = home.run("owle", {"+force", "-r", "Erin", "doc.txt"});
  EXPECT_EQ(disabled.status, kRefused) << disabled.err;
  EXPECT_TRUE(has(disabled.err, "is disabled")) << disabled.err;
  EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  // A key whose only encryption subkey is revoked (Ivan without his second subkey and its
  // binding, the last two packets) is refused.
  {
    const std::string ivan =
        read_file(fs::path(OWL_TEST_DATA_DIR) / "keydb/ivan-revoked-subkey.pkr");
    size_t at = 0, keep = 0;
    for (int packet = 0; packet < 6; ++packet) {
      const int n = 1 << (static_cast<uint8_t>(ivan[at]) & 3);
      size_t length = 0;
      for (int i = 0; i < n; ++i) length = (length << 8) | static_cast<uint8_t>(ivan[at + 1 + i]);
      at += 1 + n + length;
      keep = at;
    }
    SuiteHome alone({}, {});
    write_bytes(alone.at("pubring.pkr"), ivan.substr(0, keep));
    write_bytes(alone.at("doc.txt"), kText);
    ToolResult r = alone.run("owle", {"+force", "-r", "Ivan", "doc.txt"});
    EXPECT_EQ(r.status, kRefused) << r.err;
    EXPECT_TRUE(has(r.err, "each is revoked, expired or not bound")) << r.err;
    EXPECT_FALSE(fs::exists(alone.at("doc.txt.owl")));
  }
  // A revoked subkey is passed over for the key's other encryption subkey.
  ToolResult ivan = home.run("owle", {"+force", "-r", "Ivan", "doc.txt"});
  EXPECT_EQ(ivan.status, 0) << ivan.err;
  EXPECT_TRUE(has(ivan.err, "key ID C989CC460F5775AD (an encryption subkey)")) << ivan.err;
  EXPECT_EQ(hex(leading_packets(read_file(home.at("doc.txt.owl")))[0].body.substr(1, 8)),
            "C989CC460F5775AD");
}

// Among several keys that match, the one whose number is typed takes the message; the
// same key named twice takes it once.
TEST(EncryptTool, ChoiceAmongMatchingKeys) {
  // Of the modern keys Ed, Nia and Rob can take a message (in that order); Pia, whose
  // user ID matches "ia P" as Nia's does, cannot and is not offered.
  SuiteHome home({kModern}, {secret("nia")});
  write_bytes(home.at("doc.txt"), kText);
  ToolResult e =
      home.run("owle", {"+force", "-r", "example.org", "-r", "ia P", "doc.txt"}, "", "2\n");
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(has(e.out + e.err, "Several keys match")) << e.err;
  EXPECT_EQ(leading_packets(read_file(home.at("doc.txt.owl"))).size(), 2u);
  ToolResult d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, kPhrase);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back")), kText);
}

// A key made here is the user's own: used without a question, and with encrypttoself it
// joins every message to others, so that its owner can read what was sent.
TEST(EncryptTool, OwnKeyAndEncryptToSelf) {
  SuiteHome home({kModern}, {});
  ASSERT_EQ(
      home.run("owlk", {"-g", "ECC", "255", "Owen Own <owen@example.org>", "0", "owen pw"}).status,
      0);
  write_bytes(home.at("doc.txt"), kText);
  ToolResult own = home.run("owle", {"+batchmode", "-r", "owen@", "doc.txt"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_FALSE(has(own.out + own.err, "anyway")) << own.err;
  ToolResult d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, "owen pw\n");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back")), kText);

  fs::remove(home.at("doc.txt.owl"));
  ToolResult to_self = home.run("owle", {"+encrypttoself=on", "+force", "-r", "rob@", "doc.txt"});
  ASSERT_EQ(to_self.status, 0) << to_self.err;
  EXPECT_TRUE(has(to_self.err, "encrypting to \"Owen Own <owen@example.org>\"")) << to_self.err;
  EXPECT_EQ(leading_packets(read_file(home.at("doc.txt.owl"))).size(), 3u);
  fs::remove(home.at("back"));
  d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, "owen pw\n");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back")), kText);
  // Without a key of one's own, encrypttoself cannot be kept.
  Home none;
  write_bytes(none.at("doc.txt"), kText);
  ToolResult missing = none.run("owle", {"+encrypttoself=on", "+force", "-r", "rob@", "doc.txt"});
  EXPECT_EQ(missing.status, kNoPubKey) << missing.err;
  EXPECT_FALSE(fs::exists(none.at("doc.txt.owl")));
}

// Of two live encryption subkeys the newer takes the session key: Ed's key, made the
// user's own, gains a second Curve25519 subkey (owlk -e).
TEST(EncryptTool, NewestEncryptionSubkeyTakesIt) {
  SuiteHome home({kModern}, {secret("ed")});
  SuiteHome::Run how;
  how.phrase_fd = false;
  how.input = "y\n";
  ASSERT_EQ(home.run("owlk", {"-e", "ed"}, how).status, 0);
  how.input = "n\nn\nn\ny\nowlk test\nn\nn\nn\nn\nn\n";
  ToolResult added = home.run("owlk", {"-e", "ed"}, how);
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(has(added.err, "The new subkey has been added.")) << added.err;
  write_bytes(home.at("doc.txt"), kText);
  ToolResult e = home.run("owle", {"+batchmode", "-r", "ed@", "doc.txt"});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string id =
      hex(leading_packets(read_file(home.at("doc.txt.owl")))[0].body.substr(1, 8));
  EXPECT_NE(id, "1164B6F865199052");
  EXPECT_TRUE(has(e.err, "key ID " + id + " (an encryption subkey)")) << e.err;
  ToolResult d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, kPhrase);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back")), kText);
  // A subkey named by its key ID (long or short) or fingerprint takes the message itself;
  // the primary's ID still means the newest.
  const std::string old_fingerprint = "0AAACB4F3439E8DAB45CE9791164B6F865199052";
  for (const std::string& named : {std::string("0x1164B6F865199052"), std::string("0x65199052"),
                                   "0x" + old_fingerprint, old_fingerprint, std::string("0x") + id,
                                   std::string("0x8871A75D")}) {
    SCOPED_TRACE(named);
    e = home.run("owle", {"+batchmode", "+force", "-r", named, "doc.txt"});
    ASSERT_EQ(e.status, 0) << e.err;
    const std::string used =
        hex(leading_packets(read_file(home.at("doc.txt.owl")))[0].body.substr(1, 8));
    EXPECT_EQ(used, named == "0x8871A75D" ? id : named.find(id) != std::string::npos ? id : "1164B6F865199052");
    d = home.run("owlv", {"-o", "back", "+force", "doc.txt.owl"}, kPhrase);
    EXPECT_EQ(d.status, 0) << d.err;
  }
}

// A subkey named that is revoked, expired or may not encrypt is refused, saying which;
// no other subkey stands in for it.
TEST(EncryptTool, NamedSubkeyThatCannotTakeItIsRefused) {
  SuiteHome home({"frontend/rsa8192-eddsa-subkeys-real.pkr"}, {});
  write_bytes(home.at("doc.txt"), kText);
  struct Case {
    const char* named;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"0x73EF75E5", kRefused, "its subkey (key ID 73EF75E5) is revoked, expired"},  // revoked
      {"0x27C1DB28", kRefused, "its subkey (key ID 27C1DB28) is revoked, expired"},  // expired ECDH
      {"0xB5CA8279", kNoPubKey, "its subkey (key ID B5CA8279) may not encrypt"},     // EdDSA
      {"0xAC9DF31B", kRefused, "has encryption subkeys, but each is revoked"},        // the primary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const ToolResult e = home.run("owle", {"+batchmode", "-r", c.named, "doc.txt"});
    EXPECT_EQ(e.status, c.status) << e.err;
    EXPECT_TRUE(has(e.err, c.says)) << e.err;
    EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  }
}

bool same_files(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
      return false;
    if (x.gcount() == 0) return true;
  }
}

// Sizes: an empty file, and 100 MiB through standard input to standard output; a
// changed byte of the ciphertext is caught.
TEST(EncryptTool, EmptyFileLargeStreamAndAChangedByte) {
  Home home({"rob"});
  write_bytes(home.at("empty"), "");
  ToolResult e = home.run("owle", {"+force", "-r", "rob@", "empty"});
  ASSERT_EQ(e.status, 0) << e.err;
  ToolResult d = home.run("owlv", {"-o", "back", "empty.owl"}, kPhrase);
  EXPECT_EQ(d.status, 0) << d.err;
  ASSERT_TRUE(fs::exists(home.at("back")));
  EXPECT_EQ(fs::file_size(home.at("back")), 0u);

  {
    std::ofstream big(home.at("big"), std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int m = 0; m < 100; ++m) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7919 + m * 31) >> 5);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  SuiteHome::Run how;
  how.stdin_file = home.at("big");
  how.stdout_file = home.at("big.owl");
  e = home.run("owle", {"+force", "-r", "rob@"}, how);
  ASSERT_EQ(e.status, 0) << e.err;
  how.stdin_file = home.at("big.owl");
  how.stdout_file = home.at("big.back");
  how.phrases = kPhrase;
  d = home.run("owlv", {}, how);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(same_files(home.at("big"), home.at("big.back")));
  fs::remove(home.at("big"));
  fs::remove(home.at("big.back"));

  std::string changed = read_file(home.at("empty.owl"));
  changed[changed.size() - 30] ^= 0x20;
  write_bytes(home.at("changed.owl"), changed);
  d = home.run("owlv", {"changed.owl"}, kPhrase);
  EXPECT_EQ(d.status, kDamaged) << d.err;
  EXPECT_FALSE(fs::exists(home.at("changed")));
}

// Files that are missing or not regular are reported and the others still encrypted;
// an existing output is replaced only after the question.
TEST(EncryptTool, InputsAndOutputs) {
  Home home;
  write_bytes(home.at("a.txt"), kText);
  ToolResult e = home.run("owle", {"-c", "missing.txt", "a.txt", "."}, "pw\npw\n");
  EXPECT_EQ(e.status, kNoFile) << e.err;
  EXPECT_TRUE(has(e.err, "cannot read \"missing.txt\"")) << e.err;
  EXPECT_TRUE(has(e.err, "not a regular file")) << e.err;
  EXPECT_TRUE(fs::exists(home.at("a.txt.owl")));
  const std::string first = read_file(home.at("a.txt.owl"));
  EXPECT_EQ(home.run("owle", {"+batchmode", "-c", "a.txt"}, "pw\npw\n").status, kRefused);
  EXPECT_EQ(home.run("owle", {"-c", "a.txt"}, "pw\npw\n", "n\n").status, kCancelled);
  EXPECT_EQ(read_file(home.at("a.txt.owl")), first);
  EXPECT_EQ(home.run("owle", {"-c", "-o", "out.owl", "a.txt", "a.txt"}, "pw\npw\n").status, kUsage);
  for (const auto& entry : fs::directory_iterator(home.dir())) {
    EXPECT_FALSE(has(entry.path().filename().string(), ".owl.")) << entry.path();
  }
  // A pipe (or device) named by -o is written in place, never replaced by a file.
  ASSERT_EQ(mkfifo(home.at("pipe").c_str(), 0600), 0);
  const int reader = open(home.at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ToolResult to_pipe = home.run("owle", {"-c", "-a", "-o", "pipe", "a.txt"}, "pw\npw\n");
  EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
  std::string through(65536, '\0');
  const ssize_t n = read(reader, through.data(), through.size());
  close(reader);
  EXPECT_TRUE(n > 0 && through.starts_with("-----BEGIN PGP MESSAGE-----")) << n;
  struct stat st {};
  EXPECT_TRUE(lstat(home.at("pipe").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  // Standard input with no terminal: the pass phrase never comes from the data.
  SuiteHome::Run how;
  how.input = "pw\npw\n";
  how.phrase_fd = false;
  ToolResult piped = home.run("owle", {"-c"}, how);
  EXPECT_EQ(piped.status, kBadParam) << piped.err;
  EXPECT_TRUE(has(piped.err, "+passphrasefd=N")) << piped.err;
  EXPECT_TRUE(piped.out.empty());
}

// On a terminal: the pass phrase of -c is asked there twice (without echo), also when the
// data comes on standard input; the trust question is asked there too.
TEST(EncryptTool, QuestionsOnATerminal) {
  Home home;
  write_bytes(home.at("doc.txt"), kText);
  ToolResult e = home.run_on_terminal(
      "owle", {"-c", "doc.txt"},
      {{"Enter pass phrase:", "sesame\n"}, {"Enter pass phrase:", "sesame\n"}});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(has(e.err, "for confirmation")) << e.err;
  EXPECT_FALSE(has(e.err, "sesame")) << e.err;
  ToolResult d = home.run("owlv", {"-o", "back", "doc.txt.owl"}, "sesame\n");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back")), kText);

  ToolResult piped = home.run_on_terminal("owle", {"-c", "-r", "rob@"},
                                          {{"Use this key anyway (y/N)? ", "y\n"},
                                           {"Enter pass phrase:", "sesame\n"},
                                           {"Enter pass phrase:", "sesame\n"}},
                                          true, kText);
  ASSERT_EQ(piped.status, 0) << piped.err;
  write_bytes(home.at("piped.owl"), piped.out);
  d = home.run("owlv", {"-o", "back2", "piped.owl"}, "sesame\n");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(home.at("back2")), kText);
  // Two that differ end the run.
  ToolResult differ =
      home.run_on_terminal("owle", {"-c", "-o", "x.owl", "doc.txt"},
                           {{"Enter pass phrase:", "one\n"}, {"Enter pass phrase:", "two\n"}});
  EXPECT_EQ(differ.status, kDiffer) << differ.err;
  EXPECT_FALSE(fs::exists(home.at("x.owl")));
}

// An interrupt while the data streams through ends the run with status 15 and leaves no
// output file, finished or not.
TEST(EncryptTool, InterruptLeavesNoOutput) {
  Home home;
  const std::string chunk(1 << 20, 'x');
  ToolResult r = home.run_interrupted("owle", {"-c", "-o", "out.owl"}, "pw\npw\n", chunk,
                                      "cipher AES256", SIGINT, chunk);
  EXPECT_EQ(r.status, 15) << r.err;
  EXPECT_TRUE(has(r.err, "Stopped at user request")) << r.err;
  for (const auto& entry : fs::directory_iterator(home.dir())) {
    EXPECT_FALSE(has(entry.path().filename().string(), "out.owl")) << entry.path();
  }
  // Also while no data comes: the pipe stays open and silent after the signal.
  r = home.run_interrupted("owle", {"-c", "-o", "out.owl"}, "pw\npw\n", chunk, "cipher AES256",
                           SIGINT, "");
  EXPECT_EQ(r.status, 15) << r.err;
  EXPECT_FALSE(fs::exists(home.at("out.owl")));
  // Nor at the question whether to replace a file: the one there stays as it was.
  write_bytes(home.at("a.txt"), kText);
  write_bytes(home.at("a.txt.owl"), "keep me");
  r = home.run_interrupted("owle", {"-c", "a.txt"}, "pw\npw\n", "", "Overwrite it?", SIGINT, "y\n");
  EXPECT_EQ(r.status, 15) << r.err;
  EXPECT_EQ(read_file(home.at("a.txt.owl")), "keep me");
  for (const auto& entry : fs::directory_iterator(home.dir())) {
    EXPECT_FALSE(has(entry.path().filename().string(), "a.txt.owl.")) << entry.path();
  }
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

bool output_left(const SuiteHome& home, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(home.dir())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// owls, owle and owlv stopped while they stream: the interrupt's status (16 for a
// termination), no output file and no part of one, whether the data goes on after the
// signal, stops coming, or a second signal ends the run at once where it waits.
TEST(ToolInterrupts, StoppedWhileStreamingLeavesNothing) {
  const std::string data(4 << 20, 'p');
  std::string message;
  {
    Home maker({"alice"});
    write_bytes(maker.at("p.bin"), data);
    ASSERT_EQ(maker.run("owle", {"+force", "+compress=off", "-r", "Alice", "-o", "p.owl", "p.bin"}).status, 0);
    message = read_file(maker.at("p.owl"));
  }
  struct Tool {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const Tool tools[] = {
      {"owls", {"+compress=off", "-o", "out.x"}, data},
      {"owle", {"+force", "+compress=off", "-r", "Alice", "-o", "out.x"}, data},
      {"owlv", {"-o", "out.x"}, message},
  };
  const size_t half = 1 << 20;
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    const std::string first = t.input.substr(0, half), rest = t.input.substr(half);
    struct Case {
      int signal_number, times;
      bool more_data;
      int status;
    };
    for (const Case& c : {Case{SIGINT, 1, true, 15}, Case{SIGINT, 1, false, 15},
                          Case{SIGTERM, 1, true, 16}}) {
      SCOPED_TRACE(c.signal_number);
      SCOPED_TRACE(c.more_data);
      Home home({"alice"});
      SuiteHome::Stop stop;
      stop.wait_file = "out.x.";
      stop.signal_number = c.signal_number;
      stop.times = c.times;
      const ToolResult r = home.run_stopped(t.name, t.args, "", first, stop, c.more_data ? rest : "");
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_FALSE(output_left(home, "out.x")) << r.err;
    }
    // Two signals at once: the second may end the run before it reaches a safe point.
    Home home({"alice"});
    SuiteHome::Stop stop;
    stop.wait_file = "out.x.";
    stop.times = 2;
    for (int sig : {SIGINT, SIGTERM}) {
      stop.signal_number = sig;
      const ToolResult r = home.run_stopped(t.name, t.args, "", first, stop, "");
      EXPECT_TRUE(r.status == 15 || r.status == 16) << r.status << r.err;
      EXPECT_FALSE(output_left(home, "out.x")) << r.err;
    }
  }
}

// The settings armor and textmode stand for -a and -t, from owl.cfg or the command line;
// +armor=off overrides the file, and without either the output is binary (the stored
// preference Armor, on, is no request).
TEST(ToolSettings, ArmorAndTextmodeStandForTheirLetters) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string cfg;
    const char* made;     // the output file
    const char* begins;   // its first bytes, when armored
    bool text;            // content with CR LF line ends (clear-signed text comes back as it was)
  };
  const std::vector<std::string> owle = {"+force", "-r", "Alice"};
  const Case cases[] = {
      {"owls", {}, "", "a.txt.owl", nullptr, false},
      {"owls", {"+armor=on"}, "", "a.txt.asc", "-----BEGIN PGP MESSAGE-----", false},
      {"owls", {}, "armor = on\ntextmode = on\n", "a.txt.asc", "-----BEGIN PGP SIGNED MESSAGE-----", false},
      {"owls", {"+textmode=on"}, "", "a.txt.owl", nullptr, true},
      {"owls", {"+armor=off"}, "armor = on\n", "a.txt.owl", nullptr, false},
      {"owle", owle, "", "a.txt.owl", nullptr, false},
      {"owle", owle, "armor = on\n", "a.txt.asc", "-----BEGIN PGP MESSAGE-----", false},
      {"owle", {"+force", "+textmode=on", "-r", "Alice"}, "", "a.txt.owl", nullptr, true},
      {"owle", {"+force", "+armor=off", "-r", "Alice"}, "armor = on\n", "a.txt.owl", nullptr, false},
  };
  const std::string lines = "one\ntwo\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.cfg);
    Home home({"alice"});
    write_bytes(home.at("a.txt"), lines);
    if (!c.cfg.empty()) write_bytes(home.at("owl.cfg"), c.cfg);
    std::vector<std::string> args = c.args;
    args.push_back("a.txt");
    const ToolResult r = home.run(c.program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(home.at(c.made))) << r.err;
    EXPECT_FALSE(fs::exists(home.at(std::string(c.made).ends_with(".asc") ? "a.txt.owl" : "a.txt.asc")));
    const std::string made = read_file(home.at(c.made));
    if (c.begins != nullptr) {
      EXPECT_EQ(made.rfind(c.begins, 0), 0u) << made.substr(0, 40);
    } else {
      EXPECT_NE(static_cast<uint8_t>(made[0]) & 0x80, 0) << made.substr(0, 40);
    }
    const ToolResult back = home.run("owlv", {"-o", "back", c.made});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(home.at("back")), c.text ? "one\r\ntwo\r\n" : lines);
  }
}

// A message to two of the user's keys: the first held recipient key is asked for (three
// tries), and an empty line passes it over for the next one, named, and then for the
// message pass phrase. Three wrong pass phrases still end the search for keys.
TEST(DecryptTool, ADeclinedKeyPassesTheQuestionOn) {
  Home home({"rob", "ed"});
  write_bytes(home.at("doc.txt"), kText);
  ASSERT_EQ(home.run("owle", {"+force", "-r", "rob@", "-r", "ed@", "-o", "keys.owl", "doc.txt"}).status, 0);
  ASSERT_EQ(home.run("owle", {"+force", "-r", "rob@", "-r", "ed@", "-c", "-o", "both.owl", "doc.txt"},
                     "sesame\nsesame\n")
                .status,
            0);
  struct Case {
    const char* message;
    std::string phrases;
    int status;
    bool second_key_asked;
  };
  const Case cases[] = {
      {"keys.owl", "\n" + kPhrase, 0, true},                          // rob's passed over, ed's opens it
      {"keys.owl", "\n\n", 34, true},                                   // both passed over
      {"both.owl", "\n\nsesame\n", 0, true},                           // then the message pass phrase
      {"keys.owl", "wrong\nwrong\nwrong\n" + kPhrase, 35, false},     // three wrong: no other key
      {"both.owl", "wrong\nwrong\nwrong\nsesame\n", 0, false},       // ... but the message's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + (" " + c.phrases));
    fs::remove(home.at("out"));
    const ToolResult r = home.run("owlv", {"-o", "out", c.message}, c.phrases);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(fs::exists(home.at("out")), c.status == 0) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(read_file(home.at("out")), kText);
    }
    EXPECT_TRUE(has(r.err, "rob@example.org")) << r.err;
    EXPECT_EQ(has(r.err, "ed@example.org"), c.second_key_asked) << r.err;
    EXPECT_EQ(has(r.err, "passed over"), c.phrases[0] == '\n') << r.err;
  }
  // On a terminal the same: Return alone passes rob's key over for ed's.
  fs::remove(home.at("out"));
  const ToolResult t = home.run_on_terminal(
      "owlv", {"-o", "out", "keys.owl"},
      {{"rob@example.org", "\n"}, {"ed@example.org", kPhrase}});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(read_file(home.at("out")), kText);
}

}  // namespace
}  // namespace owl

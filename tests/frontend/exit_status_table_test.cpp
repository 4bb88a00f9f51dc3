// The exit statuses of README.md's table, one run of the owlk program per cause: a
// script must be able to tell from the status alone what happened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/keyring_inspect_util.h"
#include "frontend/owlk_run_util.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OwlkHome;
using testing::OwlkRun;

constexpr const char* kPublic = "frontend/all-public.pkr";
constexpr const char* kTrusted = "frontend/all-public-trusted.pkr";  // Alice's key axiomatic
constexpr const char* kAliceClear = "frontend/alice-secret-clear.skr";
constexpr const char* kAliceProtected = "keydb/alice-secret-cast5-iterated.skr";  // "owlk test"
constexpr const char* kMany = "many";  // a keyring of 60 keys named "Many", made below

// 60 unsigned version 4 RSA keys with a user ID each: more than the selection offers.
void put_many_keys(const OwlkHome& home) {
  test::Bytes ring;
  for (int i = 0; i < 60; ++i) {
    test::Bytes n(64, 0xC5);
    n[0] = 0xE1;
    n[62] = static_cast<uint8_t>(i);
    n[63] = 0x0B;
    test::append(ring, test::packet(6, test::rsa_key_body(4, 1514800000u + i, n, {0x01, 0x00, 0x01})));
    const std::string uid = "Many " + std::to_string(i) + " <many" + std::to_string(i) + "@example.org>";
    test::append(ring, test::packet(13, test::Bytes(uid.begin(), uid.end())));
  }
  std::ofstream(home.dir() / "pubring.pkr", std::ios::binary)
      .write(reinterpret_cast<const char*>(ring.data()), static_cast<std::streamsize>(ring.size()));
}

struct StatusCase {
  StatusCase(int status_, std::vector<std::string> args_, std::string input_, std::string pub_ = kPublic,
             std::string sec_ = kAliceClear, std::string says_ = "")
      : status(status_), args(std::move(args_)), input(std::move(input_)), pub(std::move(pub_)),
        sec(std::move(sec_)), says(std::move(says_)) {}
  int status;
  std::vector<std::string> args;
  std::string input;
  std::string pub;
  std::string sec;
  std::string says;  // printed on standard error (or output)
};

// "exists.asc" is a file of the home; "@" in an argument stands for the home directory.
const std::vector<StatusCase> kCases = {
    {0, {"-l"}, "", kPublic, kAliceClear, "matching keys found"},
    {0, {"-h"}, "", kPublic, kAliceClear, "Usage summary:"},
    {0, {"-x", "dave", "-o", "@/new.asc"}, ""},
    // 1: nothing matched.
    {1, {"-l", "nobody"}, "", kPublic, kAliceClear, "0 matching keys found"},
    {1, {"-ll", "0x12345678"}, ""},
    {1, {"-l", "dave", "nobody"}, "", kPublic, kAliceClear, "No key matches \"nobody\"."},
    {1, {"-c", "nobody"}, ""},
    {1, {"-x", "nobody", "-o", "@/nobody.asc"}, "", kPublic, kAliceClear, "No keys were selected for extraction."},
    {1, {"-r", "nobody"}, "", kPublic, kAliceClear, "No matching keys were found to be removed."},
    {1, {"-e", "nobody"}, ""},
    {1, {"-d", "0xZZ"}, ""},
    {1, {"-s", "nobody"}, ""},
    {1, {"--revoke", "nobody"}, ""},
    {1, {"--revokes", "nobody"}, ""},
    // 2: cancelled.
    {2, {"-r", "carol"}, "", kPublic, kAliceClear, "Canceled"},
    {2, {"-r", "carol", "+batchmode"}, "y\n", kPublic, kAliceClear, "Canceled"},
    {2, {"-r", "alice"}, "n\n"},
    {2, {"-d", "bob"}, "\n"},
    {2, {"-e", "dave"}, "\n", kPublic, kAliceClear, "No changes made."},
    {2, {"-e", "example"}, ""},  // the input ends before a key is chosen
    {2, {"-x", "dave", "-o", "@/exists.asc"}, "n\n", kPublic, kAliceClear, "was not overwritten"},
    {2, {"-s", "dave"}, "n\n", kPublic, kAliceClear, "Key signing canceled."},
    {2, {"--revoke", "alice"}, "n\n"},
    // 3: refused.
    {3, {"-ru", "bob"}, "", kPublic, kAliceClear, "has only one user ID"},
    {3, {"-d", "alice"}, "y\n", kTrusted, kAliceClear, "it is not disabled"},
    {3, {"-d", "grace"}, "y\n", kPublic, kAliceClear, "This key is revoked and is never used again"},
    {3, {"-d", "heidi"}, "y\n", kPublic, kAliceClear, "This key has expired"},
    {3, {"-s", "grace"}, "y\n", kPublic, kAliceClear, "cannot be certified"},
    {3, {"-x", "dave", "-o", "@/exists.asc", "+batchmode"}, "", kPublic, kAliceClear, "+force"},
    // 5: too many keys match to choose from.
    {5, {"-e", "many"}, "", kMany, "", "Too many"},
    // 7: option errors.
    {7, {"-k", "dave"}, "", kPublic, kAliceClear, "Unrecognized option: -k"},
    {7, {"-lz"}, ""},
    {7, {"--nonsense"}, ""},
    {7, {"+nonsense", "-l"}, ""},
    {7, {"-x", "dave", "-o"}, ""},
    {7, {"-s", "dave", "-u", "nobody"}, ""},
    // 14: an argument is missing.
    {14, {"-a"}, ""},
    // 15: no command.
    {15, {}, "", kPublic, kAliceClear, "Usage summary:"},
    {15, {"dave"}, ""},
    // 43: a file that may not be written.
    {43, {"-x", "dave", "-o", "/sys/owlk-status-test.asc"}, ""},
    // 105: no secret key to do it with.
    {105, {"-s", "dave"}, "y\n", kPublic, ""},
    {105, {"--revoke", "dave"}, "y\n"},
    // 141: the keyrings cannot take the change: a key pair on the one keyring of -K.
    {141, {"-K", "@/pubring.pkr", "-g", "ECC", "255", "Ann <ann@example.org>", "0", "pass"}, "", kPublic, "",
     "-K names one keyring only"},
    {141, {"-K", "@/pubring.pkr", "-g"}, "1\n", kPublic, "", "-K names one keyring only"},
    // 142: the pass phrase was wrong.
    {142, {"-s", "dave"}, "y\nwrong\n", kPublic, kAliceProtected, "The key could not be signed."},
    // 251: a file that is missing or cannot be opened.
    {251, {"-x", "dave", "-o", "@/no/such/dir/dave.asc"}, ""},
    // 253: an invalid parameter.
    {253, {"-g", "RSA", "4097", "Ann <ann@example.org>", "0", "pass"}, "", kPublic, "", "Maximum key size"},
    {253, {"-e", "dave"}, "9\n", kPublic, kAliceClear, "That answer was not understood."},
    // 255: the generic failure (the two new pass phrases differ).
    {255, {"-e", "alice"}, "n\nn\nn\nn\nn\ny\nowlk test\nnew\nother\n", kTrusted, kAliceProtected, "are different"},
};

// Statuses of the table whose causes other tests bring about: 16 (a signal) and 40 (a
// full standard output) in exit_status_test, 42 (the keyring lock) in the keyring tests,
// 17 (no settings record) only when memory runs out at start.
// -a's statuses 21, 35, 133, 200 and 212: AddCommand.MessagesAndStatuses; 106 and 136:
// PeerKeys.StandaloneRevocationCertificate. The keyring files' 134 (changed behind the
// run's back), 204 (the file size limit) and 205 (a full disk): the keyring and keyring
// access tests.
const std::set<int> kElsewhere = {16, 17, 21, 35, 40, 42, 106, 133, 134, 136, 200, 204, 205, 212};

// The packets of the home's public keyring, trust packets left out (opening the keyrings
// may store computed trust).
std::string public_packets(const OwlkHome& home) {
  std::string out;
  for (const auto& p : testing::read_packets_without_trust(testing::read_file(home.dir() / "pubring.pkr"))) {
    out += std::to_string(p.tag) + ":" + std::string(p.body.begin(), p.body.end()) + ";";
  }
  return out;
}

std::string expand(std::string arg, const fs::path& home) {
  if (!arg.empty() && arg[0] == '@') arg = home.string() + arg.substr(1);
  return arg;
}

TEST(ExitStatusTable, EveryCauseEndsWithItsStatus) {
  for (const StatusCase& c : kCases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + "| input " + c.input);
    OwlkHome home;
    if (c.pub == kMany) {
      put_many_keys(home);
    } else if (!c.pub.empty()) {
      home.put(c.pub, "pubring.pkr");
    }
    if (!c.sec.empty()) home.put(c.sec, "secring.skr");
    std::ofstream(home.dir() / "exists.asc") << "keep me\n";
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a, home.dir()));
    const std::string pub_before = public_packets(home);
    OwlkRun r = home.run(args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.says.empty()) {
      EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err << r.out;
    }
    if (c.status != 0) {
      // What failed wrote nothing: no output file, the keys as they were.
      EXPECT_EQ(testing::read_file(home.dir() / "exists.asc"), "keep me\n");
      EXPECT_FALSE(fs::exists(home.dir() / "nobody.asc"));
      EXPECT_TRUE(public_packets(home) == pub_before) << "the public keyring changed";
    }
  }
}

// A name that finds nothing among others that do: the others' keys are listed and
// extracted, the name is reported, and the status says that not everything was found.
TEST(ExitStatusTable, PartMatchesDoWhatTheyCan) {
  OwlkHome home;
  home.put(kPublic, "pubring.pkr");
  const std::string dave = home.run({"-x", "dave"}).out;
  ASSERT_NE(dave.find("-----BEGIN"), std::string::npos);
  OwlkRun r = home.run({"-x", "dave", "0xDEADBEEF"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dave);
  EXPECT_NE(r.err.find("No key matches \"0xDEADBEEF\".\n"), std::string::npos) << r.err;
  r = home.run({"-x", "nobody", "dave", "-o", (home.dir() / "part.asc").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::read_file(home.dir() / "part.asc"), dave);
  r = home.run({"-l", "carol", "nobody", "dave"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("2 matching keys found"), std::string::npos) << r.out;
  EXPECT_EQ(home.run({"-l", "carol", "dave"}).status, 0);
}

// A failure names its subject: the file and why it could not be used, the parameter that
// was wrong; an option typed wrongly is an unknown option, not a line of a file.
TEST(ExitStatusTable, MessagesNameTheirSubject) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string says;
  } cases[] = {
      {{"-x", "dave", "-o", "@/no/dir/dave.asc"}, "",
       "The file could not be opened.\n  \"@/no/dir/dave.asc\": No such file or directory\n"},
      {{"-g", "RSA", "2048", std::string(300, 'u'), "0", "pass"}, "",
       "Invalid parameter.\n  The user ID has 300 bytes; at most 255 are allowed.\n"},
      {{"-g"}, "2\n2048\n", "Invalid parameter.\n  The input ended before the user ID was given.\n"},
      {{"--frobnicate", "-l"}, "", "Unrecognized option: --frobnicate\n"},
      {{"--verbose=x", "-l"}, "", "command line: Unrecognized argument to integer option verbose: x\n"},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    home.put(kPublic, "pubring.pkr");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a, home.dir()));
    OwlkRun r = home.run(args, c.input);
    std::string says = c.says;
    for (size_t at; (at = says.find('@')) != std::string::npos;) says.replace(at, 1, home.dir().string());
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("line 0"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 0);
  }
}

// Every status README.md documents has a case above (or is shown by the tests named in
// kElsewhere), and every status used above is documented.
TEST(ExitStatusTable, MatchesTheReadme) {
  std::ifstream in(fs::path(OWL_TEST_DATA_DIR).parent_path().parent_path() / "README.md");
  ASSERT_TRUE(in) << "README.md";
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t from = readme.find("\n## Exit statuses\n");
  ASSERT_NE(from, std::string::npos);
  const size_t to = readme.find("\n## ", from + 1);
  const std::string section = readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
  std::set<int> documented;
  const std::regex row(R"(\n\| (\d+) \|)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it) {
    documented.insert(std::stoi((*it)[1]));
  }
  ASSERT_FALSE(documented.empty());
  std::set<int> tested = kElsewhere;
  for (const StatusCase& c : kCases) tested.insert(c.status);
  EXPECT_EQ(tested, documented);
}

}  // namespace
}  // namespace owl

// owlk -e run as a program: owner trust of another key, and the questions on one's own
// key (axiomatic state, a new user ID, the pass phrase, the default key), answered from a
// pipe and on a terminal. A change that fails leaves both keyrings as they were.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/errors.h"
#include "frontend/keyring_inspect_util.h"
#include "frontend/owlk_run_util.h"
#include "keydb/key_ops.h"

namespace owl {
namespace {

using testing::HomeKeyrings;
using testing::OwlkHome;
using testing::OwlkRun;
using testing::read_file;

const char* const kAliceSecret = "keydb/alice-secret-cast5-iterated.skr";

// A home with Alice as the user's own (axiomatic) key, her secret protected by
// "owlk test"; opened once so that its trust is written.
void own_key_home(OwlkHome& home) {
  home.put("frontend/all-public-trusted.pkr", "pubring.pkr");
  home.put(kAliceSecret, "secring.skr");
  ASSERT_EQ(home.run({"-l"}).status, 0);
}

std::string both_rings(const OwlkHome& home) {
  return read_file(home.dir() / "pubring.pkr") + read_file(home.dir() / "secring.skr");
}

// The owner-trust bits of the first key's trust packet on the public keyring.
int first_owner_trust(const OwlkHome& home) {
  const auto packets = testing::read_packets(read_file(home.dir() / "pubring.pkr"));
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    if (packets[i].tag == 6 && packets[i + 1].tag == 12 && !packets[i + 1].body.empty()) {
      return packets[i + 1].body[0] & 7;
    }
  }
  return -1;
}

TEST(EditCommand, OwnerTrustOfAnotherKey) {
  const struct {
    std::string answer;
    int trust;         // stored afterwards; -1: as before
    std::string word;  // in the check report
    std::string text;
    int status;
  } cases[] = {
      {"", -1, "untrusted", "No changes made.\n", 2},  // cancelled
      {"9", -1, "untrusted", "That answer was not understood.\nNo changes made.\nInvalid parameter.\n", 253},
      {"1", 1, "untrusted", "(1-4, or Enter to leave it as it is): 1\n", 0},  // unknown reads as 2
      {"2", 2, "untrusted", ": 2\n", 0},
      {"3", 5, "marginal", ": 3\n", 0},
      {"4", 6, "complete", ": 4\n", 0},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    home.put("keydb/dave-rsa1024.pkr", "pubring.pkr");
    ASSERT_EQ(home.run({"-l"}).status, 0);
    const int before = first_owner_trust(home);
    OwlkRun r = home.run({"-e", "dave"}, c.answer + "\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("\n  1024 bits, Key ID 08E92B33, created 2018-01-11\n   \"Dave Example <dave@example.org>\"\n\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << r.err;  // no secret: the trust question only
    EXPECT_TRUE(r.err.ends_with(c.text)) << r.err;
    EXPECT_EQ(first_owner_trust(home), c.trust < 0 ? before : c.trust) << c.answer;
    OwlkRun checked = home.run({"-c", "dave"});
    EXPECT_NE(checked.out.find("  08E92B33 " + c.word + " "), std::string::npos) << c.answer << checked.out;
  }

  // A revoked key takes no owner trust: the failure is reported and is the status.
  OwlkHome home;
  home.put("keydb/grace-revoked.pkr", "pubring.pkr");
  ASSERT_EQ(home.run({"-l"}).status, 0);
  const std::string before = read_file(home.dir() / "pubring.pkr");
  OwlkRun r = home.run({"-e", "grace"}, "4\n");
  EXPECT_EQ(r.status, OWLERR_BADPARAM & 0xFF) << r.err;
  EXPECT_NE(r.err.find("The trust of this key could not be set.\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(home.dir() / "pubring.pkr"), before);
}

TEST(EditCommand, OwnKeyQuestions) {
  // No to everything: nothing changes, and the keyrings are still written.
  {
    OwlkHome home;
    own_key_home(home);
    OwlkRun r = home.run({"-e", "alice"}, "n\nn\nn\nn\nn\nn\nn\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("[y/N] n\nKeyrings updated.\n")) << r.err;
    EXPECT_NE(home.run({"-l", "alice"}).out.find("sec+ 1024 65A36D5D"), std::string::npos);
  }
  // Not axiomatic any more; then, as a key whose secret is held, axiomatic again.
  {
    OwlkHome home;
    own_key_home(home);
    OwlkRun r = home.run({"-e", "alice"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("Keyrings updated.\n")) << r.err;
    EXPECT_NE(home.run({"-l", "alice"}).out.find("sec  1024 65A36D5D"), std::string::npos);
    r = home.run({"-e", "alice"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Make it one of your ultimately trusted (axiomatic) keys? [y/N] "), std::string::npos);
    EXPECT_TRUE(r.err.ends_with("Public keyring updated.\n")) << r.err;
    EXPECT_NE(home.run({"-l", "alice"}).out.find("sec+ 1024 65A36D5D"), std::string::npos);
  }
  // A new user ID and a new pass phrase for the key and its subkey.
  {
    OwlkHome home;
    own_key_home(home);
    OwlkRun r = home.run({"-e", "alice"},
                         "n\ny\nAlice Two <alice2@example.org>\nowlk test\nn\nn\nn\ny\nowlk test\nnew pw\nnew pw\nn\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Changing the pass phrase of the main key...\nChanging the pass phrase of a subkey...\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("Keyrings updated.\n")) << r.err;
    OwlkRun checked = home.run({"-c", "alice"});
    EXPECT_NE(checked.out.find("uid  Alice Two <alice2@example.org>\nSIG!      65A36D5D"), std::string::npos)
        << checked.out;
    HomeKeyrings rings(home.dir());
    KeyHandle* key = rings.key("alice@example.org");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->subkeys().size(), 1u);
    EXPECT_EQ(rings.unlock(key, "new pw"), 0);
    EXPECT_EQ(rings.unlock(key->subkeys()[0], "new pw"), 0);
    EXPECT_EQ(rings.unlock(key, "owlk test"), OWLERR_KEYDB_BADPASSPHRASE);
    EXPECT_EQ(rings.unlock(key->subkeys()[0], "owlk test"), OWLERR_KEYDB_BADPASSPHRASE);
  }
}

// An Ed25519 key of a current peer, with its Curve25519 subkey: made axiomatic, then a new

// With passphrasefd, the new pass phrase of -g and -e and its confirmation are the next two
// lines of that descriptor (the console is not asked for them); a descriptor that ends
// before both fails the command and changes nothing.
TEST(EditCommand, NewPassPhrasesFromTheDescriptorOfPassphrasefd) {
  const struct {
    bool edit;         // -e on Alice's key, else -g of a new key
    std::string fd_lines;
    int status;
    std::string phrase;  // what unlocks the key afterwards
  } cases[] = {
      {true, "owlk test\nnew pw\nnew pw\n", 0, "new pw"},
      {true, "owlk test\nnew pw\n", 253, "owlk test"},
      {false, "gen pw\ngen pw\n", 0, "gen pw"},
      {false, "gen pw\nother\ngen pw\ngen pw\n", 0, "gen pw"},  // a pair that differs takes the next
      {false, "gen pw\n", 253, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd_lines);
    OwlkHome home;
    if (c.edit) own_key_home(home);
    const std::string before = both_rings(home);
    std::ofstream(home.dir() / "phrases") << c.fd_lines;
    const int fd = ::open((home.dir() / "phrases").c_str(), O_RDONLY);  // inherited by the run
    ASSERT_GE(fd, 3);
    const std::string setting = "+passphrasefd=" + std::to_string(fd);
    // The console answers the questions only; nothing on it is a pass phrase.
    OwlkRun r = c.edit ? home.run({setting, "-e", "alice"}, "n\nn\nn\nn\nn\ny\nn\n")
                       : home.run({setting, "-g", "RSA", "2048", "Ivy <ivy@example.org>", "0", "?"}, "");
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("Enter pass phrase"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pw"), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(both_rings(home), before);
      continue;
    }
    HomeKeyrings rings(home.dir());
    KeyHandle* key = rings.key(c.edit ? "alice@example.org" : "ivy@example.org");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(rings.unlock(key, c.phrase), 0);
  }
}

// user ID signed by it and a new pass phrase for both secrets.
TEST(EditCommand, Ed25519KeyTakesAUserIdAndANewPassPhrase) {
  OwlkHome home;
  home.put("keydb/modern-public.pkr", "pubring.pkr");
  home.put("keydb/ed-secret.skr", "secring.skr");
  ASSERT_EQ(home.run({"-e", "ed"}, "y\n").status, 0);
  OwlkRun r = home.run({"-e", "ed"}, "n\ny\nEd Two <ed2@example.org>\nowlk test\nn\nn\nn\ny\nowlk test\nnew pw\nnew pw\nn\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Changing the pass phrase of the main key...\nChanging the pass phrase of a subkey...\n"),
            std::string::npos)
      << r.err;
  OwlkRun checked = home.run({"-c", "ed"});
  EXPECT_NE(checked.out.find("uid  Ed Two <ed2@example.org>\nSIG!      8871A75D"), std::string::npos) << checked.out;
  HomeKeyrings rings(home.dir());
  KeyHandle* key = rings.key("ed@example.org");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->subkeys().size(), 1u);
  EXPECT_EQ(rings.unlock(key, "new pw"), 0);
  EXPECT_EQ(rings.unlock(key->subkeys()[0], "new pw"), 0);
  EXPECT_EQ(rings.unlock(key, "owlk test"), OWLERR_KEYDB_BADPASSPHRASE);
}

// An Ed25519 key takes a new Curve25519 subkey (no size asked: the curve decides), bound
// by an EdDSA signature that says it encrypts, and revokes its old one.
TEST(EditCommand, Ed25519KeyAddsACurve25519SubkeyAndRevokesTheOld) {
  OwlkHome home;
  home.put("keydb/modern-public.pkr", "pubring.pkr");
  home.put("keydb/ed-secret.skr", "secring.skr");
  ASSERT_EQ(home.run({"-e", "ed"}, "y\n").status, 0);
  OwlkRun r = home.run({"-e", "ed"}, "n\nn\nn\ny\nowlk test\ny\nowlk test\nn\nn\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The new subkey has been added.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Size of the new subkey"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The subkey has been revoked.\n"), std::string::npos) << r.err;
  const std::vector<uint8_t> curve25519 = {0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
  int new_subkeys = 0, bindings = 0, revocations = 0;
  for (const auto& p : testing::read_packets_without_trust(read_file(home.dir() / "pubring.pkr"))) {
    if (p.tag == 14 && p.body.size() > 17 && p.body[5] == 18 &&
        std::equal(curve25519.begin(), curve25519.end(), p.body.begin() + 6)) {
      ++new_subkeys;
    }
    if (p.tag != 2) continue;
    const testing::SigView sig = testing::view_signature(p.body);
    if (sig.pk_algorithm != 22 || sig.version != 4) continue;
    if (sig.type == 0x18 && sig.sub(27) != nullptr && (*sig.sub(27))[0] == 0x0C) ++bindings;
    if (sig.type == 0x28) ++revocations;
  }
  EXPECT_EQ(new_subkeys, 2);  // the fixture's and the new one
  EXPECT_EQ(bindings, 2);
  EXPECT_EQ(revocations, 1);
  HomeKeyrings rings(home.dir());
  KeyHandle* key = rings.key("ed@example.org");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->subkeys().size(), 2u);
  for (SubKeyHandle* sub : key->subkeys()) EXPECT_EQ(rings.unlock(sub, "owlk test"), 0);
}

// A Curve25519 subkey is an encryption subkey like any other: the listing says the key
// encrypts, and a new validity reaches the subkey's binding too (it kept the old one,
// never expiring, while the key expired).
TEST(EditCommand, Ed25519KeyValidityReachesItsCurve25519Subkey) {
  OwlkHome home;
  home.put("keydb/modern-public.pkr", "pubring.pkr");
  home.put("keydb/ed-secret.skr", "secring.skr");
  ASSERT_EQ(home.run({"-e", "ed"}, "y\n").status, 0);
  OwlkRun listed = home.run({"-l", "ed"});
  EXPECT_NE(listed.out.find("8871A75D 2026-01-05 ---------- EdDSA           Sign and Encrypt"), std::string::npos)
      << listed.out;
  OwlkRun r = home.run({"-e", "ed"}, "n\nn\ny\n30\nowlk test\nn\nn\nn\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::tm tm{};
  const std::time_t soon = std::time(nullptr) + 30 * 86400;
  ASSERT_NE(gmtime_r(&soon, &tm), nullptr);
  char date[16];
  ASSERT_GT(std::strftime(date, sizeof date, "%Y-%m-%d", &tm), 0u);
  listed = home.run({"-l", "ed"});
  EXPECT_NE(listed.out.find("8871A75D 2026-01-05 " + std::string(date) + " EdDSA"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("65199052 2026-01-05 " + std::string(date) + " ECDH"), std::string::npos) << listed.out;
}

// The key shown before the questions and the pass phrase prompt show a UTF-8 user ID as
// the listing does: as it is where UTF-8 is shown, escaped elsewhere.
TEST(EditCommand, UserIdsShownAsTheListingShowsThem) {
  OwlkHome home;
  ASSERT_EQ(home.run({"-g", "ECC", "255", "J\xC3\xB6rg <jorg@example.org>", "0", "pw"}).status, 0);
  const struct {
    const char* charset;
    std::string shown;
  } cases[] = {{"+charset=utf-8", "\"J\xC3\xB6rg <jorg@example.org>\""},
               {"+charset=cp850", "\"J\\303\\266rg <jorg@example.org>\""}};
  for (const auto& c : cases) {
    OwlkRun r = home.run({"-e", "jorg", c.charset}, "n\nn\ny\n0\npw\nn\nn\nn\nn\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n   " + c.shown + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pass phrase of the secret key of " + c.shown + " (key ID"), std::string::npos) << r.err;
  }
}

// The default key outlasts the run: its key ID replaces the myname line of owl.cfg, every
// other line stays as it was.
TEST(EditCommand, DefaultKeyIsSavedInTheSettings) {
  OwlkHome home;
  own_key_home(home);
  {
    std::ofstream cfg(home.dir() / "owl.cfg", std::ios::trunc);
    cfg << "# mine\nMyName = \"Someone Else\"\narmor = on  # keep\n  myna=old";
  }
  OwlkRun r = home.run({"-e", "alice"}, "n\nn\nn\nn\nn\nn\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The default signing key is saved in "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(home.dir() / "owl.cfg"),
            "# mine\narmor = on  # keep\nmyname = 0x6F1140C465A36D5D\n");
  // A later run reads it back without a word about the file.
  r = home.run({"-l", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("line"), std::string::npos) << r.err;
}

// Every failure ends the command with its code and writes nothing, also what an earlier
// answer had already changed (the new user ID before a failed pass phrase change).
TEST(EditCommand, FailuresWriteNothing) {
  const struct {
    std::string input;
    int status;
    std::string text;
  } cases[] = {
      {"n\ny\nAda <ada@example.org>\nowlk test\nn\nn\nn\ny\nowlk test\nnew\nother\n", 255,
       "The two new pass phrases are different.\nThe pass phrase was not changed (error -1).\n"},
      // A wrong current pass phrase is asked for again, three times in all, before the
      // new one; the keys are not touched.
      {"n\ny\nAda <ada@example.org>\nowlk test\nn\nn\nn\ny\nwrong\nnew\nnew\n", -370 & 0xFF,
       "The pass phrase is not correct (try 2 of 3); enter it again.\n"
       "You need the pass phrase of the secret key of \"Alice Example <alice@example.org>\" (key ID 65A36D5D).\n"
       "Please enter the current pass phrase.\nThe pass phrase was not changed (error -370).\n"},
      {"n\ny\nAda <ada@example.org>\nwrong\n", -370 & 0xFF, "The new user ID could not be added (error -370).\n"},
      {"n\ny\nAda <ada@example.org>\nwrong\nwrong again\nstill wrong\nowlk test\n", -370 & 0xFF,
       "(try 1 of 3)"},
      {"n\ny\n\n", 2, "Enter the new user ID: \nNo user ID was entered.\n"},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    own_key_home(home);
    const std::string before = both_rings(home);
    OwlkRun r = home.run({"-e", "alice"}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Keyrings updated."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pass phrase of a subkey"), std::string::npos) << r.err;
    EXPECT_EQ(both_rings(home), before) << c.input;
  }
}

TEST(EditCommand, PassPhraseChangeOnATerminal) {
  OwlkHome home;
  own_key_home(home);
  using Step = OwlkHome::TerminalStep;
  OwlkRun r = home.run_terminal_dialogue(
      {"-e", "alice"}, {Step{"[y/N] ", "n\r", false, ""}, Step{"[y/N] ", "n\r", false, ""},
                        Step{"validity period of this key? [y/N] ", "n\r", false, ""},
                        Step{"encryption subkey to this key? [y/N] ", "n\r", false, ""},
                        Step{"never be used again. [y/N] ", "n\r", false, ""},
                        Step{"[y/N] ", "y\r", false, ""}, Step{"current pass phrase.", "owlk test\r", false, ""},
                        Step{"new pass phrase.", "tty new\r", false, ""},
                        Step{"a second time.", "tty new\r", false, ""}, Step{"[y/N] ", "n\r", false, ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Keyrings updated."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tty new"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("owlk test"), std::string::npos) << r.out;
  HomeKeyrings rings(home.dir());
  KeyHandle* key = rings.key("alice@example.org");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(rings.unlock(key, "tty new"), 0);
  EXPECT_EQ(rings.unlock(key, "owlk test"), OWLERR_KEYDB_BADPASSPHRASE);
}

// The interrupt key at a later question, after a user ID was added: the run stops and
// the keyrings keep what they held before.
TEST(EditCommand, InterruptAtAQuestionWritesNothing) {
  OwlkHome home;
  own_key_home(home);
  const std::string before = both_rings(home);
  using Step = OwlkHome::TerminalStep;
  OwlkRun r = home.run_terminal_dialogue(
      {"-e", "alice"}, {Step{"[y/N] ", "n\r", false, ""}, Step{"[y/N] ", "y\r", false, ""},
                        Step{"new user ID: ", "Ada <ada@example.org>\r", false, ""},
                        Step{"Enter pass phrase: ", "owlk test\r", false, ""}, Step{"[y/N] ", "\x03", false, ""}});
  EXPECT_EQ(r.status, 15) << r.out;
  EXPECT_NE(r.out.find("Stopped at user request."), std::string::npos) << r.out;
  EXPECT_EQ(both_rings(home), before);
  EXPECT_EQ(home.run({"-l", "ada@example.org"}).out.find("Ada"), std::string::npos);
}

const std::vector<uint8_t> kAliceId = {0x6F, 0x11, 0x40, 0xC4, 0x65, 0xA3, 0x6D, 0x5D};

uint32_t be32_of(const std::vector<uint8_t>& b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The signatures Alice made in this run: those on neither keyring before it (a change
// brings the key's packets that only the secret keyring held to the public one).
std::vector<testing::SigView> new_signatures_by_alice(const std::string& before, const OwlkHome& home) {
  const auto old = testing::signatures_by(before, kAliceId);
  auto now = testing::signatures_by(read_file(home.dir() / "pubring.pkr"), kAliceId);
  std::erase_if(now, [&](const testing::SigView& v) {
    return std::any_of(old.begin(), old.end(), [&](const testing::SigView& o) { return o.hashed == v.hashed; });
  });
  return now;
}

// A new validity: a new self-certification of the user ID and a new binding of the
// encryption subkey, version 4 over SHA-256, each with the expiration (0 for never, which
// replaces the earlier one) and what the key is for; the listing follows.
TEST(EditCommand, ValidityCanBeChanged) {
  OwlkHome home;
  own_key_home(home);
  std::string before = both_rings(home);
  // An answer out of range is asked again.
  OwlkRun r = home.run({"-e", "alice"}, "n\nn\ny\n49711\n30\nowlk test\nn\nn\nn\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Validity must be between 0 and 49710!\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The validity period of the key has been changed.\n"), std::string::npos) << r.err;
  const int64_t soon = static_cast<int64_t>(std::time(nullptr)) + 30 * 86400;
  auto made = new_signatures_by_alice(before, home);
  ASSERT_EQ(made.size(), 2u);
  int created = 0;
  for (const auto& p : testing::read_packets_without_trust(read_file(home.dir() / "pubring.pkr"))) {
    if (p.tag == 6 && p.body.size() > 5 && p.body[5] == 17 && created == 0) created = int(be32_of({p.body.begin() + 1, p.body.begin() + 5}));
  }
  ASSERT_NE(created, 0);
  for (const auto& v : made) {
    EXPECT_TRUE(v.type == 0x10 || v.type == 0x18) << v.type;
    EXPECT_EQ(v.version, 4);
    EXPECT_EQ(v.hash, 8);
    ASSERT_NE(v.sub(9), nullptr);
    EXPECT_NEAR(double(created) + be32_of(*v.sub(9)), double(soon), 60.0);
    ASSERT_NE(v.sub(27), nullptr);
    EXPECT_EQ((*v.sub(27))[0], v.type == 0x10 ? 0x03 : 0x0C);
    EXPECT_NE(v.sub(33), nullptr);
  }
  OwlkRun listed = home.run({"-l", "alice"});
  EXPECT_EQ(listed.out.find("65A36D5D 2018-01-10 ----------"), std::string::npos) << listed.out;
  OwlkRun checked = home.run({"-c", "alice"});
  EXPECT_EQ(checked.status, 0) << checked.err;

  // 0: never again; the expiration subpacket says 0.
  before = both_rings(home);
  r = home.run({"-e", "alice"}, "n\nn\ny\n\nowlk test\nn\nn\nn\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  made = new_signatures_by_alice(before, home);
  ASSERT_EQ(made.size(), 2u);
  for (const auto& v : made) {
    ASSERT_NE(v.sub(9), nullptr);
    EXPECT_EQ(be32_of(*v.sub(9)), 0u);
  }
  listed = home.run({"-l", "alice"});
  EXPECT_NE(listed.out.find("65A36D5D 2018-01-10 ----------"), std::string::npos) << listed.out;
  // A wrong pass phrase changes nothing.
  before = both_rings(home);
  r = home.run({"-e", "alice"}, "n\nn\ny\n10\nwrong\n");
  EXPECT_EQ(r.status, -370 & 0xFF) << r.err;
  EXPECT_NE(r.err.find("The validity period could not be changed (error -370).\n"), std::string::npos) << r.err;
  EXPECT_EQ(both_rings(home), before);
}

// A new encryption subkey of the algorithm and size asked, bound by the key, the old one
// kept; then the old subkey revoked.
TEST(EditCommand, SubkeyAddedAndRevoked) {
  OwlkHome home;
  own_key_home(home);
  std::string before = both_rings(home);
  OwlkRun r = home.run({"-e", "alice"}, "n\nn\nn\ny\n3\n2\n1024\n2048\nowlk test\nn\nn\nn\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("That answer was not understood.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The size must be between 2048 and 4096 bits.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The new subkey has been added.\n"), std::string::npos) << r.err;
  auto made = new_signatures_by_alice(before, home);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].type, 0x18);
  EXPECT_EQ(made[0].version, 4);
  EXPECT_EQ(made[0].hash, 8);
  ASSERT_NE(made[0].sub(27), nullptr);
  EXPECT_EQ((*made[0].sub(27))[0], 0x0C);
  auto rsa_subkeys = [](const std::string& ring) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : testing::read_packets_without_trust(ring)) {
      if (p.tag == 14 && p.body.size() > 7 && p.body[0] == 4 && p.body[5] == 1) out.push_back(p.body);
    }
    return out;
  };
  const auto subkeys_now = rsa_subkeys(read_file(home.dir() / "pubring.pkr"));
  ASSERT_EQ(subkeys_now.size(), rsa_subkeys(before).size() + 1);
  EXPECT_EQ((subkeys_now.back()[6] << 8) | subkeys_now.back()[7], 2048);
  {
    HomeKeyrings rings(home.dir());
    KeyHandle* key = rings.key("alice@example.org");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->subkeys().size(), 2u);
    for (SubKeyHandle* sub : key->subkeys()) EXPECT_EQ(rings.unlock(sub, "owlk test"), 0);
  }

  // The old subkey revoked; the new one stays.
  before = both_rings(home);
  r = home.run({"-e", "alice"}, "n\nn\nn\nn\ny\nowlk test\nn\nn\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("The subkey has been revoked.\n"), r.err.rfind("The subkey has been revoked.\n")) << r.err;
  made = new_signatures_by_alice(before, home);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].type, 0x28);
  ASSERT_NE(made[0].sub(29), nullptr);
  EXPECT_EQ((*made[0].sub(29))[0], 3);  // no longer used
  HomeKeyrings rings(home.dir());
  KeyHandle* key = rings.key("alice@example.org");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->subkeys().size(), 2u);
  size_t revoked = 0;
  for (SubKeyHandle* sub : key->subkeys()) revoked += get_flag(sub, kPropRevoked).value() ? 1 : 0;
  EXPECT_EQ(revoked, 1u);
  EXPECT_TRUE(get_flag(key, kPropCanEncrypt).value());
}

// An expired key of one's own is renewed by a new validity: it lists and certifies again.
TEST(EditCommand, ExpiredKeyIsRenewed) {
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  ASSERT_NO_FATAL_FAILURE(testing::add_expired_key(home.dir(), 1024));
  ASSERT_EQ(home.run({"-l"}).status, 0);
  OwlkRun r = home.run({"-s", "olga", "-u", "olga"}, "y\nolga pass\n");
  EXPECT_NE(r.err.find("This key has expired; it cannot be certified.\n"), std::string::npos) << r.err;
  // The expired key is no longer ultimately trusted, and cannot be made so while it is
  // expired: the edit offers its validity first, then to make it one's own again.
  r = home.run({"-e", "olga"}, "y\n10\nolga pass\ny\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The validity period of the key has been changed.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Public keyring updated.\n"), std::string::npos) << r.err;
  EXPECT_NE(home.run({"-l", "olga"}).out.find("sec+ 1024 "), std::string::npos);
  HomeKeyrings rings(home.dir());
  KeyHandle* key = rings.key("olga@example.org");
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(get_flag(key, kPropExpired).value());
  const int64_t expires = get_time(key, kPropExpiration).value();
  EXPECT_NEAR(double(expires), double(std::time(nullptr) + 10 * 86400), 120.0);
}

}  // namespace
}  // namespace owl

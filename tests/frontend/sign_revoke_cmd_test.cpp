// owlk -s, --revoke and --revokes run as a program on keyrings of another implementation:
// certifications and revocations made with the fixture secret keys (pass phrase
// "owlk test") and checked with -c, and every refusal and cancellation, which leave the
// keyrings as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/random_pool.h"
#include "env/env.h"
#include "frontend/keyring_inspect_util.h"
#include "frontend/owlk_run_util.h"
#include "keydb/key_ops.h"

namespace owl {
namespace {

using testing::OwlkHome;
using testing::OwlkRun;
using testing::read_file;

const char* const kAliceSecret = "keydb/alice-secret-cast5-iterated.skr";
const char* const kDaveSecret = "keydb/dave-secret-cast5-simple.skr";

struct Rings {
  std::string pub, sec;
};
Rings rings_of(const OwlkHome& home) {
  return {read_file(home.dir() / "pubring.pkr"), read_file(home.dir() / "secring.skr")};
}

// A home whose keyrings have been opened once (trust computed and written), so that a
// later run that changes nothing leaves the files byte for byte as they are.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void settle(const OwlkHome& home) { ASSERT_EQ(home.run({"-l"}).status, 0); }

TEST(SignCommand, CertificationsByFixtureKeysCheckGood) {
  // Alice (DSA) is the only key with a secret, so the default signer.
  {
    OwlkHome home;
    home.put("keydb/all-public.pkr", "pubring.pkr");
    home.put(kAliceSecret, "secring.skr");
    OwlkRun r = home.run({"-s", "dave"}, "y\nowlk test\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("The user ID selected for signing is:\n"), std::string::npos) << r.err;
    // The key's whole fingerprint is shown before the question.
    const size_t fingerprint = r.err.find("Key fingerprint: B4ED 3739 90F4 6EFD A48E  F6D4 11A8 47CD 08E9 2B33\n");
    ASSERT_NE(fingerprint, std::string::npos) << r.err;
    EXPECT_LT(fingerprint, r.err.find("Do you want to sign it?")) << r.err;
    EXPECT_TRUE(r.err.ends_with("Enter pass phrase: \nThe signature has been added.\n")) << r.err;
    OwlkRun checked = home.run({"-c", "dave"});
    EXPECT_NE(checked.out.find("SIG!      65A36D5D 20"), std::string::npos) << checked.out;
    // Signed once: a second certification by the same key is refused and changes nothing.
    const Rings before = rings_of(home);
    r = home.run({"-s", "dave"}, "y\nowlk test\n");
    EXPECT_EQ(r.status, (-380 & 0xFF)) << r.err;
    EXPECT_NE(r.err.find("The key could not be signed.\n"), std::string::npos) << r.err;
    EXPECT_EQ(rings_of(home).pub, before.pub);
  }
  // Dave (a version 4 RSA key) chosen with -u among two secrets: his certification is
  // made over SHA-256, not MD5.
  {
    OwlkHome home;
    home.put("keydb/all-public.pkr", "pubring.pkr");
    home.put_all({kAliceSecret, kDaveSecret}, "secring.skr");
    OwlkRun r = home.run({"-s", "frank", "-u", "0x08E92B33"}, "1\ny\nowlk test\n");
    EXPECT_EQ(r.status, 0) << r.err;
    OwlkRun checked = home.run({"-c", "frank"});
    EXPECT_NE(checked.out.find("SIG!      08E92B33 20"), std::string::npos) << checked.out;
    const std::vector<uint8_t> dave = {0x11, 0xA8, 0x47, 0xCD, 0x08, 0xE9, 0x2B, 0x33};
    const auto before =
        testing::signatures_by(read_file(std::filesystem::path(OWL_TEST_DATA_DIR) / "keydb/all-public.pkr"), dave);
    auto made = testing::signatures_by(read_file(home.dir() / "pubring.pkr"), dave);
    std::erase_if(made, [&](const testing::SigView& v) {
      return std::any_of(before.begin(), before.end(), [&](const testing::SigView& b) { return b.hashed == v.hashed; });
    });
    ASSERT_EQ(made.size(), 1u) << before.size();
    EXPECT_EQ(made[0].version, 4);
    EXPECT_EQ(made[0].type, 0x10);
    EXPECT_EQ(made[0].hash, 8);  // SHA-256
  }
}

// The older forms on request: with version 3 and SHA-1 set, the certification and the
// revocation are version 3 over SHA-1 (no reason subpacket can be carried), with the
// warnings; by default both are version 4 over SHA-256.
TEST(SignCommand, OlderFormsOnRequest) {
  OwlkHome home;
  home.put("keydb/all-public.pkr", "pubring.pkr");
  home.put(kAliceSecret, "secring.skr");
  OwlkRun r = home.run({"-s", "dave", "+version=3", "+hashnum=2"}, "y\nowlk test\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: the version setting is below 4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: the hashnum setting names MD5, SHA-1 or RIPEMD-160"), std::string::npos) << r.err;
  r = home.run({"--revokes", "dave", "+version=3", "+hashnum=2"}, "2\ny\nowlk test\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> alice = {0x6F, 0x11, 0x40, 0xC4, 0x65, 0xA3, 0x6D, 0x5D};
  size_t older = 0;
  for (const testing::SigView& v : testing::signatures_by(read_file(home.dir() / "pubring.pkr"), alice)) {
    if (v.type != 0x10 && v.type != 0x30) continue;
    if (v.version != 3) continue;
    ++older;
    EXPECT_EQ(v.hash, 2);
  }
  EXPECT_EQ(older, 2u);
  r = home.run({"-c", "dave"});
  EXPECT_NE(r.out.find("ret!      65A36D5D"), std::string::npos) << r.out;
}

// Refusals and cancellations: their texts and statuses, and the keyrings untouched.
// An Ed25519 key of a current peer (secret protected as that peer exports it) certifies,
// revokes its certification and revokes itself; each signature is version 4, by
// algorithm 22 over SHA-256, and checks good.
// The trust settings of owl.cfg reach the trust computation: with cert_depth 1 even the
// user's own certification makes no user ID valid; by default it makes Bob's complete.
TEST(SignCommand, TrustSettingsOfTheConfigurationCount) {
  OwlkHome home;
  home.put("keydb/all-public.pkr", "pubring.pkr");
  home.put("keydb/dave-secret-clear.skr", "secring.skr");
  ASSERT_EQ(home.run({"-s", "bob", "-u", "dave"}, "y\ny\ny\n").status, 0);
  struct Case {
    const char* settings;
    bool complete;
  };
  for (const Case c : {Case{"", true}, Case{"cert_depth = 1\n", false}, Case{"cert_depth = 2\n", true}}) {
    std::ofstream(home.dir() / "owl.cfg", std::ios::trunc) << c.settings;
    OwlkRun r = home.run({"-c", "bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("6D20693A untrusted complete") != std::string::npos, c.complete)
        << c.settings << r.out;
  }
}

TEST(SignCommand, Ed25519KeyCertifiesAndRevokes) {
  OwlkHome home;
  home.put("keydb/modern-public.pkr", "pubring.pkr");
  home.put("keydb/ed-secret.skr", "secring.skr");
  OwlkRun r = home.run({"-s", "dora", "-u", "ed"}, "y\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The signature has been added.\n")) << r.err;
  r = home.run({"-c", "dora"});
  EXPECT_NE(r.out.find("SIG!      8871A75D 20"), std::string::npos) << r.out;
  const auto by_ed = [&home](uint8_t type) {
    int n = 0;
    for (const auto& p : testing::read_packets_without_trust(read_file(home.dir() / "pubring.pkr"))) {
      if (p.tag != 2 || p.body.size() < 4 || p.body[0] != 4 || p.body[1] != type || p.body[2] != 22) continue;
      EXPECT_EQ(p.body[3], 8) << "digest of type " << int(type);
      ++n;
    }
    return n;
  };
  EXPECT_EQ(by_ed(0x10), 3);  // Rob's, Dina's and the new one on Dora

  r = home.run({"--revokes", "dora"}, "2\ny\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The revocation has been added.\n")) << r.err;
  r = home.run({"-c", "dora"});
  EXPECT_NE(r.out.find("ret!      8871A75D 20"), std::string::npos) << r.out;
  EXPECT_EQ(by_ed(0x30), 1);

  r = home.run({"--revoke", "ed"}, "y\n\n\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = home.run({"-c", "ed"});
  EXPECT_NE(r.out.find("sec   255 8871A75D 2026-01-05 *REVOKED*  EdDSA"), std::string::npos) << r.out;
  EXPECT_EQ(by_ed(0x20), 1);
  // The revoked key certifies nothing: refused before the question and its pass phrase.
  r = home.run({"-s", "dina", "-u", "ed"}, "y\nowlk test\n");
  EXPECT_EQ(r.status, -382 & 0xFF) << r.err;
  EXPECT_NE(r.err.find("owlk: the key \"Ed Modern <ed@example.org>\" (key ID 8871A75D) is revoked; it signs nothing.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Do you want to sign it?"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pass phrase"), std::string::npos) << r.err;
  EXPECT_EQ(by_ed(0x10), 3);
}

// Nia's ECDSA P-256 key (protected by a current peer) certifies, revokes its certification
// and revokes itself; each signature is by algorithm 19 over SHA-256 and checks good
// (the fixture holds ECDSA signatures over SHA-256 by Nia and Bea already: counted before).
TEST(SignCommand, EcdsaKeyCertifiesAndRevokes) {
  OwlkHome home;
  home.put("keydb/modern-public.pkr", "pubring.pkr");
  home.put("keydb/nia-secret.skr", "secring.skr");
  const auto by_nia = [&home](uint8_t type) {
    int n = 0;
    for (const auto& p : testing::read_packets_without_trust(read_file(home.dir() / "pubring.pkr"))) {
      // Version 4, the type, ECDSA, SHA-256 (the digest of P-256 keys).
      if (p.tag == 2 && p.body.size() >= 4 && p.body[0] == 4 && p.body[1] == type && p.body[2] == 19 && p.body[3] == 8) ++n;
    }
    return n;
  };
  const int certifications = by_nia(0x10);
  OwlkRun r = home.run({"-s", "dora", "-u", "nia"}, "y\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The signature has been added.\n")) << r.err;
  r = home.run({"-c", "dora"});
  EXPECT_NE(r.out.find("SIG!      F91D526F 20"), std::string::npos) << r.out;
  EXPECT_EQ(by_nia(0x10), certifications + 1);

  r = home.run({"--revokes", "dora"}, "2\ny\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The revocation has been added.\n")) << r.err;
  r = home.run({"-c", "dora"});
  EXPECT_NE(r.out.find("ret!      F91D526F 20"), std::string::npos) << r.out;
  EXPECT_EQ(by_nia(0x30), 1);

  r = home.run({"--revoke", "nia"}, "y\n\n\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = home.run({"-c", "nia"});
  EXPECT_NE(r.out.find("sec   256 F91D526F 2026-01-05 *REVOKED*  ECDSA"), std::string::npos) << r.out;
  EXPECT_EQ(by_nia(0x20), 1);
}

TEST(SignAndRevoke, RefusedOrCancelledChangesNothing) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> secrets;
    std::string input;
    int status;
    std::string text;
  } cases[] = {
      {{"-s", "dave"}, {}, "y\nowlk test\n", 105,
       "You have no default signing key. Name the key to sign with using -u.\n"},
      {{"-s", "dave"}, {kAliceSecret}, "n\n", 2, "Key signing canceled.\n"},
      {{"-s", "dave"}, {kAliceSecret}, "\n", 2, "Key signing canceled.\n"},
      {{"-s", "dave"}, {kAliceSecret}, "y\nowlk tost\n", (-370 & 0xFF), "The key could not be signed.\n"},
      {{"-s", "nobody"}, {kAliceSecret}, "", 1, "No matching keys were found to be signed.\n"},
      // A revoked or expired key is refused before any question or pass phrase.
      {{"-s", "grace"}, {kAliceSecret}, "y\nowlk test\n", 3,
       "This key has been revoked; it cannot be certified.\n"},
      {{"-s", "heidi"}, {kAliceSecret}, "y\nowlk test\n", 3,
       "This key has expired; it cannot be certified.\n"},
      {{"--revoke", "dave"}, {kAliceSecret}, "y\nowlk test\n", 105,
       "You do not hold the secret part of this key, so you cannot revoke it.\n"},
      {{"--revoke", "alice"}, {kAliceSecret}, "n\n", 2, "Revocation canceled.\n"},
      {{"--revoke", "alice"}, {kAliceSecret}, "y\n\n\nwrong\n", (-370 & 0xFF),
       "The revocation signature could not be made.\n"},
      {{"--revokes", "bob"}, {kAliceSecret}, "2\nn\n", 2, "Revocation canceled.\n"},
      {{"--revokes", "bob"}, {kAliceSecret}, "2\ny\nwrong\n", (-370 & 0xFF),
       "The revocation signature could not be made.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input);
    OwlkHome home;
    home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
    home.put_all(std::vector<std::string>(c.secrets.begin(), c.secrets.end()), "secring.skr");
    if (c.args[1] != "bob" && c.args[1] != "alice") home.put_all({"keydb/all-public.pkr"}, "pubring.pkr");
    settle(home);
    const Rings before = rings_of(home);
    OwlkRun r = home.run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("has been added"), std::string::npos) << r.err;
    if (c.text.find("cannot be certified") != std::string::npos) {
      EXPECT_EQ(r.err.find("Enter pass phrase"), std::string::npos) << r.err;
    }
    const Rings after = rings_of(home);
    EXPECT_EQ(after.pub, before.pub);
    EXPECT_EQ(after.sec, before.sec);
  }
}

TEST(RevokeCommand, KeyAndCertificationRevokedOnce) {
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  home.put(kAliceSecret, "secring.skr");

  // Alice's certification on Bob: revoked, then found revoked when asked again.
  OwlkRun r = home.run({"--revokes", "bob"}, "2\ny\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The revocation has been added.\n")) << r.err;
  r = home.run({"-c", "bob"});
  EXPECT_NE(r.out.find("Bob Example <bob@example.org>\nsig!      6D20693A"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("6D20693A complete  complete"), std::string::npos) << r.out;  // Alice's word is gone
  settle(home);
  const Rings before = rings_of(home);
  r = home.run({"--revokes", "bob"}, "2\nn\n");
  EXPECT_EQ(r.status, 2) << r.err;  // cancelled
  EXPECT_NE(r.err.find("This signature has already been revoked. Revoke it again? [y/N] "), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Signature revocation canceled.\n")) << r.err;
  EXPECT_EQ(rings_of(home).pub, before.pub);
  // Asked for again, it is made again: what the run says it added is on the keyring.
  const auto cert_revocations = [&home] {
    int n = 0;
    for (const auto& p : testing::read_packets_without_trust(read_file(home.dir() / "pubring.pkr"))) {
      if (p.tag == 2 && p.body.size() > 2 && (p.body[0] == 4 ? p.body[1] : p.body[2]) == 0x30) ++n;
    }
    return n;
  };
  EXPECT_EQ(cert_revocations(), 1);
  r = home.run({"--revokes", "bob"}, "2\ny\ny\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The revocation has been added.\n")) << r.err;
  EXPECT_EQ(cert_revocations(), 2);

  // The certification revocations say the certification is no longer valid (reason 32).
  for (const testing::SigView& v : testing::signatures_of(read_file(home.dir() / "pubring.pkr"))) {
    if (v.type != 0x30) continue;
    EXPECT_EQ(v.version, 4);
    ASSERT_NE(v.sub(29), nullptr);
    EXPECT_EQ(std::string(v.sub(29)->begin(), v.sub(29)->end()), "\x20" "certification no longer valid");
  }

  // Alice's own key, with a reason (an answer not understood is asked again) and a line.
  r = home.run({"--revoke", "alice"}, "y\n9\n2\nlaptop stolen\nowlk test\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("The revocation has been added.\n")) << r.err;
  EXPECT_EQ(count_of(r.err, "Why is the key revoked?"), 2u) << r.err;
  EXPECT_EQ(count_of(r.err, "That answer was not understood.\n"), 1u) << r.err;
  size_t key_revocations = 0;
  for (const testing::SigView& v : testing::signatures_of(read_file(home.dir() / "pubring.pkr"))) {
    if (v.type != 0x20) continue;
    ++key_revocations;
    EXPECT_EQ(v.version, 4);
    EXPECT_EQ(v.hash, 8);
    EXPECT_NE(v.sub(33), nullptr);
    ASSERT_NE(v.sub(29), nullptr);
    EXPECT_EQ(std::string(v.sub(29)->begin(), v.sub(29)->end()), "\x02laptop stolen");
  }
  EXPECT_EQ(key_revocations, 1u);
  r = home.run({"-c", "alice"});
  EXPECT_NE(r.out.find("sec  1024 65A36D5D 2018-01-10 *REVOKED*  DSS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# 65A36D5D "), std::string::npos) << r.out;
  r = home.run({"--revoke", "alice"}, "y\nowlk test\n");
  EXPECT_EQ(r.status, 3) << r.err;  // refused
  EXPECT_NE(r.err.find("This key has already been revoked.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Enter pass phrase"), std::string::npos) << r.err;
}

// An expired key is not revoked (there is nothing to do), and the run must not say that
// a revocation was added.
TEST(RevokeCommand, ExpiredKeyIsNotReportedRevoked) {
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  ASSERT_NO_FATAL_FAILURE(testing::add_expired_key(home.dir(), 768));
  settle(home);
  const Rings before = rings_of(home);
  OwlkRun r = home.run({"--revoke", "olga"}, "y\nolga pass\n");
  EXPECT_EQ(r.status, 3) << r.err;  // refused
  EXPECT_NE(r.err.find("This key has expired; it is not revoked.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("has been added"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Enter pass phrase"), std::string::npos) << r.err;
  const Rings after = rings_of(home);
  EXPECT_EQ(after.pub, before.pub);
  EXPECT_EQ(after.sec, before.sec);
}

TEST(SignCommand, PassPhraseOnATerminal) {
  OwlkHome home;
  home.put("keydb/all-public.pkr", "pubring.pkr");
  home.put(kAliceSecret, "secring.skr");
  using Step = OwlkHome::TerminalStep;
  OwlkRun r = home.run_terminal_dialogue(
      {"-s", "dave"}, {Step{"[y/N] ", "y\r", false, ""}, Step{"Enter pass phrase: ", "owlk test\r", false, ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The signature has been added."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("owlk test"), std::string::npos) << r.out;
  EXPECT_NE(home.run({"-c", "dave"}).out.find("SIG!      65A36D5D 20"), std::string::npos);
}

// A wrong pass phrase is asked for again, three times in all, naming the key it is for;
// from a pipe, on a terminal and from the passphrasefd descriptor.
TEST(PassPhrase, WrongOnesAreAskedAgainThreeTimes) {
  const std::string kFor =
      "You need the pass phrase of the secret key of \"Alice Example <alice@example.org>\" (key ID 65A36D5D).\n";
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    int wrong;  // how many "not correct" lines
  } cases[] = {
      {{"-s", "dave"}, "y\nowlk test\n", 0, 0},
      {{"-s", "dave"}, "y\nwrong\nowlk test\n", 0, 1},
      {{"-s", "dave"}, "y\nwrong\nwrong again\nowlk test\n", 0, 2},
      {{"-s", "dave"}, "y\nw1\nw2\nw3\nowlk test\n", 142, 2},  // three tries, then no more
      {{"-s", "dave"}, "y\nw1\n", 142, 1},                      // the input ended: not asked again
      {{"--revokes", "bob"}, "2\ny\nwrong\nowlk test\n", 0, 1},  // the signer's pass phrase
      {{"--revoke", "alice"}, "y\n\n\nw1\nw2\nw3\n", 142, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input);
    OwlkHome home;
    home.put("keydb/all-public.pkr", "pubring.pkr");
    home.put(kAliceSecret, "secring.skr");
    settle(home);
    const Rings before = rings_of(home);
    OwlkRun r = home.run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(kFor), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "The pass phrase is not correct (try "), size_t(c.wrong)) << r.err;
    EXPECT_EQ(count_of(r.err, kFor), size_t(c.wrong) + 1) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(rings_of(home).pub, before.pub);
      EXPECT_EQ(rings_of(home).sec, before.sec);
    } else {
      EXPECT_NE(rings_of(home).pub, before.pub);
    }
  }
}

TEST(PassPhrase, AskedAgainOnATerminal) {
  OwlkHome home;
  home.put("keydb/all-public.pkr", "pubring.pkr");
  home.put(kAliceSecret, "secring.skr");
  using Step = OwlkHome::TerminalStep;
  OwlkRun r = home.run_terminal_dialogue({"-s", "dave"}, {Step{"[y/N] ", "y\r", false, ""},
                                                          Step{"Enter pass phrase: ", "wrong\r", false, ""},
                                                          Step{"Enter pass phrase: ", "owlk test\r", false, ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(try 1 of 3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The signature has been added."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("owlk test"), std::string::npos) << r.out;
}

TEST(PassPhrase, ReadFromTheDescriptorOfPassphrasefd) {
  const struct {
    std::string lines;
    int status;
  } cases[] = {{"owlk test\n", 0}, {"wrong\nowlk test\n", 0}, {"a\nb\nc\nowlk test\n", 142}, {"", 253}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    OwlkHome home;
    home.put("keydb/all-public.pkr", "pubring.pkr");
    home.put(kAliceSecret, "secring.skr");
    settle(home);
    std::ofstream(home.dir() / "phrases") << c.lines;
    // Left open across the fork: the program finds the phrases on this descriptor.
    const int fd = ::open((home.dir() / "phrases").c_str(), O_RDONLY);
    ASSERT_GE(fd, 3);
    OwlkRun r = home.run({"-s", "dave", "+passphrasefd=" + std::to_string(fd)}, "y\n");
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("Enter pass phrase"), std::string::npos) << "the console is not asked" << r.err;
    if (c.status == 253) {
      EXPECT_NE(r.err.find("No pass phrase could be read from descriptor"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace owl

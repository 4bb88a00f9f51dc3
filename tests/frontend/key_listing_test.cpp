// owlk -l, -ll and -c run as a program on keyrings built from key files of other
// implementations: whole outputs compared byte for byte, selection by text and key ID,
// and the -u choice answered from a pipe and on a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/owlk_run_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OwlkHome;
using testing::OwlkRun;
using testing::read_file;

std::string expected(const std::string& name) {
  return read_file(fs::path(OWL_TEST_DATA_DIR) / "frontend" / name);
}

// Whole reports. The public ring holds nine keys (revoked, expired, certified by others,
// a revoked subkey); "trusted" is the same ring with trust packets that make Alice
// axiomatic, Bob a complete and Frank a marginal introducer; "special" holds a version 3
// RSA key (16-byte fingerprint), a key without user ID, a user ID with escaped bytes and a
// certification by a key not on the ring; "marks" certifications that verify bad, do not
// parse, and use a digest this program lacks (never verified); "real" keys of algorithms
// this program does not use (ECDSA, EdDSA, ECDH), which are listed all the same, beside
// an RSA key whose self-signatures over SHA-2 give it and its subkeys their expiry dates.
TEST(KeyListing, WholeReports) {
  const std::vector<std::string> ring = {"frontend/all-public.pkr"};
  const std::vector<std::string> secret = {"frontend/alice-secret-clear.skr"};
  const std::vector<std::string> trusted = {"frontend/all-public-trusted.pkr"};
  const std::vector<std::string> marks = {"frontend/marks.pkr"};
  const std::vector<std::string> special = {"frontend/oscar-v3-rsa1024.pkr", "frontend/unnamed.pkr",
                                            "frontend/escaped-uid.pkr",
                                            "frontend/bob-certified-by-alice.pkr"};
  const std::vector<std::string> real = {"frontend/ecdsa-p384-real.pkr",
                                         "frontend/rsa8192-eddsa-subkeys-real.pkr"};
  const struct {
    const std::vector<std::string>& pub;
    std::vector<std::string> sec;
    const char* command;
    const char* expected;
  } cases[] = {
      {ring, {}, "-l", "list_all_public.txt"},
      {ring, secret, "-ll", "list_long_with_secret.txt"},
      {trusted, secret, "-c", "check_with_secret.txt"},
      {marks, {}, "-c", "check_marks.txt"},
      {special, {}, "-ll", "list_long_special.txt"},
      {real, {}, "-l", "list_real_keys.txt"},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    home.put_all(c.pub, "pubring.pkr");
    if (!c.sec.empty()) home.put_all(c.sec, "secring.skr");
    OwlkRun r = home.run({c.command});
    EXPECT_EQ(r.status, 0) << c.expected << r.err;
    EXPECT_EQ(r.out, expected(c.expected)) << c.expected;
    // The keyrings were checked and committed at opening; a second run reads the trust
    // packets written then and reports the same.
    EXPECT_EQ(home.run({c.command}).out, r.out) << c.expected;
  }
}

// The key blocks of a listing (from a key line to the blank line after it) by key ID,
// and for -c the entries of the validity table (a key's line and the lines under it).
struct ListingParts {
  std::vector<std::pair<std::string, std::string>> blocks, entries;
};
ListingParts parts_of(const std::string& out) {
  ListingParts p;
  const size_t table = out.find("  KeyID    Trust     Validity  User ID\n");
  const std::string listing = out.substr(0, table);
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find("\n\n", at);
    if (end == std::string::npos) end = listing.size();
    const std::string block = listing.substr(at, end - at);
    // A block may start after the header line of the listing.
    const size_t key = block.starts_with("Type") ? block.find('\n') + 1 : 0;
    if (key != std::string::npos && block.size() > key + 19 &&
        (block.compare(key, 3, "pub") == 0 || block.compare(key, 3, "sec") == 0)) {
      p.blocks.emplace_back(block.substr(key + 10, 8), block.substr(key));
    }
    at = end + 2;
  }
  if (table == std::string::npos) return p;
  size_t at = out.find('\n', table) + 1;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const bool key_line = line.size() > 11 && line[1] == ' ' && line[10] == ' ' && line[2] != ' ';
    if (key_line) {
      p.entries.emplace_back(line.substr(2, 8), line + "\n");
    } else if (!p.entries.empty() && line.starts_with("    ")) {
      p.entries.back().second += line + "\n";
    } else {
      break;
    }
    at = end + 1;
  }
  return p;
}

// A command on one key shows of it what the same command on every key shows: its lines,
// the signatures' marks and the validity computed over the whole ring (Carol's is
// complete through Bob, whom Alice's secret key makes complete).
TEST(KeyListing, OneKeyShowsWhatTheWholeListingShows) {
  const std::vector<std::string> ring = {"frontend/all-public-trusted.pkr"};
  const std::vector<std::string> secret = {"frontend/alice-secret-clear.skr"};
  for (const char* command : {"-c", "-ll"}) {
    SCOPED_TRACE(command);
    OwlkHome whole;
    whole.put_all(ring, "pubring.pkr");
    whole.put_all(secret, "secring.skr");
    const OwlkRun all = whole.run({command});
    ASSERT_EQ(all.status, 0) << all.err;
    const ListingParts full = parts_of(all.out);
    ASSERT_EQ(full.blocks.size(), 9u);
    if (std::string(command) == "-c") {
      ASSERT_EQ(full.entries.size(), 9u);
    }
    for (const auto& [id, block] : full.blocks) {
      OwlkHome home;
      home.put_all(ring, "pubring.pkr");
      home.put_all(secret, "secring.skr");
      const OwlkRun one = home.run({command, "0x" + id});
      EXPECT_EQ(one.status, 0) << id << one.err;
      const ListingParts mine = parts_of(one.out);
      ASSERT_EQ(mine.blocks.size(), 1u) << id << one.out;
      EXPECT_EQ(mine.blocks[0].second, block) << id;
      for (const auto& [entry_id, entry] : full.entries) {
        if (entry_id != id) continue;
        ASSERT_EQ(mine.entries.size(), 1u) << id << one.out;
        EXPECT_EQ(mine.entries[0].second, entry) << id;
      }
    }
  }
}

// Which keys the arguments name, shown by the key lines that are listed.
TEST(KeyListing, ArgumentsSelectByTextAndKeyId) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> keys;  // key IDs listed, in order
  } cases[] = {
      {{"-l", "0x08E92B33"}, {"08E92B33"}},
      {{"-l", "0x11a847cd08e92b33"}, {"08E92B33"}},
      {{"-l", "0x8E92B33"}, {"08E92B33"}},  // odd digit count: a leading nibble of 0
      {{"-l", "0x11A847CC08E92B33"}, {}},  // the high four bytes count too
      {{"-l", "0xZZ"}, {}},
      {{"-l", "0x"}, {}},
      {{"-l", "DAVE", "carol"}, {"0B532592", "08E92B33"}},  // union, ordered by user ID
      {{"-l", "dave", "0x08E92B33"}, {"08E92B33"}},           // listed once
      {{"-l", "work.example"}, {"7514C340"}},                 // any user ID counts
      {{"-l", std::string(300, 'a')}, {}},
      {{"-c", "carol", "dave"}, {"0B532592"}},  // the check takes the first argument only
  };
  for (const auto& c : cases) {
    OwlkRun r = home.run(c.args);
    // Named keys that are not there: the listing says so, and so does the status.
    EXPECT_EQ(r.status, c.keys.empty() ? 1 : 0) << c.args[1] << r.err;
    std::vector<std::string> listed;
    for (size_t at = r.out.find("\npub  "); at != std::string::npos; at = r.out.find("\npub  ", at + 1)) {
      listed.push_back(r.out.substr(at + 11, 8));
    }
    EXPECT_EQ(listed, c.keys) << c.args[1];
    if (c.args[0] == "-l") {
      std::string count = c.keys.size() == 1 ? "1 matching key found\n"
                                             : std::to_string(c.keys.size()) + " matching keys found\n";
      EXPECT_TRUE(r.out.ends_with(count)) << r.out;
    }
  }
}

// Keys named as users name them: by fingerprint (as -ll prints it, or in one run of
// digits, with or without "0x"), by a subkey's ID or fingerprint (its key is selected),
// and by an exact address in angle brackets.
TEST(KeyListing, FingerprintsSubkeysAndAddresses) {
  OwlkHome home;
  home.put_all({"frontend/all-public.pkr", "frontend/oscar-v3-rsa1024.pkr"}, "pubring.pkr");
  const struct {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"B4ED373990F46EFDA48EF6D411A847CD08E92B33", {"08E92B33"}},
      {"0xb4ed373990f46efda48ef6d411a847cd08e92b33", {"08E92B33"}},
      {"B4ED 3739 90F4 6EFD A48E  F6D4 11A8 47CD 08E9 2B33", {"08E92B33"}},  // as -ll shows it
      {" 0XB4ED 3739 90F4 6EFD A48E F6D4 11A8 47CD 08E9 2B33 ", {"08E92B33"}},
      {"B4ED373990F46EFDA48EF6D411A847CD08E92B34", {}},  // one digit off
      {"B4ED373990F46EFDA48EF6D411A847CD08E92B3", {}},   // 39 digits: a user-ID text
      {"9164ED8A61EADF3D26D7304C3836F469", {"55205B67"}},  // 16 bytes, version 3
      {"91 64 ED 8A 61 EA DF 3D  26 D7 30 4C 38 36 F4 69", {"55205B67"}},
      {"0x9164ED8A61EADF3D26D7304C3836F469", {"55205B67"}},
      // Subkeys select their keys.
      {"0x222BF43D", {"65A36D5D"}},
      {"0x1226585B222BF43D", {"65A36D5D"}},
      {"EBFA 84A7 A610 856D 0FF1  1E6A 1226 585B 222B F43D", {"65A36D5D"}},
      {"0x7EFE2C73", {"1195BCFD"}},  // a revoked subkey names its key all the same
      // Addresses.
      {"<dave@example.org>", {"08E92B33"}},
      {"<DAVE@Example.ORG>", {"08E92B33"}},
      {"<ave@example.org>", {}},  // a part of an address is not the address
      {"ave@example.org", {"08E92B33"}},  // without brackets: any part of a user ID
      {"<frank@work.example.com>", {"7514C340"}},  // the second user ID
      {"<frank@example>", {}},
  };
  for (const auto& c : cases) {
    OwlkRun r = home.run({"-l", c.text});
    EXPECT_EQ(r.status, c.keys.empty() ? 1 : 0) << c.text << r.err;
    std::vector<std::string> listed;
    for (size_t at = r.out.find("\npub  "); at != std::string::npos; at = r.out.find("\npub  ", at + 1)) {
      listed.push_back(r.out.substr(at + 11, 8));
    }
    EXPECT_EQ(listed, c.keys) << c.text;
  }
  // The dialogues find keys the same way.
  OwlkRun r = home.run({"-x", "EBFA84A7A610856D0FF11E6A1226585B222BF43D"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-----BEGIN"), std::string::npos);
  r = home.run({"-e", "<dave@example.org>"}, "\n");
  EXPECT_NE(r.err.find("Key ID 08E92B33"), std::string::npos) << r.err;
}

TEST(KeyListing, KeyringFileOption) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "other.pkr");
  OwlkRun r = home.run({"-K", "other.pkr", "-l", "0x08E92B33"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("uid  Dave Example <dave@example.org>\n\n1 matching key found\n")) << r.out;
  EXPECT_FALSE(fs::exists(home.dir() / "pubring.pkr"));

  // A path with a directory part names the file there, not one of that name here.
  fs::create_directory(home.dir() / "rings");
  fs::copy_file(home.dir() / "other.pkr", home.dir() / "rings" / "inner.pkr");
  r = home.run({"-K", (home.dir() / "rings" / "inner.pkr").string(), "-l", "0x08E92B33"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("1 matching key found\n")) << r.out;
  EXPECT_FALSE(fs::exists(home.dir() / "inner.pkr"));

  r = home.run({"-K", ".", "-l"});  // a directory
  EXPECT_GT(r.status, 128);  // 256 plus the negative code of the failure
  EXPECT_NE(r.err.find("Your keyrings could not be opened."), std::string::npos) << r.err;
}

// -u takes a key that has a secret and can sign: several candidates are offered, a
// public key alone is not one.
TEST(SigningKeyChoice, AnsweredFromAPipe) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  home.put_all({"frontend/alice-secret-clear.skr", "frontend/dave-secret-clear.skr"}, "secring.skr");
  const std::string heading = "Several secret keys match. Choose the key to sign with:\n 1) \nsec";
  const struct {
    std::string user;
    std::string input;
    int status;
    bool asked;
  } cases[] = {
      {"example", "2\n", 0, true},
      {"example", "0\n3\n1\n", 0, true},
      {"example", "", 7, true},       // no answer: no key
      {"0x08E92B33", "", 0, false},   // one candidate: taken without a question
      {"bob", "", 7, false},          // Bob's key has no secret here
      {"nobody", "", 7, false},
  };
  for (const auto& c : cases) {
    OwlkRun r = home.run({"-l", "-u", c.user, "0x08E92B33"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.user << " " << c.input << r.err;
    EXPECT_EQ(r.err.find(heading) != std::string::npos, c.asked) << r.err;
    if (c.status == 7) {
      EXPECT_NE(r.err.find("No secret key to sign with was found for \"" + c.user + "\"."), std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.ends_with("1 matching key found\n")) << r.out;
    }
  }
}

TEST(SigningKeyChoice, AnsweredOnATerminal) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  home.put_all({"frontend/alice-secret-clear.skr", "frontend/dave-secret-clear.skr"}, "secring.skr");
  OwlkRun r = home.run_on_terminal({"-l", "-u", "example", "0x08E92B33"}, "number: ", "5\r2\r");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" 2) "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("That is not one of the numbers shown."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 matching key found"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace owl

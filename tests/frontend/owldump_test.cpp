// Runs the owldump program and checks what it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A status of -1 means that the program could not be started or did not exit by itself.
struct DumpRun {
  std::string out;
  int status = -1;
};

// The command goes through the shell, so args may hold several words, and a name with characters
// special to the shell must come already quoted. Standard error is thrown away; the tests look
// only at standard output and the status.
DumpRun owldump(const std::string& args) {
  std::string cmd = std::string(OWL_BINARY_DIR) + "/src/frontend/owldump " + args + " 2>/dev/null";
  DumpRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // The output is read to its end first, because closing the pipe early could kill a program that
  // is still writing.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string data(const char* name) { return std::string(OWL_TEST_DATA_DIR) + "/keydb/" + name; }

// The first packet of an old-form keyring (Dave's key packet).
std::string first_packet(const std::string& ring) {
  // The step through unsigned char keeps bytes of 0x80 and above from turning into huge sizes by
  // sign extension.
  const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(ring[i])); };
  // The two low bits of the tag byte give the length's form: 0 means one length byte, and what is
  // left is read as two. A tag of 0x99 followed by 00 8d gives 3 + 141 = 144 bytes. The ring must
  // not be empty or use a longer form.
  if ((b(0) & 3) == 0) return ring.substr(0, 2 + b(1));
  return ring.substr(0, 3 + (b(1) << 8 | b(2)));
}

// The stream is a temporary that is closed at the end of its statement, so the bytes are on file
// before owldump starts. The file is replaced if it exists, so tests need names of their own.
std::string temp_file(const char* name, const std::string& bytes) {
  std::string path = std::string(OWL_BINARY_DIR) + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(Owldump, ListsObjectsInTreeOrderWithASummary) {
  // Both files go into one run, which must print a summary for each: secrets 0 for the public
  // ring, then secrets 1 for the secret one.
  DumpRun r = owldump(data("dave-rsa1024.pkr") + " " + data("dave-secret-clear.skr"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("file " + data("dave-rsa1024.pkr") + "\n"
                       "key alg 1 bits 1024 keyid 11A847CD08E92B33 created 2018-"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  userid \"Dave Example <dave@example.org>\"\n"
                       "    signature type 0x13 version 4 signer 11A847CD08E92B33 hash 2 created 2018-"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("keys 1 subkeys 0 userids 1 attributes 0 signatures 1 secrets 0 unknown 0 troubles 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  secret crc "), std::string::npos);
  EXPECT_NE(r.out.find("keys 1 subkeys 0 userids 1 attributes 0 signatures 1 secrets 1 unknown 0 troubles 0\n"), std::string::npos);
}

// Keys from a public keyring: everything is shown, nothing is a trouble, every signature
// names its signer, and a user attribute is listed by its length, not as a user ID.
TEST(Owldump, RealKeysShowEveryObjectWithoutTrouble) {
  // Each file is paired with the exact summary line expected for it, so one object lost or counted
  // under another kind fails the test.
  const std::pair<const char*, const char*> files[] = {
      {"009B33756B9AAA55.pkr", "keys 1 subkeys 1 userids 2 attributes 0 signatures 74 secrets 0 unknown 0 troubles 0\n"},
      {"19B267802103329F.pkr", "keys 1 subkeys 1 userids 8 attributes 0 signatures 14 secrets 0 unknown 0 troubles 0\n"},
      {"025AFE95AC9DF31B.pkr", "keys 1 subkeys 8 userids 8 attributes 0 signatures 39 secrets 0 unknown 0 troubles 0\n"},
      {"47D37F29E62EB8FF.pkr", "keys 1 subkeys 2 userids 4 attributes 1 signatures 17 secrets 0 unknown 0 troubles 0\n"},
  };
  for (const auto& [name, summary] : files) {
    DumpRun r = owldump(data((std::string("real/") + name).c_str()));
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" unparsed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("signer 0000000000000000"), std::string::npos) << r.out;
  }
  DumpRun r = owldump(data("real/47D37F29E62EB8FF.pkr"));
  EXPECT_NE(r.out.find("key alg 19 bits 384 keyid 47D37F29E62EB8FF "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  userid \"Wouter Verhelst <w@uter.be>\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  user attribute length 3090\n    signature type 0x13 version 4 signer 47D37F29E62EB8FF "),
            std::string::npos)
      << r.out;
  r = owldump(data("real/025AFE95AC9DF31B.pkr"));
  EXPECT_NE(r.out.find("  subkey alg 22 bits 255 keyid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  subkey alg 18 bits 255 keyid "), std::string::npos) << r.out;
}

TEST(Owldump, ReportsTroublesAndAnIncompleteRead) {
  std::ifstream in(data("dave-rsa1024.pkr"), std::ios::binary);
  std::string ring((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bad bytes follow the first copy directly, so its size is the offset the trouble must
  // report.
  const size_t at = ring.size();
  // 0x7f has its top bit clear and so cannot start a packet. The explicit length of 2 keeps the
  // zero byte, which would otherwise end the string.
  std::string bad = ring + std::string("\x7f\x00", 2) + ring;
  DumpRun r = owldump(temp_file("owldump_bad.pkr", bad));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("trouble OWLERR_KEYIO_BADPKT at " + std::to_string(at) + " number 0\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("incomplete:"), std::string::npos);
  EXPECT_NE(r.out.find("troubles 1\n"), std::string::npos);
}

TEST(Owldump, EscapesUserIds) {
  // An old-form user ID packet after a copy of Dave's key packet.
  std::ifstream in(data("dave-rsa1024.pkr"), std::ios::binary);
  std::string ring((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string key = first_packet(ring);
  // The literal is split after \x01 because the compiler would take the following 1 as another hex
  // digit. The nine bytes include a quote, a backslash, a tab and two control bytes.
  std::string uid = std::string("a\"b\\c\t\x01" "1\x7f", 9);
  // 0xb4 is the old-form tag of a user ID with one length byte, so uid must stay below 256 bytes.
  std::string file = key + std::string(1, '\xb4') + std::string(1, static_cast<char>(uid.size())) + uid;
  DumpRun r = owldump(temp_file("owldump_uid.pkr", file));
  // The byte 1 is written with three octal digits because a digit follows; as \1 it would run
  // together with that 1.
  EXPECT_NE(r.out.find("  userid \"a\\\"b\\\\c\\t\\0011\\177\"\n"), std::string::npos) << r.out;
}

// File names are shown as user IDs are: a name with a colour sequence in it cannot colour
// the terminal.
TEST(Owldump, EscapesFileNames) {
  std::ifstream in(data("dave-rsa1024.pkr"), std::ios::binary);
  std::string ring((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = temp_file("owldump_\x1b[31mred.pkr", ring);
  // The quotes keep the shell from treating the bracket in the name as a pattern.
  DumpRun r = owldump("'" + path + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("file " + std::string(OWL_BINARY_DIR) + "/owldump_\\33[31mred.pkr\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST(Owldump, TrustedHonoursTrustPackets) {
  std::ifstream in(data("dave-rsa1024.pkr"), std::ios::binary);
  std::string ring((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string key = first_packet(ring);
  // An old-form trust packet: tag 0xb0, length 1 and the trust byte 0x87. It stands right after
  // the key packet and so belongs to the key.
  std::string file = key + std::string("\xb0\x01\x87", 3);
  std::string path = temp_file("owldump_trust.pkr", file);
  EXPECT_NE(owldump("--trusted " + path).out.find("trust 0x87"), std::string::npos);
  // The same file without --trusted must show 0x00, so the stored byte counts only when it is
  // asked for.
  EXPECT_NE(owldump(path).out.find("trust 0x00"), std::string::npos);
}

// 1 for a file that could not be opened or read, 2 for a bad command line.
TEST(Owldump, FailsClearlyOnAFileItCannotOpen) {
  DumpRun r = owldump(data("dave-rsa1024.pkr") + " /nonexistent/owldump.pkr");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("keys 1 "), std::string::npos);  // the readable file is still shown
  // Here the bad bytes come first, so nothing can be read and the status is 1; after a readable
  // key, as in the troubles test, it stays 0.
  std::string bad = temp_file("owldump_first.pkr", std::string("\x10\x00", 2));
  r = owldump(bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not read: OWLERR_KEYIO_BADPKT"), std::string::npos);
  EXPECT_EQ(owldump("").status, 2);
  EXPECT_EQ(owldump("--bogus x").status, 2);
}

}  // namespace

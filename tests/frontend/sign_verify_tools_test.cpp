// owls and owlv end to end, as installed programs run in a fresh home with the modern
// keys: every form owls writes is read back by owlv, the peers' signed, clear-signed and
// detached messages verify, and each kind of trouble ends with its own status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/pk_util.h"
#include "frontend/owlk_run_util.h"
#include "frontend/tool_home_util.h"
#include "pipeline/session_key.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

using ToolRun = testing::ToolResult;

const fs::path kData = fs::path(OWL_TEST_DATA_DIR) / "frontend";

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

void write_file(const fs::path& p, const std::string& bytes) { testing::write_bytes(p, bytes); }

std::vector<std::string> secret_files(const std::vector<std::string>& secrets) {
  std::vector<std::string> files;
  for (const std::string& s : secrets) files.push_back("frontend/modern/" + s + "-secret.skr");
  return files;
}

// A home with the modern public keys and the secret keys named; the pass phrase of every
// secret comes on descriptor 3 (+passphrasefd=3), standard input is `input`.
class ToolHome : public testing::SuiteHome {
 public:
  explicit ToolHome(const std::vector<std::string>& secrets = {"rob"}, const std::string& pubring = "modern/modern-public.pkr")
      : SuiteHome({"frontend/" + pubring}, secret_files(secrets)) {}
  void copy_in(const std::string& data_file, const std::string& name) const {
    write_file(at(name), read_file(kData / data_file));
  }

  ToolRun run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
              const std::string& phrases = "owlk test\nowlk test\nowlk test\n", bool phrase_fd = true) const {
    Run how;
    how.input = input;
    how.phrases = phrases;
    how.phrase_fd = phrase_fd;
    return SuiteHome::run(program, args, how);
  }
};

constexpr int kGood = 0, kNoData = 28, kBad = 30, kNoKey = 31, kDamaged = 32, kNothing = 33, kNoSecKey = 34,
              kWrongPassPhrase = 35, kUnknownCipher = 36, kUnprotected = 37;

const std::string& kText = testing::kSampleText;

using testing::canonical_text;

// Every form owls writes, read back by owlv: the status, the one good signature line,
// and the content as it was signed.
TEST(SignVerifyTools, EveryFormOfOwlsIsReadBackByOwlv) {
  struct Case {
    std::vector<std::string> options;
    std::string file;      // what owls writes
    bool detached;
    std::string content;   // what owlv gives back
    std::string starts;    // the output's first bytes
  };
  const std::vector<Case> cases = {
      {{}, "doc.txt.owl", false, kText, "\xA3\x01"},
      {{"+compress=off"}, "doc.txt.owl", false, kText, "\x90\x0D"},
      {{"-a"}, "doc.txt.asc", false, kText, "-----BEGIN PGP MESSAGE-----"},
      {{"-a", "+compress=off"}, "doc.txt.asc", false, kText, "-----BEGIN PGP MESSAGE-----"},
      {{"-t"}, "doc.txt.owl", false, canonical_text(kText), "\xA3\x01"},
      {{"-at"}, "doc.txt.asc", false, kText, "-----BEGIN PGP SIGNED MESSAGE-----"},
      {{"-at", "+clearsign=off"}, "doc.txt.asc", false, canonical_text(kText), "-----BEGIN PGP MESSAGE-----"},
      {{"-b"}, "doc.txt.sig", true, "", "\x89"},
      {{"-ab"}, "doc.txt.asc", true, "", "-----BEGIN PGP SIGNATURE-----"},
      {{"-bt"}, "doc.txt.sig", true, "", "\x89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? std::string("(no options)") : c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    ToolHome home;
    write_file(home.at("doc.txt"), kText);
    std::vector<std::string> args = c.options;
    args.push_back("doc.txt");
    ToolRun s = home.run("owls", args);
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string made = read_file(home.at(c.file));
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.substr(0, c.starts.size()), c.starts);
    ToolRun v = c.detached ? home.run("owlv", {c.file, "doc.txt"}) : home.run("owlv", {"-o", "back.txt", c.file});
    EXPECT_EQ(v.status, kGood) << v.err;
    EXPECT_TRUE(has(v.err, "Good signature from \"Rob RSA3072 <rob@example.org>\", key ID AC9110A6152ADC5C")) << v.err;
    EXPECT_TRUE(has(v.err, "digest SHA256")) << v.err;
    if (!c.detached) { EXPECT_EQ(read_file(home.at("back.txt")), c.content); }
    // A changed byte of what was signed is a bad signature: in the data file of a
    // detached signature, in the text of a clear-signed one, in the literal data of an
    // uncompressed message (where the byte stands as it is).
    if (c.detached || c.starts == "-----BEGIN PGP SIGNED MESSAGE-----" || c.starts == "\x90\x0D") {
      std::string changed = c.detached ? kText : made;
      const size_t at = c.detached ? 0 : changed.find("last line");
      ASSERT_NE(at, std::string::npos);
      changed[at] ^= 0x01;
      write_file(c.detached ? home.at("doc.txt") : home.at(c.file), changed);
      ToolRun bad = c.detached ? home.run("owlv", {c.file, "doc.txt"}) : home.run("owlv", {"-o", "bad.txt", c.file});
      EXPECT_EQ(bad.status, kBad) << bad.err;
      EXPECT_TRUE(has(bad.err, "BAD signature from \"Rob RSA3072")) << bad.err;
    }
  }
}

// Standard input to standard output, and the keys of other algorithms chosen with -u.
TEST(SignVerifyTools, StandardStreamsAndOtherSigners) {
  ToolHome home({"rob", "ed", "nia", "dina"});
  for (const char* who : {"ed@example.org", "nia@example.org", "dina@example.org", "rob@example.org"}) {
    SCOPED_TRACE(who);
    ToolRun s = home.run("owls", {"-a", "-u", who}, kText);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(has(s.out, "-----BEGIN PGP MESSAGE-----"));
    ToolRun v = home.run("owlv", {}, s.out);
    EXPECT_EQ(v.status, kGood) << v.err;
    EXPECT_TRUE(has(v.err, std::string("Good signature from")) && has(v.err, who)) << v.err;
    EXPECT_EQ(v.out, kText);
  }
  // Without -u and several keys that can sign, myname chooses.
  ToolRun s = home.run("owls", {"+myname=dina", "-b", "-"}, kText);
  ASSERT_EQ(s.status, 0) << s.err;
  write_file(home.at("in.txt"), kText);
  write_file(home.at("in.txt.sig"), s.out);
  ToolRun v = home.run("owlv", {"in.txt.sig"});  // the data file's name from the signature's
  EXPECT_EQ(v.status, kGood) << v.err;
  EXPECT_TRUE(has(v.err, "Dina DSA2048")) << v.err;
}

// The peers' messages: each verifies good with the right signer, its content is the
// plaintext, and the name inside the message is never used for the output.
TEST(SignVerifyTools, PeersSignaturesVerify) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string signer;
    std::string output;  // the file owlv writes, empty for none
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"signed-rob.pkt", {"-o", "out", "signed-rob.pkt"}, "Rob RSA3072", "out", "message.txt"},
      {"signed-ed.asc", {"signed-ed.asc"}, "Ed Modern", "signed-ed", "message.txt"},
      {"clearsigned-rob.asc", {"clearsigned-rob.asc"}, "Rob RSA3072", "", ""},
      {"clearsigned-rob.asc", {"-o", "out", "clearsigned-rob.asc"}, "Rob RSA3072", "out", "message.txt"},
      {"clearsigned-nia.asc", {"-o", "out", "clearsigned-nia.asc"}, "Nia P256", "out", "message.txt"},
      {"detached-dina.sig", {"detached-dina.sig", "message.txt"}, "Dina DSA2048", "", ""},
      {"detached-ed.asc", {"detached-ed.asc", "random.bin"}, "Ed Modern", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.args[0]);
    ToolHome home(std::vector<std::string>{});
    home.copy_in("messages/" + c.file, c.file);
    home.copy_in("messages/message.txt", "message.txt");
    home.copy_in("messages/random.bin", "random.bin");
    ToolRun v = home.run("owlv", c.args);
    EXPECT_EQ(v.status, kGood) << v.err;
    EXPECT_TRUE(has(v.err, "Good signature from \"" + c.signer)) << v.err;
    EXPECT_TRUE(has(v.err, "made 2026-01-07 10:00:00 UTC")) << v.err;
    EXPECT_TRUE(has(v.err, "signed good, but the signer is unknown")) << v.err;
    if (!c.output.empty()) { EXPECT_EQ(read_file(home.at(c.output)), read_file(kData / "messages" / c.plain)); }
    if (c.output.empty()) { EXPECT_FALSE(fs::exists(home.at("clearsigned-rob"))); }
    EXPECT_FALSE(fs::exists(home.at("message.txt.out")));
  }
}

// Each kind of trouble has its status, and owlv says what it is.
TEST(SignVerifyTools, TroubleHasItsStatus) {
  const std::string signed_rob = read_file(kData / "messages/signed-rob.pkt");
  const std::string clear = read_file(kData / "messages/clearsigned-rob.asc");
  std::string changed_clear = clear;
  changed_clear[changed_clear.find("midnight")] = 'M';
  struct Case {
    const char* what;
    std::string bytes;               // the message
    std::string pubring;             // the keyring to check with
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a changed byte of clear-signed text", changed_clear, "modern/modern-public.pkr", kBad, "BAD signature from \"Rob RSA3072"},
      {"a signer whose key is not on the keyring", signed_rob, "all-public.pkr", kNoKey,
       "no public key AC9110A6152ADC5C (fingerprint D97CED2082883AA2B1A2453AAC9110A6152ADC5C)"},
      {"a truncated message", signed_rob.substr(0, signed_rob.size() / 2), "modern/modern-public.pkr", kDamaged, "damaged"},
      {"a signature cut short", signed_rob.substr(0, signed_rob.size() - 40), "modern/modern-public.pkr", kDamaged, "damaged"},
      {"text without a signature", read_file(kData / "messages/message.txt"), "modern/modern-public.pkr", kNothing, "no signature found"},
      {"an encrypted message without the secret key", read_file(kData / "messages/to-rob.pkt"), "modern/modern-public.pkr", kNoSecKey,
       "encrypted to keys whose secret is not here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolHome home(std::vector<std::string>{}, c.pubring);
    write_file(home.at("msg.owl"), c.bytes);
    ToolRun v = home.run("owlv", {"msg.owl"});
    EXPECT_EQ(v.status, c.status) << v.err;
    EXPECT_TRUE(has(v.err, c.says)) << v.err;
    // Nothing is written for a damaged message, and no half-written file stays.
    if (c.status == kDamaged) { EXPECT_FALSE(fs::exists(home.at("msg"))); }
    for (const auto& entry : fs::directory_iterator(home.dir())) { EXPECT_FALSE(has(entry.path().filename().string(), "msg.XXXXXX")); }
  }
  // A detached signature whose data file is not there.
  ToolHome home(std::vector<std::string>{});
  home.copy_in("messages/detached-dina.sig", "detached-dina.sig");
  ToolRun v = home.run("owlv", {"detached-dina.sig"});
  EXPECT_EQ(v.status, kNoData) << v.err;
  EXPECT_TRUE(has(v.err, "cannot read the signed file \"detached-dina\"")) << v.err;
  // A file name never drives the terminal: its control bytes are shown escaped.
  home.copy_in("messages/detached-dina.sig", "x\x1b[2J.sig");
  ToolRun named = home.run("owlv", {"x\x1b[2J.sig"});
  EXPECT_EQ(named.status, kNoData) << named.err;
  EXPECT_FALSE(has(named.err, "\x1b")) << named.err;
  EXPECT_TRUE(has(named.err, "[2J")) << named.err;
  // A directory is no message: it is named as such, with the status of a missing file.
  fs::create_directory(home.at("folder"));
  ToolRun folder = home.run("owlv", {"folder"});
  EXPECT_EQ(folder.status, 251) << folder.err;
  EXPECT_TRUE(has(folder.err, "Is a directory")) << folder.err;
}

// An existing output file is replaced only after the question: batchmode declines,
// force skips it, a "y" answers it.
TEST(SignVerifyTools, ExistingOutputIsNotOverwrittenUnasked) {
  ToolHome home;
  write_file(home.at("doc.txt"), kText);
  write_file(home.at("doc.txt.owl"), "keep me");
  ToolRun refused = home.run("owls", {"+batchmode", "doc.txt"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(read_file(home.at("doc.txt.owl")), "keep me");
  ToolRun declined = home.run("owls", {"doc.txt"}, "n\n");
  EXPECT_EQ(declined.status, 2) << declined.err;
  EXPECT_EQ(read_file(home.at("doc.txt.owl")), "keep me");
  ToolRun forced = home.run("owls", {"+force", "doc.txt"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(read_file(home.at("doc.txt.owl")), "keep me");
  EXPECT_EQ(home.run("owlv", {"doc.txt.owl"}, "y\n").status, kGood);
  EXPECT_EQ(read_file(home.at("doc.txt")), kText);
  for (const auto& entry : fs::directory_iterator(home.dir())) { EXPECT_FALSE(has(entry.path().filename().string(), ".owl.")); }
}

// A wrong pass phrase is asked for again and ends, after the last try, with its status
// and nothing written.
TEST(SignVerifyTools, WrongPassPhrase) {
  ToolHome home;
  write_file(home.at("doc.txt"), kText);
  ToolRun r = home.run("owls", {"doc.txt"}, "", "wrong\nwrong\nwrong\n");
  EXPECT_EQ(r.status, 142) << r.err;
  EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  ToolRun ok = home.run("owls", {"doc.txt"}, "", "wrong\nowlk test\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Data on standard input and no terminal: the pass phrase is never read from the data.
  ToolRun piped = home.run("owls", {"-a"}, "owlk test\n", "", false);
  EXPECT_EQ(piped.status, 253) << piped.err;
  EXPECT_TRUE(has(piped.err, "+passphrasefd=N")) << piped.err;
  EXPECT_TRUE(piped.out.empty());
  // From a file, the pass phrase comes from standard input (a pipe).
  fs::remove(home.at("doc.txt.owl"));
  ToolRun from_pipe = home.run("owls", {"doc.txt"}, "owlk test\n", "", false);
  EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

// Files around the 64 KiB pieces of the literal packet (its 13 field bytes for "doc.bin"
// and the data): empty, one byte short of a full first piece, a full one, several.
TEST(SignVerifyTools, LiteralPiecesRoundTrip) {
  for (size_t size : {size_t{0}, size_t{65522}, size_t{65523}, size_t{65524}, size_t{200000}}) {
    SCOPED_TRACE(size);
    ToolHome home;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    write_file(home.at("doc.bin"), data);
    for (const char* compress : {"+compress=off", "+compress=on"}) {
      ToolRun s = home.run("owls", {compress, "+force", "doc.bin"});
      ASSERT_EQ(s.status, 0) << s.err;
      ToolRun v = home.run("owlv", {"+force", "-o", "back.bin", "doc.bin.owl"});
      EXPECT_EQ(v.status, kGood) << v.err;
      ASSERT_TRUE(fs::exists(home.at("back.bin")));
      EXPECT_EQ(read_file(home.at("back.bin")), data);
      fs::remove(home.at("back.bin"));
    }
  }
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

// The peers' encrypted messages open with the recipient's secret key or the message pass
// phrase and give exactly their plaintext; owlv says which cipher, and checks a
// signature inside.
TEST(DecryptTool, EveryPeerMessageGivesItsPlaintext) {
  struct Case {
    const char* file;
    const char* plaintext;
    const char* says;
  };
  const Case cases[] = {
      {"to-rob.pkt", "message.txt", "decrypted with AES256, integrity protected"},
      {"to-ed.asc", "message.txt", "decrypted with AES256"},
      {"to-nia.pkt", "random.bin", "decrypted with AES256"},
      {"symmetric.pkt", "message.txt", "The message is encrypted with a pass phrase"},
      {"symmetric-aes128.asc", "message.txt", "decrypted with AES128, integrity protected"},
      {"signed-encrypted.pkt", "message.txt", "Good signature from \"Ed Modern <ed@example.org>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ToolHome home({"rob", "ed", "nia"});
    home.copy_in(std::string("messages/") + c.file, c.file);
    ToolRun v = home.run("owlv", {"-o", "out.bin", c.file});
    EXPECT_EQ(v.status, kGood) << v.err;
    EXPECT_EQ(read_file(home.at("out.bin")), read_file(kData / "messages" / c.plaintext));
    EXPECT_TRUE(has(v.err, c.says)) << v.err;
    // Never the name the message gives.
    EXPECT_FALSE(fs::exists(home.at(c.plaintext)));
  }
  // From standard input to standard output, the pass phrase on its descriptor.
  ToolHome home({"nia"});
  ToolRun piped = home.run("owlv", {}, read_file(kData / "messages/to-nia.pkt"));
  EXPECT_EQ(piped.status, kGood) << piped.err;
  EXPECT_EQ(piped.out, read_file(kData / "messages/random.bin"));
}

// A changed byte, a wrong or missing pass phrase, a missing key and an unknown cipher:
// each has its status, nothing of the plaintext is kept in a file, and owlv says why.
TEST(DecryptTool, TroubleHasItsStatus) {
  const std::string to_rob = read_file(kData / "messages/to-rob.pkt");
  const std::string symmetric = read_file(kData / "messages/symmetric.pkt");
  auto changed = [](std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> secrets;
    std::string phrases;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a changed detection code", changed(to_rob, to_rob.size() - 3), {"rob"}, "owlk test\n", kDamaged,
       "modification detection code does not match"},
      {"a changed byte of the ciphertext", changed(to_rob, to_rob.size() - 60), {"rob"}, "owlk test\n", kDamaged,
       "modification detection code does not match"},
      {"a changed byte of pass-phrase data", changed(symmetric, symmetric.size() - 30), {}, "owlk test\n", kDamaged,
       "modification detection code does not match"},
      {"a changed session-key packet", changed(to_rob, 40), {"rob"}, "owlk test\n", kDamaged, "damaged"},
      {"a wrong key pass phrase three times", to_rob, {"rob"}, "x\ny\nz\n", kWrongPassPhrase,
       "wrong pass phrase"},
      {"a wrong message pass phrase three times", symmetric, {}, "x\ny\nz\n", kWrongPassPhrase,
       "try 2 of 3"},
      {"a wrong key pass phrase, then no more input", to_rob, {"rob"}, "x\n", kWrongPassPhrase,
       "wrong pass phrase"},
      {"no key pass phrase to read", to_rob, {"rob"}, "", 253, "No pass phrase could be read from descriptor"},
      {"another's secret key only", to_rob, {"ed"}, "owlk test\n", kNoSecKey,
       "encrypted to keys whose secret is not here"},
      {"an unknown cipher", [&] {
         std::string b = symmetric;
         b[3] = 110;  // the cipher byte of the pass-phrase packet
         return b;
       }(), {}, "owlk test\n", kUnknownCipher, "unknown cipher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolHome home(c.secrets);
    write_file(home.at("msg.owl"), c.bytes);
    ToolRun v = home.run("owlv", {"msg.owl"}, "", c.phrases);
    EXPECT_EQ(v.status, c.status) << v.err;
    EXPECT_TRUE(has(v.err, c.says)) << v.err;
    EXPECT_FALSE(fs::exists(home.at("msg")));
    for (const auto& entry : fs::directory_iterator(home.dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "msg.owl" || !has(name, "msg")) << name;
    }
  }
  // A wrong pass phrase and then the right one opens it.
  ToolHome home({"rob"});
  write_file(home.at("msg.owl"), to_rob);
  ToolRun second = home.run("owlv", {"msg.owl"}, "", "wrong\nowlk test\n");
  EXPECT_EQ(second.status, kGood) << second.err;
  EXPECT_EQ(read_file(home.at("msg")), read_file(kData / "messages/message.txt"));
  // On standard output the data is gone already: the status after it says it is damaged.
  ToolRun out = home.run("owlv", {}, changed(to_rob, to_rob.size() - 3));
  EXPECT_EQ(out.status, kDamaged) << out.err;
  EXPECT_TRUE(has(out.err, "modification detection code does not match")) << out.err;
  // Data on standard input, no terminal and no passphrasefd: the data never answers.
  ToolRun no_tty = home.run("owlv", {}, symmetric + "owlk test\n", "", false);
  EXPECT_EQ(no_tty.status, 253) << no_tty.err;
  EXPECT_TRUE(has(no_tty.err, "+passphrasefd=N")) << no_tty.err;
  EXPECT_TRUE(no_tty.out.empty());
}

/// An old-format packet (RFC 4880 section 4.2.1) with a two-byte length.
std::string old_packet(uint8_t tag, const std::string& body) {
  std::string p{static_cast<char>(0x80 | (tag << 2) | 1), static_cast<char>(body.size() >> 8),
                static_cast<char>(body.size() & 0xFF)};
  return p + body;
}

/// Encrypted data without a detection code (tag 9, RFC 4880 section 5.7) under the pass
/// phrase "owlk test": a symmetric-key session-key packet whose derived key is the session
/// key, then the block size + 2 prefix, a resynchronisation and the literal packet.
std::string older_message(const CipherDesc& cipher, const std::string& plaintext) {
  test::DeterministicRandom random(7);
  const std::string phrase = "owlk test";
  const std::span<const uint8_t> phrase_bytes(reinterpret_cast<const uint8_t*>(phrase.data()), phrase.size());
  SecureBytes esk;
  EXPECT_EQ(passphrase_session_packet(nullptr, phrase_bytes, cipher, {}, 65536, random, esk), 0);
  SessionKeyEntry entry;
  entry.type = kEskPassphrase;
  entry.body.assign(esk.begin(), esk.end());
  std::vector<uint8_t> key(1 + kMaxCipherKeySize);
  EXPECT_EQ(session_key_from_passphrase(entry, nullptr, phrase_bytes, key), static_cast<int32_t>(1 + cipher.key_size));

  const std::string literal = old_packet(11, std::string("b\x04" "data\0\0\0\0", 10) + plaintext);
  const size_t b = cipher.block_size;
  std::vector<uint8_t> data(b + 2);
  random.get(std::span<uint8_t>(data.data(), b), 0);
  data[b] = data[b - 2];
  data[b + 1] = data[b - 1];
  data.insert(data.end(), literal.begin(), literal.end());
  CfbContext cfb(cipher);
  cfb.init(std::span<const uint8_t>(key).subspan(1, cipher.key_size), {});
  cfb.encrypt(data.data(), data.data(), b + 2);
  cfb.resync();
  cfb.encrypt(data.data() + b + 2, data.data() + b + 2, data.size() - b - 2);
  return old_packet(3, std::string(esk.begin(), esk.end())) +
         old_packet(9, std::string(data.begin(), data.end()));
}

// Older data without a detection code: a 64-bit cipher decrypts it, with a warning and a
// status of its own, and the plaintext is written; with AES it is refused and nothing is
// written.
TEST(DecryptTool, DataWithoutDetectionCode) {
  const std::string plain = read_file(kData / "messages/message.txt");
  for (const CipherDesc* cipher : {&kCast5Desc, &k3DesDesc, &kIdeaDesc}) {
    SCOPED_TRACE(cipher->name);
    ToolHome home(std::vector<std::string>{});
    write_file(home.at("old.owl"), older_message(*cipher, plain));
    ToolRun v = home.run("owlv", {"old.owl"});
    EXPECT_EQ(v.status, kUnprotected) << v.err;
    EXPECT_EQ(read_file(home.at("old")), plain);
    EXPECT_TRUE(has(v.err, std::string("decrypted with ") + cipher->name + ".")) << v.err;
    EXPECT_TRUE(has(v.err, "no modification detection code")) << v.err;
    EXPECT_FALSE(has(v.err, "integrity protected")) << v.err;
  }
  ToolHome home(std::vector<std::string>{});
  write_file(home.at("old.owl"), older_message(kAes128Desc, plain));
  ToolRun v = home.run("owlv", {"old.owl"});
  EXPECT_EQ(v.status, kUnknownCipher) << v.err;
  EXPECT_TRUE(has(v.err, "without integrity protection")) << v.err;
  EXPECT_FALSE(fs::exists(home.at("old")));
}

// A recipient the sender hid (key ID zero): every secret key held of the packet's
// algorithm is tried, each pass phrase asked as for a named recipient, until one opens it;
// with none that fits the status says no secret key.
TEST(DecryptTool, HiddenRecipientsAreLookedFor) {
  auto hidden = [](std::string bytes, size_t id_at) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(id_at), bytes.begin() + static_cast<std::ptrdiff_t>(id_at + 8), '\0');
    return bytes;
  };
  const std::string to_rob = hidden(read_file(kData / "messages/to-rob.pkt"), 4);  // RSA
  const std::string to_nia = hidden(read_file(kData / "messages/to-nia.pkt"), 3);  // ECDH P-256
  struct Case {
    const char* what;
    const std::string& bytes;
    std::vector<std::string> secrets;
    std::string phrases;
    int status;
    const char* plaintext;
  };
  const Case cases[] = {
      // Rob's encryption subkey is tried before his primary key: one pass phrase.
      {"RSA among others", to_rob, {"ed", "nia", "rob"}, "owlk test\n", kGood, "message.txt"},
      {"ECDH among others", to_nia, {"rob", "ed", "nia"}, "owlk test\n", kGood, "random.bin"},
      {"no key of the kind", to_rob, {"ed", "nia"}, "owlk test\n", kNoSecKey, nullptr},
      {"another's key of the kind", to_nia, {"rob", "ed"}, "owlk test\nowlk test\nowlk test\n", kNoSecKey, nullptr},
      {"wrong pass phrases", to_rob, {"rob"}, "a\nb\nc\nd\ne\nf\n", kWrongPassPhrase, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolHome home(c.secrets);
    write_file(home.at("msg.owl"), c.bytes);
    ToolRun v = home.run("owlv", {"msg.owl"}, "", c.phrases);
    EXPECT_EQ(v.status, c.status) << v.err;
    EXPECT_TRUE(has(v.err, "hidden")) << v.err;
    if (c.plaintext != nullptr) {
      EXPECT_EQ(read_file(home.at("msg")), read_file(kData / "messages" / c.plaintext));
    } else {
      EXPECT_FALSE(fs::exists(home.at("msg")));
    }
  }
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

// The tools take the long options as owlk does: --help and --version end with status 0,
// a setting's name sets it for the run, anything else is an option error (status 7).
TEST(SignVerifyTools, LongOptions) {
  ToolHome home;
  for (const char* tool : {"owls", "owlv", "owle"}) {
    SCOPED_TRACE(tool);
    ToolRun help = home.run(tool, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(has(help.out, std::string("see the manual page: man ") + tool)) << help.out;
    ToolRun version = home.run(tool, {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with(std::string(tool) + " - ")) << version.out;  // not owlk's notice
    EXPECT_TRUE(has(version.out, "\nVersion:  linux50ib8\n")) << version.out;
    ToolRun bogus = home.run(tool, {"--no-such-option"});
    EXPECT_EQ(bogus.status, 7);
    EXPECT_TRUE(has(bogus.err, "Unrecognized option: --no-such-option")) << bogus.err;
  }
  // A setting by its name: batchmode declines the question about an existing output.
  write_file(home.at("doc.txt"), kText);
  write_file(home.at("doc.txt.owl"), "old");
  ToolRun refused = home.run("owls", {"--batchmode", "doc.txt"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(read_file(home.at("doc.txt.owl")), "old");
}

// A second -o or -u is refused, as owlk refuses it, before any pass phrase is asked; the
// last one was taken silently.
TEST(SignVerifyTools, SecondOutputOrSignerIsAUsageError) {
  ToolHome home;
  write_file(home.at("doc.txt"), kText);
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"owls", {"-o", "a", "-o", "b", "doc.txt"}, "Only one output file can be given with -o"},
      {"owls", {"-o", "-", "-oa", "doc.txt"}, "Only one output file can be given with -o"},
      {"owls", {"-u", "alice", "-u", "bob", "doc.txt"}, "Only one user ID can be given with -u"},
      {"owlv", {"-o", "a", "-o", "b", "doc.txt"}, "Only one output file can be given with -o"},
      {"owle", {"-c", "-o", "a", "-o", "b", "doc.txt"}, "Only one output file can be given with -o"},
      {"owle", {"-s", "-u", "alice", "-u", "bob", "-c", "doc.txt"}, "Only one user ID can be given with -u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args[1] + " " + c.args[3]);
    ToolRun r = home.run(c.tool, c.args);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_FALSE(fs::exists(home.at("a")));
    EXPECT_FALSE(fs::exists(home.at("b")));
  }
}

// A revoked key signs nothing: owls and owle -s say so before asking its pass phrase, and
// end as without a key to sign with (the key's failure was a status of its own, after the
// pass phrase, and spoke of a certifying key).
TEST(SignVerifyTools, RevokedKeyIsRefusedBeforeItsPassPhrase) {
  ToolHome home;
  write_file(home.at("doc.txt"), kText);
  ToolRun revoked = home.run("owlk", {"--revoke", "rob"}, "y\n0\n\n", "owlk test\n");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  const std::vector<std::vector<std::string>> runs = {{"owls", "-u", "rob", "doc.txt"},
                                                      {"owle", "-s", "-u", "rob", "-c", "doc.txt"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    ToolRun r = home.run(args[0], {args.begin() + 1, args.end()});
    EXPECT_EQ(r.status, 105) << r.err;
    EXPECT_TRUE(has(r.err, args[0] + ": the key \"Rob RSA3072 <rob@example.org>\" (key ID 152ADC5C) is revoked; it signs nothing.\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "pass phrase")) << r.err;
    EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
  }
}

// A key whose primary only certifies (key flags 0x01) and whose Ed25519 subkey signs
// (0x02, bound with its back signature): owls signs with the subkey in every form, says
// so, and owlv checks the signature against it. The keys were made with OpenSSL's
// Ed25519 by a script of ours (no protection on the secrets).
TEST(SignVerifyTools, SigningSubkeySignsForItsKey) {
  ToolHome home(std::vector<std::string>{}, "signing-subkey.pkr");
  write_file(home.at("secring.skr"), read_file(kData / "signing-subkey.skr"));
  write_file(home.at("doc.txt"), kText);
  const struct {
    std::vector<std::string> options;
    std::string file;
    bool detached;
  } cases[] = {{{}, "doc.txt.owl", false}, {{"-b"}, "doc.txt.sig", true}, {{"-at"}, "doc.txt.asc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-u", "subby", "doc.txt"});
    ToolRun s = home.run("owls", args);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(has(s.err, "owls: signing with key ID B9846A4C1B8424F0 (a signing subkey)\n")) << s.err;
    ToolRun v = c.detached ? home.run("owlv", {c.file, "doc.txt"}) : home.run("owlv", {"-o", "back.txt", "+force", c.file});
    EXPECT_EQ(v.status, kGood) << v.err;
    EXPECT_TRUE(has(v.err, "Good signature from \"Subby Signer <subby@example.org>\", key ID B9846A4C1B8424F0 (a subkey)"))
        << v.err;
  }
  // With its subkey revoked the key signs nothing: its own flags allow certifications
  // only (it signed with them before).
  ASSERT_EQ(home.run("owlk", {"-e", "subby"}, "y\n").status, 0);
  ToolRun edited = home.run("owlk", {"-e", "subby"}, "n\nn\nn\nn\ny\nn\nn\n");
  ASSERT_EQ(edited.status, 0) << edited.err;
  ASSERT_TRUE(has(edited.err, "The subkey has been revoked.")) << edited.err;
  fs::remove(home.at("doc.txt.owl"));
  ToolRun refused = home.run("owls", {"-u", "subby", "doc.txt"});
  EXPECT_EQ(refused.status, 105) << refused.err;
  EXPECT_TRUE(has(refused.err, "owls: the key \"Subby Signer <subby@example.org>\" (key ID F93DEC30) may only certify keys"))
      << refused.err;
  EXPECT_FALSE(fs::exists(home.at("doc.txt.owl")));
}

}  // namespace
}  // namespace owl

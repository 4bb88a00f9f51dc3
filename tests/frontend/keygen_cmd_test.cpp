// owlk -g run as a program in a fresh home: the batch and interactive forms answered from
// a pipe and on a terminal, the refusals, the packets of the keys written, their pass
// phrases, and an interrupt during the generation.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto/hash.h"
#include "env/errors.h"
#include "frontend/keyring_inspect_util.h"
#include "frontend/owlk_run_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::HomeKeyrings;
using testing::OwlkHome;
using testing::OwlkRun;
using testing::read_file;
using testing::read_packets_without_trust;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool has_key(const OwlkHome& home) {
  return !read_packets_without_trust(read_file(home.dir() / "pubring.pkr")).empty() ||
         !read_file(home.dir() / "secring.skr").empty();
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

std::string hex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

// The bit length of the MPI at `at` in a key body.
unsigned mpi_bits(const std::vector<uint8_t>& body, size_t at) { return (unsigned(body[at]) << 8) | body[at + 1]; }
size_t mpi_end(const std::vector<uint8_t>& body, size_t at) { return at + 2 + (mpi_bits(body, at) + 7) / 8; }

// A self-signature of a new key as current peers expect it: version 4 over SHA-256, the
// issuer named by fingerprint and key ID in the hashed area, the key flags, preferences
// and features, and the expiration exactly when the key has a validity.
void expect_modern_self_signature(const testing::SigView& sig, int type, int algorithm, int flags, bool primary,
                                  unsigned days, int hash = 8) {
  EXPECT_EQ(sig.version, 4);
  EXPECT_EQ(sig.type, type);
  EXPECT_EQ(sig.pk_algorithm, algorithm);
  EXPECT_EQ(sig.hash, hash);
  EXPECT_EQ(sig.unhashed_size, 0u);
  ASSERT_NE(sig.sub(2), nullptr);
  ASSERT_NE(sig.sub(33), nullptr);
  EXPECT_EQ(sig.sub(33)->size(), 21u);
  ASSERT_NE(sig.sub(16), nullptr);
  EXPECT_TRUE(std::equal(sig.sub(16)->begin(), sig.sub(16)->end(), sig.sub(33)->end() - 8));
  ASSERT_NE(sig.sub(27), nullptr);
  EXPECT_EQ(hex(*sig.sub(27)), hex({uint8_t(flags)}));
  const bool self_cert = type == 0x10;
  EXPECT_EQ(sig.sub(11) != nullptr && hex(*sig.sub(11)) == "090807030201", self_cert);
  EXPECT_EQ(sig.sub(21) != nullptr && hex(*sig.sub(21)) == "0A09080B02", self_cert);
  EXPECT_EQ(sig.sub(22) != nullptr && hex(*sig.sub(22)) == "0201", self_cert);
  EXPECT_EQ(sig.sub(30) != nullptr && hex(*sig.sub(30)) == "01", self_cert);
  EXPECT_EQ(sig.sub(25) != nullptr && hex(*sig.sub(25)) == "01", primary);
  const auto* expiration = sig.sub(9);
  EXPECT_EQ(expiration != nullptr, days != 0);
  if (expiration != nullptr) {
    ASSERT_EQ(expiration->size(), 4u);
    EXPECT_EQ(be32(*expiration, 0), days * 86400u);
  }
}

// A key as the batch form makes it: how it lists and checks, its packets as RFC 4880
// lays them out, and its pass phrase.
TEST(KeygenCommand, BatchKeysListCheckAndUnlock) {
  const struct {
    std::vector<std::string> args;
    std::string input;   // for "?" in place of the pass phrase
    std::string phrase;  // the pass phrase the key was made with
    bool dss;
    unsigned main_bits, q_bits, sub_bits, days;
  } cases[] = {
      {{"DSS", "2048", "Dora Dss <dora@example.org>", "0", "dora pw"}, "", "dora pw", true, 2048, 224, 2048, 0},
      {{"dss", "4096", "Dan Dss <dan@example.org>", "1000", "?"}, "dan pw\ndan pw\n", "dan pw", true, 3072, 256,
       4096, 1000},
      {{"rsa", "2048", "Rita Rsa <rita@example.org>", "30", "rita pw", "hkp://keys.example.org"}, "", "rita pw",
       false, 2048, 0, 0, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    OwlkHome home;
    std::vector<std::string> args = {"-g"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OwlkRun r = home.run(args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t done = r.err.find("Keypair created successfully.\n");
    ASSERT_NE(done, std::string::npos) << r.err;
    EXPECT_NE(r.err.find_first_of(".*"), r.err.find("Collecting randomness for key...\n") + 33) << r.err;
    EXPECT_EQ(count(r.err, "Enter again, for confirmation:\n"), c.input.empty() ? 0u : 1u);
    EXPECT_EQ(r.err.find("Badly formed URL.  Use owlk -xa -o <URL> to submit your key manually.\n") != std::string::npos,
              c.args.size() == 6);
    EXPECT_EQ(r.err.find(c.phrase), std::string::npos);
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

    // Listed with the secret, as the user's own key, expiring as asked.
    OwlkRun listed = home.run({"-l"});
    const std::string bits = std::to_string(c.main_bits);
    const std::string line = "sec+ " + std::string(4 - bits.size(), ' ') + bits + " ";
    EXPECT_NE(listed.out.find(line), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(c.dss ? " DSS " : " RSA "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("uid  " + c.args[2] + "\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("----------") != std::string::npos, c.days == 0) << listed.out;
    if (c.dss) {
      const std::string sub_bits = std::to_string(c.sub_bits);
      EXPECT_NE(listed.out.find("sub  " + std::string(4 - sub_bits.size(), ' ') + sub_bits + " "), std::string::npos)
          << listed.out;
    }
    OwlkRun checked = home.run({"-c"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(count(checked.out, "SIG!"), 1u) << checked.out;
    EXPECT_NE(checked.out.find(" ultimate  complete  " + c.args[2]), std::string::npos) << checked.out;

    // Packets: version 4 keys (the DSS key with the q of its size), a version 4 SHA-256
    // self-certification that says what the key is for, and for DSS an ElGamal subkey
    // bound by a signature that says it encrypts.
    const auto pub = read_packets_without_trust(read_file(home.dir() / "pubring.pkr"));
    ASSERT_EQ(pub.size(), c.dss ? 5u : 3u);
    EXPECT_EQ(pub[0].tag, 6);
    EXPECT_EQ(pub[0].body[0], 4);
    EXPECT_EQ(pub[0].body[5], c.dss ? 17 : 1);
    EXPECT_EQ(mpi_bits(pub[0].body, 6), c.main_bits);
    if (c.dss) {
      EXPECT_EQ(mpi_bits(pub[0].body, mpi_end(pub[0].body, 6)), c.q_bits);
    }
    EXPECT_EQ(pub[1].tag, 13);
    EXPECT_EQ(std::string(pub[1].body.begin(), pub[1].body.end()), c.args[2]);
    EXPECT_EQ(pub[2].tag, 2);
    expect_modern_self_signature(testing::view_signature(pub[2].body), 0x10, c.dss ? 17 : 1, c.dss ? 0x03 : 0x0F,
                                 true, c.days);
    if (c.dss) {
      EXPECT_EQ(pub[3].tag, 14);
      EXPECT_EQ(pub[3].body[0], 4);
      EXPECT_EQ(pub[3].body[5], 16);
      EXPECT_EQ(mpi_bits(pub[3].body, 6), c.sub_bits);
      EXPECT_EQ(pub[4].tag, 2);
      expect_modern_self_signature(testing::view_signature(pub[4].body), 0x18, 17, 0x0C, false, c.days);
    }
    const auto sec = read_packets_without_trust(read_file(home.dir() / "secring.skr"));
    ASSERT_FALSE(sec.empty());
    EXPECT_EQ(sec[0].tag, 5);
    EXPECT_EQ(std::count_if(sec.begin(), sec.end(), [](const auto& p) { return p.tag == 7; }), c.dss ? 1 : 0);

    // The pass phrase unlocks every secret; another one does not.
    HomeKeyrings rings(home.dir());
    ASSERT_EQ(rings.code(), 0);
    KeyHandle* key = rings.key(c.args[2]);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(rings.unlock(key, c.phrase), 0);
    EXPECT_EQ(rings.unlock(key, c.phrase + "x"), OWLERR_KEYDB_BADPASSPHRASE);
    ASSERT_EQ(key->subkeys().size(), c.dss ? 1u : 0u);
    for (SubKeyHandle* sub : key->subkeys()) {
      EXPECT_EQ(rings.unlock(sub, c.phrase), 0);
      EXPECT_EQ(rings.unlock(sub, ""), OWLERR_KEYDB_BADPASSPHRASE);
    }
  }
}

// Elliptic-curve keys of the batch form: ECC 255 is an EdDSA key on Ed25519 with an ECDH
// subkey on Curve25519, 256, 384 and 521 an ECDSA key with an ECDH subkey on that NIST
// curve; each with the self-signatures of every new key. The Ed25519 self-certification is
// checked by OpenSSL as well.
TEST(KeygenCommand, EllipticCurveKeys) {
  const struct {
    const char* size;
    int algorithm;
    std::vector<uint8_t> oid, sub_oid, kdf;
    unsigned point_bits;
    int hash;  // ECDSA: a digest as long as the curve's order
  } cases[] = {
      {"255", 22, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01},
       {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}, {3, 1, 8, 7}, 263, 8},
      {"256", 19, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07},
       {3, 1, 8, 7}, 515, 8},
      {"384", 19, {0x2B, 0x81, 0x04, 0x00, 0x22}, {0x2B, 0x81, 0x04, 0x00, 0x22}, {3, 1, 9, 8}, 771, 9},
      {"521", 19, {0x2B, 0x81, 0x04, 0x00, 0x23}, {0x2B, 0x81, 0x04, 0x00, 0x23}, {3, 1, 10, 9}, 1059, 10},
  };
  const std::string uid = "Cora Curve <cora@example.org>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    OwlkHome home;
    OwlkRun r = home.run({"-g", "ECC", c.size, uid, "0", "cora pw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Keypair created successfully.\n"), std::string::npos) << r.err;
    OwlkRun checked = home.run({"-c"});
    EXPECT_EQ(count(checked.out, "SIG!"), 1u) << checked.out;
    EXPECT_NE(checked.out.find(std::string(c.algorithm == 22 ? "EdDSA" : "ECDSA") + "           Sign and Encrypt"),
              std::string::npos)
        << checked.out;

    const auto pub = read_packets_without_trust(read_file(home.dir() / "pubring.pkr"));
    ASSERT_EQ(pub.size(), 5u);
    const auto& key = pub[0].body;
    ASSERT_GT(key.size(), 8 + c.oid.size());
    EXPECT_EQ(key[0], 4);
    EXPECT_EQ(key[5], c.algorithm);
    EXPECT_EQ(key[6], c.oid.size());
    EXPECT_TRUE(std::equal(c.oid.begin(), c.oid.end(), key.begin() + 7));
    const size_t point = 7 + c.oid.size();
    EXPECT_EQ(mpi_bits(key, point), c.point_bits);
    EXPECT_EQ(key[point + 2], c.algorithm == 22 ? 0x40 : 0x04);
    EXPECT_EQ(mpi_end(key, point), key.size());
    expect_modern_self_signature(testing::view_signature(pub[2].body), 0x10, c.algorithm, 0x03, true, 0, c.hash);
    const auto& sub = pub[3].body;
    EXPECT_EQ(pub[3].tag, 14);
    EXPECT_EQ(sub[5], 18);
    EXPECT_EQ(sub[6], c.sub_oid.size());
    EXPECT_TRUE(std::equal(c.sub_oid.begin(), c.sub_oid.end(), sub.begin() + 7));
    const size_t sub_point = 7 + c.sub_oid.size();
    EXPECT_EQ(sub[sub_point + 2], c.algorithm == 22 ? 0x40 : 0x04);
    const size_t kdf = mpi_end(sub, sub_point);
    EXPECT_EQ(std::vector<uint8_t>(sub.begin() + static_cast<std::ptrdiff_t>(kdf), sub.end()), c.kdf);
    expect_modern_self_signature(testing::view_signature(pub[4].body), 0x18, c.algorithm, 0x0C, false, 0, c.hash);

    HomeKeyrings rings(home.dir());
    ASSERT_EQ(rings.code(), 0);
    KeyHandle* made = rings.key(uid);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(rings.unlock(made, "cora pw"), 0);
    EXPECT_EQ(rings.unlock(made, "cora p"), OWLERR_KEYDB_BADPASSPHRASE);
    ASSERT_EQ(made->subkeys().size(), 1u);
    EXPECT_EQ(rings.unlock(made->subkeys()[0], "cora pw"), 0);

    if (c.algorithm != 22) continue;
    // The self-certification as OpenSSL checks it: SHA-256 over the key, the user ID and
    // the hashed part with its trailer is the message; R and S are the two MPIs.
    const auto& sig = pub[2].body;
    const size_t hashed = 6 + ((sig[4] << 8) | sig[5]);
    const size_t unhashed = (sig[hashed] << 8) | sig[hashed + 1];
    size_t at = hashed + 2 + unhashed + 2;
    std::vector<uint8_t> rs(64, 0);
    for (int half = 0; half < 2; ++half) {
      const size_t n = (mpi_bits(sig, at) + 7) / 8;
      ASSERT_LE(n, 32u);
      std::copy(sig.begin() + static_cast<std::ptrdiff_t>(at + 2), sig.begin() + static_cast<std::ptrdiff_t>(at + 2 + n),
                rs.begin() + 32 * half + (32 - static_cast<std::ptrdiff_t>(n)));
      at += 2 + n;
    }
    HashContext h(kSha256Desc);
    const uint8_t key_head[3] = {0x99, static_cast<uint8_t>(key.size() >> 8), static_cast<uint8_t>(key.size())};
    h.update(key_head, 3);
    h.update(key);
    const uint8_t uid_head[5] = {0xB4, 0, 0, 0, static_cast<uint8_t>(uid.size())};
    h.update(uid_head, 5);
    h.update(uid.data(), uid.size());
    h.update(sig.data(), hashed);
    const uint8_t trailer[6] = {4, 0xFF, 0, 0, static_cast<uint8_t>(hashed >> 8), static_cast<uint8_t>(hashed)};
    h.update(trailer, 6);
    const auto digest = h.final();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data() + point + 3, 32);
    ASSERT_NE(pkey, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, rs.data(), 64, digest.data(), digest.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
  }
}

// The older forms on request: version 3 and MD5 set by the user give a version 3 RSA key
// with a version 3 MD5 self-certification, and the run says current programs refuse it.
TEST(KeygenCommand, OlderFormsOnRequestWithAWarning) {
  OwlkHome home;
  OwlkRun r = home.run({"-g", "RSA", "2048", "Olga Old <olga@example.org>", "30", "olga pw", "+version=3",
                        "+hashnum=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: the version setting is below 4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: the hashnum setting names MD5"), std::string::npos) << r.err;
  const auto pub = read_packets_without_trust(read_file(home.dir() / "pubring.pkr"));
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(pub[0].body[0], 3);
  EXPECT_EQ((pub[0].body[5] << 8) | pub[0].body[6], 30);
  const testing::SigView sig = testing::view_signature(pub[2].body);
  EXPECT_EQ(sig.version, 3);
  EXPECT_EQ(sig.type, 0x10);
  EXPECT_EQ(sig.hash, 1);
  OwlkRun checked = home.run({"-c"});
  EXPECT_EQ(count(checked.out, "SIG!"), 1u) << checked.out;
}

// Wrong or missing batch arguments end with -3 (status 253) after their text, and no key
// is made.
TEST(KeygenCommand, BatchArgumentsRefused) {
  const std::string uid = "Nora <nora@example.org>";
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"DSS", "2048", uid},
       "Error!  If any command-line key generation options are specified, all\noptions must be specified (with the "
       "exception of the server to send to).\n"},
      {{"DSS", "2048", uid, "0", "pw", "server", "extra"}, "Error!  If any command-line"},
      {{"ELG", "2048", uid, "0", "pw"}, "Unknown algorithm ELG.\n"},
      {{"RSA", "4097", uid, "0", "pw"}, "Maximum key size is 4096.\n"},
      {{"DSS", "5000", uid, "0", "pw"}, "Maximum key size is 4096.\n"},
      {{"DSS", "2047", uid, "0", "pw"}, "Minimum key size is 2048.\n"},
      {{"RSA", "1024", uid, "0", "pw"}, "Minimum key size is 2048.\n"},
      {{"RSA", "big", uid, "0", "pw"}, "Minimum key size is 2048.\n"},
      {{"DSS", "2048", "", "0", "pw"},
       "\nYou must enter something for your ID; otherwise, OWL will be unable to manipulate your key.\n"},
      {{"DSS", "2048", uid, "49711", "pw"}, "Validity must be between 0 and 49710!\n"},
      {{"RSA", "2048", uid, " -1", "pw"}, "Validity must be between 0 and 49710!\n"},
      // Longer than a pass phrase can be typed when the key is used.
      {{"RSA", "2048", uid, "0", std::string(256, 'p')}, "A pass phrase may have at most 255 characters.\n"},
      {{"ECC", "2048", uid, "0", "pw"}, "ECC key sizes are 255, 256, 384 and 521.\n"},
      {{"ecc", "0", uid, "0", "pw"}, "ECC key sizes are 255, 256, 384 and 521.\n"},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    std::vector<std::string> args = {"-g"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OwlkRun r = home.run(args);
    EXPECT_EQ(r.status, 253) << c.text << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Keypair created"), std::string::npos) << r.err;
    EXPECT_FALSE(has_key(home)) << c.text;
  }
}

// The interactive dialogue read from a pipe: defaults, picks by number, answers asked
// again, and input that ends before a question is answered (status 253, no key).
TEST(KeygenCommand, InteractiveFromAPipe) {
  const std::string algorithm = "Choose 1, 2 or 3: ";
  const std::string dss_size = "(2048 - 4096): ";
  const std::string user_id = "Enter a user ID for your public key: ";
  const std::string curve = "Choose 1, 2, 3 or 4, or enter 255, 256, 384 or 521: ";
  const struct {
    std::string input;
    int status;
    std::vector<std::pair<std::string, size_t>> shown;  // text and how often
  } cases[] = {
      {"4\n\n5000\n", 253, {{algorithm, 2}, {dss_size, 2}, {"Maximum key size is 4096.\n", 1}}},
      // The third choice, elliptic curves: the curve asked for (255 the default), a size
      // no curve has refused.
      {"3\n\n", 253, {{curve, 1}, {dss_size, 0}, {user_id, 1}}},
      {"3\n300\n4\n", 253, {{curve, 2}, {"ECC key sizes are 255, 256, 384 and 521.\n", 1}, {user_id, 1}}},
      {"3\n\nEcc <ecc@example.org>\n\necc pw\necc pw\n", 0, {{curve, 1}, {"Keypair created successfully.\n", 1}}},
      {"\n3\n", 253, {{"(Producing a 3072 bit DSS and a 4096 bit Diffie-Hellman key)\n", 1}, {user_id, 1}}},
      {"\n\n", 253, {{"(2048 - 4096): \n\n", 1}, {"Producing", 0}, {user_id, 1}}},  // 3072/3072
      {"\n3500\n", 253, {{"(Producing a 3072 bit DSS and a 3500 bit Diffie-Hellman key)\n", 1}}},
      {"\n3071\n", 253, {{"(Producing a 2048 bit DSS and a 3071 bit Diffie-Hellman key)\n", 1}}},
      {"2\n3\n", 253, {{"(2048 - 4096): 3\n\n\nYou need a user ID", 1}, {"Producing", 0}}},
      {"2\n1024\n", 253, {{"Minimum key size is 2048.\n", 1}, {user_id, 1}}},  // then the default
      {"1\n1\nIda <ida@example.org>\n49711\n", 253, {{"Validity must be between 0 and 49710!\n", 1}}},
      {"1\n1\nIda <ida@example.org>\n\na\nb\n", 253, {{"Passphrases are different; please re-enter:\n", 1}}},
      {"1\n1\n\nIda <ida@example.org>\n49711\n7000\na\nb\nida pw\nida pw\n", 0,
       {{"(2048 - 4096): 1\n\n", 1},
        {"\nYou must enter something for your ID; otherwise, OWL will be unable to manipulate your key.\n", 1},
        {"Validity must be between 0 and 49710!\n", 1},
        {"Passphrases are different; please re-enter:\n", 1},
        {"Keypair created successfully.\n", 1}}},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    OwlkRun r = home.run({"-g"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.input << r.err;
    for (const auto& [text, n] : c.shown) EXPECT_EQ(count(r.err, text), n) << text << "\n" << r.err;
    EXPECT_EQ(has_key(home), c.status == 0) << c.input;
  }
}

// On a terminal: the answers and the pass phrase typed, randomness from keystrokes.
TEST(KeygenCommand, InteractiveOnATerminal) {
  OwlkHome home;
  using Step = OwlkHome::TerminalStep;
  const std::vector<Step> steps = {
      {"Choose 1, 2 or 3: ", "2\r", false, ""},
      {"(2048 - 4096): ", "2048\r", false, ""},
      {"public key: ", "Tess Tty <tess@example.org>\r", false, ""},
      {"(and the default): ", "\r", false, ""},
      {"Enter pass phrase: ", "tess pw\r", false, ""},
      {"Enter pass phrase: ", "tess pw\r", false, ""},
      {"Collecting randomness for key...", "x", true, "Enough, thank you."},
  };
  OwlkRun r = home.run_terminal_dialogue({"-g"}, steps);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Keypair created successfully."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tess pw"), std::string::npos) << r.out;  // typed without echo
  HomeKeyrings rings(home.dir());
  KeyHandle* key = rings.key("tess@example.org");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(rings.unlock(key, "tess pw"), 0);
  EXPECT_EQ(rings.unlock(key, "tess"), OWLERR_KEYDB_BADPASSPHRASE);
}

// An interrupt while the key is being made ends the run at the next progress step through
// the exit routine; nothing of the key reaches the keyrings. The pass phrase given on the
// command line is no longer in the process's command line by then.
TEST(KeygenCommand, InterruptLeavesNoKeyAndHidesThePassPhrase) {
  OwlkHome home;
  std::string cmdline;
  OwlkRun r = home.run_and_signal({"-g", "RSA", "2048", "Ivy <ivy@example.org>", "0", "ivy secret phrase"},
                                  "Collecting randomness for key...\n", SIGINT, &cmdline);
  EXPECT_EQ(r.status, 15) << r.err;
  EXPECT_NE(r.err.find("\nStopped at user request.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Keypair created"), std::string::npos) << r.err;
  EXPECT_FALSE(has_key(home));
  EXPECT_NE(cmdline.find("Ivy <ivy@example.org>"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
}

}  // namespace
}  // namespace owl

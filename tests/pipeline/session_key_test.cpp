/*
 * Tests three ways to a session key: from one pass phrase, from a list of pass phrases offered to
 * a callback, and from a secret key. Expected keys are either built with OpenSSL's MD5 or chosen
 * by the test, encrypted, and then recovered. A recovered key is one cipher byte followed by the
 * key bytes, so a 16-byte key has length 17. The secret-key test also needs a key file from the
 * test data directory.
 */
#include "pipeline/session_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/openssl_ref_util.h"
#include "crypto/pk_util.h"
#include "crypto/pubkey.h"
#include "crypto/string_to_key.h"
#include "pipeline/packet_read_util.h"
#include "pipeline/passphrase_list.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes openssl_md5(const Bytes& data) {
  Bytes out(16);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, test::openssl_md("MD5"), nullptr);
  return out;
}

SessionKeyEntry entry(uint32_t type, Bytes body) {
  SessionKeyEntry e;
  e.type = type;
  e.body.assign(body.begin(), body.end());
  return e;
}

int32_t from_passphrase(const SessionKeyEntry& e, std::string_view pass, Bytes& key) {
  // The buffer has room for the longest key used here, 25 bytes, and its filler keeps unwritten
  // bytes from passing as zeros. It is cut to the returned length on success; on an error it stays
  // 40 bytes long.
  key.assign(40, 0xEE);
  int32_t n = session_key_from_passphrase(e, nullptr, bytes(pass), key);
  if (n >= 0) key.resize(static_cast<size_t>(n));
  return n;
}

TEST(SessionKeyFromPassphrase, DerivedKeysFollowTheEntryType) {
  Bytes key;
  Bytes md5 = openssl_md5(bytes("owlk test"));
  // The cipher byte comes first, then the 16 bytes of MD5, which makes the 17 returned below.
  Bytes expect = {3};
  expect.insert(expect.end(), md5.begin(), md5.end());
  // A symmetric session-key packet without an encrypted key: CAST5, simple MD5.
  EXPECT_EQ(from_passphrase(entry(kEskPassphrase, {4, 3, 0, 1}), "owlk test", key), 17);
  EXPECT_EQ(key, expect);
  // Encrypted data without a session-key packet: IDEA keyed by MD5 of the pass phrase.
  expect[0] = 1;
  EXPECT_EQ(from_passphrase(entry(kEskNone, {}), "owlk test", key), 17);
  EXPECT_EQ(key, expect);

  // With an encrypted session key: the derived key decrypts cipher byte and key (CFB,
  // zero IV), here written by OpenSSL.
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The test derives the pass-phrase key itself. The encoded form of the same StringToKey goes
  // into the packet body, so the function under test must arrive at the same key.
  StringToKey s2k = StringToKey::iterated(nullptr, kSha1Desc, salt, 0x60);
  Bytes derived(16);
  ASSERT_EQ(s2k.derive("owlk test", derived), 0);
  Bytes session = {2};  // a triple-DES session key under a CAST5 pass-phrase key
  for (int i = 0; i < 24; ++i) session.push_back(static_cast<uint8_t>(0xA0 + i));
  Bytes body = {4, 3};
  // The order in the body matters: the two leading bytes, the string-to-key data, then the
  // encrypted session key.
  body.insert(body.end(), s2k.encoded().begin(), s2k.encoded().end());
  Bytes encrypted = test::openssl_encrypt("CAST5-CFB", derived, Bytes(8, 0), session);
  body.insert(body.end(), encrypted.begin(), encrypted.end());
  // 25 is the cipher byte plus the 24 key bytes pushed above.
  EXPECT_EQ(from_passphrase(entry(kEskPassphrase, body), "owlk test", key), 25);
  EXPECT_EQ(key, session);
}

// The bodies go wrong at successive places: the cipher number, a body ending before it, absent
// string-to-key data, its type, and its hash number. The last two entries have a type that a pass
// phrase cannot serve.
TEST(SessionKeyFromPassphrase, BadEntriesGiveTheirErrors) {
  Bytes key;
  struct Case {
    SessionKeyEntry e;
    int32_t error;
  };
  std::vector<Case> cases;
  cases.push_back({entry(kEskPassphrase, {4, 6, 0, 1}), OWLERR_BAD_CIPHERNUM});
  cases.push_back({entry(kEskPassphrase, {4}), OWLERR_ESK_TOOSHORT});
  cases.push_back({entry(kEskPassphrase, {4, 3}), OWLERR_BAD_STRING2KEY});
  cases.push_back({entry(kEskPassphrase, {4, 3, 2, 1}), OWLERR_UNK_STRING2KEY});
  cases.push_back({entry(kEskPassphrase, {4, 3, 0, 7}), OWLERR_BAD_HASHNUM});
  cases.push_back({entry(kEskPublicKey + 1, {3}), OWLERR_BADPARAM});
  cases.push_back({entry(2, {}), OWLERR_BADPARAM});
  for (const Case& c : cases) EXPECT_EQ(from_passphrase(c.e, "pass", key), c.error);
  // A buffer too small for the session key.
  Bytes small(10);
  // This entry needs 17 bytes and the buffer has 10.
  EXPECT_EQ(session_key_from_passphrase(entry(kEskNone, {}), nullptr, bytes("pass"), small), OWLERR_KEYDB_BUFFERTOOSHORT);
}

TEST(PassphraseList, AddsCopiesNewestFirst) {
  PassphraseList list;
  EXPECT_EQ(list.add(""), OWLERR_BADPARAM);
  std::string pass = "one";
  ASSERT_EQ(list.add(pass), 0);
  pass = "two";  // the list keeps its own copy
  ASSERT_EQ(list.add("two"), 0);
  ASSERT_EQ(list.add("three"), 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Bytes(list[0].begin(), list[0].end()), bytes("three"));
  EXPECT_EQ(Bytes(list[2].begin(), list[2].end()), bytes("one"));
  // "one" has three bytes, so index 3 lies just past the span and reads the terminator stored
  // behind it.
  EXPECT_EQ(list[2].data()[3], 0);  // kept terminated
}

// State shared between a test and try_key through the callback's `void*`: the keys offered so far,
// and the one to accept. An empty `accept` refuses every key offered here, since those are 17
// bytes long.
struct Attempts {
  std::vector<Bytes> seen;
  Bytes accept;
};

int32_t try_key(void* arg, std::span<const uint8_t> key) {
  auto* a = static_cast<Attempts*>(arg);
  a->seen.emplace_back(key.begin(), key.end());
  // OWLERR_CANNOT_DECRYPT makes try_passphrases go on to the next pass phrase, while 0 ends the
  // search.
  return Bytes(key.begin(), key.end()) == a->accept ? 0 : OWLERR_CANNOT_DECRYPT;
}

TEST(TryPassphrases, OffersEachNewestFirstUntilOneIsAccepted) {
  PassphraseList list;
  for (const char* p : {"one", "two", "three"}) ASSERT_EQ(list.add(p), 0);
  // For an entry without a session-key packet the candidate is cipher byte 1 and the MD5 of the
  // pass phrase, so expected keys can be computed from the text alone.
  auto key_of = [](const char* pass) {
    Bytes k = {1};
    Bytes md5 = openssl_md5(bytes(pass));
    k.insert(k.end(), md5.begin(), md5.end());
    return k;
  };
  SessionKeyEntry none = entry(kEskNone, {});
  Attempts a{{}, key_of("two")};
  Bytes key(32);
  size_t length = 0;
  EXPECT_EQ(try_passphrases(list, none, try_key, &a, key, &length), 1);
  // "one" is the oldest and is not offered, because "two" was accepted before its turn.
  EXPECT_EQ(a.seen, (std::vector<Bytes>{key_of("three"), key_of("two")}));
  EXPECT_EQ(length, 17u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 17), key_of("two"));

  Attempts refused{{}, {}};
  EXPECT_EQ(try_passphrases(list, none, try_key, &refused, key, &length), 0);
  EXPECT_EQ(refused.seen.size(), 3u);
  // The buffer still held the key of "two" from the search above, so all 32 bytes must have been
  // wiped.
  EXPECT_EQ(key, Bytes(32, 0));  // no candidate is left behind

  // A fault in the entry itself is returned as an error and not counted as a refused pass phrase,
  // which would give 0.
  EXPECT_EQ(try_passphrases(list, entry(kEskPublicKey + 1, {3}), try_key, &a, key, &length), OWLERR_BADPARAM);
  EXPECT_EQ(try_passphrases(list, entry(kEskPassphrase, {4, 6, 0, 1}), try_key, &a, key, &length),
            OWLERR_BAD_CIPHERNUM);
}

TEST(SessionKeyFromSecretKey, TheSecretKeyDecryptsThePacketsInteger) {
  std::ifstream in(std::string(OWL_TEST_DATA_DIR) + "/pipeline/dave-secret-clear.skr", std::ios::binary);
  Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto packet = test::read_packet(file);
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->tag, 5u);
  const Bytes& body = packet->body;
  ASSERT_EQ(body[0], 4);  // version, time (4), algorithm, material
  // One version byte and four time bytes put the algorithm at index 5 and the key material at 6.
  auto secret = create_secret_key(body[5], std::span(body).subspan(6), body[0]);
  ASSERT_TRUE(secret);
  auto pub = (*secret)->make_public_key();
  ASSERT_TRUE(pub);

  Bytes block = {3};
  for (int i = 0; i < 16; ++i) block.push_back(static_cast<uint8_t>(i * 7 + 1));
  Bytes material(static_cast<size_t>((*pub)->max_encrypted_size()));
  size_t length = 0;
  test::DeterministicRandom random(5);
  ASSERT_EQ((*pub)->encrypt(block, material, &length, random), 0);
  // Ten header bytes come before the encrypted integer, the last being the algorithm of the key.
  Bytes esk = {3, 0, 0, 0, 0, 0, 0, 0, 0, body[5]};
  // The buffer was sized for the largest result; only the `length` bytes actually produced belong
  // in the packet.
  esk.insert(esk.end(), material.begin(), material.begin() + static_cast<std::ptrdiff_t>(length));

  Bytes key(64);
  EXPECT_EQ(session_key_from_secret_key(entry(kEskPublicKey + body[5], esk), nullptr, **secret, key), 17);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 17), block);
  // Cutting the body to its ten header bytes leaves no integer to decrypt.
  EXPECT_EQ(session_key_from_secret_key(entry(kEskPublicKey + 1, Bytes(esk.begin(), esk.begin() + 10)), nullptr,
                                        **secret, key),
            OWLERR_ESK_TOOSHORT);
  // The same body under a pass-phrase type is refused, so the entry type is checked and not just
  // the contents.
  EXPECT_EQ(session_key_from_secret_key(entry(kEskPassphrase, esk), nullptr, **secret, key), OWLERR_BADPARAM);
}

}  // namespace
}  // namespace owl

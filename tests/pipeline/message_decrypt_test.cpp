// Encrypted messages as a current peer writes them, read through the armor parser, the
// message parser and the annotation reader with the session-key helper, as a tool reads
// them: each gives exactly its plaintext with the secret keys it was encrypted to (pass
// phrase "owlk test"), or with the message pass phrase; one byte changed in the session
// key packet, the ciphertext or the modification detection code fails with its own code.
#include "pipeline/message_decrypt.h"
#include "pipeline/message_encrypt.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/openssl_ref_util.h"
#include "crypto/keygen.h"
#include "crypto/pk_util.h"
#include "crypto/pubkey.h"
#include "env/env.h"
#include "env/errors.h"
#include "keydb/key_packet.h"
#include "keydb/packet_util.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/packet_list.h"
#include "pipeline/passphrase_list.h"
#include "pipeline/session_key.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kPass = "owlk test";

Bytes message_file(const std::string& name) {
  return test::read_file_bytes(std::string(OWL_TEST_DATA_DIR) + "/pipeline/messages/" + name);
}

/// The secret keys and subkeys of a fixture keyring, unlocked, by key ID.
struct Held {
  std::unique_ptr<SecKey> key;
  std::array<uint8_t, 20> fingerprint{};
};

std::map<std::string, Held> load_secrets(const std::string& file) {
  std::map<std::string, Held> out;
  for (const test::RawPacket& p : test::split_packets(message_file(file))) {
    if (p.tag != 5 && p.tag != 7) continue;
    EXPECT_GT(p.body.size(), 6u);
    EXPECT_EQ(p.body[0], 4);
    Held h;
    EXPECT_EQ(fingerprint20(p.body, true, h.fingerprint), 20);
    auto made = create_secret_key(p.body[5], Bytes(p.body.begin() + 6, p.body.end()), 4);
    EXPECT_TRUE(made.ok()) << file << " " << made.code();
    if (!made.ok()) continue;
    h.key = std::move(made).value();
    EXPECT_EQ(h.key->unlock(nullptr, test::bytes_of(kPass)), 1) << file;
    std::copy(h.fingerprint.end() - 8, h.fingerprint.end(), h.key->key_id.begin());
    out[test::to_hex(h.key->key_id)] = std::move(h);
  }
  return out;
}

struct Tool {
  std::map<std::string, Held>* secrets = nullptr;
  std::vector<std::string> passphrases;
  std::vector<std::shared_ptr<test::SinkLog>> outputs;
  std::vector<int32_t> modes;
  std::vector<std::pair<int32_t, int32_t>> reports;
  std::vector<Bytes> signatures;
  std::vector<int32_t> key_results;
  std::vector<std::string> asked;  // key IDs asked for
};

Tool* tool_of(UiContext* ctx) { return static_cast<Tool*>(ctx->user); }

SecKey* find_secret(void* arg, std::span<const uint8_t, 8> id, uint8_t, std::array<uint8_t, 20>& fingerprint) {
  Tool* t = static_cast<Tool*>(arg);
  const std::string hex = test::to_hex(id.data(), id.size());
  t->asked.push_back(hex);
  if (t->secrets == nullptr) return nullptr;
  auto it = t->secrets->find(hex);
  if (it == t->secrets->end()) return nullptr;
  fingerprint = it->second.fingerprint;
  return it->second.key.get();
}

// Every key held, whatever its algorithm, in the map's order.
SecKey* next_secret(void* arg, uint8_t, size_t* position, std::array<uint8_t, 20>& fingerprint) {
  Tool* t = static_cast<Tool*>(arg);
  if (t->secrets == nullptr || *position >= t->secrets->size()) return nullptr;
  auto it = std::next(t->secrets->begin(), static_cast<std::ptrdiff_t>((*position)++));
  t->asked.push_back("hidden " + it->first);
  fingerprint = it->second.fingerprint;
  return it->second.key.get();
}

int32_t give_passphrases(void* arg, PassphraseList& list) {
  for (const std::string& p : static_cast<Tool*>(arg)->passphrases) {
    int32_t e = list.add(p);
    if (e != 0) return e;
  }
  return 0;
}

struct Result {
  int32_t status = 0;
  Bytes literal;  // the bytes of every literal-data output
  Tool tool;
};

/// Reads `input` as a tool does, COMMIT_NEST for every scope.
Result read_message(const Bytes& input, std::map<std::string, Held>* secrets, std::vector<std::string> phrases = {}) {
  Result r;
  r.tool.secrets = secrets;
  r.tool.passphrases = std::move(phrases);
  UiContext ctx;
  ctx.user = &r.tool;
  UiCallbacks cb;
  cb.report = [](UiContext* c, int32_t level, int32_t code, std::span<const ArgDescriptor>) {
    tool_of(c)->reports.emplace_back(level, code);
    return 0;
  };
  cb.decide = [](UiContext*, int32_t) { return COMMIT_NEST; };
  cb.open_output = [](UiContext* c, std::unique_ptr<PipeModule>* slot, int32_t mode, const char*) {
    test::Sink sink;
    sink.install(slot);
    tool_of(c)->outputs.push_back(sink.log);
    tool_of(c)->modes.push_back(mode);
    return 0;
  };
  cb.check_signature = [](UiContext* c, const PacketListEntry* sig, std::span<const uint8_t>) {
    tool_of(c)->signatures.emplace_back(sig->body.begin(), sig->body.end());
    return 0;
  };
  cb.decrypt_session_key = [](UiContext* c, const PacketListEntry* list, uint8_t* key, size_t* length,
                              UiTryKeyFn try_key, void* arg) -> int32_t {
    SessionKeySources sources;
    sources.secret_key = find_secret;
    sources.hidden_secret_key = next_secret;
    sources.passphrases = give_passphrases;
    sources.arg = tool_of(c);
    int32_t e = open_session_key(list, nullptr, sources, try_key, arg, std::span<uint8_t>(key, *length), length);
    tool_of(c)->key_results.push_back(e);
    return e;
  };
  EnvHandle env(env_create());
  {
    std::unique_ptr<PipeModule> head;
    EXPECT_NE(create_armor_reader(&head, env.get(), nullptr, &cb, &ctx), nullptr);
    int32_t e = 0;
    write_all(*head, input, e);
    r.status = e != 0 ? e : head->sizeAdvise(0);
  }
  for (size_t i = 0; i < r.tool.outputs.size(); ++i) {
    if (r.tool.modes[i] == 'b' || r.tool.modes[i] == 't' || r.tool.modes[i] == 'u')
      r.literal.insert(r.literal.end(), r.tool.outputs[i]->bytes.begin(), r.tool.outputs[i]->bytes.end());
  }
  return r;
}

struct Fixture {
  const char* file;
  const char* keyring;  // null: the pass phrase alone
  const char* plaintext;
};

const Fixture kFixtures[] = {
    {"to-rob.pkt", "rob-secret.skr", "message.txt"},           // RSA, AES-256, ZLIB
    {"to-ed.asc", "ed-secret.skr", "message.txt"},             // ECDH on Curve25519, armored
    {"to-nia.pkt", "nia-secret.skr", "random.bin"},            // ECDH on P-256
    {"signed-encrypted.pkt", "rob-secret.skr", "message.txt"},  // signed by Ed, to Rob
    {"symmetric.pkt", nullptr, "message.txt"},                  // pass phrase, AES-256
    {"symmetric-aes128.asc", nullptr, "message.txt"},           // pass phrase, AES-128, armored
};

TEST(MessageDecrypt, EveryFixtureGivesItsPlaintext) {
  for (const Fixture& f : kFixtures) {
    std::map<std::string, Held> secrets;
    if (f.keyring != nullptr) secrets = load_secrets(f.keyring);
    Result r = read_message(message_file(f.file), &secrets, f.keyring == nullptr ? std::vector<std::string>{kPass}
                                                                                  : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << f.file;
    EXPECT_EQ(r.tool.key_results, std::vector<int32_t>{0}) << f.file;
    EXPECT_EQ(r.literal, message_file(f.plaintext)) << f.file;
  }
  // The signature inside is handed to the check with its plaintext.
  std::map<std::string, Held> rob = load_secrets("rob-secret.skr");
  EXPECT_EQ(read_message(message_file("signed-encrypted.pkt"), &rob).tool.signatures.size(), 1u);
}

TEST(MessageDecrypt, WithoutTheKeyOrPassPhraseNothingOpens) {
  std::map<std::string, Held> ed = load_secrets("ed-secret.skr");
  struct Case {
    const char* file;
    std::map<std::string, Held>* secrets;
    std::vector<std::string> phrases;
    int32_t key_result;
  };
  const Case cases[] = {
      {"to-rob.pkt", &ed, {}, OWLERR_NO_SECKEY},                    // another's key only
      {"to-nia.pkt", nullptr, {kPass}, OWLERR_NO_SECKEY},           // a pass phrase is no key
      {"symmetric.pkt", nullptr, {"owlk tesT"}, OWLERR_CANNOT_DECRYPT},  // wrong pass phrase
      {"symmetric.pkt", nullptr, {}, OWLERR_NO_SECKEY},
  };
  for (const Case& c : cases) {
    Result r = read_message(message_file(c.file), c.secrets, c.phrases);
    EXPECT_EQ(r.tool.key_results, std::vector<int32_t>{c.key_result}) << c.file;
    EXPECT_EQ(r.status, c.key_result) << c.file;
    EXPECT_TRUE(r.literal.empty()) << c.file;
  }
}

/// The offset of the first packet with `tag` in a binary message, and its body's start.
std::pair<size_t, size_t> find_packet(const Bytes& m, unsigned tag) {
  size_t pos = 0;
  while (pos < m.size()) {
    const uint8_t b = m[pos];
    const bool fresh = (b & 0x40) != 0;
    const unsigned t = fresh ? (b & 0x3F) : ((b >> 2) & 0x0F);
    size_t len = 0, head = 0;
    if (fresh) {
      const uint8_t l = m[pos + 1];
      if (l < 192) { len = l; head = 2; }
      else if (l < 224) { len = ((l - 192) << 8) + m[pos + 2] + 192; head = 3; }
      else if (l == 255) { len = (size_t{m[pos + 2]} << 24) | (size_t{m[pos + 3]} << 16) | (size_t{m[pos + 4]} << 8) | m[pos + 5]; head = 6; }
      else { len = m.size(); head = 2; }  // partial: the rest (only the last packet here)
    } else {
      const int lt = b & 3;
      head = lt == 0 ? 2 : lt == 1 ? 3 : lt == 2 ? 5 : 1;
      len = lt == 0 ? m[pos + 1] : lt == 1 ? (size_t{m[pos + 1]} << 8) | m[pos + 2] : lt == 2 ? (size_t{m[pos + 1]} << 24) | (size_t{m[pos + 2]} << 16) | (size_t{m[pos + 3]} << 8) | m[pos + 4] : m.size();
    }
    if (t == tag) return {pos, pos + head};
    pos += head + len;
  }
  ADD_FAILURE() << "no packet " << tag;
  return {0, 0};
}

TEST(MessageDecrypt, OneChangedByteFailsWithItsOwnCode) {
  std::map<std::string, Held> rob = load_secrets("rob-secret.skr");
  std::map<std::string, Held> nia = load_secrets("nia-secret.skr");
  const Bytes to_rob = message_file("to-rob.pkt");
  const Bytes to_nia = message_file("to-nia.pkt");
  const size_t rob_esk = find_packet(to_rob, 1).second;
  const auto [rob_data_at, rob_data] = find_packet(to_rob, 18);
  const size_t nia_esk = find_packet(to_nia, 1).second;
  const size_t nia_data_at = find_packet(to_nia, 18).first;
  struct Case {
    const char* what;
    const Bytes* message;
    std::map<std::string, Held>* secrets;
    size_t at;
    int32_t key_result;
    int32_t status;
  };
  const Case cases[] = {
      {"session key version", &to_rob, &rob, rob_esk, OWLERR_ESK_VERSION, 0},
      {"RSA integer", &to_rob, &rob, rob_esk + 40, OWLERR_ESK_CHECKSUM, 0},
      {"RSA integer's last byte", &to_rob, &rob, rob_data_at - 1, OWLERR_ESK_CHECKSUM, 0},
      {"ephemeral point", &to_nia, &nia, nia_esk + 10 + 2 + 20, OWLERR_ESK_CHECKSUM, 0},
      {"wrapped key", &to_nia, &nia, nia_data_at - 1, OWLERR_ESK_CHECKSUM, 0},
      {"data version", &to_rob, &rob, rob_data, OWLERR_SEIPD_VERSION, 0},
      {"prefix", &to_rob, &rob, rob_data + 1 + 17, OWLERR_CANNOT_DECRYPT, 0},
      {"ciphertext", &to_rob, &rob, rob_data + 1 + 18 + 5, 0, OWLERR_MDC_MISMATCH},
      {"ciphertext far in", &to_nia, &nia, to_nia.size() - 5000, 0, OWLERR_MDC_MISMATCH},
      {"detection code", &to_rob, &rob, to_rob.size() - 3, 0, OWLERR_MDC_MISMATCH},
  };
  for (const Case& c : cases) {
    Bytes bad = *c.message;
    bad[c.at] ^= 0x01;
    Result r = read_message(bad, c.secrets);
    ASSERT_EQ(r.tool.key_results.size(), 1u) << c.what;
    EXPECT_EQ(r.tool.key_results[0], c.key_result) << c.what;
    if (c.key_result == 0) {
      EXPECT_EQ(r.status, c.status) << c.what;
    } else {
      EXPECT_TRUE(r.literal.empty()) << c.what;
    }
  }
}

// ---- the sending side, read back ----------------------------------------------------------

/// A message written by create_encrypted_message around a literal stage.
Bytes encrypt_message(const Bytes& data, std::span<const EncryptRecipient> recipients, const std::string& phrase,
                      uint8_t compression, const CipherDesc* cipher, uint64_t seed) {
  test::DeterministicRandom random(seed);
  test::Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  EncryptRequest request;
  request.cipher = cipher;
  request.recipients = recipients;
  request.passphrase = test::bytes_of(phrase);
  request.s2k_count = 65536;
  request.random = &random;
  int32_t e = -1;
  EXPECT_NE(create_encrypted_message(&head, request, &e), nullptr);
  EXPECT_EQ(e, 0);
  EXPECT_NE(create_literal_stage(&head, 'b', "data.bin", 0x5A000000, compression, &e), nullptr);
  EXPECT_EQ(e, 0);
  // In uneven pieces, as a file is read.
  for (size_t pos = 0; pos < data.size();) {
    const size_t n = std::min<size_t>(data.size() - pos, 1 + pos % 7001);
    write_all(*head, std::span<const uint8_t>(data).subspan(pos, n), e);
    EXPECT_EQ(e, 0);
    pos += n;
  }
  EXPECT_EQ(head->sizeAdvise(0), 0);
  head.reset();
  return sink.log->bytes;
}

struct Recipient {
  const char* name;
  std::map<std::string, Held>* secrets;
  std::string key_id;  // the encryption key's
};

EncryptRecipient recipient_of(std::map<std::string, Held>& secrets, const std::string& id,
                              std::vector<std::unique_ptr<PubKey>>& keep) {
  Held& h = secrets.at(id);
  auto pub = h.key->make_public_key();
  EXPECT_TRUE(pub.ok());
  keep.push_back(std::move(pub).value());
  EncryptRecipient r;
  r.key = keep.back().get();
  r.key->key_id = h.key->key_id;
  r.fingerprint = h.fingerprint;
  return r;
}

/// The first key of the ring that can take a session key.
std::string encryption_key(const std::map<std::string, Held>& secrets) {
  for (const auto& [id, h] : secrets) {
    const uint8_t a = h.key->algorithm();
    if (a == 1 || a == 2 || a == 16 || a == 18) return id;
  }
  ADD_FAILURE() << "no encryption key";
  return {};
}

TEST(MessageEncrypt, EveryRecipientKindReadsBack) {
  std::map<std::string, Held> rob = load_secrets("rob-secret.skr");
  std::map<std::string, Held> ed = load_secrets("ed-secret.skr");
  std::map<std::string, Held> nia = load_secrets("nia-secret.skr");
  // An ElGamal key of a tabled group.
  std::map<std::string, Held> elg;
  {
    test::DeterministicRandom random(5);
    auto made = generate_key(16, 2048, true, random, {});
    ASSERT_TRUE(made.ok()) << made.code();
    Held h;
    h.key = std::move(made).value();
    h.key->key_id = {0xE1, 0x60, 0, 0, 0, 0, 0, 1};
    elg[test::to_hex(h.key->key_id)] = std::move(h);
  }
  const Recipient kinds[] = {{"RSA", &rob, encryption_key(rob)},
                             {"ElGamal", &elg, encryption_key(elg)},
                             {"ECDH Curve25519", &ed, encryption_key(ed)},
                             {"ECDH P-256", &nia, encryption_key(nia)}};
  const Bytes big = test::pattern(100000, 17);
  uint64_t seed = 1;
  for (const Recipient& k : kinds) {
    std::vector<std::unique_ptr<PubKey>> keep;
    const EncryptRecipient to[1] = {recipient_of(*k.secrets, k.key_id, keep)};
    struct Shape {
      size_t size;
      uint8_t compression;
      const CipherDesc* cipher;
    };
    for (const Shape sh : {Shape{0, 0, nullptr}, Shape{1, 2, nullptr}, Shape{100000, 0, nullptr},
                           Shape{100000, 1, &kAes128Desc}, Shape{100000, 2, &kAes192Desc}, Shape{5000, 0, &kCast5Desc}}) {
      const Bytes data(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(sh.size));
      const Bytes message = encrypt_message(data, to, "", sh.compression, sh.cipher, ++seed);
      // One public-key session-key packet of version 3 naming the key, then tag 18 version 1.
      ASSERT_GT(message.size(), 12u);
      EXPECT_EQ(message[0] & 0xFC, 0x80 | (1 << 2)) << k.name;
      const size_t esk = find_packet(message, 1).second;
      EXPECT_EQ(message[esk], 3);
      EXPECT_EQ(test::to_hex(std::span<const uint8_t>(message).subspan(esk + 1, 8)), k.key_id);
      EXPECT_EQ(message[find_packet(message, 18).second], 1);
      Result r = read_message(message, k.secrets);
      EXPECT_EQ(r.status, 0) << k.name << " " << sh.size << " " << int{sh.compression};
      EXPECT_EQ(r.tool.key_results, std::vector<int32_t>{0}) << k.name;
      EXPECT_EQ(r.literal, data) << k.name << " " << sh.size << " " << int{sh.compression};
    }
    // The detection code covers the data written: one byte changed near the end fails.
    Bytes message = encrypt_message(big, to, "", 0, nullptr, ++seed);
    message[message.size() / 2 + 7] ^= 0x04;
    EXPECT_EQ(read_message(message, k.secrets).status, OWLERR_MDC_MISMATCH) << k.name;
  }
}

// Recipients the sender hid (key ID zero): each key held is tried in turn, the wrong
// ones (another algorithm, another key of the same one) quietly; none that opens it is
// no secret key, not damage.
TEST(MessageEncrypt, HiddenRecipientsOpenWithAnyKeyHeld) {
  std::map<std::string, Held> held = load_secrets("rob-secret.skr");
  held.merge(load_secrets("ed-secret.skr"));
  held.merge(load_secrets("nia-secret.skr"));
  std::map<std::string, Held> ed = load_secrets("ed-secret.skr");
  const Bytes data = test::pattern(20000, 3);
  uint64_t seed = 40;
  // Rob's RSA subkey and Nia's P-256 ECDH subkey; Ed's Curve25519 ECDH subkey 1164...
  // comes first in the map.
  for (const char* id : {"85BB06BCEDE77C02", "2433A47452209EBF"}) {
    std::vector<std::unique_ptr<PubKey>> keep;
    EncryptRecipient to[1] = {recipient_of(held, id, keep)};
    to[0].key->key_id = {};
    const Bytes message = encrypt_message(data, to, "", 0, nullptr, ++seed);
    const size_t esk = find_packet(message, 1).second;
    EXPECT_EQ(test::to_hex(std::span<const uint8_t>(message).subspan(esk + 1, 8)), "0000000000000000");
    Result r = read_message(message, &held);
    EXPECT_EQ(r.status, 0) << id;
    EXPECT_EQ(r.tool.key_results, std::vector<int32_t>{0}) << id;
    EXPECT_EQ(r.literal, data) << id;
    ASSERT_FALSE(r.tool.asked.empty());
    EXPECT_EQ(r.tool.asked.front(), "hidden 1164B6F865199052") << id;
    EXPECT_EQ(r.tool.asked.back(), std::string("hidden ") + id);
    Result none = read_message(message, &ed);
    EXPECT_EQ(none.tool.key_results, std::vector<int32_t>{OWLERR_NO_SECKEY}) << id;
    EXPECT_EQ(none.status, OWLERR_NO_SECKEY) << id;
    EXPECT_TRUE(none.literal.empty()) << id;
  }
}

TEST(MessageEncrypt, PassPhrasesAloneAndBesideRecipients) {
  std::map<std::string, Held> rob = load_secrets("rob-secret.skr");
  std::vector<std::unique_ptr<PubKey>> keep;
  const EncryptRecipient to[1] = {recipient_of(rob, encryption_key(rob), keep)};
  const Bytes data = test::pattern(3000, 4);
  // Alone: the pass phrase's key is the session key; beside a recipient it encrypts the
  // same session key, and either way in opens the message.
  const Bytes alone = encrypt_message(data, {}, "secret words", 1, nullptr, 7);
  EXPECT_EQ(alone[0] & 0xFC, 0x80 | (3 << 2));
  const Bytes both = encrypt_message(data, to, "secret words", 0, nullptr, 8);
  struct Case {
    const Bytes* message;
    std::map<std::string, Held>* secrets;
    std::vector<std::string> phrases;
    int32_t key_result;
  };
  const Case cases[] = {
      {&alone, nullptr, {"secret words"}, 0},
      {&alone, nullptr, {"secret word"}, OWLERR_CANNOT_DECRYPT},
      {&both, nullptr, {"secret words"}, 0},
      {&both, &rob, {}, 0},
      {&both, nullptr, {"other", "secret words"}, 0},
  };
  for (const Case& c : cases) {
    Result r = read_message(*c.message, c.secrets, c.phrases);
    EXPECT_EQ(r.tool.key_results, std::vector<int32_t>{c.key_result});
    EXPECT_EQ(r.literal, c.key_result == 0 ? data : Bytes{});
    EXPECT_EQ(r.status, c.key_result);  // the reader ends with the helper's failure
  }
  // Nothing to encrypt to is refused.
  test::Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  test::DeterministicRandom random(1);
  EncryptRequest request;
  request.random = &random;
  int32_t e = 0;
  EXPECT_EQ(create_encrypted_message(&head, request, &e), nullptr);
  EXPECT_EQ(e, OWLERR_BADPARAM);
}

/// The body of the new-format packet starting at `at`, its partial pieces joined.
Bytes joined_body(const Bytes& m, size_t at) {
  Bytes body;
  size_t pos = at + 1;
  for (;;) {
    const uint8_t l = m.at(pos);
    size_t n = 0;
    bool last = true;
    if (l < 192) {
      n = l;
      pos += 1;
    } else if (l < 224) {
      n = ((l - 192u) << 8) + m.at(pos + 1) + 192;
      pos += 2;
    } else if (l == 255) {
      n = (size_t{m.at(pos + 1)} << 24) | (size_t{m.at(pos + 2)} << 16) | (size_t{m.at(pos + 3)} << 8) | m.at(pos + 4);
      pos += 5;
    } else {
      n = size_t{1} << (l & 0x1F);
      last = false;
      pos += 1;
    }
    body.insert(body.end(), m.begin() + static_cast<std::ptrdiff_t>(pos), m.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (last) return body;
  }
}

// What we write is RFC 4880's format, as OpenSSL's plain CFB reads it: the session key
// the pass-phrase packet gives opens the data, whose prefix repeats its last two bytes,
// whose literal packet holds the data and whose last 22 bytes are D3 14 and the SHA-1 of
// everything before them.
TEST(MessageEncrypt, OpenSslReadsTheIntegrityProtectedData) {
  const Bytes data = test::pattern(70000, 9);
  struct Case {
    const CipherDesc* cipher;
    const char* openssl;
  };
  for (const Case c : {Case{&kAes256Desc, "AES-256-CFB"}, Case{&kAes128Desc, "AES-128-CFB"}}) {
    const Bytes message = encrypt_message(data, {}, "words", 0, c.cipher, 11);
    const auto [esk_at, esk_body] = find_packet(message, 3);
    SessionKeyEntry entry;
    entry.type = kEskPassphrase;
    entry.body.assign(message.begin() + static_cast<std::ptrdiff_t>(esk_body),
                      message.begin() + static_cast<std::ptrdiff_t>(esk_body + message[esk_at + 1]));
    Bytes key(33);
    const int32_t n = session_key_from_passphrase(entry, nullptr, test::bytes_of("words"), key);
    ASSERT_EQ(n, static_cast<int32_t>(1 + c.cipher->key_size));
    ASSERT_EQ(key[0], c.cipher->number);
    const size_t at = find_packet(message, 18).first;
    ASSERT_EQ(message[at], 0xC0 | 18);
    const Bytes body = joined_body(message, at);
    ASSERT_EQ(body[0], 1);
    // CFB decryption is the encryption of the keystream: OpenSSL decrypts through EVP's
    // CFB in the decrypting direction.
    const Bytes ciphertext(body.begin() + 1, body.end());
    const Bytes k(key.begin() + 1, key.begin() + n);
    Bytes plain(ciphertext.size());
    {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      const Bytes iv(16, 0);
      int len = 0;
      ASSERT_EQ(EVP_DecryptInit_ex(ctx, test::openssl_cipher(c.openssl), nullptr, k.data(), iv.data()), 1);
      ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())), 1);
      EVP_CIPHER_CTX_free(ctx);
    }
    EXPECT_EQ(plain[16], plain[14]);
    EXPECT_EQ(plain[17], plain[15]);
    ASSERT_GT(plain.size(), 18u + 22u);
    Bytes digest(20);
    SHA1(plain.data(), plain.size() - 20, digest.data());
    EXPECT_EQ(plain[plain.size() - 22], 0xD3);
    EXPECT_EQ(plain[plain.size() - 21], 0x14);
    EXPECT_EQ(Bytes(plain.end() - 20, plain.end()), digest);
    // The literal packet inside: mode, name, time, then the data.
    const Bytes inner(plain.begin() + 18, plain.end() - 22);
    ASSERT_EQ(inner[0], 0xC0 | 11);
    const Bytes literal = joined_body(inner, 0);
    ASSERT_GT(literal.size(), 2u);
    const size_t fields = 2 + literal[1] + 4;
    EXPECT_EQ(literal[0], 'b');
    EXPECT_EQ(Bytes(literal.begin() + static_cast<std::ptrdiff_t>(fields), literal.end()), data) << c.openssl;
  }
}

}  // namespace
}  // namespace owl

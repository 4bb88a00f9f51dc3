#include "pipeline/message_parser.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "env/env.h"
#include "env/errors.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_read_util.h"
#include "pipeline/cipher_module.h"
#include "pipeline/deflate_util.h"
#include "pipeline/file_header.h"
#include "pipeline/pipeline_util.h"
#include "crypto/openssl_ref_util.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;
using test::pipeline_data;
using test::read_through_armor;
using test::ReadResult;

// ---- building packets ------------------------------------------------------------------

Bytes old_packet(unsigned tag, const Bytes& body, int length_type) {
  size_t n = body.size();
  Bytes p;
  p.reserve(5 + n);
  p.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | length_type));
  if (length_type == 0) p.push_back(static_cast<uint8_t>(n));
  // Big-endian length of 2 or 4 bytes, one byte at a time.
  int width = length_type == 1 ? 2 : length_type == 2 ? 4 : 0;
  for (int k = width - 1; k >= 0; --k) p.push_back(static_cast<uint8_t>(n >> (8 * k)));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The caller has to pick a form that fits: form 1 is for lengths below 192, form 2 for 192 to
// 8383, and any other value writes 0xFF and four big-endian bytes.
void new_length(Bytes& p, size_t n, int form) {
  if (form == 1) {
    p.push_back(static_cast<uint8_t>(n));
  } else if (form == 2) {
    // For n = 1511, n - 192 is 1319 or 0x527, giving 5 + 192 = 0xC5 and then 0x27. The cast drops
    // the high bits of the second byte.
    p.insert(p.end(), {static_cast<uint8_t>(((n - 192) >> 8) + 192), static_cast<uint8_t>(n - 192)});
  } else {
    p.insert(p.end(), {0xFF, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
  }
}

/// form 1, 2, 5: one-, two- or five-byte length; 0: partial pieces of 512, then the rest.
Bytes new_packet(unsigned tag, const Bytes& body, int form) {
  // New-format headers set the top two bits and keep the tag in the low six, so tag 11 becomes
  // 0xCB.
  Bytes p = {static_cast<uint8_t>(0xC0 | tag)};
  if (form != 0) {
    new_length(p, body.size(), form);
    p.insert(p.end(), body.begin(), body.end());
    return p;
  }
  size_t pos = 0;
  // Stops at 512 or fewer bytes, because a packet has to end with a piece of definite length. A
  // body of 1511 bytes becomes 512, 512 and a last piece of 487.
  while (body.size() - pos > 512) {
    p.push_back(0xE0 | 9);  // 2^9
    p.insert(p.end(), body.begin() + static_cast<std::ptrdiff_t>(pos), body.begin() + static_cast<std::ptrdiff_t>(pos + 512));
    pos += 512;
  }
  new_length(p, body.size() - pos, 5);
  p.insert(p.end(), body.begin() + static_cast<std::ptrdiff_t>(pos), body.end());
  return p;
}

// The layout is mode, name length, name, four bytes of time, then data. With the default name the
// fields before the data take 2 + 5 + 4 = 11 bytes, which the tests skip to get the data back.
Bytes literal_body(const Bytes& data, uint8_t mode = 'b', const std::string& name = "f.txt") {
  Bytes b(2 + name.size() + 4 + data.size());
  b[0] = mode;
  b[1] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  const uint8_t time[4] = {0x5A, 0x00, 0x00, 0x01};
  std::copy(time, time + 4, b.begin() + 2 + static_cast<std::ptrdiff_t>(name.size()));
  std::copy(data.begin(), data.end(), b.end() - static_cast<std::ptrdiff_t>(data.size()));
  return b;
}

/// A version 3 signature body over SHA-1 with an RSA integer of 8 bits.
Bytes v3_signature(uint8_t klass) {
  // The 5 is the length of the hashed part that follows: the class and four bytes of time. These
  // same five bytes end the digest input of a version 3 signature.
  Bytes b = {3, 5, klass, 0x5A, 0x01, 0x02, 0x03};
  b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});  // key ID
  // Public-key algorithm 1, hash 2, two digest bytes and an 8-bit integer. They are constants
  // unrelated to any data, so tests compare digests and do not verify the signature.
  b.insert(b.end(), {1, 2, 0xAB, 0xCD, 0x00, 0x08, 0x80});
  return b;
}

/// A version 4 signature body over SHA-1 with a creation time and an issuer, RSA.
Bytes v4_signature(uint8_t klass, size_t unhashed_padding = 0) {
  // The first six bytes are version, class, algorithms and a two-byte hashed length of 6; the
  // creation time subpacket fills the rest. These 12 bytes are what the signature itself adds to
  // the digest.
  Bytes b = {4, klass, 1, 2, 0, 6, 5, 2, 0x5A, 0, 0, 1};
  // The issuer subpacket takes 10 bytes: its length byte 9, the type 16 and eight bytes of key ID.
  size_t unhashed = 10 + unhashed_padding;
  b.insert(b.end(), {static_cast<uint8_t>(unhashed >> 8), static_cast<uint8_t>(unhashed), 9, 16, 1, 2, 3, 4, 5, 6, 7, 8});
  // Padding in a notation-like subpacket of an unknown, non-critical type.
  if (unhashed_padding > 0) {
    // The issuer subpacket above is 10 bytes: padding must be framed as one more subpacket.
    b[12] = static_cast<uint8_t>(unhashed >> 8);
    b[13] = static_cast<uint8_t>(unhashed);
    // For a padding of 3000, sub is 2997 and the encoded length is 2998, since it counts the type
    // byte. That is written as 0xCA 0xF6, and 2 + 1 + 2997 gives back 3000.
    size_t sub = unhashed_padding - 3;  // 3 bytes of two-byte length and type
    b.insert(b.end(), {static_cast<uint8_t>(((sub + 1 - 192) >> 8) + 192), static_cast<uint8_t>(sub + 1 - 192), 101});
    b.insert(b.end(), sub, 0x55);
  }
  b.insert(b.end(), {0xAB, 0xCD, 0x00, 0x08, 0x80});
  return b;
}

// Computes the expected digest independently of the parser: `a` is the signed data, `b` the
// trailer taken from the signature.
Bytes sha1(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  Bytes out(20);
  SHA1(all.data(), all.size(), out.data());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- a scripted module behind the parser ---------------------------------------------------

/// Records what the parser sends and answers each ANN_COMMIT with the next scripted
/// commands (several per commit to try wrong keys first), sent to the origin.
class Answerer final : public PipeModule {
 public:
  struct Command {
    int type;
    Bytes data;
  };

  Answerer() : PipeModule(0x7E577E58, "Answerer") {}

  // Takes every byte offered, so the parser is not held back by its output in these tests.
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  // Notes each annotation as a four-digit hex string, so that tests can compare whole sequences,
  // and then answers if it is a commit.
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(type));
    anns.push_back(text);
    ann_data.emplace_back(data.begin(), data.end());
    // The commands go to `origin` from within its own call, while it waits for this one to return.
    // Once the script is used up, a commit is just recorded and gets no command.
    if (type == ANN_COMMIT && next < script.size()) {
      for (const Command& c : script[next]) results.push_back(origin->annotate(this, c.type, c.data));
      ++next;
    }
    return 0;
  }
  // Only end of data is counted; other size advice is accepted and ignored.
  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes == 0) ++ends;
    return 0;
  }

  Bytes out;
  std::vector<std::string> anns;
  // Runs parallel to `anns`: the same index gives the data of that annotation.
  std::vector<Bytes> ann_data;
  // The outer index is the commit being answered, the inner one the commands tried in turn at that
  // commit.
  std::vector<std::vector<Command>> script;
  // One status per command, in the order sent.
  std::vector<int32_t> results;
  size_t next = 0;
  int ends = 0;
};

struct Parse {
  int32_t status = 0;
  // Does not own the module; it points into the chain held by `head` and is valid only as long as
  // that is.
  Answerer* answer = nullptr;
  std::unique_ptr<PipeModule> head;
  EnvHandle env{env_create()};
};

/// Parses `input` in pieces of `piece` bytes behind a parser.
void parse(Parse& run, const Bytes& input, size_t piece = SIZE_MAX,
           std::vector<std::vector<Answerer::Command>> script = {}) {
  auto answer = std::make_unique<Answerer>();
  run.answer = answer.get();
  answer->script = std::move(script);
  run.head = std::move(answer);
  ASSERT_NE(create_message_parser(&run.head, run.env.get()), nullptr);
  for (size_t pos = 0; pos < input.size() && run.status == 0; pos += piece) {
    int32_t e = 0;
    size_t n = std::min(piece, input.size() - pos);
    const size_t written = run.head->write(std::span<const uint8_t>(input).subspan(pos, n), e);
    EXPECT_EQ(written, e == 0 ? n : 0);
    run.status = e;
  }
  if (run.status == 0) run.status = run.head->sizeAdvise(0);
}

// Every framing of RFC 2440 section 4.2 gives the same literal data, whole or byte by byte;
// a new-format length byte of 255 is a four-byte length.
TEST(MessageParser, EveryLengthFormGivesTheLiteralData) {
  Bytes data = test::pattern(1500);
  Bytes body = literal_body(data);
  Bytes small_body = literal_body(test::pattern(100));
  struct Case {
    const char* name;
    Bytes packet;
    const Bytes* body;
  };
  // Length type 3 gives the header 0xAF without a length, so only the end of data ends this
  // packet.
  Bytes indeterminate = {0x80 | (11 << 2) | 3};
  indeterminate.insert(indeterminate.end(), body.begin(), body.end());
  const Case cases[] = {
      {"old, 1 byte", old_packet(11, small_body, 0), &small_body},
      {"old, 2 bytes", old_packet(11, body, 1), &body},
      {"old, 4 bytes", old_packet(11, body, 2), &body},
      {"old, to the end", indeterminate, &body},
      {"new, 1 byte", new_packet(11, small_body, 1), &small_body},
      {"new, 2 bytes", new_packet(11, body, 2), &body},
      {"new, 255 and 4 bytes", new_packet(11, body, 5), &body},
      {"new, partial pieces", new_packet(11, body, 0), &body},
  };
  for (const Case& c : cases) {
    for (size_t piece : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", byte by byte" : ""));
      Parse run;
      parse(run, c.packet, piece);
      EXPECT_EQ(run.status, 0);
      // Drops the eleven bytes of fields before the data: mode and name length, the name, and the
      // time.
      Bytes want(c.body->begin() + 2 + 5 + 4, c.body->end());
      EXPECT_EQ(run.answer->out, want);
      // The sequence has to be the same for every framing and piece size, so neither partial
      // pieces nor write boundaries may show in it. Index 2 carries the file name.
      std::vector<std::string> anns = {"0x0300", "0x0302", "0x0303", "0x0304", "0x0002", "0x0301"};
      EXPECT_EQ(run.answer->anns, anns);
      EXPECT_EQ(run.answer->ann_data[2], Bytes({'f', '.', 't', 'x', 't'}));
      EXPECT_EQ(run.answer->ends, 1);
    }
  }
}

TEST(MessageParser, CutsAndOddInputAreAnnounced) {
  Bytes literal = old_packet(11, literal_body(test::pattern(300)), 1);
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> anns;
  };
  // The header still promises the full 311 bytes, so the packet is open when the input ends. The
  // expected list matches that of a whole literal plus one more annotation before the scope
  // closes.
  Bytes cut(literal.begin(), literal.end() - 10);
  // The name length says 9, but only one byte of name follows and there is no time.
  Bytes short_literal = old_packet(11, {'b', 9, 'x'}, 0);
  Bytes marker = {0xA8, 0x03, 'P', 'G', 'P'};
  // None of these makes the parser fail; the status stays 0 and the annotations alone tell what
  // was found. In the header case, 0x99 asks for two length bytes and only one arrives.
  const Case cases[] = {
      {"cut in a literal", cut, {"0x0300", "0x0302", "0x0303", "0x0304", "0x0002", "0x0012", "0x0301"}},
      {"cut in a header", {0x99, 0x01}, {"0x0010"}},
      {"literal shorter than its fields", short_literal, {"0x0011"}},
      {"marker, then text", concat({marker, Bytes{'h', 'i'}}), {"0x1000", "0x0002", "0x1001"}},
      {"unknown tag", old_packet(15, test::pattern(300), 1), {"0x0200", "0x0002", "0x0201"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse run;
    parse(run, c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.answer->anns, c.anns);
  }
  // The first bytes of an uninterpreted packet: at most 256, header included.
  Parse run;
  parse(run, old_packet(15, test::pattern(300), 1));
  // The packet is 303 bytes long with its three header bytes, so the limit does cut it.
  EXPECT_EQ(run.answer->ann_data[0].size(), 256u);
}

// Key material: one scope over the run; certifications larger than any fixed packet
// buffer stay whole, and a document signature beyond the hold limit is announced.
TEST(MessageParser, KeyRunsAndLargeSignatures) {
  Bytes key = pipeline_data("keys/frank-two-uids.pkr");
  // The body comes to 3029 bytes, which still fits a two-byte length.
  Bytes big_cert = new_packet(2, v4_signature(0x10, 3000), 2);
  // The padding alone is larger than kMaxHeldPacket, so the packet exceeds the limit whatever its
  // value.
  Bytes huge = new_packet(2, v4_signature(0x00, kMaxHeldPacket + 10), 5);
  {
    Parse run;
    // Pieces of 100 bytes spread the certification over many writes, so the parser has to gather
    // it.
    parse(run, concat({big_cert, key}), 100);
    EXPECT_EQ(run.status, 0);
    // Key material comes out unchanged, packet headers included, unlike literal data.
    EXPECT_EQ(run.answer->out, concat({big_cert, key}));
    EXPECT_EQ(run.answer->anns, std::vector<std::string>({"0x0f00", "0x0002", "0x0f01"}));
  }
  {
    Parse run;
    parse(run, concat({huge, key}));
    EXPECT_EQ(run.status, 0);
    ASSERT_GE(run.answer->anns.size(), 1u);
    EXPECT_EQ(run.answer->anns[0], "0x0020");
    EXPECT_EQ(run.answer->out, key);  // the key after it is still read
  }
}

// Compressed data is inflated and parsed by a nested parser; nesting is bounded.
TEST(MessageParser, CompressedDataIsParsedInsideAndNestingIsBounded) {
  Bytes data = test::pattern(5000);
  Bytes packet = old_packet(11, literal_body(data), 2);
  // Each pass wraps the packet of the pass before in one more compressed layer, so `depth` is also
  // the number of layers. The range runs past the bound to check both sides of it.
  for (int depth = 1; depth <= kMaxParserNesting + 4; ++depth) {
    // The first byte of the body names the compression algorithm; the compressed bytes follow.
    Bytes body = {1};
    Bytes z = test::zlib_deflate(packet, 6);
    body.insert(body.end(), z.begin(), z.end());
    packet = old_packet(8, body, 2);
    Parse run;
    parse(run, packet, 777);
    EXPECT_EQ(run.status, 0);
    long literal_scopes = std::count(run.answer->anns.begin(), run.answer->anns.end(), "0x0300");
    long compressed = std::count(run.answer->anns.begin(), run.answer->anns.end(), "0x0500");
    // The comparison is strict: with exactly kMaxParserNesting layers every layer is announced,
    // but the literal inside the last one is no longer parsed.
    if (depth < kMaxParserNesting) {
      EXPECT_EQ(literal_scopes, 1) << depth;
      EXPECT_EQ(compressed, depth);
      EXPECT_EQ(run.answer->out, data);
    } else {
      // Beyond the bound the innermost layers pass on undecoded.
      EXPECT_EQ(literal_scopes, 0) << depth;
      EXPECT_EQ(compressed, kMaxParserNesting);
    }
  }
}

// Compressed data of ZIP (1, raw deflate) and ZLIB (2, RFC 1950) is inflated; any other
// algorithm (3 is BZip2, which is not built in) fails the packet and nothing is passed on.
TEST(MessageParser, OnlyZipAndZlibCompressionIsInflated) {
  const Bytes data = test::pattern(3000);
  const Bytes literal = old_packet(11, literal_body(data), 2);
  const Bytes raw = test::zlib_deflate(literal, 6);
  Bytes wrapped(compressBound(static_cast<uLong>(literal.size())));
  uLongf wrapped_size = static_cast<uLongf>(wrapped.size());
  ASSERT_EQ(compress2(wrapped.data(), &wrapped_size, literal.data(), static_cast<uLong>(literal.size()), 6), Z_OK);
  wrapped.resize(wrapped_size);
  struct Case {
    uint8_t algorithm;
    bool inflated;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}, Case{110, false}}) {
    Bytes body = {c.algorithm};
    const Bytes& deflated = c.algorithm == 2 ? wrapped : raw;
    body.insert(body.end(), deflated.begin(), deflated.end());
    Parse run;
    parse(run, old_packet(8, body, 2));
    if (c.inflated) {
      EXPECT_EQ(run.status, 0) << int{c.algorithm};
      EXPECT_EQ(run.answer->out, data) << int{c.algorithm};
    } else {
      EXPECT_EQ(run.status, OWLERR_FILEIO_BADPKT) << int{c.algorithm};
      EXPECT_TRUE(run.answer->out.empty()) << int{c.algorithm};
    }
  }
}

// The session-key quick check compares both repeated bytes of the encrypted-data prefix
// (RFC 4880 section 5.7): a prefix with either one changed is refused.
TEST(MessageParser, SessionKeyQuickCheckComparesBothRepeatedBytes) {
  const Bytes key = test::pattern(16, 9);
  struct Case {
    size_t changed;  // index of the prefix byte changed, 0 for none
    int32_t result;
  };
  for (const Case c : {Case{0, 0}, Case{8, OWLERR_CANNOT_DECRYPT}, Case{9, OWLERR_CANNOT_DECRYPT}}) {
    Bytes prefix = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x77, 0x88};
    if (c.changed != 0) prefix[c.changed] ^= 0x01;
    auto cfb = CfbContext::create(&kCast5Desc);
    ASSERT_NE(cfb, nullptr);
    cfb->init(key, {});
    cfb->encrypt(std::span<uint8_t>(prefix));
    Bytes body = prefix;
    body.insert(body.end(), 40, 0x5A);
    Parse run;
    parse(run, old_packet(9, body, 0), SIZE_MAX, {{{COMMIT_OPEN, concat({Bytes{3}, key})}}});
    ASSERT_EQ(run.answer->results.size(), 1u);
    EXPECT_EQ(run.answer->results[0], c.result) << "changed byte " << c.changed;
  }
}

// Encrypted data: a wrong session key is refused while the parser waits; the right one
// opens the data, which a nested parser reads.
TEST(MessageParser, EncryptedDataOpensWithTheRightKeyOnly) {
  Bytes key = test::pattern(16, 7);
  Bytes data = test::pattern(2000);
  Bytes inner = old_packet(11, literal_body(data), 1);
  Bytes encrypted;
  {
    test::Sink sink;
    std::unique_ptr<PipeModule> head;
    sink.install(&head);
    auto cfb = CfbContext::create(&kCast5Desc);
    cfb->init(key, {});
    uint8_t random[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_NE(create_cipher_encryption(&head, 3, nullptr, std::move(cfb), std::span<const uint8_t, 8>(random), nullptr),
              nullptr);
    int32_t e = 0;
    write_all(*head, inner, e);
    ASSERT_EQ(head->sizeAdvise(0), 0);
    head.reset();
    encrypted = sink.log->bytes;
  }
  Bytes right = concat({Bytes{3}, key});
  Bytes wrong = right;
  wrong[5] ^= 1;
  Parse run;
  parse(run, encrypted, 333,
        {{{COMMIT_NEST, wrong}, {COMMIT_NEST, Bytes{3, 1}}, {COMMIT_NEST, Bytes{99, 1}}, {COMMIT_NEST, right}}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answer->results, std::vector<int32_t>({OWLERR_CANNOT_DECRYPT, OWLERR_BAD_KEYLEN,
                                                      OWLERR_BAD_CIPHERNUM, 0}));
  EXPECT_EQ(run.answer->out, data);
  std::vector<std::string> first = {"0x0400", "0x0403", "0x0405", "0x0002", "0x0300"};
  EXPECT_EQ(run.answer->ann_data[2], Bytes{9});  // no integrity protection
  ASSERT_GE(run.answer->anns.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), run.answer->anns.begin()));
  EXPECT_EQ(run.answer->anns.back(), "0x0401");
}

// Integrity-protected data (RFC 4880 sections 5.13, 5.14), made here with OpenSSL's plain
// CFB (zero IV, no resynchronisation) as the reference: the prefix is the cipher's block
// size + 2 bytes, the modification detection code is checked, and what is damaged or
// missing fails with its own code, never with success.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

struct Protected {
  const char* openssl;  // the cipher in CFB over the whole block
  uint8_t number;
  size_t block;
  size_t key_size;
};

Bytes protected_packet(const Protected& c, const Bytes& key, const Bytes& inner, bool with_mdc, uint8_t version = 1) {
  Bytes plain = test::pattern(c.block, 40);
  plain.push_back(plain[c.block - 2]);
  plain.push_back(plain[c.block - 1]);
  plain.insert(plain.end(), inner.begin(), inner.end());
  if (with_mdc) {
    plain.insert(plain.end(), {0xD3, 0x14});
    Bytes digest(20);
    SHA1(plain.data(), plain.size(), digest.data());
    plain.insert(plain.end(), digest.begin(), digest.end());
  }
  const Bytes iv(c.block, 0);
  Bytes body = {version};
  Bytes encrypted = test::openssl_encrypt(c.openssl, key, iv, plain);
  EXPECT_EQ(encrypted.size(), plain.size()) << c.openssl;
  body.insert(body.end(), encrypted.begin(), encrypted.end());
  return new_packet(18, body, 0);
}

TEST(MessageParser, IntegrityProtectedDataOpensAndItsDetectionCodeIsChecked) {
  const Bytes data = test::pattern(3000, 3);
  const Bytes inner = old_packet(11, literal_body(data), 1);
  for (const Protected c : {Protected{"AES-128-CFB", kCipherAes128, 16, 16}, Protected{"AES-192-CFB", kCipherAes192, 16, 24},
                            Protected{"AES-256-CFB", kCipherAes256, 16, 32}, Protected{"CAST5-CFB", kCipherCast5, 8, 16}}) {
    const Bytes key = test::pattern(c.key_size, c.number);
    const Bytes answer = concat({Bytes{c.number}, key});
    const Bytes good = protected_packet(c, key, inner, true);
    // The packet is read whole and byte by byte; then with one byte changed.
    for (size_t piece : {size_t{SIZE_MAX}, size_t{1}}) {
      Parse run;
      parse(run, good, piece, {{{COMMIT_NEST, answer}}});
      EXPECT_EQ(run.status, 0) << c.openssl;
      EXPECT_EQ(run.answer->results, std::vector<int32_t>{0}) << c.openssl;
      EXPECT_EQ(run.answer->out, data) << c.openssl;
      // The session key is asked for integrity-protected data.
      auto at = std::find(run.answer->anns.begin(), run.answer->anns.end(), "0x0405");
      ASSERT_NE(at, run.answer->anns.end());
      EXPECT_EQ(run.answer->ann_data[static_cast<size_t>(at - run.answer->anns.begin())], Bytes{18});
    }
    struct Damage {
      const char* what;
      Bytes packet;
      int32_t key_result;
      int32_t status;
    };
    Bytes in_data = good, in_mdc = good, in_header = good;
    in_data[good.size() - 1000] ^= 0x01;
    in_mdc[good.size() - 1] ^= 0x80;
    in_header[good.size() - 22] ^= 0x01;  // the D3 of the detection packet
    Bytes wrong_key = answer;
    wrong_key.back() ^= 1;
    const std::vector<Damage> damages = {
        {"data", in_data, 0, OWLERR_MDC_MISMATCH},
        {"digest", in_mdc, 0, OWLERR_MDC_MISMATCH},
        {"detection header", in_header, 0, OWLERR_MDC_MISSING},
        {"no detection code", protected_packet(c, key, inner, false), 0, OWLERR_MDC_MISSING},
        {"version 2", protected_packet(c, key, inner, true, 2), OWLERR_SEIPD_VERSION, 0},
    };
    for (const Damage& d : damages) {
      Parse run;
      parse(run, d.packet, 777, {{{COMMIT_NEST, answer}}});
      EXPECT_EQ(run.answer->results, std::vector<int32_t>{d.key_result}) << c.openssl << " " << d.what;
      EXPECT_EQ(run.status, d.status) << c.openssl << " " << d.what;
    }
    Parse run;
    parse(run, good, SIZE_MAX, {{{COMMIT_NEST, wrong_key}}});
    EXPECT_EQ(run.answer->results, std::vector<int32_t>{OWLERR_CANNOT_DECRYPT}) << c.openssl;
    EXPECT_FALSE(contains(run.answer->out, Bytes(data.begin(), data.begin() + 64))) << c.openssl;
  }
}

// Encrypted data without integrity protection (tag 9) opens only with the 64-bit-block
// ciphers of the historical set: an AES key is refused before anything is decrypted.
TEST(MessageParser, DataWithoutDetectionCodeRefusesAes) {
  const Bytes key = test::pattern(32, 1);
  Bytes body = test::pattern(60, 2);
  Parse run;
  parse(run, old_packet(9, body, 0), SIZE_MAX, {{{COMMIT_NEST, concat({Bytes{kCipherAes256}, key})}}});
  EXPECT_EQ(run.answer->results, std::vector<int32_t>{OWLERR_NEEDS_MDC});
  // Refused, the packet goes on as it came (the default command passes it).
  EXPECT_TRUE(contains(run.answer->out, body));
}

// Signed data: the digest covers exactly what the signature covers, whatever framing.
TEST(MessageParser, SignatureDigestsCoverTheSignedData) {
  Bytes data = test::pattern(3000);
  Bytes marker = {0xA8, 0x03, 'P', 'G', 'P'};  // lets the armor parser take the input as packets
  Bytes v3 = v3_signature(0x00);
  Bytes v4 = v4_signature(0x00);
  Bytes v4_trailer = {v4.begin(), v4.begin() + 12};
  // A version 4 digest ends with the 12 hashed bytes, then 0x04, 0xFF and their count as four
  // big-endian bytes.
  v4_trailer.insert(v4_trailer.end(), {0x04, 0xFF, 0, 0, 0, 12});
  // Version 3, class 0, hash 2, public-key algorithm 1, the key ID and a final flag of 1. It names
  // the hash ahead of the data, so the digest can be computed before the signature arrives.
  Bytes one_pass = {3, 0x00, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1};
  struct Case {
    const char* name;
    Bytes input;
    Bytes digest;
  };
  // The expected digests are over the data alone, without the literal's mode, name and time or any
  // packet framing. The second and third cases therefore share one digest although their order and
  // framing differ.
  const Case cases[] = {
      {"v3 signature, then literal", concat({old_packet(2, v3, 0), old_packet(11, literal_body(data), 1)}),
       sha1(data, {0x00, 0x5A, 0x01, 0x02, 0x03})},
      {"v4 signature, then partial literal", concat({old_packet(2, v4, 0), new_packet(11, literal_body(data), 0)}),
       sha1(data, v4_trailer)},
      {"one-pass, literal, trailing v4",
       concat({marker, old_packet(4, one_pass, 0), old_packet(11, literal_body(data), 1), old_packet(2, v4, 0)}),
       sha1(data, v4_trailer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_through_armor(c.input, 512, COMMIT_NEST);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.digests.size(), 1u);
    EXPECT_EQ(r.digests[0], c.digest);
    // The literal data reaches the output, its fields do not.
    ASSERT_FALSE(r.outputs.empty());
    EXPECT_EQ(r.outputs.back(), data);
  }
}

TEST(MessageParser, DetachedSignatureIsAnnouncedAsSuch) {
  Parse run;
  // The signature is the whole input, so end of data follows it directly and there is no signed
  // data to read.
  parse(run, old_packet(2, v3_signature(0x00), 0));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answer->anns, std::vector<std::string>({"0x0900", "0x0904", "0x0902", "0x0002", "0x0901"}));
}

TEST(FileHeader, MarksNewFormatPacketsOnly) {
  // 0xCB is new-format tag 11, 0xAC is old-format tag 11 and 0xCF is new-format tag 15.
  for (uint8_t first : {uint8_t{0xCB}, uint8_t{0xAC}, uint8_t{0xCF}}) {
    test::Sink sink;
    std::unique_ptr<PipeModule> head;
    sink.install(&head);
    ASSERT_NE(create_file_header(&head), nullptr);
    int32_t e = 0;
    head->write(Bytes{first, 1, 2}, e);
    // Only 0xCB gets the marker packet in front, so the new format alone is not enough: 0xCF
    // passes unchanged. The marker itself is an old-format packet of tag 10 with a three-byte
    // body.
    Bytes want = first == 0xCB ? Bytes{0xA8, 3, 'P', 'G', 'P', first, 1, 2} : Bytes{first, 1, 2};
    EXPECT_EQ(sink.log->bytes, want);
  }
}

}  // namespace
}  // namespace owl

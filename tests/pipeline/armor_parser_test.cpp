#include "pipeline/armor_parser.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "env/env.h"
#include "env/errors.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_writer.h"
#include "pipeline/armor_read_util.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::annotation_types;
using test::armor_of;
using test::armor_parts;
using test::bytes_of;
using test::pipeline_data;
using test::read_through_armor;
using test::ReadResult;
using test::Sink;

const char* const kKeyFiles[] = {
    "keys/alice-dsa1024-elg2048.pkr", "keys/all-public.pkr",        "keys/frank-two-uids.pkr",
    "keys/oscar-v3-rsa1024.pkr",      "keys/dave-secret-clear.skr", "keys/009B33756B9AAA55.pkr",
    "keys/025AFE95AC9DF31B.pkr",      "keys/19B267802103329F.pkr",  "keys/47D37F29E62EB8FF.pkr",
};

// With the default chunk the whole text goes in as a single write, because the reader takes the
// smaller of the chunk and what is left.
ReadResult read_text(const std::string& text, size_t chunk = SIZE_MAX) {
  return read_through_armor(bytes_of(text), chunk);
}

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

/// Wraps every line of `armor` in HTML as a mail program quotes it.
std::string as_html(const std::string& armor) {
  std::string out = "<html><body>\n";
  size_t start = 0;
  bool first = true;
  // Only text up to the last newline is taken, which is enough for armor since it ends with one.
  // "A\nB\n" becomes "<p><tt>A<br>\nB<br>\n", so the BEGIN line no longer starts at the beginning
  // of its line.
  for (size_t nl; (nl = armor.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = armor.substr(start, nl - start);
    out += (first ? "<p><tt>" : "") + line + "<br>\n";
    first = false;
  }
  return out + "</tt></p></body></html>\n";
}

class KeyFileTest : public ::testing::TestWithParam<const char*> {};

// A key file, binary or armored in any surrounding, gives its packets unchanged in
// key-data outputs.
TEST_P(KeyFileTest, ArmoredFormsGiveTheBinaryPackets) {
  std::vector<uint8_t> binary = pipeline_data(GetParam());
  // An unreadable file comes back as an empty vector, and an empty vector would equal an empty
  // key_data(). Stopping here keeps that from looking like a match.
  ASSERT_FALSE(binary.empty());
  std::string armor = armor_of(binary);
  std::string mail = "From: alice@example.org\nSubject: my key\n\nHere it is:\n\n" + armor + "\n-- \nAlice\n";
  std::string crlf;
  // Each LF becomes CR LF. The case that uses this text writes one byte at a time, so the two
  // bytes of every line end arrive in different writes.
  for (char c : mail) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  struct Case {
    const char* name;
    std::string input;
    size_t chunk;
  };
  const Case cases[] = {
      {"binary", std::string(binary.begin(), binary.end()), SIZE_MAX},
      {"binary, small writes", std::string(binary.begin(), binary.end()), 7},
      {"armor", armor, SIZE_MAX},
      {"mail", mail, SIZE_MAX},
      {"mail, CR LF, byte by byte", crlf, 1},
      {"html", as_html(armor), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_text(c.input, c.chunk);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.key_data(), binary);
    // key_data() joins all key-data outputs, so the comparison above would not notice a key spread
    // over two of them. The count does.
    EXPECT_EQ(std::count(r.annotations.begin(), r.annotations.end(), "0x0f00"), 1);
  }
}

// Multi-part armor: parts in order, out of order, with text between them, and at level 4
// where only the last part carries the count.
TEST_P(KeyFileTest, PartsJoinInPartOrder) {
  std::vector<uint8_t> binary = pipeline_data(GetParam());
  for (int level : {3, 4}) {
    // Four lines of 48 bytes make 192 bytes a part, so a key file needs more than 192 bytes to
    // give the two parts asked for below.
    std::vector<std::string> parts = armor_parts(armor_of(binary, 4, level));
    ASSERT_GE(parts.size(), 2u);
    std::vector<std::string> orders[] = {parts, parts, parts};
    std::reverse(orders[1].begin(), orders[1].end());
    // Parts 1, 2, 3 become 2, 3, 1 here and 3, 2, 1 by the reversal above, so the first part comes
    // last in both. The first entry of orders stays in sequence.
    std::rotate(orders[2].begin(), orders[2].begin() + 1, orders[2].end());
    for (auto& order : orders) {
      std::string input = "Dear all,\n";
      // A part includes its own line end, so the text after it starts on a fresh line and does not
      // run into the END line.
      for (auto& p : order) input += p + "some text between the parts\n";
      SCOPED_TRACE("level " + std::to_string(level) + ": " + input.substr(0, 200));
      ReadResult r = read_text(input);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.key_data(), binary);
    }
  }
}

// Both parameterized tests run once for each of the nine files.
INSTANTIATE_TEST_SUITE_P(Fixtures, KeyFileTest, ::testing::ValuesIn(kKeyFiles));

// The records of the parser's annotations, for order checks.
struct Parsed {
  // The first error a write gave, or else the result of the final sizeAdvise(0).
  int32_t status;
  std::vector<std::string> anns;
  // The bytes the sink received, without any mark of where annotations fell between them.
  std::string bytes;
  std::vector<std::vector<uint8_t>> data;
};

// Builds a pipeline of the parser and a recording sink. The sink goes into the slot first and the
// parser is then put in front of it, so head is the parser when writing starts.
Parsed parse_armor(const std::string& input, size_t chunk = SIZE_MAX) {
  EnvHandle env(env_create());
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  EXPECT_NE(create_armor_parser(&head, env.get(), nullptr, nullptr, nullptr), nullptr);
  Parsed p{0, {}, {}, {}};
  std::span<const uint8_t> in = bytes_of(input);
  // With chunk SIZE_MAX the first round writes everything and pos lands on SIZE_MAX, which ends
  // the loop. An error ends it too, and then sizeAdvise(0) is skipped so that the error is what
  // status keeps.
  for (size_t pos = 0; pos < in.size() && p.status == 0; pos += chunk) {
    int32_t e = 0;
    head->write(in.subspan(pos, std::min(chunk, in.size() - pos)), e);
    p.status = e;
  }
  if (p.status == 0) p.status = head->sizeAdvise(0);
  // The pipeline is destroyed before the log is read, so anything the modules still pass on while
  // going away is part of the record. The log belongs to the sink object and outlives them.
  head.reset();
  p.anns = annotation_types(*sink.log);
  p.bytes = sink.log->text();
  p.data = sink.log->ann_data;
  return p;
}

// Takes out the "0x0002" entries and keeps the others in order, so that the tests can compare
// exact lists without fixing how many of these occur or where.
std::vector<std::string> without_commits(std::vector<std::string> v) {
  v.erase(std::remove(v.begin(), v.end(), "0x0002"), v.end());
  return v;
}

TEST(ArmorParser, TextAroundABlockIsPassedOutsideTheMessage) {
  std::vector<uint8_t> key = pipeline_data("keys/frank-two-uids.pkr");
  Parsed p = parse_armor("before\r\n" + armor_of(key) + "after\n");
  EXPECT_EQ(p.status, 0);
  // The annotations come in pairs: one pair around the text before, then the message with the
  // key-data pair nested inside it, then a second pair around the text after.
  std::vector<std::string> want = {"0x1100", "0x1101", "0x1200", "0x0f00", "0x0f01", "0x1201", "0x1100", "0x1101"};
  EXPECT_EQ(without_commits(p.anns), want);
  // The tail sees the text with its own line ends, and the key packets.
  EXPECT_EQ(p.bytes.substr(0, 8), "before\r\n");
  // "before\r\n" is 8 bytes long, so the key starts at offset 8 and the closing text at 8 +
  // key.size().
  EXPECT_EQ(p.bytes.substr(8, key.size()), text_of(key));
  EXPECT_EQ(p.bytes.substr(8 + key.size()), "after\n");
}

TEST(ArmorParser, RawPacketsAreOneMessageAndNewFormatBytesAreText) {
  std::vector<uint8_t> key = pipeline_data("keys/oscar-v3-rsa1024.pkr");
  Parsed p = parse_armor(text_of(key));
  EXPECT_EQ(p.status, 0);
  // Compared with armor, an outer 0x1400 and 0x1401 pair encloses the message, and no text pair
  // appears.
  std::vector<std::string> want = {"0x1400", "0x1200", "0x0f00", "0x0f01", "0x1201", "0x1401"};
  EXPECT_EQ(without_commits(p.anns), want);
  EXPECT_EQ(p.bytes, text_of(key));

  std::vector<uint8_t> new_format = key;
  // 0xC6 has both top bits set, which marks the new packet format, and its low six bits give tag
  // 6, a public key. It is thus a valid packet start that the parser still treats as text.
  new_format[0] = 0xC6;  // a new-format header byte does not pass the packet-data test
  Parsed q = parse_armor(text_of(new_format));
  EXPECT_EQ(q.anns.front(), "0x1100");
  EXPECT_EQ(q.anns.back(), "0x1101");
}

// Every kind of damage is announced with the line, the block ends there, and the next
// block is still found.
TEST(ArmorParser, DamagedBlocksAreAnnouncedAndTheNextBlockIsFound) {
  std::vector<uint8_t> key = pipeline_data("keys/frank-two-uids.pkr");
  std::string good = armor_of(key);
  size_t body = good.find("\n\n") + 2;  // first body line
  size_t second = good.find('\n', body) + 1;
  size_t checksum = good.rfind("\n=") + 1;
  struct Case {
    const char* name;
    std::string block;
    const char* annotation;
  };
  std::string changed = good;
  changed[body + 10] = changed[body + 10] == 'A' ? 'B' : 'A';
  std::string bad_char = good;
  bad_char[second + 3] = '!';
  std::string long_line = good;  // 69 characters, more than the block's first line
  long_line.insert(second, std::string(68, 'A') + "\n");
  long_line.replace(second, 69, std::string(69, 'A'));
  std::string after_short = good;
  after_short.insert(second, "QUFB\n");  // a 3-byte line, then a full one
  std::string bad_crc_line = good;
  bad_crc_line.replace(checksum, 5, "=A?AA");
  std::string long_crc_line = good;
  long_crc_line.insert(checksum + 5, "A");  // six characters
  std::string line_77 = good;
  line_77.insert(second, std::string(76, 'A') + "\n");
  line_77.replace(second, 77, std::string(77, 'A'));
  std::string header = good;
  header.insert(good.find('\n') + 1, "Not a header\n");
  const Case cases[] = {
      {"changed character", changed, "0x1208"},   {"character outside radix-64", bad_char, "0x1203"},
      {"69 characters", long_line, "0x1205"},     {"line after a short line", after_short, "0x1206"},
      {"malformed checksum", bad_crc_line, "0x1207"}, {"bad header line", header, "0x1204"},
      {"checksum line of six characters", long_crc_line, "0x1207"}, {"77 characters", line_77, "0x1205"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse_armor("text\n" + c.block + good);
    EXPECT_EQ(p.status, 0);
    auto at = std::find(p.anns.begin(), p.anns.end(), c.annotation);
    ASSERT_NE(at, p.anns.end());
    // The next block is read whole: the key data appears intact at the end.
    EXPECT_GE(p.bytes.size(), key.size());
    EXPECT_EQ(p.bytes.substr(p.bytes.size() - key.size()), text_of(key));
    if (std::string(c.annotation) == "0x1204") {
      // A bad header line is only reported: the block is still read.
      EXPECT_EQ(std::count(p.anns.begin(), p.anns.end(), "0x1201"), 2);
    }
  }
}

TEST(ArmorParser, QuotedPrintablePaddingAndDoubleSpacing) {
  std::vector<uint8_t> key = pipeline_data("keys/oscar-v3-rsa1024.pkr");
  std::string armor = armor_of(key);
  std::string qp, doubled;
  for (size_t i = 0; i < armor.size(); ++i) {
    // This touches the padding and the '=' that starts the checksum line, the places where armor
    // uses that character.
    qp += armor[i] == '=' ? std::string("=3D") : std::string(1, armor[i]);
  }
  bool first = true;
  size_t start = 0;
  // "A\nB\n" becomes "A\n\nB\n\n". The separator after the Version line thereby grows to three
  // empty lines, and the parser has to find the body behind them.
  for (size_t nl; (nl = armor.find('\n', start)) != std::string::npos; start = nl + 1) {
    doubled += armor.substr(start, nl - start + 1);
    if (first) {
      first = false;
      doubled += "\n";  // the empty line right after the header line marks double spacing
      continue;
    }
    doubled += "\n";
  }
  for (const std::string& input : {qp, doubled}) {
    SCOPED_TRACE(input.substr(0, 120));
    ReadResult r = read_text(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.key_data(), key);
  }
}

TEST(ArmorParser, MissingPartsAreReportedAtTheEnd) {
  std::vector<uint8_t> key = pipeline_data("keys/all-public.pkr");
  std::vector<std::string> parts = armor_parts(armor_of(key, 60, 3));
  ASSERT_GE(parts.size(), 3u);
  // A gap in the middle gives the same error as a message whose first and last parts never came.
  EXPECT_EQ(parse_armor(parts[0] + parts[2]).status, OWLERR_PARSEASC_INCOMPLETE);
  EXPECT_EQ(parse_armor(parts[1]).status, OWLERR_PARSEASC_INCOMPLETE);
}

// While a message waits for its next part, text and other blocks follow its end.
TEST(ArmorParser, TextWhileAMessageIsOpenFollowsItsEnd) {
  std::vector<uint8_t> key = pipeline_data("keys/all-public.pkr");
  std::vector<uint8_t> other = pipeline_data("keys/oscar-v3-rsa1024.pkr");
  std::vector<std::string> parts = armor_parts(armor_of(key, 60, 3));
  // The count must be exactly three, because the input below names each part by index and the
  // message has to become complete.
  ASSERT_EQ(parts.size(), 3u);
  std::string input = parts[0] + "between\n" + armor_of(other) + parts[1] + parts[2] + "end\n";
  Parsed p = parse_armor(input);
  EXPECT_EQ(p.status, 0);
  // Output follows the order in which things began, not the order in which they were complete: the
  // block in the middle is whole on arrival, yet waits behind the message opened before it.
  std::vector<std::string> want = {"0x1200", "0x0f00", "0x0f01", "0x1201",  // the first message, whole
                                   "0x1100", "0x1101",                      // the text held meanwhile
                                   "0x1200", "0x0f00", "0x0f01", "0x1201",  // the block held meanwhile
                                   "0x1100", "0x1101"};
  std::vector<std::string> got = without_commits(p.anns);
  got.erase(std::remove(got.begin(), got.end(), "0x1202"), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.bytes, text_of(key) + "between\n" + text_of(other) + "end\n");
}

TEST(ArmorParser, QueriesAnswerAboutHeldMessages) {
  EnvHandle env(env_create());
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_armor_parser(&head, env.get(), nullptr, nullptr, nullptr), nullptr);
  std::vector<std::string> parts = armor_parts(armor_of(pipeline_data("keys/all-public.pkr"), 60, 3));
  int32_t e = 0;
  // Only part 2 of 3 is written, so the message exists and is held but cannot be opened yet. The
  // three answers below reflect that.
  head->write(bytes_of(parts[1]), e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_CREATED, {}), 1);
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_HELD, {}), 1);
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_OPENED, {}), 0);
  // The first number selects the message and the second the part. The span below views this array,
  // so later changes to q change the query.
  uint32_t q[2] = {1, 2};
  std::span<const uint8_t> query(reinterpret_cast<const uint8_t*>(q), 8);
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_PARTCOUNT, query.first(4)), 3);
  // Part 2 has arrived and answers 1, the missing part 1 answers 2, and message 7, which does not
  // exist, answers 0.
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_PART, query), 1);
  q[1] = 1;
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_PART, query), 2);
  q[0] = 7;
  EXPECT_EQ(head->annotate(nullptr, ANN_ARMOR_QUERY_PART, query), 0);
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

/// Clear-signed output of the armor writer for `text` with one signature packet.
std::string clear_signed(const std::string& text, const std::vector<uint8_t>& signature_packet,
                         std::span<const uint8_t> hashes) {
  EnvHandle env(env_create());
  std::unique_ptr<PipeModule> text_head, signature_head;
  // Text and signature have separate heads that meet in one tail. The returned slot is that tail,
  // where the sink must be installed before anything is written.
  PipeSlot out = create_clearsigned_output(text_head, signature_head, env.get(), nullptr, 3, hashes);
  EXPECT_NE(out, nullptr);
  Sink sink;
  sink.install(out);
  int32_t e = 0;
  write_all(*text_head, bytes_of(text), e);
  EXPECT_EQ(text_head->sizeAdvise(0), 0);
  write_all(*signature_head, signature_packet, e);
  EXPECT_EQ(signature_head->sizeAdvise(0), 0);
  text_head.reset();
  signature_head.reset();
  return sink.log->text();
}

std::vector<uint8_t> sha1_of(const std::string& text, std::span<const uint8_t> extra) {
  std::vector<uint8_t> all(text.begin(), text.end());
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<uint8_t> out(20);
  SHA1(all.data(), all.size(), out.data());
  return out;
}

// Clear-signed text written by the armor writer is passed on as written and hashed as
// signed text is; a changed character changes the digest.
TEST(ClearSigned, RoundTripsThroughTheWriterAndVerifies) {
  const std::string text = "Hello world\n- starts with a dash\ntrailing blanks   \nFrom me\n\nlast line\n";
  // What the digest covers: line ends become CR LF and blanks at the end of a line are dropped,
  // while the dash escapes of the armor are not part of it.
  const std::string canonical =
      "Hello world\r\n- starts with a dash\r\ntrailing blanks\r\nFrom me\r\n\r\nlast line\r\n";
  // A version 3 text signature (class 1) over SHA-1.
  std::vector<uint8_t> sig = {3, 5, 0x01, 0x5A, 0x01, 0x02, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 0xAB, 0xCD, 0x00, 0x08, 0x80};
  // 0x88 is an old-format signature packet header with a one-byte length, which suits the 22 bytes
  // of sig.
  std::vector<uint8_t> packet = {0x88, static_cast<uint8_t>(sig.size())};
  packet.insert(packet.end(), sig.begin(), sig.end());
  // The class byte and the four time bytes of sig, which a version 3 signature adds to the hash
  // after the text.
  const uint8_t extra[] = {0x01, 0x5A, 0x01, 0x02, 0x03};
  const uint8_t sha1_only[] = {2};
  // Without a Hash header the digest is still expected to be SHA-1, the algorithm that the
  // signature itself names.
  for (std::span<const uint8_t> hashes : {std::span<const uint8_t>(sha1_only), std::span<const uint8_t>()}) {
    SCOPED_TRACE(hashes.empty() ? "no Hash header" : "Hash: SHA1");
    std::string armored = clear_signed(text, packet, hashes);
    EXPECT_EQ(armored.find("Hash: SHA1") != std::string::npos, !hashes.empty());
    for (bool change : {false, true}) {
      std::string input = "Mail before\n" + armored + "after\n";
      if (change) input[input.find("Hello") + 4] = 'p';
      ReadResult r = read_through_armor(bytes_of(input), 50, COMMIT_SKIP);
      EXPECT_EQ(r.status, 0);
      ASSERT_EQ(r.digests.size(), 1u);
      EXPECT_EQ(r.digests[0] == sha1_of(canonical, extra), !change);
      EXPECT_EQ(r.signatures[0], sig);
      // The text goes on as it was written, dash escapes removed.
      ASSERT_GE(r.outputs.size(), 2u);
      std::string passed = text_of(r.outputs[1]);
      // Puts back the 'o' that was turned into 'p', so one comparison serves both rounds. Unlike
      // the digest, the passed text keeps its trailing blanks.
      if (change) passed[4] = 'o';
      EXPECT_EQ(passed, text);
    }
  }
}

TEST(ClearSigned, OtherHeaderLinesMakeItText) {
  std::string input = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\nComment: x\n\nbody\n";
  Parsed p = parse_armor(input);
  EXPECT_EQ(p.status, 0);
  // The list is compared without dropping any annotation: the header lines and the body form one
  // stretch of text and no message is begun.
  EXPECT_EQ(p.anns, std::vector<std::string>({"0x1100", "0x1101"}));
  EXPECT_EQ(p.bytes, input);
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

// A block naming the message id of a part read already starts a message of its own: the
// first message stays incomplete, nothing is written into the part delivered before.
TEST(ArmorParser, RepeatedMessageIdAfterADeliveredPart) {
  const std::string crash =
      "-----BEGIN PGP , PART 1-----\nMessageID: Ves\n\n\n-----BEGIN PGP -----\nMessageID: Ves\n\nmQGi";
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
    Parsed p = parse_armor(crash, chunk);
    EXPECT_EQ(p.status, OWLERR_PARSEASC_INCOMPLETE);
  }
  // Two whole blocks under one id are two messages, both read.
  std::vector<uint8_t> key = pipeline_data("keys/oscar-v3-rsa1024.pkr");
  std::string armor = armor_of(key);
  std::string with_id = armor;
  with_id.insert(with_id.find('\n') + 1, "MessageID: same\n");
  ReadResult r = read_text(with_id + with_id);
  EXPECT_EQ(r.status, 0);
  std::vector<uint8_t> twice = key;
  twice.insert(twice.end(), key.begin(), key.end());
  EXPECT_EQ(r.key_data(), twice);
}

}  // namespace
}  // namespace owl

#include <openssl/evp.h>

#include "pipeline/crc24.h"

namespace owl {
namespace {

struct PeerArmor {
  size_t width = 64;           // characters of a body line
  std::string headers;         // header lines, each with its line end
  bool checksum = true;
  std::string eol = "\n";
  std::string trailing;        // blanks after every line
};

/// `data` armored as a peer writes it: base64 by OpenSSL, lines of `width`, the headers
/// given (none by default) and an optional checksum line.
std::string peer_armor(std::span<const uint8_t> data, const PeerArmor& a = PeerArmor()) {
  std::string b64(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data.data(), static_cast<int>(data.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN PGP PUBLIC KEY BLOCK-----" + a.trailing + a.eol;
  for (size_t at = 0; at < a.headers.size();) {
    size_t nl = a.headers.find('\n', at);
    out += a.headers.substr(at, nl - at) + a.trailing + a.eol;
    at = nl + 1;
  }
  out += a.trailing + a.eol;
  for (size_t at = 0; at < b64.size(); at += a.width) out += b64.substr(at, a.width) + a.trailing + a.eol;
  if (a.checksum) {
    uint32_t c = crc24(data);
    const uint8_t sum[3] = {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    char s[5] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s), sum, 3);
    out += "=" + std::string(s, 4) + a.trailing + a.eol;
  }
  return out + "-----END PGP PUBLIC KEY BLOCK-----" + a.trailing + a.eol;
}

// Armor as current peers write it: no header lines (the body right after the empty line),
// lines of any length up to 76, CR LF or mixed line ends, trailing blanks, no checksum.
TEST(PeerArmor, EveryFormGivesTheBinaryPackets) {
  std::vector<uint8_t> key = pipeline_data("keys/all-public.pkr");
  std::string mixed;  // LF and CR LF by turns
  bool crlf = false;
  for (char c : peer_armor(key)) {
    if (c != '\n') {
      mixed += c;
      continue;
    }
    mixed += crlf ? "\r\n" : "\n";
    crlf = !crlf;
  }
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"no header lines", peer_armor(key)},
      {"76-character lines", peer_armor(key, PeerArmor{76, "", true, "\n", ""})},
      {"72-character lines", peer_armor(key, PeerArmor{72, "", true, "\n", ""})},
      {"4-character lines", peer_armor(key, PeerArmor{4, "", true, "\n", ""})},
      {"a Comment header", peer_armor(key, PeerArmor{64, "Comment: from a peer\n", true, "\n", ""})},
      {"CR LF", peer_armor(key, PeerArmor{64, "", true, "\r\n", ""})},
      {"mixed line ends", mixed},
      {"trailing blanks", peer_armor(key, PeerArmor{64, "", true, "\n", " \t "})},
      {"no checksum line", peer_armor(key, PeerArmor{64, "", false, "\n", ""})},
      {"no checksum, CR LF, 76", peer_armor(key, PeerArmor{76, "", false, "\r\n", ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{33}}) {
      ReadResult r = read_text(c.input, chunk);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.key_data(), key);
    }
  }
}

// Every block of an input is read: one after another, in mail, in an HTML page as key
// servers return it, with text between; a block with no header lines is never taken as
// double-spaced, and a double-spaced one is recognised by its alternating empty lines.
TEST(PeerArmor, EveryBlockOfAnInputIsRead) {
  std::vector<uint8_t> a = pipeline_data("keys/frank-two-uids.pkr");
  std::vector<uint8_t> b = pipeline_data("keys/oscar-v3-rsa1024.pkr");
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  std::string first = peer_armor(a);
  std::string second = peer_armor(b, PeerArmor{76, "", false, "\n", ""});
  auto doubled = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\n\n") : std::string(1, c);
    return out;
  };
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"back to back", first + second},
      {"text between", "Hello,\n\n" + first + "\nand the other one:\n\n" + second + "-- \nBye\n"},
      {"HTML pre", "<html><body><pre>" + first + "</pre><p>next</p>\n<pre>\n" + second + "</pre></body></html>\n"},
      {"double-spaced, no headers", doubled(first) + doubled(peer_armor(b, PeerArmor{64, "Version: 1\n", true, "\n", ""}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_text(c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.key_data(), both);
  }
}

}  // namespace
}  // namespace owl

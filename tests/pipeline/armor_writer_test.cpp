/*
 * Drives the armor writer and its clear-sign, quoted-printable and MIME variants from the writing
 * end and compares the text that reaches the tail with independent references. Most tests go
 * through armor(), which puts a writer in front of a TranscriptSink, feeds the input in pieces,
 * ends it with sizeAdvise(0) and returns the transcript without its end marker. parse_part() then
 * takes the armored text apart, decoding it with OpenSSL and checking it against a bitwise CRC, so
 * the code under test does not vouch for itself. Inputs are repeated with different write sizes
 * and slow tails because the output must depend on the bytes alone, not on how they were split.
 */
#include "pipeline/armor_writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "env/env.h"
#include "pipeline/annotation.h"
#include "pipeline/crc24.h"
#include "pipeline/pipeline_util.h"
#include "pipeline/radix64.h"

// Runs are described with designated initializers that name only what differs from the
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace owl {
namespace {

using test::bytes_of;
using test::pattern;
using test::Sink;

// A file that cannot be opened gives an empty vector rather than an error, so a caller has to
// check the size itself if it relies on the content.
std::vector<uint8_t> read_data(const char* name) {
  std::ifstream in(std::string(OWL_TEST_DATA_DIR) + "/pipeline/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// RFC 2440 section 6.1, bit by bit: the reference for the table-driven CRC.
uint32_t crc24_reference(std::span<const uint8_t> bytes) {
  // The register starts at the CRC-24 initial value, which is therefore also the result for empty
  // input.
  uint32_t crc = 0xB704CE;
  for (uint8_t b : bytes) {
    // The byte enters at the top of the 24-bit register, so its highest bit is the first to be
    // shifted out.
    crc ^= uint32_t{b} << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // A one shifted into bit 24 triggers the subtraction of the polynomial. The constant has bit
      // 24 set as well, so the XOR clears the overflow and the register stays within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string openssl_base64(std::span<const uint8_t> bytes) {
  // Three bytes become four characters, rounded up to a whole group, and EVP_EncodeBlock also
  // writes a terminating NUL that needs the extra byte. Four input bytes need 4 * 2 + 1 = 9; the
  // returned count of 8 leaves the NUL out, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes the joined body lines of a part. For "iQABVQ==" OpenSSL reports 6 bytes, and the two
// padding characters take that down to the 4 real ones.
std::vector<uint8_t> openssl_unbase64(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  // EXPECT_GE does not stop the test, and a failed decode returns -1, which would turn into an
  // enormous size if it were cast directly.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  // EVP_DecodeBlock keeps the zero bytes that the padding stands for.
  size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : !text.empty() && text.back() == '=' ? 1 : 0;
  out.resize(out.size() - pad);
  return out;
}

// Splits at '\n' and drops it, while a '\r' stays in its line. Empty lines are kept because
// parse_part needs the one after the headers. A final newline adds no empty entry, and an
// unterminated last line is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// One armored part taken apart, checking the layout RFC 2440 section 6.2 prescribes on
// the way: header line, Version header, empty line, 64-character lines, checksum line,
// trailer line.
struct ArmorPart {
  std::string begin, end;
  std::vector<std::string> headers;
  std::vector<uint8_t> data;
};

// Reads one part starting at lines[i] and leaves i just behind its trailer, so a caller can
// compare i with the line count to prove that nothing follows. Lines read through at() throw if
// the part is cut short, which fails the test instead of reading past the end.
ArmorPart parse_part(const std::vector<std::string>& lines, size_t& i) {
  ArmorPart part;
  EXPECT_LT(i, lines.size());
  part.begin = lines.at(i++);
  while (i < lines.size() && !lines[i].empty()) part.headers.push_back(lines[i++]);
  ++i;  // the empty line
  std::string body;
  // A leading '=' marks the checksum line without ambiguity: base64 padding comes after at least
  // two characters of its group, and the group is not broken across lines here.
  for (; i < lines.size() && !lines[i].starts_with("="); ++i) {
    EXPECT_LE(lines[i].size(), 64u) << lines[i];
    // Only the last body line may be shorter than 64 characters, so a short one must be directly
    // followed by the checksum. With 49 bytes the lines are 64 and 4 characters long.
    if (lines[i].size() != 64) {
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].starts_with("=")) << "short line not last";
    }
    body += lines[i];
  }
  part.data = openssl_unbase64(body);
  // The expected checksum comes from the decoded bytes, high byte first. Three bytes encode to
  // exactly four characters, so the line is '=' plus four characters with no padding.
  uint32_t crc = crc24_reference(part.data);
  uint8_t crc_bytes[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  std::string crc_line = "=";
  crc_line += openssl_base64(crc_bytes);
  EXPECT_EQ(lines.at(i++), crc_line);
  part.end = lines.at(i++);
  return part;
}

// An end module that records bytes and annotations in one transcript, annotations as
// "<1600:n>" and "<1601>", and that may take only a few bytes per write.
class TranscriptSink final : public PipeModule {
 public:
  // The string is borrowed, not owned, and must outlive the module; it stays readable after the
  // pipeline has been destroyed.
  TranscriptSink(std::string* out, size_t per_write) : PipeModule(0x7E577E58, "Transcript"), out_(out), per_write_(per_write) {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    // Taking fewer bytes than offered without reporting an error makes the module in front keep
    // the rest and offer it again. Small values of per_write_ test that path.
    size_t n = std::min(bytes.size(), per_write_);
    out_->append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
  int32_t flush() override { return 0; }
  // A four-byte payload is read as a number in native byte order, so type 0x1600 with part 1
  // becomes "<1600:1>". A payload of another size leaves just the type, as in "<1601>".
  int32_t annotate(PipeModule*, int type, std::span<const uint8_t> data) override {
    char text[32];
    uint32_t part = 0;
    if (data.size() == 4) std::memcpy(&part, data.data(), 4);
    if (data.size() == 4) {
      std::snprintf(text, sizeof text, "<%04x:%u>", static_cast<unsigned>(type), part);
    } else {
      std::snprintf(text, sizeof text, "<%04x>", static_cast<unsigned>(type));
    }
    *out_ += text;
    return 0;
  }
  // Only the zero that ends the stream leaves a mark. A size promised beforehand is accepted
  // silently, so transcripts with and without a promise can be compared directly.
  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes == 0) *out_ += "<end>";
    return 0;
  }

 private:
  std::string* out_;
  size_t per_write_;
};

// The settings of one armor() call. Designated initializers must follow the declaration order, so
// moving a field breaks the calls that name it together with its neighbours.
struct Run {
  int mode = kArmorAuto;
  int level = 3;
  unsigned lines_per_part = 0;
  size_t piece = SIZE_MAX;         // bytes per write
  size_t tail_per_write = SIZE_MAX;
  bool advise_first = false;       // promise the size before writing
  const Env* env = nullptr;
  RandomSource* random = nullptr;
  std::vector<uint8_t> hashes;
};

// Runs one complete stream through a new writer and returns what the tail received. The slot first
// holds the tail; create_armor_writer then puts the writer in front of it, so head is the end to
// write to.
std::string armor(std::span<const uint8_t> data, const Run& r) {
  std::string out;
  std::unique_ptr<PipeModule> head = std::make_unique<TranscriptSink>(&out, r.tail_per_write);
  EXPECT_NE(create_armor_writer(&head, r.env, r.level, nullptr, r.random, r.lines_per_part, r.mode, r.hashes), nullptr);
  if (r.advise_first) {
    EXPECT_EQ(head->sizeAdvise(data.size()), 0);
  }
  // The writer must take each piece whole even if the tail is slow, as there is no retry here. A
  // piece size of 0 would never advance the loop, so it has to be at least 1.
  for (size_t done = 0; done < data.size();) {
    int32_t error = 0;
    size_t n = std::min(r.piece, data.size() - done);
    EXPECT_EQ(head->write(data.subspan(done, n), error), n);
    EXPECT_EQ(error, 0);
    done += n;
  }
  EXPECT_EQ(head->sizeAdvise(0), 0);
  head.reset();
  // The marker must be the very last thing in the transcript: no armor text may come after the
  // tail has been told of the end. Its 5 characters are then cut off.
  EXPECT_TRUE(out.ends_with("<end>")) << out;
  out.resize(out.size() - 5);
  return out;
}

// Lengths 0 to 100 cover the three padding cases many times over, and the fixed seed makes a
// failure repeatable.
TEST(Radix64AndCrc24, MatchTheReferencesAtEveryLengthAndSplit) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 100; ++n) {
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::string ours(radix64_encoded_size(n), '?');
    EXPECT_EQ(radix64_encode(data, ours.data()), ours.size());
    EXPECT_EQ(ours, openssl_base64(data)) << n;
    EXPECT_EQ(crc24(data), crc24_reference(data)) << n;
    size_t cut = n / 3;
    // The CRC has no final transformation, so the result for the first third can be passed on as
    // the starting state for the rest. With n = 100 that is 33 bytes followed by 67.
    EXPECT_EQ(crc24_update(crc24(std::span(data).first(cut)), std::span(data).subspan(cut)), crc24_reference(data));
  }
}

TEST(ArmorWriter, FixtureKeyBlockDecodesBackByteForByte) {
  std::vector<uint8_t> keys = read_data("alice-bob-carol.pkr");
  // read_data returns nothing for a missing fixture, so this stops the test before it compares
  // empty data with empty data.
  ASSERT_GT(keys.size(), 1000u);
  EnvHandle env(env_create());
  std::unique_ptr<PipeModule> head;
  std::string out;
  head = std::make_unique<TranscriptSink>(&out, SIZE_MAX);
  // Key extraction: kind 0, compatibility level 3, no message id.
  ASSERT_NE(create_armor_output(&head, env.get(), nullptr, nullptr, 3, 0), nullptr);
  EXPECT_EQ(head->magic(), 0xA4904F11u);
  EXPECT_STREQ(head->name(), "ASCII Armor Write Module");
  int32_t error = 0;
  EXPECT_EQ(head->write(keys, error), keys.size());
  EXPECT_EQ(head->sizeAdvise(0), 0);
  head.reset();
  ASSERT_TRUE(out.ends_with("<end>"));
  out.resize(out.size() - 5);

  std::vector<std::string> lines = lines_of(out);
  size_t i = 0;
  ArmorPart part = parse_part(lines, i);
  EXPECT_EQ(i, lines.size());
  EXPECT_EQ(part.begin, "-----BEGIN PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(part.end, "-----END PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(part.headers, std::vector<std::string>{"Version: OWL 5.0i"});
  EXPECT_EQ(part.data, keys);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\r'), std::string::npos);

  // Any way of feeding it, and a tail that takes a few bytes at a time, give the same text.
  for (size_t piece : {size_t{1}, size_t{47}, size_t{4096}}) {
    // armor() uses automatic mode and no environment, so equality also shows that kind 0 with a
    // fresh environment produces the same text as the plain writer.
    EXPECT_EQ(armor(keys, {.piece = piece, .tail_per_write = 5}), out) << piece;
  }
}

// A line holds 48 bytes, or 64 characters, and the lengths sit around that limit. 47 bytes still
// fill a line, because the last two bytes take a padded group of four; 49 bytes need a second line
// of one padded group.
TEST(ArmorWriter, LineLayoutByLength) {
  struct Case {
    size_t length;
    std::vector<size_t> line_lengths;
    const char* last_line_end;
  };
  for (const Case& c : std::vector<Case>{{1, {4}, "=="},
                                         {47, {64}, "="},
                                         {48, {64}, ""},
                                         {49, {64, 4}, "=="},
                                         {97, {64, 64, 4}, "=="}}) {
    std::vector<uint8_t> data = pattern(c.length);
    std::vector<std::string> lines = lines_of(armor(data, {}));
    // Three lines come before the body (header line, Version, empty line) and two after it
    // (checksum, trailer). For 97 bytes that makes 3 + 3 + 2 = 8.
    ASSERT_EQ(lines.size(), 3 + c.line_lengths.size() + 2) << c.length;
    for (size_t k = 0; k < c.line_lengths.size(); ++k) EXPECT_EQ(lines[3 + k].size(), c.line_lengths[k]) << c.length;
    EXPECT_TRUE(lines[2 + c.line_lengths.size()].ends_with(c.last_line_end)) << c.length;
    size_t i = 0;
    EXPECT_EQ(parse_part(lines, i).data, data);
  }
  // Empty input: no armor at all, and the tail still hears the end.
  EXPECT_EQ(armor({}, {}), "");
  EXPECT_EQ(armor({}, {.lines_per_part = 2}), "");
}

// Automatic mode looks at the first packet: 0xC6 is a new-format header with tag 6, a public key,
// while secret key data is labelled as a message. The last two rows reuse the same public key
// bytes to show that an explicit mode overrides the content.
TEST(ArmorWriter, TypeWordFollowsModeAndFirstPacket) {
  std::vector<uint8_t> secret = read_data("dave-secret-clear.skr");
  std::vector<uint8_t> new_format_public = {0xC6, 0x01, 0x04};
  struct Case {
    int mode;
    std::vector<uint8_t> data;
    const char* begin;
  };
  for (const Case& c : std::vector<Case>{{kArmorAuto, read_data("alice-bob-carol.pkr"), "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
                                         {kArmorAuto, new_format_public, "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
                                         {kArmorAuto, secret, "-----BEGIN PGP MESSAGE-----"},
                                         {kArmorSignature, new_format_public, "-----BEGIN PGP SIGNATURE-----"},
                                         {kArmorMessage, new_format_public, "-----BEGIN PGP MESSAGE-----"}}) {
    std::string out = armor(c.data, {.mode = c.mode});
    EXPECT_TRUE(out.starts_with(std::string(c.begin) + "\n")) << out;
  }
}

// 200 bytes make five lines, and two lines per part split them into 96, 96 and 8 bytes. At level 3
// the total appears in each label; at level 4 it appears in the last one, even if the size was
// promised in advance.
TEST(ArmorWriter, PartsCarryTheirNumbersChecksumsAndMarkers) {
  std::vector<uint8_t> data = pattern(200);  // five lines
  struct Case {
    int level;
    bool advise_first;
    std::vector<std::string> labels;
  };
  for (const Case& c : std::vector<Case>{{3, true, {"01/03", "02/03", "03/03"}},
                                         {3, false, {"01/03", "02/03", "03/03"}},
                                         {4, false, {"01", "02", "03/03"}},
                                         {4, true, {"01", "02", "03/03"}}}) {
    for (size_t piece : {size_t{1}, size_t{100}, size_t{200}}) {
      std::string out = armor(data, {.level = c.level, .lines_per_part = 2, .piece = piece, .tail_per_write = 7,
                                     .advise_first = c.advise_first});
      std::vector<uint8_t> joined;
      size_t pos = 0;
      for (size_t k = 0; k < 3; ++k) {
        // The markers enclose the armor without being part of it. Neither base64 nor the header
        // lines here contain '<', so searching for "<1601>" finds the end of the current part.
        std::string open = "<1600:" + std::to_string(k + 1) + ">";
        ASSERT_EQ(out.compare(pos, open.size(), open), 0) << out;
        size_t close = out.find("<1601>", pos);
        ASSERT_NE(close, std::string::npos);
        std::vector<std::string> lines = lines_of(out.substr(pos + open.size(), close - pos - open.size()));
        size_t i = 0;
        ArmorPart part = parse_part(lines, i);
        EXPECT_EQ(i, lines.size());
        EXPECT_EQ(part.begin, "-----BEGIN PGP MESSAGE, PART " + c.labels[k] + "-----");
        EXPECT_EQ(part.end, "-----END PGP MESSAGE, PART " + c.labels[k] + "-----");
        EXPECT_EQ(part.data.size(), k < 2 ? 96u : 8u);
        joined.insert(joined.end(), part.data.begin(), part.data.end());
        // Skips the 6 characters of "<1601>", so the next part's opening marker has to follow at
        // once.
        pos = close + 6;
      }
      EXPECT_EQ(pos, out.size());
      EXPECT_EQ(joined, data);
    }
  }
  // A part limit that the data never reaches gives one plain part without markers.
  std::string single = armor(pattern(96), {.level = 4, .lines_per_part = 2});
  EXPECT_TRUE(single.starts_with("-----BEGIN PGP MESSAGE-----\n")) << single;
  EXPECT_EQ(single.find('<'), std::string::npos);
}

// Random lengths, part limits, levels, write sizes and tails: the parts always decode back
// to the input, in as many parts as the lines need, each numbered in turn.
TEST(ArmorWriter, RandomRunsSplitAndDecodeBack) {
  std::mt19937 rng(2440);
  for (int run = 0; run < 300; ++run) {
    std::vector<uint8_t> data = pattern(rng() % 700, run);
    // Inside a TEST body the plain name Run finds the member function of testing::Test, so the
    // type has to be written as struct Run. Both write sizes start at 1 because 0 would make no
    // progress.
    struct Run r{.mode = kArmorMessage, .level = 3 + static_cast<int>(rng() % 2), .lines_per_part = static_cast<unsigned>(rng() % 4),
          .piece = 1 + rng() % 200, .tail_per_write = 1 + rng() % 100, .advise_first = rng() % 2 == 0};
    std::string out = armor(data, r);
    size_t lines = (data.size() + 47) / 48;
    // Both divisions round up. 300 bytes make (300 + 47) / 48 = 7 lines, and at three lines per
    // part (7 + 2) / 3 = 3 parts. Empty input has no lines and therefore no part, with or without
    // a limit.
    size_t parts = r.lines_per_part == 0 ? (lines > 0 ? 1 : 0) : (lines + r.lines_per_part - 1) / r.lines_per_part;
    std::vector<uint8_t> joined;
    size_t pos = 0;
    for (size_t k = 1; k <= parts; ++k) {
      std::string open = parts > 1 ? "<1600:" + std::to_string(k) + ">" : "";
      ASSERT_EQ(out.compare(pos, open.size(), open), 0) << out;
      // A single part has no markers, so it runs to the end of the transcript.
      size_t close = parts > 1 ? out.find("<1601>", pos) : out.size();
      ASSERT_NE(close, std::string::npos) << out;
      std::vector<std::string> part_lines = lines_of(out.substr(pos + open.size(), close - pos - open.size()));
      size_t i = 0;
      ArmorPart part = parse_part(part_lines, i);
      EXPECT_EQ(i, part_lines.size());
      char label[64];
      // Matches the labelling by level: a lone part has no PART label, level 3 gives the total in
      // each label, and level 4 gives it in the last.
      if (parts == 1) {
        label[0] = '\0';
      } else if (r.level <= 3 || k == parts) {
        std::snprintf(label, sizeof label, ", PART %02zu/%02zu", k, parts);
      } else {
        std::snprintf(label, sizeof label, ", PART %02zu", k);
      }
      EXPECT_EQ(part.begin, std::string("-----BEGIN PGP MESSAGE") + label + "-----");
      joined.insert(joined.end(), part.data.begin(), part.data.end());
      pos = parts > 1 ? close + 6 : close;
    }
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(joined, data) << "run " << run;
  }
}

TEST(ArmorWriter, FullPartsGoOutBeforeTheEndAboveLevelThree) {
  for (int level : {3, 4}) {
    std::string out;
    std::unique_ptr<PipeModule> head = std::make_unique<TranscriptSink>(&out, SIZE_MAX);
    ASSERT_NE(create_armor_writer(&head, nullptr, level, nullptr, nullptr, 2, kArmorMessage), nullptr);
    int32_t error = 0;
    std::vector<uint8_t> data = pattern(200);
    EXPECT_EQ(head->write(data, error), data.size());
    // Level 3 numbers every part "nn/tt", so it holds everything until the size is known.
    size_t closed = 0;
    for (size_t at = 0; (at = out.find("<1601>", at)) != std::string::npos; ++at) ++closed;
    // At level 4 the first two parts are complete and already delivered. The remaining 8 bytes are
    // held back, so no third part has been opened yet.
    EXPECT_EQ(closed, level == 3 ? 0u : 2u) << out;
    EXPECT_EQ(out.find("PART 03"), std::string::npos);
    EXPECT_EQ(head->sizeAdvise(0), 0);
    // Once the end is known both levels finish alike, with the total in the last label and the
    // closing marker before the end signal.
    EXPECT_NE(out.find("-----END PGP MESSAGE, PART 03/03-----\n<1601><end>"), std::string::npos) << out;
  }
}

// A predictable generator: it hands out 0, 1, 2 and so on, continuing from one call to the next
// and wrapping after 255.
class FixedRandom final : public RandomSource {
 public:
  const char* name() const override { return "fixed"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override {
    for (uint8_t& b : out) b = next_++;
  }
  void stir() override {}
  void wipe() override {}

 private:
  uint8_t next_ = 0;
};

TEST(ArmorWriter, HeadersFromOptionsAndMessageId) {
  EnvHandle env(env_create());
  ASSERT_EQ(env_set_string(env.get(), ENV_COMMENT, "team keys\nVersion: forged", PRI_COMMAND_LINE), 0);
  FixedRandom random;
  std::string out = armor(pattern(10), {.env = env.get(), .random = &random});
  // The message id must be the first 24 bytes drawn from the new generator, 0 to 23, which encode
  // to 32 characters without padding. Drawing anything from it earlier would shift the expected
  // value.
  std::vector<uint8_t> id(24);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  // The comment is cut at its line end: an option cannot add a header line of its own.
  EXPECT_TRUE(out.starts_with("-----BEGIN PGP MESSAGE-----\nVersion: OWL 5.0i\nMessageID: " + openssl_base64(id) +
                              "\nComment: team keys\n\n"))
      << out;
}

TEST(ArmorWriter, ArmorOutputKinds) {
  EnvHandle env(env_create());
  FixedRandom random;
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  // Kinds outside the accepted range return null and must leave the slot as it was, which the
  // pointer comparison below verifies.
  EXPECT_EQ(create_armor_output(&head, env.get(), nullptr, nullptr, 3, 3), nullptr);
  EXPECT_EQ(create_armor_output(&head, env.get(), nullptr, nullptr, 3, -1), nullptr);
  EXPECT_EQ(head.get(), sink.module);

  // armorlines splits the output; owl_mime turns kind 0 into multipart/encrypted without
  // a message id and in one part.
  ASSERT_EQ(env_set_int(env.get(), ENV_ARMORLINES, 1, PRI_COMMAND_LINE), 0);
  std::string out;
  // The generator is shared by the runs and moves on, so the checks look for the presence of a
  // MessageID header and not for its value. With one line per part, the 60 bytes give two parts.
  auto run = [&](int kind) {
    out.clear();
    std::unique_ptr<PipeModule> h = std::make_unique<TranscriptSink>(&out, SIZE_MAX);
    EXPECT_NE(create_armor_output(&h, env.get(), nullptr, &random, 3, kind), nullptr);
    int32_t error = 0;
    std::vector<uint8_t> data = pattern(60);
    h->write(data, error);
    EXPECT_EQ(h->sizeAdvise(0), 0);
  };
  run(1);
  EXPECT_TRUE(out.starts_with("<1600:1>-----BEGIN PGP SIGNATURE, PART 01/02-----\n")) << out;
  EXPECT_NE(out.find("MessageID: "), std::string::npos);
  run(2);
  EXPECT_TRUE(out.starts_with("<1600:1>-----BEGIN PGP MESSAGE, PART 01/02-----\n")) << out;

  ASSERT_EQ(env_set_int(env.get(), ENV_OWL_MIME, 1, PRI_COMMAND_LINE), 0);
  // The limit of one line per part is still set and a generator is still passed, so the single
  // part and the absent MessageID come from the MIME setting.
  run(0);
  EXPECT_TRUE(out.starts_with("Mime-Version: 1.0\n"
                              "Content-Type: multipart/encrypted; boundary=\"=--\";\n"
                              "  protocol=\"application/pgp-encrypted\"\n\n"
                              "--=--\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
                              "--=--\nContent-Type: application/octet-stream\n\n"
                              "-----BEGIN PGP MESSAGE-----\nVersion: OWL 5.0i\n\n"))
      << out;
  // The boundary is "=--". A delimiter puts "--" in front of it, and the closing one adds another
  // "--" behind, which gives "--=----".
  EXPECT_TRUE(out.ends_with("-----END PGP MESSAGE-----\n\n--=----\n<end>")) << out;
}

// A write can report an error and still have taken all its bytes. The caller must not send them
// again: the writer holds what the tail refused, flush reports the error while it lasts, and the
// final sizeAdvise delivers the rest. Comparing with an undisturbed run shows that no byte was
// lost or doubled.
TEST(ArmorWriter, TailErrorsAreReturnedAndNothingIsLost) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_armor_writer(&head, nullptr, 3, nullptr, nullptr, 0, kArmorMessage), nullptr);
  sink.script->fail_at = 10;
  sink.script->error = OWLERR_NO_FILE;
  std::vector<uint8_t> data = pattern(500);
  int32_t error = 0;
  EXPECT_EQ(head->write(data, error), data.size());
  EXPECT_EQ(error, OWLERR_NO_FILE);
  EXPECT_EQ(head->flush(), OWLERR_NO_FILE);
  sink.script->fail_at = SIZE_MAX;
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->text(), armor(data, {.mode = kArmorMessage}));
}

// ---- clear-signed text --------------------------------------------------------------

std::string clear_signed(const std::string& text, size_t piece, std::vector<uint8_t> hashes = {2}) {
  std::string out = armor(bytes_of(text), {.mode = kArmorClearSigned, .piece = piece, .hashes = std::move(hashes)});
  return out;
}

// "From" counts only with a space behind it, so "Fromage" and a bare "From" stay as they are. A
// lone '\r' starts a new line too: "- \r-x" becomes "- - \r- -x". A '\r' that ends the input is
// completed to "\r\n". Pieces of 1 to 3 bytes split "From " across writes, and the undecided start
// of a line, such as "Fro", must still come out at the end.
TEST(ClearSignedText, DashEscapesLinesStartingWithDashOrFrom) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"-dash\n", "- -dash\n"},
           {"From me\nFromage\nFrom\n", "- From me\nFromage\nFrom\n"},
           {"a-b\n--\r\n- \r-x", "a-b\n- --\r\n- - \r- -x"},
           {"x\rFrom y\r\nFrom z\r", "x\r- From y\r\n- From z\r\n"},
           {"Fro", "Fro"},
           {"Fr\n-", "Fr\n- -"},
           {"", ""},
       }) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, SIZE_MAX}) {
      EXPECT_EQ(clear_signed(c.in, piece), "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\n" + c.out)
          << c.in << " in pieces of " << piece;
    }
  }
}

// Names appear in the order given, and an id without a name is left out: {3, 12} lists RIPEMD160
// alone, and {12} drops the line altogether. The empty line before the text stays in each case.
TEST(ClearSignedText, HashLineNamesTheHashesUnlessMd5Alone) {
  struct Case {
    std::vector<uint8_t> hashes;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{{{}, ""},
                                         {{1}, ""},
                                         {{2, 1}, "Hash: SHA1, MD5\n"},
                                         {{3, 12}, "Hash: RIPEMD160\n"},
                                         {{8, 10}, "Hash: SHA256, SHA512\n"},
                                         {{12}, ""}}) {
    EXPECT_EQ(clear_signed("t", SIZE_MAX, c.hashes), std::string("-----BEGIN PGP SIGNED MESSAGE-----\n") + c.line + "\nt");
  }
}

TEST(ClearSignedText, OutputJoinsTextAndSignatureArmor) {
  EnvHandle env(env_create());
  ASSERT_EQ(env_set_string(env.get(), ENV_CHARSET, "cp850", PRI_COMMAND_LINE), 0);
  std::unique_ptr<PipeModule> text, signature;
  uint8_t hashes[] = {1};
  // Both slots must be empty on entry, as the call fills them with the two writing ends. The
  // returned slot is where the caller installs the common tail.
  PipeSlot out = create_clearsigned_output(text, signature, env.get(), nullptr, 3, hashes);
  ASSERT_NE(out, nullptr);
  std::string result;
  *out = std::make_unique<TranscriptSink>(&result, 3);
  // The signature may be written before the text ends: the join keeps it behind the text.
  std::vector<uint8_t> sig = {0x89, 0x00, 0x01, 0x55};
  int32_t error = 0;
  EXPECT_EQ(signature->write(sig, error), sig.size());
  EXPECT_EQ(signature->sizeAdvise(0), 0);
  EXPECT_EQ(text->write(bytes_of("From here\n-- \nend\n"), error), 18u);
  EXPECT_EQ(text->sizeAdvise(0), 0);
  text.reset();
  signature.reset();
  uint32_t crc = crc24_reference(sig);
  uint8_t crc_bytes[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  // Hash id 1 is MD5 alone, so there is no Hash line. The charset is named in the signature armor
  // and not above the text. Both inputs were ended, yet the tail hears a single end.
  EXPECT_EQ(result, "-----BEGIN PGP SIGNED MESSAGE-----\n\n- From here\n- -- \nend\n\n"
                    "-----BEGIN PGP SIGNATURE-----\nVersion: OWL 5.0i\nCharset: cp850\n\n"
                    "iQABVQ==\n=" + openssl_base64(crc_bytes) + "\n-----END PGP SIGNATURE-----\n<end>");
  // signature was reset above, so the occupied text slot is the sole reason for the refusal.
  std::unique_ptr<PipeModule> busy = std::make_unique<TranscriptSink>(&result, 1);
  EXPECT_EQ(create_clearsigned_output(busy, signature, env.get(), nullptr, 3, hashes), nullptr);
}

// ---- quoted-printable and MIME ------------------------------------------------------

constexpr const char* kQpHeader =
    "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n";

// A space or tab is escaped when it ends a line, which is known only when the next byte or the end
// arrives. Line ends of each kind come out as '\n'. An output line holds up to 75 characters plus
// the '=' of a soft break, 76 in total: 80 letters split into 75 and 5, and a three-character
// escape after 73 letters would reach 76, so it moves to the next line.
TEST(QuotedPrintable, EncodesLinesAsRfc2045Asks) {
  std::string a73(73, 'a'), a74(74, 'a'), a75(75, 'a'), a80(80, 'a');
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"a=b \n", "a=3Db=20\n"},
           {"tab\there\t\r\nx \r", "tab\there=09\nx=20\n"},
           {"caf\xE9\x01\x7F\n", "caf=E9=01=7F\n"},
           {"From me\nFrom\nFromage from x\n", "From=20me\nFrom\nFromage from x\n"},
           {a80 + "\n", a75 + "=\n" + "aaaaa\n"},
           {a74 + "=\n", a74 + "=\n=3D\n"},
           {a75 + "==\n", a75 + "=\n=3D=3D\n"},
           // A line full up to an escape gives the whole escape to the next line.
           {a73 + "=b\n", a73 + "=\n=3Db\n"},
           {"unfinished ", "unfinished=20"},
           {"two\n\nends\r\r\n", "two\n\nends\n\n"},
       }) {
    for (size_t piece : {size_t{1}, size_t{5}, SIZE_MAX}) {
      std::string out = armor(bytes_of(c.in), {.mode = kArmorMimeText, .piece = piece});
      EXPECT_EQ(out, kQpHeader + c.out) << c.in;
      for (const std::string& line : lines_of(out)) EXPECT_LE(line.size(), 76u) << line;
    }
  }
}

// The slot comes in holding the signing pipeline and is replaced by a front end that encodes the
// text once and sends the same bytes to the signer and to the output.
TEST(MimeSigned, SigningPipelineSeesExactlyTheBodyPart) {
  Sink signing;
  std::unique_ptr<PipeModule> slot;
  signing.install(&slot);
  std::unique_ptr<PipeModule> signature;
  uint8_t hashes[] = {2, 1};
  PipeSlot out = create_mime_signed_output(&slot, signature, nullptr, nullptr, 3, hashes);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(slot.get(), signing.module);
  std::string result;
  *out = std::make_unique<TranscriptSink>(&result, SIZE_MAX);
  int32_t error = 0;
  EXPECT_EQ(slot->write(bytes_of("Hi = you \n"), error), 10u);
  EXPECT_EQ(slot->sizeAdvise(0), 0);
  std::vector<uint8_t> sig = {0x89, 0x00, 0x01, 0x55};
  EXPECT_EQ(signature->write(sig, error), sig.size());
  EXPECT_EQ(signature->sizeAdvise(0), 0);
  slot.reset();
  signature.reset();

  std::string body = std::string(kQpHeader) + "Hi =3D you=20\n";
  // The signer must see the part's own MIME headers and the encoded text, since a verifier hashes
  // the part as transmitted. The log is read after the slot has been destroyed, so it has to
  // outlive the module.
  EXPECT_EQ(signing.log->text(), body);
  EXPECT_EQ(signing.log->events_with("advise"), std::vector<std::string>{"advise 0"});
  std::string head =
      "Mime-Version: 1.0\n"
      "Content-Type: multipart/signed; boundary=\"=--\";\n"
      "  protocol=\"application/pgp-signature\"; micalg=pgp-sha1; micalg=pgp-md5;\n\n"
      "--=--\n";
  // The newline in front of the delimiter belongs to the delimiter under MIME rules. It is
  // therefore in the output but not in what the signer received.
  std::string sig_part = "\n--=--\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP MESSAGE-----\n";
  EXPECT_EQ(result.substr(0, head.size() + body.size() + sig_part.size()), head + body + sig_part) << result;
  EXPECT_TRUE(result.ends_with("-----END PGP MESSAGE-----\n\n--=----\n<end>")) << result;

  // Without a signing pipeline in the slot nothing is built.
  std::unique_ptr<PipeModule> empty, sig2;
  EXPECT_EQ(create_mime_signed_output(&empty, sig2, nullptr, nullptr, 3, {}), nullptr);
}

}  // namespace
}  // namespace owl

// Key import: key packets found in binary files, in armored blocks among text, in several
// parts, inside compressed data; damaged blocks left out; bounds on nesting and on the
// data collected; merging into a database that already holds some of the keys.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "env/env.h"
#include "exchange/key_import.h"
#include "keydb/key_db.h"
#include "keydb/packet_util.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_writer.h"
#include "pipeline/write_memory.h"

namespace owl {
namespace {

using test::Bytes;
using test::read_keydb_file;

class KeyImport : public ::testing::Test {
 protected:
  void SetUp() override { env_ = env_create(); }
  void TearDown() override { env_free(env_); }

  /// The key IDs (low 32 bits, hex) that importing input finds, sorted; "" on failure
  /// with the code in last_code.
  std::vector<std::string> keys_of(const std::string& input) {
    RingPool pool;
    drops.clear();
    notices.clear();
    auto db = import_key_buffer(pool, as_bytes(input), env_,
                                [this](const ImportNotice& n) { drops.emplace_back(n.block, n.detail); notices.push_back(n); });
    last_code = db.ok() ? 0 : db.code();
    std::vector<std::string> ids;
    if (!db.ok()) return ids;
    for (KeyHandle* k : (*db)->db()->keys()) {
      char hex[9];
      auto id = get_number(k, kPropKeyId);
      std::snprintf(hex, sizeof hex, "%08X", id.ok() ? static_cast<unsigned>(id.value()) : 0u);
      ids.emplace_back(hex);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  /// Our armor writer's text for packets, in parts of lines_per_part lines (0: one part).
  static std::string armor(const Bytes& packets, unsigned lines_per_part = 0) {
    std::vector<uint8_t> out(packets.size() * 2 + 8192);
    std::unique_ptr<PipeModule> head;
    PipeModule* mem = create_write_memory(&head, out);
    EXPECT_NE(mem, nullptr);
    EXPECT_NE(create_armor_writer(&head, nullptr, 3, nullptr, nullptr, lines_per_part, kArmorAuto), nullptr);
    int32_t error = 0;
    write_all(*head, packets, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(head->sizeAdvise(0), 0);
    uint32_t total = 0;
    EXPECT_EQ(annotate_query_u32(*mem, nullptr, ANN_MEM_TOTAL, total), 0);
    return std::string(out.begin(), out.begin() + total);
  }

  /// A compressed-data packet (RFC 2440 section 5.6, deflate) holding inner.
  static Bytes compressed(const Bytes& inner) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, inner.size()) + 16);
    z.next_in = const_cast<Bytes::value_type*>(inner.data());
    z.avail_in = static_cast<uInt>(inner.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Tag 8 with the length running to the end of the data; algorithm 1 (deflate).
    out.insert(out.begin(), {0xA3, 0x01});
    return out;
  }

  Env* env_ = nullptr;
  int32_t last_code = 0;
  std::vector<std::pair<unsigned, int>> drops;
  std::vector<ImportNotice> notices;
};

const std::vector<std::string> kAliceBobCarol = {"0B532592", "65A36D5D", "6D20693A"};
const std::vector<std::string> kDave = {"08E92B33"};

TEST_F(KeyImport, BinaryArmoredInTextAndInParts) {
  const Bytes abc = read_keydb_file("alice-bob-carol.pkr");
  const std::string block = armor(abc);
  const std::string parts = armor(abc, 10);
  ASSERT_NE(parts.find("PART 01/"), std::string::npos) << "several parts";
  // Part 2 first, with mail between the parts.
  const size_t second = parts.find("-----BEGIN", 10);
  const std::string swapped = parts.substr(second) + "\nSome mail in between.\n\n" + parts.substr(0, second);
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"binary", text(abc)},
      {"armored", block},
      {"in mail", "From: someone\nSubject: my key\n\nHere it is:\n\n" + block + "\n-- \nregards\n"},
      {"in parts", parts},
      {"parts out of order", swapped},
      {"compressed", armor(compressed(abc))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(c.input), kAliceBobCarol) << c.what << " " << last_code;
    EXPECT_TRUE(drops.empty()) << c.what;
  }
  // Text around a block adds nothing: the data is that of the block alone.
  RingPool pool;
  auto plain = collect_key_data(as_bytes(block), env_);
  auto mailed = collect_key_data(as_bytes("text\n" + block + "more text\n" + block.substr(0, 0)), env_);
  ASSERT_TRUE(plain.ok() && mailed.ok());
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), abc);
  EXPECT_EQ(Bytes(mailed->begin(), mailed->end()), abc);
  // Input without keys.
  EXPECT_TRUE(keys_of("just some text\nand more\n").empty());
  EXPECT_EQ(last_code, OWLERR_KEYIO_BADFILE);
}

// A block that reports a bad line or a checksum that does not match gives none of its
// keys, even those decoded before the damage; the other blocks are read, and the notice
// names the block.
TEST_F(KeyImport, DamagedBlocksAreLeftOut) {
  const std::string dave = armor(read_keydb_file("dave-rsa1024.pkr"));
  const std::string abc = armor(read_keydb_file("alice-bob-carol.pkr"));
  std::string bad_crc = abc;
  const size_t crc = bad_crc.find("\n=") + 2;
  bad_crc[crc] = bad_crc[crc] == 'A' ? 'B' : 'A';
  std::string bad_line = abc;
  const size_t third_line = bad_line.find('\n', bad_line.find("\n\n") + 2 + 65 * 2) + 1;
  bad_line[third_line + 5] = '*';
  const struct {
    const char* what;
    std::string input;
    int why;
  } cases[] = {
      {"checksum", bad_crc, ANN_ARMOR_CRCMISMATCH},
      {"bad line", bad_line, ANN_ARMOR_BADLINE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(c.input + "\n" + dave), kDave) << c.what << " " << last_code;
    ASSERT_EQ(drops.size(), 1u) << c.what;
    EXPECT_EQ(drops[0].first, 1u) << c.what;
    EXPECT_EQ(drops[0].second, c.why) << c.what;
    EXPECT_EQ(keys_of(dave + "\n" + c.input), kDave) << c.what;
    ASSERT_EQ(drops.size(), 1u) << c.what;
    EXPECT_EQ(drops[0].first, 2u) << c.what;
  }
}

// Compressed data is opened eight deep at most, and neither key data nor what compressed
// data inflates to may grow beyond the bound. A limit is reported, and the keys read
// before the compressed packet that hit it count.
TEST_F(KeyImport, NestingAndSizeBounds) {
  const Bytes dave = read_keydb_file("dave-rsa1024.pkr");
  const Bytes abc = read_keydb_file("alice-bob-carol.pkr");
  Bytes nested = dave;
  for (int depth = 1; depth <= kMaxImportNesting + 1; ++depth) {
    nested = compressed(nested);
    Bytes input = abc;
    input.insert(input.end(), nested.begin(), nested.end());
    const auto found = keys_of(text(input));
    if (depth <= kMaxImportNesting) {
      EXPECT_EQ(found, (std::vector<std::string>{"08E92B33", "0B532592", "65A36D5D", "6D20693A"})) << depth;
      EXPECT_TRUE(notices.empty()) << depth;
    } else {
      EXPECT_EQ(found, kAliceBobCarol) << depth;
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, ImportNotice::kTooDeep);
    }
  }
  // Many copies of a key: more key data than the bound. Alone, nothing is read; after
  // other keys, those count.
  Bytes many;
  while (many.size() <= kMaxImportKeyData) many.insert(many.end(), dave.begin(), dave.end());
  const Bytes bomb = compressed(many);
  EXPECT_TRUE(keys_of(text(bomb)).empty());
  EXPECT_EQ(last_code, OWLERR_KEYIO_BADFILE);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, ImportNotice::kTooBig);
  EXPECT_EQ(keys_of(armor(abc) + armor(bomb) + armor(dave)), kAliceBobCarol) << last_code;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, ImportNotice::kTooBig);
  EXPECT_EQ(notices[0].block, 2u);
  // Zeros that are no packets at all.
  const Bytes zeros(kMaxImportKeyData + 4096, 0);
  Bytes input = abc;
  const Bytes zero_bomb = compressed(zeros);
  input.insert(input.end(), zero_bomb.begin(), zero_bomb.end());
  EXPECT_EQ(keys_of(text(input)), kAliceBobCarol);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, ImportNotice::kTooBig);
}

/// A compressed-data packet of `algorithm` with a two-byte length around body.
Bytes compressed_packet(uint8_t algorithm, const Bytes& body) {
  Bytes out;
  out.reserve(4 + body.size());
  for (uint8_t b : {uint8_t{0xA1}, static_cast<uint8_t>((body.size() + 1) >> 8), static_cast<uint8_t>(body.size() + 1),
                    algorithm})
    out.push_back(b);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ZIP (1) and ZLIB (2) are read; an algorithm we lack is skipped and named, and the keys
// after it are read; damaged ZLIB data (its Adler-32) stops the reading there, and the
// keys before it count.
TEST_F(KeyImport, CompressionAlgorithms) {
  const Bytes dave = read_keydb_file("dave-rsa1024.pkr");
  const Bytes abc = read_keydb_file("alice-bob-carol.pkr");
  Bytes zlib(compressBound(static_cast<uLong>(abc.size())));
  uLongf size = static_cast<uLongf>(zlib.size());
  ASSERT_EQ(compress2(zlib.data(), &size, abc.data(), static_cast<uLong>(abc.size()), 9), Z_OK);
  zlib.resize(size);
  Bytes bad_adler = zlib;
  bad_adler.back() ^= 1;
  auto then = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(keys_of(armor(compressed_packet(2, zlib))), kAliceBobCarol) << last_code;
  EXPECT_TRUE(notices.empty());
  for (uint8_t algorithm : {uint8_t{3}, uint8_t{9}}) {
    EXPECT_EQ(keys_of(text(then(compressed_packet(algorithm, zlib), dave))), kDave) << int(algorithm);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, ImportNotice::kUnknownCompression);
    EXPECT_EQ(notices[0].detail, algorithm);
  }
  EXPECT_EQ(keys_of(text(then(dave, compressed_packet(2, bad_adler)))), kDave) << last_code;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, ImportNotice::kBadCompression);
}

// Encrypted, signed and literal data are passed over without asking for anything, and the
// keys after them are read.
TEST_F(KeyImport, OtherMessagesArePassedOver) {
  Bytes input;
  test::append(input, test::packet(1, Bytes(12 + 128, 0x11)));  // a session key for RSA
  input[2] = 3;                                                  // version 3
  test::append(input, test::packet(9, Bytes(40, 0x22)));         // encrypted data
  Bytes literal(7 + 100, 'z');  // mode, name length, name "x", date; then the data
  const uint8_t fields[] = {'b', 1, 'x', 0, 0, 0, 0};
  std::copy(std::begin(fields), std::end(fields), literal.begin());
  test::append(input, test::packet(11, literal));
  const std::string message = armor(input);
  EXPECT_EQ(keys_of(message + "\n" + armor(read_keydb_file("dave-rsa1024.pkr"))), kDave) << last_code;
  EXPECT_EQ(keys_of(text(compressed(input)) ), std::vector<std::string>{});
}

// A key file is read in chunks. Plain key packets are read in place; other key data of
// a megabyte or more goes to an unnamed file of the spool directory, unless it may hold a
// secret key, which stays in memory. Each way gives the key data the buffer reading
// gives, and leaves no file behind.
TEST_F(KeyImport, KeyFilesAreReadInPlaceSpooledOrHeld) {
  char tmpl[] = "/tmp/owl-import-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const Bytes abc = read_keydb_file("alice-bob-carol.pkr");
  const Bytes secret = read_keydb_file("dave-secret-clear.skr");
  Bytes many;
  while (many.size() < (size_t{1} << 20)) many.insert(many.end(), abc.begin(), abc.end());
  Bytes with_secret = many;
  with_secret.insert(with_secret.end(), secret.begin(), secret.end());
  enum Way { kInPlace, kSpooled, kHeld };
  const struct {
    const char* name;
    std::string input;
    Way way;
    size_t keys;
  } cases[] = {
      {"plain.pkr", text(many), kInPlace, 3},
      {"armored.asc", armor(many), kSpooled, 3},
      {"compressed.pkr", text(compressed(many)), kSpooled, 3},
      {"secret.asc", armor(with_secret), kHeld, 4},
      {"small.asc", armor(abc), kHeld, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.input;
    std::unique_ptr<KeyFileSource> file;
    ASSERT_EQ(KeyFileSource::open(path, file), 0);
    auto data = collect_key_file_data(*file, env_, {}, dir);
    ASSERT_TRUE(data.ok()) << data.code();
    EXPECT_EQ(data->in_place, c.way == kInPlace);
    EXPECT_EQ(data->spooled != nullptr, c.way == kSpooled);
    Bytes got;
    KeyFileSource* from = c.way == kInPlace ? file.get() : data->spooled.get();
    if (from != nullptr) {
      ASSERT_EQ(from->seek(0), 0);
      uint8_t buf[4096];
      for (size_t n; (n = from->read(buf)) > 0;) got.insert(got.end(), buf, buf + n);
    } else {
      got.assign(data->bytes.begin(), data->bytes.end());
    }
    auto expected = collect_key_data(as_bytes(c.input), env_);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(got, Bytes(expected->begin(), expected->end()));
    RingPool pool;
    auto read = import_key_file_data(pool, path, env_, {}, dir);
    ASSERT_TRUE(read.ok()) << read.code();
    EXPECT_EQ(read->keys->count(), c.keys);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), std::size(cases));
  // A file written to between the passes (here when the first pass tells of a damaged
  // block) is refused: the passes may have read different data.
  std::string damaged = armor(abc);
  damaged[damaged.find("\n=") + 2] ^= 1;
  const std::string path = dir + "/changing.asc";
  std::ofstream(path, std::ios::binary) << damaged + armor(many);
  RingPool pool;
  auto read = import_key_file_data(pool, path, env_, [&](const ImportNotice&) {
    std::ofstream(path, std::ios::binary) << damaged + armor(many);
  }, dir);
  EXPECT_EQ(read.code(), OWLERR_KEYDB_IOERROR);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace owl

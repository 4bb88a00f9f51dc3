/*
 * Checks how leading bytes are classified: looks_binary separates text from binary under a
 * language setting, find_file_type names a format and its extension, and is_packet_data recognizes
 * the program's own packets. Most cases are tables of short byte strings placed on either side of
 * a rule's limit, built with v(). Two keyring files from the test data directory then confirm that
 * the three functions agree on real input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pipeline/pipeline_util.h"
#include "pipeline/text_test.h"

namespace owl {
namespace {

using test::bytes_of;

// Takes ints so that characters and byte values can stand in one list; each is narrowed to a byte.
std::vector<uint8_t> v(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(TextTest, TextOrBinary) {
  struct Row {
    std::vector<uint8_t> data;
    const char* language;
    bool binary;
  };
  // Empty input counts as binary. Bytes 6, 14, 25, 27 and 31 sit just outside the control codes
  // accepted as text. The GIF row is all printable ASCII, so neither control codes nor high bytes
  // can explain its result.
  const Row rows[] = {
      {{}, "en", true},
      {v({'h', 'i', '\t', '\r', '\n', 7, 8, 11, 12, 13, 26}), "en", false},  // 7..13 and 26 are text
      {v({'a', 6}), "en", true},
      {v({'a', 14}), "en", true},
      {v({'a', 25}), "en", true},
      {v({'a', 27}), "en", true},
      {v({'a', 31}), "en", true},
      {v({'a', 'b', 'c', 0xE9}), "en", false},           // one in four: not more than a quarter
      {v({'a', 'b', 'c', 0xE9, 0xE9}), "en", true},      // two in five
      {v({'a', 0xE9, 0xE9, 0xE9}), "ru", false},          // no limit for "ru"
      {v({0x1F, 0x8B, 'a', 'b'}), "en", true},            // gzip magic
      {v({'P', 'K', 3, 4}), "ru", true},                  // zip magic
      {v({'G', 'I', 'F', '8', '9', 'a'}), "en", true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(looks_binary(rows[i].data, rows[i].language), rows[i].binary) << "row " << i;
  }
}

TEST(TextTest, KnownFileTypes) {
  struct Row {
    std::vector<uint8_t> data;
    const char* name;
    const char* extension;
  };
  // The LHArc mark sits at offset 2, whatever the first two bytes are, and its digit picks the
  // extension. In the old-format packet headers the tag is in bits 2 to 5 and the length type in
  // the low two: 0x99 is tag 6 with a two-byte length, 0xA8 tag 10 with a one-byte length.
  const Row rows[] = {
      {v({0x1A, 0x0B, 0}), "PAK", ".pak"},
      {v({0x1F, 0x8B}), "gzip", ".gz"},
      {v({0x1F, 0x9D, 0x90}), "compressed", ".Z"},
      {v({0xEA, 0x60, 1}), "Arj", ".arj"},
      {v({0x1A, 'H', 'P', '%'}), "Hyper", ".hyp"},
      {v({'G', 'I', 'F', '8'}), "GIF", ".gif"},
      {v({'H', 'P', 'A', 'K'}), "Hpack", ".hpk"},
      {v({'P', 'K', 3, 4}), "Zip", ".zip"},
      {v({'Z', 'O', 'O', ' '}), "Zoo", ".zoo"},
      {v({1, 2, '-', 'l', 'h', '0', '-'}), "LHArc", ".lzh"},
      {v({9, 9, '-', 'l', 'h', '3', '-', 0}), "LHArc", ".lzh"},
      {v({9, 9, '-', 'l', 'h', '5', '-'}), "LHArc", ".lha"},
      {v({0x99, 0x01, 0xA2}), "OWL", ".owl"},            // old-format public key packet
      {v({0x95, 0x01}), "OWL", ".owl"},                  // old-format secret key packet
      {v({0xA8, 0x03, 'P', 'G', 'P'}), "OWL", ".owl"},   // marker packet
      {v({0xA9, 0x00, 0x03, 'P'}), "OWL", ".owl"},       // marker, two-byte length
  };
  for (const Row& row : rows) {
    const FileTypeInfo* type = find_file_type(row.data);
    ASSERT_NE(type, nullptr) << row.name;
    EXPECT_STREQ(type->name, row.name);
    EXPECT_STREQ(type->extension, row.extension);
  }
  // Near misses: half a gzip magic, an LHArc mark without its closing dash, a marker packet of
  // length 4 instead of 3, and one cut off before its length. The 0x85 entry is the exception that
  // must be recognized.
  for (const std::vector<uint8_t>& data : {v({}), v({'h', 'i'}), v({0x1F}), v({1, 2, '-', 'l', 'h', '0'}),
                                           v({0xA8, 0x04, 'x'}), v({0xA8}), v({0xB4, 0x00}),  // user ID tag 13
                                           v({0xC6, 0x01}),                                    // new-format header
                                           v({0x85, 0x01})}) {                                 // tag 1 passes
    const FileTypeInfo* type = find_file_type(data);
    // The size is tested first, so data[0] is not read for the empty entry.
    if (data.size() == 2 && data[0] == 0x85) {
      ASSERT_NE(type, nullptr);
      EXPECT_STREQ(type->name, "OWL");
    } else {
      EXPECT_EQ(type, nullptr) << int(data.empty() ? -1 : data[0]);
    }
  }
}

TEST(TextTest, KeyringFilesAreOwlData) {
  for (const char* name : {"dave-rsa1024.pkr", "alice-secret-clear.skr"}) {
    std::ifstream in(std::string(OWL_TEST_DATA_DIR) + "/keydb/" + name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that fails to open reads as empty, and empty data also counts as binary, so this
    // stops a missing file from passing part of the checks.
    ASSERT_FALSE(data.empty()) << name;
    EXPECT_TRUE(is_packet_data(data)) << name;
    EXPECT_TRUE(looks_binary(data, "en")) << name;
    EXPECT_STREQ(find_file_type(data)->name, "OWL");
  }
  // The armored form of a key is plain ASCII and must stay text.
  EXPECT_FALSE(looks_binary(bytes_of("-----BEGIN OWL PUBLIC KEY BLOCK-----\n"), "en"));
}

// An uncompressed signed message starts with a one-pass signature (0x90, length 13): it
// is packet data; other one-pass headers and the new-format one are not.
TEST(TextTest, OnePassSignatureStartsPacketData) {
  // The length byte 0x0D matches the 13 bytes that follow it.
  const std::vector<uint8_t> one_pass = {0x90, 0x0D, 0x03, 0x00, 0x08, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x01};
  EXPECT_TRUE(is_packet_data(one_pass));
  ASSERT_NE(find_file_type(one_pass), nullptr);
  EXPECT_STREQ(find_file_type(one_pass)->name, "OWL");
  // 0x91 is the same tag with a two-byte length, 0xC4 the same tag in a new-format header. The
  // other bytes stay unchanged, so the header alone decides.
  for (uint8_t header : {uint8_t{0x91}, uint8_t{0xC4}}) {
    std::vector<uint8_t> other = one_pass;
    other[0] = header;
    EXPECT_FALSE(is_packet_data(other)) << int(header);
  }
}

}  // namespace
}  // namespace owl

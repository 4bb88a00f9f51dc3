/*
 * Checks the ring CRC, packet header reading and writing, stored byte comparison and the
 * file-backed source. The header tests are tables: hex text becomes bytes, a memory source feeds
 * them to read_packet_header, and its one return value carries the tag byte, 0 at a clean end or
 * an error code. The write table runs the other way and then sends its output back through the
 * reader, so the two directions must agree. The last test repeats the reading steps on a real file
 * to cover seeking and end of file.
 */
#include "keydb/packet_header.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/crc32.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

using test::Bytes;
using test::from_hex;

TEST(RingCrc, IsTheUncomplementedRegister) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The usual CRC-32 of "abc" is 0x352441C2; its complement is 0xCADBBE3D.
  EXPECT_EQ(ring_crc32(abc), 0xCADBBE3Du);
  // Empty input gives all ones, the complement of zlib's 0 for no data.
  EXPECT_EQ(ring_crc32({}), 0xFFFFFFFFu);
  // zlib's CRC-32 is the complement, for any data and any split.
  Bytes data(1000);
  // The cast wraps at 256, and since 7 is odd the first 256 bytes take every byte value once.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t ref = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(ring_crc32(data), ~ref);
  // The result is the bare register, so it goes straight into the next update with no complement
  // in between. The pieces here are 333 and 667 bytes.
  uint32_t split = ring_crc32_update(ring_crc32_update(kRingCrcInit, std::span(data).first(333)),
                                     std::span(data).subspan(333));
  EXPECT_EQ(split, ~ref);
}

struct HeaderCase {
  const char* hex;    // header bytes (the body follows as zeros when length is small)
  int32_t result;     // tag byte, 0, or an error code
  // Compared only when result is positive; the other rows carry 0 as filler.
  uint32_t length;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase. Failures then show the hex text.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << '"' << c.hex << '"'; }

class ReadHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeader, Decodes) {
  const HeaderCase& c = GetParam();
  Bytes bytes = from_hex(c.hex);
  MemoryByteSource src(bytes);
  PacketHeader h;
  EXPECT_EQ(read_packet_header(src, h), c.result) << c.hex;
  // On a clean end or an error nothing is asked of the fields of h.
  if (c.result > 0) {
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.position, 0);
    EXPECT_EQ(h.tag_byte, c.result);
  }
}

// In the old form the low two bits of the tag byte choose one, two or four length bytes, or none
// (indeterminate). In the new form a two-byte length is ((first - 192) << 8) + second + 192: c000
// gives 192, and dfff gives 31 * 256 + 255 + 192 = 8383.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReadHeader,
    testing::Values(HeaderCase{"", 0, 0},                      // clean end
                    HeaderCase{"9805", 0x98, 5},               // old, one byte
                    HeaderCase{"990105", 0x99, 0x0105},          // old, two bytes
                    HeaderCase{"98ff", 0x98, 255},             // old type 0
                    HeaderCase{"9a01020304", 0x9a, 0x01020304},  // old type 2
                    HeaderCase{"9b", OWLERR_KEYIO_BADPKT, 0},  // indeterminate
                    HeaderCase{"7f00", OWLERR_KEYIO_BADPKT, 0},  // no tag bit
                    HeaderCase{"00", OWLERR_KEYIO_BADPKT, 0},
                    HeaderCase{"c6bf", 0xc6, 191},             // new, one byte
                    HeaderCase{"c6c000", 0xc6, 192},           // new, two bytes, lowest
                    HeaderCase{"c6dfff", 0xc6, 8383},          // new, two bytes, highest
                    HeaderCase{"d1ff00010000", 0xd1, 65536},   // new, five bytes
                    HeaderCase{"c6e0", OWLERR_KEYIO_BADPKT, 0},  // partial lengths
                    HeaderCase{"c6fe", OWLERR_KEYIO_BADPKT, 0},
                    HeaderCase{"99", OWLERR_KEYIO_EOF, 0},     // short inside the length
                    HeaderCase{"9a0102", OWLERR_KEYIO_EOF, 0},
                    HeaderCase{"c6", OWLERR_KEYIO_EOF, 0},
                    HeaderCase{"c6d0", OWLERR_KEYIO_EOF, 0},
                    HeaderCase{"c6ff0000", OWLERR_KEYIO_EOF, 0}));

// Bit 6 tells the forms apart. Old form: the tag is bits 5 to 2, so 0x99 gives (0x99 >> 2) & 15 =
// 6. New form: it is the low six bits, so 0xD1 gives 17.
TEST(PacketTag, OldAndNewForms) {
  EXPECT_EQ(packet_tag(0x99), 6);
  EXPECT_EQ(packet_tag(0xB4), 13);
  EXPECT_EQ(packet_tag(0x89), 2);
  EXPECT_EQ(packet_tag(0xC2), 2);
  EXPECT_EQ(packet_tag(0xD1), 17);
  EXPECT_EQ(packet_tag(0xFF), 63);
}

struct WriteCase {
  uint8_t tag_byte;
  uint32_t length;
  const char* header_hex;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << int(c.tag_byte) << "/" << c.length; }

class WriteHeader : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteHeader, RaisesTheLengthTypeAndRoundTrips) {
  const WriteCase& c = GetParam();
  SecureBytes written;
  VectorByteSink sink(written);
  // The tag byte returned can differ from the one passed in: 0x98 with length 256 needs two length
  // bytes and becomes 0x99. A wider type is never narrowed in these rows, so 0x99 with length 5
  // stays 990005.
  int32_t tag = write_packet_header(sink, c.tag_byte, c.length);
  const Bytes out(written.begin(), written.end());
  Bytes want = from_hex(c.header_hex);
  EXPECT_EQ(out, want);
  EXPECT_EQ(tag, want[0]);
  // The size is asked for with the original tag byte, so it must allow for the same raising.
  EXPECT_EQ(packet_header_size(c.tag_byte, c.length), want.size());
  // The reader rejects an indeterminate length, so there is no round trip to check.
  if (c.length == kIndeterminateLength) return;
  MemoryByteSource src(out);
  PacketHeader h;
  ASSERT_EQ(read_packet_header(src, h), tag);
  EXPECT_EQ(h.length, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WriteHeader,
    testing::Values(WriteCase{0x98, 0, "9800"}, WriteCase{0x98, 255, "98ff"},
                    WriteCase{0x98, 256, "990100"}, WriteCase{0x98, 65535, "99ffff"},
                    WriteCase{0x98, 65536, "9a00010000"}, WriteCase{0x99, 5, "990005"},
                    WriteCase{0x9a, 5, "9a00000005"}, WriteCase{0x99, 70000, "9a00011170"},
                    WriteCase{0x98, kIndeterminateLength, "9b"},
                    WriteCase{0xc2, 0, "c200"}, WriteCase{0xc2, 191, "c2bf"},
                    WriteCase{0xc2, 192, "c2c000"}, WriteCase{0xc2, 8383, "c2dfff"},
                    WriteCase{0xd1, 8384, "d1ff000020c0"}, WriteCase{0xd1, 1 << 20, "d1ff00100000"}));

TEST(CompareStored, EqualDifferentAndShort) {
  Bytes file(700);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  {
    MemoryByteSource src(file);
    EXPECT_EQ(compare_stored_bytes(src, file), 0);
  }
  {
    Bytes other = file;
    // Same size and one bit off, which must give 1 and not an error code.
    other[600] ^= 1;  // in the third chunk
    MemoryByteSource src(file);
    EXPECT_EQ(compare_stored_bytes(src, other), 1);
  }
  {
    Bytes longer = file;
    // All 700 stored bytes match and then the source runs out, which is an error rather than a
    // difference.
    longer.push_back(0);
    MemoryByteSource src(file);
    EXPECT_EQ(compare_stored_bytes(src, longer), OWLERR_KEYIO_EOF);
  }
}

TEST(FileSource, ReadsSeeksAndReportsTheEnd) {
  std::string path = std::string(OWL_BINARY_DIR) + "/file_source_test.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The literal is split because a, b and c are hex digits and would otherwise be taken into the
  // \x03 escape.
  std::fputs("\x98\x03" "abc", f);
  std::fclose(f);
  auto src = FileByteSource::open(path.c_str());
  ASSERT_NE(src, nullptr);
  PacketHeader h;
  ASSERT_EQ(read_packet_header(*src, h), 0x98);
  EXPECT_EQ(h.length, 3u);
  EXPECT_EQ(skip_bytes(*src, 3), 0);
  EXPECT_EQ(read_packet_header(*src, h), 0);
  EXPECT_TRUE(src->at_end());
  // Offset 2 is the first body byte. Three bytes remain, so skipping four must fail, and the seek
  // has to work after the end was reached.
  ASSERT_EQ(src->seek(2), 0);
  EXPECT_EQ(src->tell(), 2);
  EXPECT_EQ(skip_bytes(*src, 4), OWLERR_KEYIO_EOF);
  EXPECT_EQ(FileByteSource::open((path + ".missing").c_str()), nullptr);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace owl

// PKCS #1 blocks, wire MPIs, random numbers with forced bits, the exponent size E(b).
#include <gtest/gtest.h>

#include <vector>

#include "crypto/bignum.h"
#include "crypto/mpi.h"
#include "crypto/pkcs1.h"
#include "crypto/pubkey.h"
#include "crypto/random_number.h"
#include "env/errors.h"
#include "pk_util.h"

namespace owl {
namespace {

using test::DeterministicRandom;
using test::ScriptedRandom;
using Bytes = std::vector<uint8_t>;

TEST(Pkcs1, Type1LayoutAndRoundTrip) {
  Bytes data = {0xAA, 0xBB, 0xCC};
  Bytes block(10);
  ASSERT_EQ(pkcs1_encode(block, data, 1, nullptr), 0);
  EXPECT_EQ(block, (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xAA, 0xBB, 0xCC}));
  Bytes out(8);
  EXPECT_EQ(pkcs1_decode(block, 1, out), 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), data);
  EXPECT_EQ(pkcs1_decode(block, 2, out), OWLERR_PK_CORRUPT);
}

TEST(Pkcs1, EmptyFillerIsAllowedAndShortBlockRefused) {
  Bytes data(17, 0x11);
  Bytes block(20);
  EXPECT_EQ(pkcs1_encode(block, data, 2, nullptr), OWLERR_BADPARAM);
  DeterministicRandom random;
  EXPECT_EQ(pkcs1_encode(std::span<uint8_t>(block).first(19), data, 2, &random), OWLERR_PUBKEY_TOOSMALL);
  ASSERT_EQ(pkcs1_encode(block, data, 2, &random), 0);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 2);
  EXPECT_EQ(block[2], 0);
  Bytes out(17);
  EXPECT_EQ(pkcs1_decode(block, 2, out), 17);
  EXPECT_EQ(out, data);
}

TEST(Pkcs1, Type2FillerReplacesZeroBytes) {
  // The first chunk draws 5 filler bytes, two of them zero; each zero is redrawn singly.
  ScriptedRandom random({7, 0, 9, 0, 4, /*redraws*/ 0, 3, 5});
  Bytes data = {0x42};
  Bytes block(9);
  ASSERT_EQ(pkcs1_encode(block, data, 2, &random), 0);
  EXPECT_EQ(block, (Bytes{0x00, 0x02, 7, 3, 9, 5, 4, 0x00, 0x42}));
}

TEST(Pkcs1, CapacityLimitsTheCopyNotTheLength) {
  Bytes block = {0x00, 0x02, 0x99, 0x00, 1, 2, 3, 4, 5};
  Bytes out(2);
  EXPECT_EQ(pkcs1_decode(block, 2, out), 5);
  EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(Pkcs1, OlderType2LayoutGivesNineteenBytes) {
  // 00, 19 data bytes (the first is the cipher byte 1), 00, non-zero filler, 02
  Bytes block = {0x00};
  for (int i = 0; i < 19; ++i) block.push_back(static_cast<uint8_t>(i == 0 ? 1 : 0x30 + i));
  block.push_back(0x00);
  for (int i = 0; i < 10; ++i) block.push_back(0x5A);
  block.push_back(0x02);
  Bytes out(64);
  ASSERT_EQ(pkcs1_decode(block, 2, out), 19);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 19), Bytes(block.begin() + 1, block.begin() + 20));
}

TEST(Pkcs1, OlderType1LayoutCarriesABareMd5Digest) {
  Bytes digest(16);
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes block = {0x00, 0x01};
  block.insert(block.end(), digest.begin(), digest.end());
  block.push_back(0x00);
  for (int i = 0; i < 8; ++i) block.push_back(0xFF);
  block.push_back(0x01);
  Bytes out(64);
  ASSERT_EQ(pkcs1_decode(block, 1, out), 34);
  const Bytes prefix = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), prefix);
  EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 34), digest);
}

// Damaged blocks of both types, each a single fault in an otherwise good block of 16
// bytes carrying 4 data bytes.
TEST(Pkcs1, MalformedBlocksAreRefused) {
  const Bytes data = {0xD1, 0xD2, 0xD3, 0xD4};
  auto good = [&](int type) {
    Bytes b(12, type == 1 ? 0xFF : 0x5A);
    b[0] = 0x00;
    b[1] = static_cast<uint8_t>(type);
    b[11] = 0x00;
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  struct Case {
    const char* name;
    int type;
    size_t at;  // the byte changed, from the most significant
    uint8_t value;
  };
  const Case cases[] = {
      {"type 1, first byte not 00", 1, 0, 0x01},
      {"type 2, first byte not 00", 2, 0, 0x01},
      {"type 1, wrong type byte", 1, 1, 0x02},
      {"type 2, wrong type byte", 2, 1, 0x01},
      {"type 1, filler byte not FF", 1, 5, 0xFE},
      {"type 1, last filler byte not FF", 1, 10, 0x7F},
      {"type 1, no separator (FF in its place)", 1, 11, 0xFF},
      {"type 1, no separator (data byte in its place)", 1, 11, 0x42},
      {"type 2, no separator", 2, 11, 0x42},
  };
  for (int type : {1, 2}) {
    Bytes out(16);
    ASSERT_EQ(pkcs1_decode(good(type), type, out), 4) << type;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), data);
  }
  for (const Case& c : cases) {
    Bytes block = good(c.type);
    block[c.at] = c.value;
    Bytes out(16);
    EXPECT_EQ(pkcs1_decode(block, c.type, out), OWLERR_PK_CORRUPT) << c.name;
  }
  // A separator one byte early or late moves the boundary: the block still decodes, but to
  // a data length other than the one written, which the callers refuse.
  for (int type : {1, 2}) {
    for (size_t sep : {size_t{10}, size_t{12}}) {
      Bytes block = good(type);
      block[11] = type == 1 ? 0xFF : 0x5A;
      block[sep] = 0x00;
      Bytes out(16);
      EXPECT_NE(pkcs1_decode(block, type, out), 4) << type << " " << sep;
    }
  }
}

// The constant-time reading of session-key blocks: the layout of today's messages with
// the key's checksum; every fault of layout or checksum gives the one code.
TEST(Pkcs1, SessionBlockOfTodaysLayout) {
  DeterministicRandom random(3);
  const Bytes session = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  unsigned sum = 0;
  for (size_t i = 1; i < session.size(); ++i) sum += session[i];
  Bytes data = session;
  data.push_back(static_cast<uint8_t>(sum >> 8));
  data.push_back(static_cast<uint8_t>(sum));
  for (size_t k : {size_t{46}, size_t{128}, size_t{384}}) {
    Bytes block(k);
    ASSERT_EQ(pkcs1_encode(block, data, 2, &random), 0);
    Bytes out(k - 11);
    size_t length = 0;
    ASSERT_EQ(pkcs1_session_block(block, out, &length), 0) << k;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), session) << k;
    struct Fault {
      const char* what;
      size_t at;
      uint8_t value;
    };
    const size_t separator = k - data.size() - 1;
    const Fault faults[] = {
        {"first byte", 0, 1},         {"type 1", 1, 1},
        {"no separator", separator, 0x77}, {"filler of 7", 9, 0},
        {"checksum", k - 1, static_cast<uint8_t>(block[k - 1] ^ 1)}, {"key byte", k - 5, static_cast<uint8_t>(block[k - 5] ^ 1)},
    };
    for (const Fault& f : faults) {
      if (f.at == 9 && separator == 9) continue;
      Bytes bad = block;
      bad[f.at] = f.value;
      if (f.at == 9) std::fill(bad.begin() + 10, bad.begin() + static_cast<std::ptrdiff_t>(separator) + 1, uint8_t{0x33});
      EXPECT_EQ(pkcs1_session_block(bad, out, &length), OWLERR_PK_CORRUPT) << k << " " << f.what;
      EXPECT_EQ(out, Bytes(out.size(), 0)) << f.what;
    }
  }
  Bytes tiny(11), out(0);
  size_t length = 0;
  EXPECT_EQ(pkcs1_session_block(tiny, out, &length), OWLERR_BADPARAM);
}

TEST(Pkcs1, ShortBlocksNeverReadOutside) {
  // Every block length up to 40 with patterns that steer into each layout's tests.
  DeterministicRandom random(5);
  for (size_t k = 0; k <= 40; ++k) {
    for (int pattern = 0; pattern < 64; ++pattern) {
      Bytes block(k);
      random.get(block, 0);
      if (k > 0) block[0] = 0;
      if (k > 1) block[1] = static_cast<uint8_t>(pattern % 3);
      if (k > 2 && pattern % 4 == 0) block[k - 1] = static_cast<uint8_t>(1 + pattern % 2);
      if (pattern % 5 == 0) {
        for (size_t i = 2; i + 1 < k; ++i) block[i] = 0xFF;
      }
      Bytes out(4);
      for (int type : {1, 2}) {
        int32_t rc = pkcs1_decode(block, type, out);
        // Data lies between the two leading bytes and the separator, so it is at most
        // k - 3 bytes; only the older type 1 layout gives more, 34 bytes (an MD5 prefix
        // the block does not hold) from a block of at least 20.
        const bool fits = rc >= 0 && k >= 3 && static_cast<size_t>(rc) <= k - 3;
        const bool bare_md5 = type == 1 && rc == 34 && k >= 20;
        EXPECT_TRUE(rc == OWLERR_PK_CORRUPT || fits || bare_md5) << k << " type " << type << ": " << rc;
      }
    }
  }
}

TEST(Mpi, ReadWriteAndFit) {
  BigNum n;
  Bytes wire = {0x00, 0x09, 0x01, 0xFF, 0xEE};
  EXPECT_EQ(read_mpi(n, wire), 4);
  EXPECT_EQ(n.low_word(), 0x1FFu);
  EXPECT_EQ(read_mpi(n, Bytes{0x00}), 0);
  EXPECT_EQ(read_mpi(n, Bytes{0x00, 0x11, 0x01, 0x02}), 0);  // 17 bits need 3 bytes
  Bytes out(mpi_size(n));
  EXPECT_EQ(write_mpi(n, out), 4u);
  EXPECT_EQ(out, Bytes(wire.begin(), wire.begin() + 4));
}

TEST(Mpi, Scan) {
  struct Case {
    Bytes bytes;
    unsigned count;
    int32_t result;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x01, 0x00, 0x02, 0x03}, 2, 6},
      {{0x00, 0x01, 0x01, 0x00, 0x02, 0x03, 0xEE}, 2, 6},          // trailing bytes allowed
      {{0x00, 0x01, 0x01}, 2, OWLERR_KEY_SHORT},                    // shorter than 2 * count
      {{0x00, 0x00, 0x00, 0x01, 0x01}, 2, OWLERR_KEY_MPI},          // zero bit count
      {{0x00, 0x02, 0x01, 0x00, 0x01, 0x01}, 2, OWLERR_KEY_MPI},    // top bit not where said
      {{0x00, 0x10, 0x80, 0x00}, 1, 4},
      {{0x00, 0x10, 0x80, 0x00, 0x00}, 2, OWLERR_KEY_SHORT},        // no room for the next count
      {{0x00, 0x09, 0x01}, 1, OWLERR_KEY_SHORT},
  };
  for (const Case& c : cases) {
    size_t offsets[4] = {};
    EXPECT_EQ(scan_mpis(c.bytes, c.count, offsets), c.result);
    if (c.result == 6) {
      EXPECT_EQ(offsets[1], 3u);
    }
  }
}

TEST(RandomNumber, TopAndLowPatterns) {
  struct Case {
    unsigned bits;
    uint8_t top;
    unsigned forced_top_bits;
  };
  for (Case c : {Case{10, 0xC0, 2}, Case{10, 0xFF, 8}, Case{160, 0xFF, 8}, Case{511, 0x80, 1}, Case{9, 0xC0, 2}}) {
    DeterministicRandom random(c.bits);
    for (int round = 0; round < 20; ++round) {
      BigNum n;
      ASSERT_EQ(random_number(n, random, c.bits, c.top, 1, 7), 0);
      EXPECT_EQ(n.bit_length(), c.bits);
      EXPECT_TRUE(n.is_odd());
      for (unsigned i = 0; i < c.forced_top_bits; ++i) EXPECT_TRUE(n.test_bit(c.bits - 1 - i));
    }
  }
  // Only the first 64-byte chunk debits the entropy.
  DeterministicRandom random;
  BigNum n;
  ASSERT_EQ(random_number(n, random, 1024, 0, 0, 300), 0);
  EXPECT_EQ(random.debited, 300u);
  EXPECT_EQ(random.bytes_drawn, 128u);
}

TEST(SubgroupExponent, Table) {
  const std::pair<unsigned, unsigned> table[] = {{512, 137},  {768, 153},  {1024, 169},  {1536, 198}, {2048, 225},
                                                 {3072, 270}, {3840, 297}, {3841, 297}, {4096, 305}};
  for (auto [b, e] : table) EXPECT_EQ(subgroup_exponent_bits(b), e) << b;
}

}  // namespace
}  // namespace owl

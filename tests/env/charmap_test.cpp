/*
 * Looks charsets up by name and checks the 256-entry byte maps that each name leads to. A lookup
 * gives a descriptor or null, and its outgoing and incoming maps are then indexed by the raw byte
 * value. Whole-table checks prove that two of the charsets can be reversed, and a list of single
 * bytes pins down exact values, including maps that lose information.
 */
#include "env/charmap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace owl {
namespace {

TEST(Charmap, LookupByNameIgnoresCaseAndNeedsTheWholeName) {
  EXPECT_STREQ(find_charset("EBCDIC")->name, "ebcdic");
  EXPECT_STREQ(find_charset("Cp850")->name, "cp850");
  EXPECT_STREQ(find_charset("noconv")->name, "noconv");
  EXPECT_STREQ(find_charset("ASCII")->name, "ascii");
  EXPECT_EQ(find_charset("cp85"), nullptr);
  EXPECT_EQ(find_charset("cp8500"), nullptr);
  EXPECT_EQ(find_charset(""), nullptr);
  auto r = charset_lookup("latin1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), OWLERR_CHARMAP_UNKNOWN);
  EXPECT_TRUE(charset_lookup("cp850").ok());
}

// ascii is left out because it cannot be reversed: it takes both 0x81 and 0xFF to '?' on the way
// in.
TEST(Charmap, PermutationPairsAreMutuallyInverse) {
  for (const char* name : {"cp850", "ebcdic"}) {
    const CharsetDesc* cs = find_charset(name);
    ASSERT_NE(cs, nullptr);
    std::set<int> values;
    for (int b = 0; b < 256; ++b) {
      values.insert((*cs->outgoing)[b]);
      EXPECT_EQ((*cs->incoming)[(*cs->outgoing)[b]], b) << name << " byte " << b;
      EXPECT_EQ((*cs->outgoing)[(*cs->incoming)[b]], b) << name << " byte " << b;
    }
    // 256 distinct results from 256 inputs mean that no two bytes collide.
    EXPECT_EQ(values.size(), 256u) << name;
  }
}

struct Row {
  const char* charset;
  // True picks the outgoing map, false the incoming one.
  bool outgoing;
  uint8_t from, to;
};

TEST(Charmap, AgreesWithTheKnownRows) {
  const Row rows[] = {
      {"noconv", true, 0xD5, 0x7B}, {"noconv", false, 0xD5, 0x7B}, {"noconv", true, 0x41, 0x41},
      {"noconv", true, 0xFF, 0xFF}, {"ascii", true, 0xD5, 0x7B},   {"ascii", true, 0xE9, 0xE9},
      {"ascii", false, 0x80, 0x00}, {"ascii", false, 0x81, '?'},   {"ascii", false, 0xFF, '?'},
      {"ascii", false, 0x7F, 0x7F}, {"ascii", false, 0x00, 0x00},  {"cp850", true, 0x80, 0xC7},
      {"cp850", true, 0x81, 0xFC},  {"cp850", true, 0x82, 0xE9},   {"cp850", true, 0x9A, 0xDC},
      {"cp850", true, 0xE1, 0xDF},  {"cp850", false, 0x80, 0xC3},  {"ebcdic", true, 0x40, 0x20},
      {"ebcdic", true, 0x4B, 0x2E}, {"ebcdic", true, 0x81, 0x61},  {"ebcdic", true, 0xC1, 0x41},
      {"ebcdic", true, 0xF0, 0x30}, {"ebcdic", true, 0x25, 0x0A},  {"ebcdic", true, 0x15, 0x85},
  };
  for (const Row& r : rows) {
    const CharsetDesc* cs = find_charset(r.charset);
    ASSERT_NE(cs, nullptr);
    const CharMap& map = r.outgoing ? *cs->outgoing : *cs->incoming;
    EXPECT_EQ(map[r.from], r.to) << r.charset << (r.outgoing ? " out " : " in ") << int(r.from);
  }
  // The lower half of cp850 is the identity both ways; 0x80 is the first byte that changes, going
  // out as 0xC7.
  for (int b = 0; b < 0x80; ++b) {
    EXPECT_EQ((*find_charset("cp850")->outgoing)[b], b);
    EXPECT_EQ((*find_charset("cp850")->incoming)[b], b);
  }
}

}  // namespace
}  // namespace owl

// The report's text pieces: the user-ID printer, dates, key IDs, fingerprints and words.
#include "frontend/report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace owl {
namespace {

// Copies by the view's length, so a NUL inside the text is kept as a byte and does not end it.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Seeds the output with "<" so that a printer that replaced the string, or miscounted, would fail
// the count check: the returned number must equal what was appended after the seed. Comparing it
// with a byte length works because the UTF-8 flag is not passed here, and the expected texts are
// then plain ASCII.
std::string user_id(std::string_view in, size_t width = kNoWidthLimit, char quote = 0) {
  std::string out = "<";
  size_t n = print_user_id(out, bytes(in), width, quote);
  EXPECT_EQ(n, out.size() - 1) << "the count is what was written";
  return out.substr(1);
}

TEST(UserIdPrinter, EscapesAndQuotes) {
  // An octal escape is as short as it can be unless a digit follows: byte 1 before "z" gives \1,
  // but before "5" it gives \001, since \15 would read as one other byte. Inputs with a NUL, or
  // split literals, carry an explicit length. A double quote is escaped only when it is also the
  // quote put around the ID.
  const struct {
    std::string_view in;
    char quote;
    std::string_view out;
  } cases[] = {
      {"Alice <alice@example.org>", 0, "Alice <alice@example.org>"},
      {"100% sure %s %n", 0, "100% sure %s %n"},  // never a format
      {"back\\slash", 0, "back\\\\slash"},
      {"say \"hi\"", 0, "say \"hi\""},
      {"say \"hi\"", '"', "\"say \\\"hi\\\"\""},
      {"a\tb\nc\rd\ae\bf\fg\vh", 0, "a\\tb\\nc\\rd\\ae\\bf\\fg\\vh"},
      {std::string_view("\x01z\x01" "5", 4), 0, "\\1z\\0015"},  // three digits before a digit
      {"\x1b[m", 0, "\\33[m"},
      {"Jos\xc3\xa9", 0, "Jos\\303\\251"},
      {std::string_view("nul\0end", 7), 0, "nul\\0end"},
      {"\x7f\xff", 0, "\\177\\377"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_id(c.in, kNoWidthLimit, c.quote), c.out) << c.in;
}

// As UTF-8: well-formed printable characters stand as they are; controls (C0, DEL, C1),
// bidirectional overrides, escape sequences and malformed UTF-8 stay escaped byte by byte.
TEST(UserIdPrinter, Utf8AsItIsControlsAndMalformedEscaped) {
  // Malformed input is escaped whole, each byte on its own: C0 AF is an overlong form, ED A0 80
  // encodes a surrogate, F4 90 80 80 lies just past U+10FFFF, and E2 82 lacks its third byte. C2
  // 85 is well formed but encodes a C1 control, so both of its bytes are escaped.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Jos\xc3\xa9 M\xc3\xbcller", "Jos\xc3\xa9 M\xc3\xbcller"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5", "\xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5"},
      {"\x1b[31mred", "\\33[31mred"},
      {"c1 \xc2\x85\xc2\x9b", "c1 \\302\\205\\302\\233"},
      {"bidi \xe2\x80\xae", "bidi \\342\\200\\256"},
      {"isolate \xe2\x81\xa6", "isolate \\342\\201\\246"},
      {"overlong \xc0\xaf", "overlong \\300\\257"},
      {"surrogate \xed\xa0\x80", "surrogate \\355\\240\\200"},
      {"beyond \xf4\x90\x80\x80", "beyond \\364\\220\\200\\200"},
      {"cut \xe2\x82", "cut \\342\\202"},
      {"lone \xbc z", "lone \\274 z"},
      {"del \x7f", "del \\177"},
  };
  for (const auto& c : cases) {
    std::string out;
    (void)print_user_id(out, bytes(c.in), kNoWidthLimit, 0, true);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // A character counts once toward the width and is never cut.
  std::string out;
  // Six bytes hold three characters; width 2 lets two through, so the count is 2 while the output
  // is four bytes long.
  EXPECT_EQ(print_user_id(out, bytes("\xc3\xa9\xc3\xa9\xc3\xa9"), 2, 0, true), 2u);
  EXPECT_EQ(out, "\xc3\xa9\xc3\xa9");
}

TEST(UserIdPrinter, LocaleNamesUtf8) {
  // The codeset counts with or without its hyphen, in either case, before an "@" modifier, or
  // standing alone with no language; an empty name is not UTF-8.
  const struct {
    std::string_view locale;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", true}, {"en_US.utf8", true}, {"de_DE.UTF-8@euro", true}, {"UTF-8", true},
      {"C", false},      {"POSIX", false},     {"en_US.ISO-8859-1", false}, {"ja_JP.eucJP", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_is_utf8(c.locale), c.utf8) << c.locale;
}

// The width limits output characters, not input bytes: a tab takes two, so width 2 ends between
// its backslash and its "t". The opening quote counts too, and at width 3 the closing one no
// longer fits.
TEST(UserIdPrinter, WidthCountsEscapesAndStopsInsideOne) {
  EXPECT_EQ(user_id("a\tb", 3), "a\\t");
  EXPECT_EQ(user_id("a\tb", 2), "a\\");
  EXPECT_EQ(user_id("abc", 0), "");
  EXPECT_EQ(user_id("ab", 3, '"'), "\"ab");
  // A width equal to the length cuts an escaped ID short; no limit keeps its tail.
  const std::string_view tab_id = "Eve\t<eve@example.org>";
  // The ID has 21 bytes but prints as 22 characters, so a limit of 21 loses the final ">".
  EXPECT_EQ(user_id(tab_id, tab_id.size()), "Eve\\t<eve@example.org");
  EXPECT_EQ(user_id(tab_id), "Eve\\t<eve@example.org>");
}

TEST(ReportDates, UtcDateAndTime) {
  // Time 0 stands for no date and gives ten blanks in both forms. The last row adds 65535 whole
  // days to the largest 32-bit time, which needs 64-bit arithmetic and leaves the time of day at
  // 06:28.
  const struct {
    int64_t t;
    std::string_view date, date_time;
  } cases[] = {
      {0, "          ", "          "},
      {1522576800, "2018-04-01", "2018-04-01 10:00 GMT"},  // 2018-04-01 10:00:00 UTC
      {1, "1970-01-01", "1970-01-01 00:00 GMT"},
      {4294967295, "2106-02-07", "2106-02-07 06:28 GMT"},
      {4294967295LL + 65535LL * 86400, "2285-07-13", "2285-07-13 06:28 GMT"},
  };
  for (const auto& c : cases) {
    std::string d, dt;
    format_date(c.t, d);
    format_date_time(c.t, dt);
    EXPECT_EQ(d, c.date) << c.t;
    EXPECT_EQ(dt, c.date_time) << c.t;
  }
}

TEST(ReportIds, KeyIdAndFingerprints) {
  // Only the last four of the eight bytes are printed.
  const std::vector<uint8_t> id = {0x6F, 0x11, 0x40, 0xC4, 0x65, 0xA3, 0x6D, 0x5D};
  std::string s;
  print_key_id(s, id);
  EXPECT_EQ(s, "65A36D5D");

  const std::vector<uint8_t> fp20 = {0xB4, 0xCC, 0x41, 0x67, 0x89, 0x92, 0xAB, 0x82, 0x51, 0xDC,
                                     0x0F, 0xD2, 0x6F, 0x11, 0x40, 0xC4, 0x65, 0xA3, 0x6D, 0x5D};
  // The fingerprint is appended, so the text of the previous check has to go first.
  s.clear();
  EXPECT_TRUE(append_fingerprint(s, fp20));
  // Twenty bytes are grouped in pairs and sixteen stand singly; both have a wider gap at the
  // halfway point.
  EXPECT_EQ(s, "f20    Fingerprint20 = B4CC 4167 8992 AB82 51DC  0FD2 6F11 40C4 65A3 6D5D");

  const std::vector<uint8_t> fp16 = {0x91, 0x64, 0xED, 0x8A, 0x61, 0xEA, 0xDF, 0x3D,
                                     0x26, 0xD7, 0x30, 0x4C, 0x38, 0x36, 0xF4, 0x69};
  s.clear();
  EXPECT_TRUE(append_fingerprint(s, fp16));
  EXPECT_EQ(s, "f16    Fingerprint16 = 91 64 ED 8A 61 EA DF 3D  26 D7 30 4C 38 36 F4 69");

  s.clear();
  // A length other than 16 or 20, here 8, is refused and leaves the string untouched.
  EXPECT_FALSE(append_fingerprint(s, std::vector<uint8_t>(8)));
  EXPECT_EQ(s, "");
}

TEST(ReportWords, TablesAndUnknownAlgorithms) {
  EXPECT_EQ(owner_trust_word(0), "undefined");
  EXPECT_EQ(owner_trust_word(2), "untrusted");
  EXPECT_EQ(owner_trust_word(7), "ultimate");
  // Values in a gap of the table (8) and past its end (11) both give an empty word.
  EXPECT_EQ(owner_trust_word(8), "");
  EXPECT_EQ(owner_trust_word(10), "revoked");
  EXPECT_EQ(owner_trust_word(11), "");
  EXPECT_EQ(validity_word(3), "complete");
  EXPECT_EQ(validity_word(4), "");
  for (int a : {1, 2, 3}) EXPECT_EQ(algorithm_text(a), "RSA");
  EXPECT_EQ(algorithm_text(16), "Diffie-Hellman");
  EXPECT_EQ(algorithm_text(17), "DSS");
  EXPECT_EQ(algorithm_text(18), "ECDH");
  EXPECT_EQ(algorithm_text(19), "ECDSA");
  EXPECT_EQ(algorithm_text(22), "EdDSA");
  // Unknown numbers, including 20 and 21 between known ones, are named by their number and not
  // left blank.
  for (int a : {0, 4, 20, 21, 23, 255}) EXPECT_EQ(algorithm_text(a), "Algorithm " + std::to_string(a));
  // The first argument is signing, the second encrypting.
  EXPECT_EQ(key_use_word(true, true), "Sign and Encrypt");
  EXPECT_EQ(key_use_word(true, false), "Sign only");
  EXPECT_EQ(key_use_word(false, true), "Encrypt only");
  EXPECT_EQ(key_use_word(false, false), "");
}

}  // namespace
}  // namespace owl

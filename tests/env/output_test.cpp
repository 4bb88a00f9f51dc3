/*
 * Checks printing through six output levels, each with its own stream, and the error reports built
 * on it. An identifier is looked up in the loaded catalogue, its text is formatted with the
 * caller's arguments, and the result goes to the stream of the level. Catalogue and streams are
 * process-wide, so the tests load and set them first and clear them afterwards.
 */
#include "env/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "env/catalogue.h"
#include "env/error_report.h"
#include "env/errors.h"

namespace owl {
namespace {

// Captures what one level prints into a temporary file.
class Capture {
 public:
  explicit Capture(int level) : level_(level), file_(std::tmpfile()) { output_set_stream(level_, file_); }
  ~Capture() {
    // The level has to let go of the stream before it is closed, or later printing would use a
    // closed FILE.
    output_set_stream(level_, nullptr);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    // After the flush the write position equals the number of bytes printed, so it must be taken
    // before the rewind.
    long n = std::ftell(file_);
    std::string s(static_cast<size_t>(n), '\0');
    std::rewind(file_);
    size_t got = std::fread(s.data(), 1, s.size(), file_);
    s.resize(got);
    return s;
  }

 private:
  int level_;
  std::FILE* file_;
};

// The doubled backslash reaches the loader as a backslash and an n, which print as a line break,
// while the plain \n ends the catalogue line.
const char kTestCatalogue[] =
    "[NO_KEYS_SELECTED]\n"
    "us=No keys selected for %s.\\n\n"
    "[TWO]\n"
    "us=%s and %d\\n\n"
    "[HOSTILE]\n"
    "us=%s%s%s%s%n%s\\n\n"
    "[WIDE]\n"
    "us=%999999999s\\n\n"
    "[FRENCH_ONLY]\n"
    "fr=Non\n"
    "[OWLERR_NO_FILE]\n"
    "us=Cannot open that file.\\n\n"
    "[OWLERR_KEY_EXPMPI]\n"
    "us=Bad exponent.\\n\n"
    "[UNKNOWN_ERROR]\n"
    "us=Unknown error %d.\\n\n";

// Gives each test a freshly loaded catalogue, so that no test depends on texts left by another.
class Printers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(catalogue_load_text(kTestCatalogue), 0); }
  void TearDown() override { catalogue_release(); }
};

TEST_F(Printers, CatalogueTextIsFormattedWithTheArguments) {
  Capture sta(OUT_STA);
  EXPECT_EQ(print_msg_sta(1, "NO_KEYS_SELECTED", "Alice <alice@example.org>"), 0);
  EXPECT_EQ(sta.text(), "No keys selected for Alice <alice@example.org>.\n");
}

TEST_F(Printers, EveryLevelUsesItsOwnStream) {
  // With all levels captured at once, a text sent to the wrong level fails twice: missing in one
  // stream and extra in another.
  Capture pri(OUT_PRI), inf(OUT_INF), qry(OUT_QRY), sta(OUT_STA), wrn(OUT_WRN), err(OUT_ERR);
  print_msg_pri("TWO", "p", 0);
  print_msg_inf(1, "TWO", "i", 1);
  print_msg_qry(1, "TWO", "q", 2);
  print_msg_sta(1, "TWO", "s", 3);
  print_msg_wrn(1, 2, "TWO", "w", 4);
  print_msg_err(1, 2, "TWO", "e", 5);
  print_msg(OUT_ERR, 2, 1, "TWO", "E", -6);
  print_fmt_pri("[%s]", "P");
  print_fmt_qry(1, "\r%4u", 42u);
  print_fmt(OUT_WRN, 0, 0, "%c", 'W');
  EXPECT_EQ(pri.text(), "p and 0\n[P]");
  EXPECT_EQ(inf.text(), "i and 1\n");
  EXPECT_EQ(qry.text(), "q and 2\n\r  42");
  EXPECT_EQ(sta.text(), "s and 3\n");
  EXPECT_EQ(wrn.text(), "w and 4\nW");
  EXPECT_EQ(err.text(), "e and 5\nE and -6\n");
}

TEST_F(Printers, MismatchedDirectivesPrintTheTextUnformatted) {
  Capture err(OUT_ERR);
  // Too few arguments, wrong types, a hostile %n and an absurd width.
  EXPECT_EQ(print_msg_err(1, 2, "TWO", "only one"), 0);
  // Both types are wrong here, although the number of arguments is right; printing the raw text
  // still counts as success.
  EXPECT_EQ(print_msg_err(1, 2, "TWO", 5, "swapped"), 0);
  EXPECT_EQ(print_msg_err(1, 2, "HOSTILE", "a", "b", "c", "d", "e"), 0);
  EXPECT_EQ(print_msg_err(1, 2, "WIDE", "x"), 0);
  EXPECT_EQ(err.text(), "%s and %d\n%s and %d\n%s%s%s%s%n%s\n%999999999s\n");
}

TEST_F(Printers, MissingTextsPrintTheirComplaint) {
  Capture wrn(OUT_WRN);
  // The two codes separate an identifier that is absent from one that exists without a us text.
  // The complaint goes to the level the message was meant for.
  EXPECT_EQ(print_msg_wrn(1, 2, "NO_SUCH_MESSAGE"), OWLERR_STRING_NOT_FOUND);
  EXPECT_EQ(print_msg_wrn(1, 2, "FRENCH_ONLY"), OWLERR_STRING_NOT_IN_LANGUAGE);
  EXPECT_EQ(wrn.text(),
            "Error!  Unable to load string NO_SUCH_MESSAGE.\n"
            "The string FRENCH_ONLY is not defined in the language us.\n");
}

TEST_F(Printers, NothingIsPrintedBeforeTheStreamsAreSet) {
  output_set_stream(OUT_PRI, nullptr);
  EXPECT_EQ(output_stream(OUT_PRI), nullptr);
  // -1 and 6 lie just outside the levels 0 to 5 and must give null.
  EXPECT_EQ(output_stream(-1), nullptr);
  EXPECT_EQ(output_stream(6), nullptr);
  EXPECT_EQ(print_msg_pri("TWO", "x", 1), 0);
  EXPECT_EQ(print_fmt_pri("text"), 0);
  print_bytes(OUT_PRI, std::string_view("bytes"));
  EXPECT_EQ(print_msg(7, 0, 0, "TWO", "x", 1), 0);  // a level outside the table
  output_set_streams();
  EXPECT_EQ(output_stream(OUT_PRI), stdout);
  EXPECT_EQ(output_stream(OUT_ERR), stderr);
  // Clears the standard streams again, so that later tests do not print to them.
  for (int level = 0; level < kOutputLevels; ++level) output_set_stream(level, nullptr);
}

TEST_F(Printers, BytesAreWrittenUnchanged) {
  Capture pri(OUT_PRI);
  // The array's size decides how much is written: the zero byte does not end the output and %s is
  // not read as a directive.
  const uint8_t raw[] = {'A', 0x00, 0xFF, '%', 's', '\n'};
  print_bytes(OUT_PRI, raw);
  EXPECT_EQ(pri.text(), std::string("A\0\xFF%s\n", 6));
}

TEST_F(Printers, ErrorReportsUseTheIdentifierOfTheFirstMatchingRow) {
  Capture err(OUT_ERR);
  EXPECT_EQ(report_error(1, 2, OWLERR_NO_FILE), 0);
  // -355 leads to the text of OWLERR_KEY_EXPMPI. -4 has no row and falls back to UNKNOWN_ERROR
  // with the code as its argument. -151 has a row, but this catalogue lacks its text.
  EXPECT_EQ(report_error(1, 2, -355), 0);
  EXPECT_EQ(report_error(1, 2, -4), 0);
  EXPECT_EQ(report_error(1, 2, -151), OWLERR_STRING_NOT_FOUND);
  EXPECT_EQ(err.text(),
            "Cannot open that file.\n"
            "Bad exponent.\n"
            "Unknown error -4.\n"
            "Error!  Unable to load string OWLERR_NO_SECKEY.\n");
}

TEST_F(Printers, ErrorIdentifierTextFetchesTheCatalogueText) {
  std::string text;
  EXPECT_EQ(error_identifier_text(-5, text), 0);
  EXPECT_EQ(text, "Cannot open that file.\n");
  // The text is fetched without being formatted, so %d stays in it, whereas report_error fills it
  // in.
  EXPECT_EQ(error_identifier_text(12345, text), 0);
  EXPECT_EQ(text, "Unknown error %d.\n");
  EXPECT_EQ(error_identifier_text(-2, text), OWLERR_STRING_NOT_FOUND);
}

TEST(ShippedReports, EveryCodeHasAFriendlyReport) {
  ASSERT_EQ(catalogue_load_text(catalogue_shipped_text()), 0);
  // A row with a null identifier ends the table.
  for (const ErrorRow* row = error_table(); row->identifier != nullptr; ++row) {
    // A new capture for each row keeps the reports apart.
    Capture err(OUT_ERR);
    EXPECT_EQ(report_error(1, 2, row->code), 0) << row->identifier;
    std::string text = err.text();
    // More than one character is required, so a lone line break does not pass as a report.
    EXPECT_GT(text.size(), 1u) << row->identifier;
    EXPECT_EQ(text.back(), '\n') << row->identifier;
  }
  Capture err(OUT_ERR);
  EXPECT_EQ(report_error(1, 2, -4), 0);
  EXPECT_NE(err.text().find("-4"), std::string::npos);
  catalogue_release();
}

}  // namespace
}  // namespace owl

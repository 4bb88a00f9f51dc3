/*
 * Checks the lookups that turn error and message codes into identifiers and texts. A code without
 * a row gives a null identifier, but its text is still a usable sentence containing the signed
 * number. The last test walks the table itself, up to the row whose identifier is null, and
 * compares each nonzero row with what lookup returns.
 */
#include "env/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace owl {
namespace {

TEST(ErrorTable, FirstMatchingRowWins) {
  // -355 is carried by OWLERR_KEY_EXPMPI; the later SIG_VERSION row has its own code.
  EXPECT_STREQ(error_identifier(-355), "OWLERR_KEY_EXPMPI");
  EXPECT_STREQ(error_identifier(-5), "OWLERR_NO_FILE");
  EXPECT_STREQ(error_identifier(OWLERR_SIG_VERSION), "OWLERR_SIG_VERSION");
  EXPECT_EQ(error_identifier(-4), nullptr);
  EXPECT_STREQ(error_text(-339), error_text(-340));
  EXPECT_STREQ(error_text(-363), error_text(-144));
  EXPECT_STREQ(error_text(-337), "Duplicate unknown \"thing\" in keyring");
}

TEST(ErrorTable, TextsOfMissingCodesCarryTheirSign) {
  EXPECT_STREQ(error_text(0), "No errors");
  EXPECT_STREQ(error_text(-7), "Unknown error code -7");
  EXPECT_STREQ(error_text(5), "Unknown error code +5");
  // Message texts come back as raw formats, with their directives still unfilled.
  EXPECT_STREQ(message_text(1653), "line %u: Missing '=' after %.*s");
  EXPECT_STREQ(message_text(1), "Unknown msg code +1");
  EXPECT_STREQ(message_text(2000), "Unknown msg code +2000");
  EXPECT_STREQ(message_text(1667), "%d error(s) detected");
}

TEST(ErrorTable, CodesAreUniqueAndNegative) {
  std::set<int> codes;
  int rows = 0;
  for (const ErrorRow* row = error_table(); row->identifier != nullptr; ++row, ++rows) {
    // Code 0 means success, so it is exempt from the negative and unique rules.
    if (row->code == 0) continue;
    EXPECT_LT(row->code, 0) << row->identifier;
    EXPECT_TRUE(codes.insert(row->code).second) << row->identifier;
    // Every row is reached by lookup, also those after the classic 149.
    EXPECT_EQ(find_error_row(row->code), row) << row->identifier;
  }
  EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace owl

/*
 * Checks how message texts are parsed, loaded and matched to the arguments the program passes.
 * Parsing tests fill local Catalogue objects and read them through the lookup helper. Loading
 * tests share one process-wide catalogue, so they run under the CatalogueLoad fixture, which
 * releases it after each test; a load call has to come before a global lookup can find anything.
 * The last group holds the shipped text against a table of argument signatures, the error table,
 * the built-in text and the data file on disk.
 */
#include "env/catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "env/env.h"
#include "env/errors.h"
#include "env/msg_format.h"

namespace owl {
namespace {

const std::string kSmall = std::string(OWL_TEST_DATA_DIR) + "/env/small_catalogue.txt";

// Binary mode hands CR LF pairs to the parser unchanged on platforms that translate text files. A
// file that cannot be opened gives an empty string, not an error, so a wrong path shows up later
// as failed lookups or comparisons.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks up the "us" text and checks the return code without stopping the test. The string starts
// as a marker, so a caller that expects a failure can compare the result with "<untouched>" and
// prove that the failed lookup wrote nothing.
std::string lookup(const Catalogue& cat, std::string_view id, int32_t expect_rc = 0) {
  std::string out = "<untouched>";
  EXPECT_EQ(cat.lookup(id, "us", out), expect_rc) << id;
  return out;
}

TEST(CatalogueParse, FileFormatRules) {
  Catalogue cat;
  ASSERT_EQ(catalogue_parse(read_all(kSmall), cat), 0);
  const std::map<std::string, std::string> expected = {
      {"NO_KEYS_SELECTED", "No keys selected for %s.\n"},
      {"SPACED", " text after blanks"},
      {"QUOTED", "  keeps \"inner\" quotes and blanks  "},
      {"ESCAPES", "A\\q\tx\a\r\n"},
      {"JOINED", "first second third"},
      {"NOT_JOINED", "ends in a backslash \\"},
      {"TWICE", "first section"},
      {"HEADER", "header text"},
      {"MISMATCH", "%s then %d\n"},
      {"CRLF", "ends with CR LF"},
  };
  for (const auto& [id, text] : expected) EXPECT_EQ(lookup(cat, id), text) << id;
  // A section that lacks the language and a section that does not exist give different codes. The
  // "fr" lookup below shows that the first entry really is there.
  EXPECT_EQ(lookup(cat, "FRENCH_ONLY", OWLERR_STRING_NOT_IN_LANGUAGE), "<untouched>");
  EXPECT_EQ(lookup(cat, "MISSING", OWLERR_STRING_NOT_FOUND), "<untouched>");
  std::string fr;
  EXPECT_EQ(cat.lookup("FRENCH_ONLY", "fr", fr), 0);
  EXPECT_EQ(fr, "Aucune cle");
  // Names and keys are compared exactly, with case.
  EXPECT_EQ(lookup(cat, "no_keys_selected", OWLERR_STRING_NOT_FOUND), "<untouched>");
  std::string us;
  EXPECT_EQ(cat.lookup("SPACED", "US", us), OWLERR_STRING_NOT_IN_LANGUAGE);
}

TEST(CatalogueParse, SmallCases) {
  struct Case {
    const char* text;
    const char* id;
    const char* expected;  // nullptr: not found
  };
  // Backslashes are doubled for C++, so "\\0101" hands the parser the five characters \0101; octal
  // 101 is 64 + 1 = 65, the letter A. For \477 the value is 4*64 + 7*8 + 7 = 319, and 319 - 256 =
  // 63 is the question mark. In the row that starts with us=x the entry comes before the first
  // header, so it belongs to no section and [A] has no "us" text.
  const Case cases[] = {
      {"[A]\nus=x", "A", "x"},
      {"[A]\nus=\"\"", "A", ""},       // two quotes enclose nothing
      {"[A]\nus=\"", "A", "\""},       // one quote alone stays
      {"[A]\nus=a=b", "A", "a=b"},     // the first "=" splits
      {"[A]\nus=\\0101", "A", "A"},    // the longest octal run: 0101
      {"[A]\nus=\\477", "A", "?"},     // 0477 keeps its low eight bits: 0x3F
      {"[A]\nus=x\\", "A", "x\\"},     // a backslash at the very end stays
      {"[A]\nus=a\\\n", "A", "a\\"},   // continuation at the end of the text
      {"[A]\nus=a\\\n\nus=b", "A", "a"},  // an empty next line joins: nothing is added
      {"\t [A]  \n\t us=x \t", "A", "x"},
      {"[A\nus=x", "A", "x"},          // header without "]": the rest of the line
      {"[]\nus=x", "", "x"},
      {"us=x\n[A]", "A", nullptr},
      {"[A]]\nus=x", "A", "x"},
  };
  // A new Catalogue for each row keeps one row's [A] from answering for another. Parsing has to
  // succeed even for the odd rows, such as a header without its bracket: they have a defined
  // reading and are not syntax errors.
  for (const Case& c : cases) {
    Catalogue cat;
    ASSERT_EQ(catalogue_parse(c.text, cat), 0) << c.text;
    std::string out;
    int32_t rc = cat.lookup(c.id, "us", out);
    if (c.expected == nullptr) {
      EXPECT_NE(rc, 0) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(out, c.expected) << c.text;
    }
  }
}

TEST(CatalogueParse, BuiltinTextHoldsOnlyTheExecutablesNotice) {
  Catalogue cat;
  ASSERT_EQ(catalogue_parse(catalogue_builtin_text(), cat), 0);
  ASSERT_EQ(cat.sections().size(), 1u);
  std::string text = lookup(cat, "DIFFERENT_EXES");
  EXPECT_EQ(text.rfind("OWL is now invoked from different executables for different operations:\n\nowle    Encrypt", 0),
            0u);
  EXPECT_NE(text.find("owlk    Key management\n"), std::string::npos);
  // 22 is the length of "for more information.\n" with its newline, so the text has to end there
  // with nothing after it.
  EXPECT_EQ(text.substr(text.size() - 22), "for more information.\n");
}

// Loading fills a catalogue shared by the whole process. Releasing it in TearDown gives the next
// test a state with nothing loaded, which NothingLoadedFindsNothing relies on; a test that loads
// one outside this fixture would leave it behind for the others.
class CatalogueLoad : public ::testing::Test {
 protected:
  void TearDown() override { catalogue_release(); }
  // Queries the process-wide catalogue instead of a local object. Tests that care only about the
  // return code pass the expected one and drop the text.
  static std::string global(std::string_view id, int32_t expect_rc = 0) {
    std::string out;
    EXPECT_EQ(catalogue_lookup(id, kCatalogueLanguage, out), expect_rc) << id;
    return out;
  }
};

TEST_F(CatalogueLoad, ReadableFileIsUsedAsItIs) {
  ASSERT_EQ(catalogue_load_file(kSmall.c_str()), 0);
  EXPECT_EQ(global("NO_KEYS_SELECTED"), "No keys selected for %s.\n");
  // Nothing from the compiled-in catalogue is mixed in.
  global("OWLERR_NO_FILE", OWLERR_STRING_NOT_FOUND);
  // The built-in text does hold this section, so finding nothing proves that the file replaces the
  // compiled-in messages and is not laid over them.
  global("DIFFERENT_EXES", OWLERR_STRING_NOT_FOUND);
}

// A language file comes from the user: an entry whose directives do not match what the
// program passes falls back to the compiled-in text when the file is loaded; the entries
// that fit, and sections the program never prints, stay as written.
TEST_F(CatalogueLoad, EntriesWhoseDirectivesDoNotFitFallBackToTheCompiledInText) {
  const std::string path = std::string(OWL_BINARY_DIR) + "/directives_catalogue_test.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before catalogue_load_file reads it; a named stream could still hold the text in its
  // buffer. The device entry reads as "uss" while its callers pass "us", so its last %s would have
  // no argument.
  std::ofstream(path, std::ios::binary)
      << "[KEY_NOT_FOUND]\nus=\"%s fits\"\n"
         "[ENTER_Y_OR_N]\nus=\"asks for a text %s\"\n"              // %c expected
         "[RANDOM_BITS_FROM_DEVICE]\nus=\"%u bits from %s and %s\"\n"  // one text too many
         "[RANDOM_BITS_FROM_KEYBOARD]\nus=\"%n\"\n"                   // not a directive we have
         "[FORCE_OVERWRITE]\nus=\"%-20s, 100%%\"\nfr=\"%d\"\n"         // us fits, fr does not
         "[NOT_A_MESSAGE]\nus=\"%d %d %d\"\n";
  ASSERT_EQ(catalogue_load_file(path.c_str()), 0);
  Catalogue shipped;
  ASSERT_EQ(catalogue_parse(catalogue_shipped_text(), shipped), 0);
  EXPECT_EQ(global("KEY_NOT_FOUND"), "%s fits");
  // Flags, width and the literal %% do not change the arguments: "%-20s, 100%%" still takes one
  // text, the "s" that FORCE_OVERWRITE is given.
  EXPECT_EQ(global("FORCE_OVERWRITE"), "%-20s, 100%%");
  EXPECT_EQ(global("NOT_A_MESSAGE"), "%d %d %d");
  for (const char* id : {"ENTER_Y_OR_N", "RANDOM_BITS_FROM_DEVICE", "RANDOM_BITS_FROM_KEYBOARD"}) {
    EXPECT_EQ(global(id), lookup(shipped, id)) << id;
  }
  std::string fr;
  // The check works per language entry, not per section: the bad "fr" text is replaced while the
  // good "us" text beside it stayed. The replacement is the shipped "us" text, so a "fr" lookup
  // succeeds and returns that.
  ASSERT_EQ(catalogue_lookup("FORCE_OVERWRITE", "fr", fr), 0);
  EXPECT_EQ(fr, lookup(shipped, "FORCE_OVERWRITE"));
  std::remove(path.c_str());
}

TEST_F(CatalogueLoad, EmptyReadableFileGivesAnEmptyCatalogue) {
  std::string path = std::string(OWL_BINARY_DIR) + "/empty_catalogue_test.txt";
  // Opening with "w" and closing at once leaves a file of zero bytes. It can be read, so it counts
  // as a valid language file and the compiled-in text stays out.
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(catalogue_load_file(path.c_str()), 0);
  global("OWLERR_NO_FILE", OWLERR_STRING_NOT_FOUND);
  std::remove(path.c_str());
}

TEST_F(CatalogueLoad, UnreadableFileFallsBackToTheCompiledInCatalogue) {
  // Missing, a directory, and a device that never ends.
  for (const std::string& path :
       {std::string("/nonexistent/dir/lang50.txt"), std::string(OWL_TEST_DATA_DIR), std::string("/dev/zero")}) {
    // Without this release, the lookups below could pass on messages left over from the previous
    // path.
    catalogue_release();
    testing::internal::CaptureStderr();
    EXPECT_EQ(catalogue_load_file(path.c_str()), 0) << path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "falls back silently";
    // The built-in text lacks this identifier, so finding it shows that the fallback brings in
    // more than the executables notice.
    EXPECT_FALSE(global("OWLERR_NO_FILE").empty());
    EXPECT_FALSE(global("DIFFERENT_EXES").empty());
  }
}

TEST_F(CatalogueLoad, NoSettingComplainsAndUsesTheCompiledInCatalogue) {
  testing::internal::CaptureStderr();
  // A null path stands for a missing setting. Unlike an unreadable file it writes a line to
  // stderr, but it still returns 0 and leaves usable messages, so the return code does not tell
  // the two cases apart.
  EXPECT_EQ(catalogue_load_file(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find language file in your configuration file.\n");
  EXPECT_FALSE(global("KEYS_ADDED_SUCCESSFULLY").empty());
}

TEST_F(CatalogueLoad, TakesTheLanguageFileSettingOfTheEnv) {
  EnvHandle env(env_create());
  ASSERT_TRUE(env);
  ASSERT_EQ(env_set_string(env.get(), ENV_LANGUAGEFILE, kSmall.c_str(), PRI_PROGRAM), 0);
  ASSERT_EQ(catalogue_load(env.get()), 0);
  EXPECT_EQ(global("TWICE"), "first section");
  // A null value at the same priority takes the setting away again. The second load then acts like
  // catalogue_load_file with a null path and replaces the small catalogue loaded above.
  ASSERT_EQ(env_set_string(env.get(), ENV_LANGUAGEFILE, static_cast<const char*>(nullptr), PRI_PROGRAM), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(catalogue_load(env.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find language file in your configuration file.\n");
  EXPECT_FALSE(global("OWLERR_NO_FILE").empty());
}

TEST_F(CatalogueLoad, NothingLoadedFindsNothing) {
  // Needs a state in which no earlier test left a catalogue loaded: even the built-in notice is
  // not found until a load call is made.
  global("DIFFERENT_EXES", OWLERR_STRING_NOT_FOUND);
  ASSERT_EQ(catalogue_load_text(catalogue_builtin_text()), 0);
  EXPECT_FALSE(global("DIFFERENT_EXES").empty());
  global("OWLERR_NO_FILE", OWLERR_STRING_NOT_FOUND);
}

// The shipped catalogue: every identifier that the program prints has a "us" entry whose
// directives are exactly those of the arguments its callers pass.
TEST(ShippedCatalogue, EveryMessageHasItsDirectives) {
  // The check runs in both directions: each identifier below must be in the shipped text with the
  // right directives, and each section of that text must be listed below. Adding, renaming or
  // dropping a message therefore means changing the text and the lists together. A signature has
  // one letter per argument in order, such as "us" for a %u followed by a %s; an empty one means
  // that the text takes no arguments.
  Catalogue cat;
  ASSERT_EQ(catalogue_parse(catalogue_shipped_text(), cat), 0);
  // Identifier and the argument signature (see format_signature) its callers pass.
  const std::map<std::string, std::string> messages = {
      {"DIFFERENT_EXES", ""},
      {"UNKNOWN_ERROR", "d"},
      // entry and command line
      {"OWLINITAPP_FAILED", ""}, {"UNABLE_TO_OPEN_KEYRING", ""}, {"SELECT_SIGNING_KEY", ""},
      {"KEY_NOT_FOUND", "s"}, {"ARGS_INCOMPATABLE", "cc"}, {"UNRECOGNIZED_OPTION_CHAR", "c"},
      {"UNRECOGNIZED_OPTION_STRING", "s"}, {"UNRECOGNIZED_OPTION_STRING_DASH", "s"},
      {"ONLY_ONE_OUTPUT_FILE", ""}, {"NO_OUTPUT_FILENAME", ""}, {"ONLY_ONE_USERNAME", ""},
      {"NO_USERID_SPECIFIED", ""}, {"COMMAND_NOT_AVAILABLE", "c"},
      {"FAILURE_DETAIL", "s"}, {"SIGNATURE_CHECK_SUMMARY", "uuuuu"}, {"NO_KEY_FOR_ARGUMENT", "s"},
      // selection
      {"A_USERID_IS_REQUIRED", "s"}, {"NO_KEYS_SELECTED", "s"}, {"NO_USER_IDS_SELECTED", "s"},
      {"NO_SIGNATURES_SELECTED", "s"}, {"UNABLE_TO_ORDER_KEYSET", ""}, {"UNABLE_TO_CREATE_ITER", ""},
      {"TOO_MANY_MATCHES", ""}, {"CHOOSE_ONE_ABOVE", ""}, {"INVALID_SELECTION", ""},
      {"PLEASE_SELECT_A_KEY", "s"}, {"PLEASE_SELECT_A_KEY_WITH_USERID", "s"},
      {"PLEASE_SELECT_A_KEY_WITH_SIG", "s"}, {"PLEASE_SELECT_A_USER_ID", "s"},
      {"PLEASE_SELECT_A_USER_ID_WITH_SIG", "s"}, {"PLEASE_SELECT_A_SIGNATURE", "s"},
      // add, extract, remove, disable
      {"NO_KEYFILE_SPECIFIED", ""}, {"UNABLE_TO_IMPORT_KEYFILE", "s"}, {"ADDING_KEYS", ""},
      {"UNABLE_TO_CREATE_KEYLIST", ""}, {"KEYS_ADDED_SUCCESSFULLY", ""}, {"NO_KEYS_TO_ADD", ""},
      {"KEY_ALREADY_PRESENT", "suuuuu"}, {"KEY_ALREADY_PRESENT_NOTHING_NEW", "s"}, {"ARMOR_BLOCK_DROPPED", "uss"},
      {"CANNOT_READ_KEYFILE", "ss"}, {"COMPRESSION_UNSUPPORTED", "sds"}, {"COMPRESSION_TOO_DEEP", "sd"},
      {"COMPRESSION_DAMAGED", "s"}, {"COMPRESSION_TOO_BIG", "su"}, {"REVOCATION_CERTIFICATE_APPLIED", "s"},
      {"REVOCATION_CERTIFICATE_PRESENT", "s"}, {"REVOCATION_CERTIFICATE_NO_KEY", "s"}, {"REVOCATION_CERTIFICATE_BAD", "s"},
      {"NO_KEYS_SELECTED_FOR_EXTRACTION", ""}, {"TO_DISABLE_OR_ENABLE", ""}, {"ENABLE_THIS_KEY", ""},
      {"DISABLE_THIS_KEY", ""}, {"KEY_ENABLED", ""}, {"KEY_DISABLED", ""}, {"TO_BE_REMOVED_FRAGMENT", ""},
      {"SIGNATURE_FRAGMENT", ""}, {"USERID_FRAGMENT", ""}, {"KEY_FRAGMENT", ""},
      {"SELECTED_KEY_HAS_ONLY_ONE_USERID", "s"}, {"FOLLOWING_OBJECT_HAS_BEEN_SELECTED", "ss"},
      {"VERIFY_REMOVE_KEY_PUBLIC_PRIVATE", ""}, {"REMOVED", ""}, {"CANCELED", ""},
      {"UNABLE_TO_ITERATE_KEY", ""}, {"UNABLE_TO_REMOVE_OBJECT", ""},
      {"VERIFY_REMOVE_KEY_PUBLIC", ""}, {"KEY_IS_AXIOMATIC_NOT_DISABLED", ""}, {"KEY_IS_REVOKED_NOT_DISABLED", ""}, {"KEY_HAS_EXPIRED_NOT_DISABLED", ""},
      // edit
      {"CONFIRM_NON_AXIOMATIC", ""}, {"CONFIRM_ADD_NEW_USERID", ""}, {"ENTER_NEW_USERID", ""},
      {"NO_NAME_ENTERED", ""}, {"UNABLE_TO_ADD_NEW_USERID", "d"}, {"CONFIRM_CHANGE_PASSPHRASE", ""},
      {"CHANGE_PASSPHRASE_FAILED", "d"}, {"CONFIRM_SET_DEFAULT_KEY", ""}, {"KEYRINGS_UPDATED", ""},
      {"DEFAULT_KEY_SAVED", "s"}, {"UNABLE_TO_SAVE_DEFAULT_KEY", "s"},
      {"NEED_OLD_PASSPHRASE", ""}, {"NEED_NEW_PASSPHRASE", ""}, {"ENTER_IT_A_SECOND_TIME", ""},
      {"PASSPHRASES_ARE_DIFFERENT", ""}, {"CHANGING_MASTER_KEY_PASSPHRASE", ""},
      {"PASSPHRASE_CHANGE_FAILED_MASTER", "d"}, {"CHANGING_SUBKEY_PASSPHRASE", ""},
      {"PASSPHRASE_CHANGE_FAILED_SUBKEY", "d"}, {"DO_YOU_WANT_THIS_KEY_AXIOMATIC", ""},
      {"PUBLIC_KEYRING_UPDATED", ""}, {"WOULD_YOU_TRUST_THIS_KEY_AND_OWNER", ""}, {"NO_CHANGES_MADE", ""},
      {"UNRECOGNIZED_RESPONSE", ""}, {"UNABLE_TO_SET_TRUST", ""},
      {"CONFIRM_CHANGE_VALIDITY", ""}, {"ENTER_NEW_VALIDITY", ""}, {"VALIDITY_OUT_OF_RANGE", ""},
      {"VALIDITY_CHANGED", ""}, {"UNABLE_TO_CHANGE_VALIDITY", "d"}, {"CONFIRM_ADD_SUBKEY", ""},
      {"ENTER_SUBKEY_ALGORITHM", ""}, {"SUBKEY_SIZE_OUT_OF_RANGE", ""}, {"ENTER_SUBKEY_SIZE", ""}, {"SUBKEY_ADDED", ""}, {"UNABLE_TO_ADD_SUBKEY", "d"},
      {"CONFIRM_REVOKE_SUBKEY", "s"}, {"SUBKEY_REVOKED", ""}, {"UNABLE_TO_REVOKE_SUBKEY", "d"},
      // sign and revoke
      {"NO_DEFAULT_PRIVATE_KEY", ""}, {"TO_BE_SIGNED_FRAGMENT", ""}, {"VALIDITY_CERTIFICATION_WARNING", ""},
      {"KEY_SIGNING_CANCELED", ""}, {"KEY_SELECTED_FOR_SIGNING_IS", ""}, {"KEY_SIGN_OPERATION_FAILED", ""}, {"KEY_IS_REVOKED_NOT_SIGNED", ""}, {"KEY_HAS_EXPIRED_NOT_SIGNED", ""},
      {"KEY_SIG_CERT_ADDED", ""}, {"TO_BE_REVOKED_FRAGMENT", ""}, {"YOU_DONT_HAVE_THE_PRIVATE_KEY", ""},
      {"KEY_IS_ALREADY_REVOKED", ""}, {"KEY_HAS_EXPIRED_NOT_REVOKED", ""}, {"SIG_ALREADY_REVOKED", ""},
      {"SIG_REVOCATION_CANCELLED", ""},
      {"CONFIRM_REVOKE_KEY", ""}, {"CONFIRM_REVOKE_SIG", ""}, {"REVOKE_CANCELLED", ""},
      {"UNABLE_TO_GENERATE_REVOCATION_SIGNATURE", ""}, {"KEY_REVOCATION_CERT_ADDED", ""},
      {"KEY_FINGERPRINT_IS", "s"}, {"REVOCATION_REASON_MENU", ""}, {"REVOCATION_REASON_TEXT", ""},
      {"OLDER_VERSION_WARNING", ""}, {"OLDER_HASH_WARNING", ""},
      // console
      {"ENTER_Y_OR_N", "c"}, {"ENTER_PASSPHRASE", ""}, {"FORCE_OVERWRITE", "s"},
      {"PASSPHRASE_FOR_KEY", "ss"}, {"PASSPHRASE_WRONG_TRY_AGAIN", "dd"}, {"PASSPHRASE_FD_UNREADABLE", "d"},
      {"USE_FORCE_TO_ALLOW_OVERWRITING", ""}, {"UNABLE_TO_OVERWRITE_FILE", "s"},
      {"RANDOM_DEVICE_NOT_DEFAULT", "s"}, {"RANDOM_BITS_FROM_DEVICE", "us"}, {"RANDOM_BITS_FROM_KEYBOARD", "u"}, {"RANDOM_BITS_NO_SOURCE", "u"},
      {"RANDOM_BITS_FROM_DEVICE_OLD_KERNEL", ""},
      // owls and owlv, their output
      {"SIGNING_WITH_KEY", "ss"}, {"SIGNING_WITH_SUBKEY", "ss"}, {"OWLS_OUTPUT_OF_ONE_FILE", ""},
      {"OWLS_DATA_ON_STDIN_NO_TERMINAL", ""}, {"OWLS_CANNOT_READ_REASON", "ss"},
      {"OWLS_NOT_A_REGULAR_FILE", "s"}, {"OWLS_CANNOT_READ", "s"}, {"SIGNING_KEY_REVOKED", "sss"}, {"SIGNING_KEY_EXPIRED", "sss"}, {"SIGNING_KEY_CERTIFIES_ONLY", "sss"}, {"OWLV_DETACHED_NEEDS_DATA_FILE", ""},
      {"OWLV_CANNOT_READ_SIGNED_FILE_REASON", "ss"}, {"OWLV_CANNOT_READ_SIGNED_FILE", "s"},
      {"OWLV_SIGNED_DATA_FILE", "s"}, {"OWLV_SIGNED_DATA_FILE_GUESSED", "s"},
      {"OWLV_MESSAGE_ON_STDIN_NO_TERMINAL", ""}, {"OWLV_HIDDEN_RECIPIENT", ""}, {"OWLV_MESSAGE_PASSPHRASE", ""},
      {"OWLV_TOO_MANY_FILES", ""}, {"OWLV_CANNOT_OPEN_INPUT", "ss"}, {"OWLV_CANNOT_READ_INPUT", "s"},
      {"OWLV_WRONG_PASSPHRASE", ""}, {"OWLV_NO_SECRET_KEY", ""}, {"OWLV_REFUSED_WITHOUT_MDC", ""},
      {"OWLV_UNKNOWN_CIPHER", ""}, {"OWLV_DECRYPTED_PROTECTED", "s"}, {"OWLV_DECRYPTED", "s"},
      {"OWLV_NO_MDC_WARNING", ""}, {"OWLV_MDC_DOES_NOT_MATCH", ""}, {"OWLV_MDC_IS_MISSING", ""},
      {"OWLV_CONTENT_NAME_NOT_USED", "s"}, {"OWLV_MESSAGE_DAMAGED", ""}, {"OWLV_DECRYPTED_NOT_SIGNED", ""},
      {"OWLV_NO_SIGNATURE_FOUND", ""}, {"OUTPUT_CANNOT_WRITE", "sss"}, {"OUTPUT_CANNOT_WRITE_STDOUT", "ss"},
      {"OWLV_KEY_DECLINED", ""}, {"OWLV_KEYS_DECLINED", ""}, {"OWLE_SUBKEY_NOT_LIVE", "ss"},
      {"OWLE_SUBKEY_CANNOT_ENCRYPT", "ss"},
      {"OUTPUT_CANNOT_CREATE_BESIDE", "sss"},
      // owle
      {"OWLE_NO_KEY_MATCHES", "s"}, {"OWLE_KEY_REVOKED", "ss"}, {"OWLE_KEY_EXPIRED", "ss"},
      {"OWLE_KEY_DISABLED", "ss"}, {"OWLE_KEY_SUBKEYS_DEAD", "ss"}, {"OWLE_KEY_CANNOT_ENCRYPT", "ss"},
      {"OWLE_SEVERAL_KEYS_BATCHMODE", "ds"}, {"OWLE_SEVERAL_KEYS_CHOOSE", ""}, {"OWLE_NO_KEY_CHOSEN", "s"},
      {"OWLE_KEY_NOT_VALID", "ss"}, {"OWLE_KEY_MARGINAL", "ss"}, {"OWLE_USE_KEY_ANYWAY", ""},
      {"OWLE_BATCHMODE_INVALID_KEY", ""}, {"OWLE_KEY_NOT_USED", "s"}, {"OWLE_KEY_NOT_USED_NO_ANSWER", "s"},
      {"OWLE_NO_OWN_KEY", ""}, {"OWLE_OWN_KEY_UNUSABLE", "ss"}, {"OWLE_BAD_CIPHERNUM", "d"},
      {"OWLE_CIPHER_NOT_PREFERRED", "ss"}, {"OWLE_PASSPHRASEFD_ENDED", ""}, {"OWLE_DATA_ON_STDIN_NO_TERMINAL", ""},
      {"OWLE_PASSPHRASE_INTRO", ""}, {"OWLE_PASSPHRASE_AGAIN", ""}, {"OWLE_PASSPHRASES_DIFFER", ""},
      {"OWLE_PASSPHRASE_EMPTY", ""}, {"OWLE_ENCRYPTING_TO", "ss"}, {"OWLE_ENCRYPTING_TO_SUBKEY", "ss"},
      {"OWLE_ENCRYPTING_WITH_PASSPHRASE", ""}, {"OWLE_AND_WITH_PASSPHRASE", ""}, {"OWLE_CIPHER", "s"},
      {"OWLE_CIPHER_ZIP", "s"}, {"OWLE_CIPHER_ZLIB", "s"}, {"OWLE_NO_RECIPIENT", ""}, {"OWLE_OUTPUT_OF_ONE_FILE", ""},
      {"OWLE_USER_ID_NEEDS_S", ""}, {"OWLE_CANNOT_READ_REASON", "ss"}, {"OWLE_NOT_A_REGULAR_FILE", "s"},
      {"OWLE_CANNOT_READ", "s"},
  };
  // Identifiers from the error table get an empty signature, so an error text may hold no
  // directive that takes an argument. The assignment also overwrites a signature listed above
  // under the same identifier. A null identifier ends the table.
  std::map<std::string, std::string> all = messages;
  for (const ErrorRow* row = error_table(); row->identifier != nullptr; ++row) all[row->identifier] = "";
  // A lower bound, not an exact count: it catches an error table that ends too early, which would
  // let the loop below pass with little checked.
  EXPECT_GE(all.size(), 250u);

  for (const auto& [id, signature] : all) {
    std::string text;
    // ASSERT ends the test at the first missing entry, since there is no text to examine; the
    // signature comparison uses EXPECT, so one run can list several mismatches.
    ASSERT_EQ(cat.lookup(id, "us", text), 0) << id << " has no \"us\" entry";
    std::string got;
    ASSERT_TRUE(format_signature(text, got)) << id << ": malformed directive in \"" << text << "\"";
    EXPECT_EQ(got, signature) << id << ": \"" << text << "\"";
    EXPECT_FALSE(text.empty()) << id;
  }
  // Every section of the shipped file is one the program uses, and appears once.
  std::map<std::string, int> seen;
  // A name starts at 0 in seen, so its first section gives 1 and a second section with the same
  // name gives 2 and fails.
  for (const CatalogueSection& s : cat.sections()) {
    EXPECT_EQ(++seen[s.name], 1) << s.name << " appears twice";
    EXPECT_TRUE(all.count(s.name)) << s.name << " is not used by the program";
  }
}

TEST(ShippedCatalogue, ExecutablesNoticeMatchesTheBuiltinText) {
  Catalogue shipped, builtin;
  ASSERT_EQ(catalogue_parse(catalogue_shipped_text(), shipped), 0);
  ASSERT_EQ(catalogue_parse(catalogue_builtin_text(), builtin), 0);
  // The notice is stored in both texts, so a change to its wording has to be made in each.
  EXPECT_EQ(lookup(shipped, "DIFFERENT_EXES"), lookup(builtin, "DIFFERENT_EXES"));
}

TEST(ShippedCatalogue, CompiledInCopyIsTheDataFile) {
  // Compares byte for byte, line ends included, so an edit to the data file fails here until the
  // compiled-in copy matches it again.
  EXPECT_EQ(catalogue_shipped_text(), read_all(std::string(OWL_TEST_DATA_DIR) + "/../../data/lang50.txt"));
}

}  // namespace
}  // namespace owl

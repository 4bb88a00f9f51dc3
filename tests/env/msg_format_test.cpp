/*
 * Checks a printf-like formatter that takes typed arguments, so a directive can be matched against
 * the argument it consumes. When a format and its arguments do not fit, the call reports failure
 * and gives the format back unchanged. Arguments can also be escaped for display, while the format
 * text itself is left as it is. A separate function lists the argument kinds a format consumes,
 * without formatting anything.
 */
#include "env/msg_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/errors.h"

namespace owl {
namespace {

// One format call with its result; when ok is false, expected is the format itself.
struct FormatCase {
  const char* format;
  std::vector<MsgArg> args;
  std::string expected;
  bool ok;
};

TEST(MsgFormat, DirectivesAsPrintfWouldGiveThem) {
  // The view covers 3 of the 6 characters. A "%.*s" given a view takes the length from it, giving
  // "abc"; given a number and a string it takes both, so 2 and "xyz" give "xy".
  const std::string_view counted("abcdef", 3);
  const std::string b = "b";
  const FormatCase cases[] = {
      {"plain", {}, "plain", true},
      {"100%% sure", {}, "100% sure", true},
      {"%s and %s", {"a", b}, "a and b", true},
      {"[%-10s]", {"left"}, "[left      ]", true},
      {"[%10s]", {"right"}, "[     right]", true},
      {"[%-15s]", {"Diffie-Hellman"}, "[Diffie-Hellman ]", true},
      {"%.*s!", {counted}, "abc!", true},
      {"%.*s!", {2, "xyz"}, "xy!", true},
      {"%.2s", {"xyz"}, "xy", true},
      {"[%*s]", {12, ""}, "[            ]", true},
      {"[%*s]", {-3, "a"}, "[a  ]", true},
      {"%d %i", {-42, 7}, "-42 7", true},
      {"%+d %+d", {-7, 5}, "-7 +5", true},
      {"%02d:%02u", {5, 7u}, "05:07", true},
      {"%4u|%6u", {2048u, 768}, "2048|   768", true},
      {"%2d) ", {3}, " 3) ", true},
      {"%lu %u", {uint64_t{4294967296ull}, 0u}, "4294967296 0", true},
      {"%u", {-1}, "4294967295", true},
      {"%x %X %#x %o", {255, 255, 255, 8}, "ff FF 0xff 10", true},
      {"%c%c", {'Y', 'n'}, "Yn", true},
      {"%d", {int64_t{-9223372036854775807ll - 1}}, "-9223372036854775808", true},
      {"%.3d", {7}, "007", true},
      {"%s", {std::string_view("a\0b", 3)}, "a", true},
      {"%.*s", {std::string_view("a\0b", 3)}, "a", true},
      {"extra %d", {1, 2, "ignored"}, "extra 1", true},
      // A text that does not fit its arguments is given back unformatted.
      {"%s", {42}, "%s", false},
      {"%d", {"text"}, "%d", false},
      {"%u: %s", {3}, "%u: %s", false},
      {"%c", {"Y"}, "%c", false},
      {"%*s", {"a", "b"}, "%*s", false},
      {"%n", {1}, "%n", false},
      {"%f", {1}, "%f", false},
      {"%p", {1}, "%p", false},
      {"trailing %", {}, "trailing %", false},
      {"%99999d", {1}, "%99999d", false},
      {"%.99999s", {"x"}, "%.99999s", false},
      {"%*d", {100000, 1}, "%*d", false},
      {"%.*s", {}, "%.*s", false},
  };
  // The output is compared on failure too, since callers then still get the unformatted text.
  for (const FormatCase& c : cases) {
    std::string out;
    EXPECT_EQ(format_message(c.format, c.args, out), c.ok) << c.format;
    EXPECT_EQ(out, c.expected) << c.format;
  }
}

TEST(MsgFormat, ConvenienceFormTakesAnyArgumentTypes) {
  std::string who = "Alice";
  EXPECT_EQ(format_text("Select the key %s:", "to be signed"), "Select the key to be signed:");
  EXPECT_EQ(format_text("%s has %u keys, %d", who, size_t{3}, short{-2}), "Alice has 3 keys, -2");
  // A null string pointer is accepted and printed as a fixed word. The cast is needed to choose
  // the string type.
  EXPECT_EQ(format_text("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(format_text("%d%%", 50), "50%");
  EXPECT_EQ(format_text("error %d", OWLERR_NO_FILE), "error -5");
}

TEST(MsgFormat, ShownArgumentsCannotDriveTheTerminal) {
  const struct {
    const char* format;
    std::vector<MsgArg> args;
    // Selects how argument bytes appear. Escape, byte 27, becomes \33 in octal. Byte 1 followed by
    // the digit 7 becomes \0017, padded to three digits so that the 7 is not read as part of the
    // escape. In the UTF-8 mode a valid accented letter stays, but encoded control and
    // text-direction characters are still escaped.
    ArgText shown;
    std::string expected;
  } cases[] = {
      {"[%s]", {"a\x1b[2Jb"}, ArgText::kShown, "[a\\33[2Jb]"},
      {"[%s]", {"a\x1b[2Jb"}, ArgText::kAsIs, "[a\x1b[2Jb]"},
      {"-%c", {'\x1b'}, ArgText::kShown, "-\\33"},
      {"-%c", {'x'}, ArgText::kShown, "-x"},
      {"[%s]", {"\x01" "7\x7f\n\t\\"}, ArgText::kShown, "[\\0017\\177\\n\\t\\]"},
      {"[%s]", {"caf\xc3\xa9 \xff"}, ArgText::kShown, "[caf\\303\\251 \\377]"},
      {"[%s]", {"caf\xc3\xa9 \xff"}, ArgText::kShownUtf8, "[caf\xc3\xa9 \\377]"},
      {"[%s]", {"\xc2\x9b" "1m \xe2\x80\xae"}, ArgText::kShownUtf8, "[\\302\\2331m \\342\\200\\256]"},
      // A width counts the escaped text; a precision cuts the bytes before they are shown.
      {"[%-6s]", {"\x1b"}, ArgText::kShown, "[\\33   ]"},
      {"[%.2s]", {"a\x1b[2J"}, ArgText::kShown, "[a\\33]"},
      // The format itself is the program's own and stands as it is.
      {"\r%s\n", {"x"}, ArgText::kShown, "\rx\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(format_message(c.format, c.args, out, c.shown)) << c.expected;
    EXPECT_EQ(out, c.expected);
  }
}

TEST(MsgFormat, SignatureListsWhatEachDirectiveConsumes) {
  // The signature has one letter per consumed argument: s for strings, c for characters, d for
  // signed and u for unsigned numbers, including hex. A star width adds its own "*", so "%-10s%*s"
  // gives "s*s", whereas "%.*s" counts as a single s.
  struct Sig {
    const char* format;
    bool ok;
    const char* signature;
  };
  const Sig sigs[] = {
      {"none %%", true, ""},
      {"line %u: ambigious key %.*s, matches %s and %s.", true, "usss"},
      {"%-10s%*s", true, "s*s"},
      {"%c and %c", true, "cc"},
      {"%+d %lu %x", true, "duu"},
      {"%n", false, ""},
      {"50%", false, ""},
  };
  for (const Sig& s : sigs) {
    std::string out;
    EXPECT_EQ(format_signature(s.format, out), s.ok) << s.format;
    // For a refused format just the return value is checked; the contents of out are left open.
    if (s.ok) {
      EXPECT_EQ(out, s.signature) << s.format;
    }
  }
}

}  // namespace
}  // namespace owl

#include "frontend/arg_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace owl {
namespace {

// Scans a command line and writes each result as a token: "-c" for an option letter
// ("-c=arg" when the letter takes an argument, "-c=none" without one), "[arg]" for a
// plain argument. Letters o, u, K and "-" take arguments.
std::string scan(std::vector<std::string> args) {
  args.insert(args.begin(), "owlk");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ArgScanner s(static_cast<int>(args.size()), argv.data());
  std::string out;
  for (int guard = 0; guard < 100; ++guard) {
    int c = s.next();
    if (c == -1) return out;
    if (!out.empty()) out += ' ';
    if (c == 0) {
      out += '[';
      out += s.position();
      out += ']';
      continue;
    }
    out += '-';
    out += static_cast<char>(c);
    if (std::strchr("ouK-", c) != nullptr) {
      const char* arg = s.take_argument();
      out += '=';
      out += arg != nullptr ? arg : "none";
    }
  }
  return out + " ...runaway";
}

struct ScanCase {
  std::vector<std::string> args;
  const char* tokens;
};

class Scanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanner, Tokens) { EXPECT_EQ(scan(GetParam().args), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Scanner,
    ::testing::Values(
        ScanCase{{}, ""}, ScanCase{{"-l"}, "-l"}, ScanCase{{"-lq", "x"}, "-l -q [x]"},
        ScanCase{{"-ofile", "-x", "n"}, "-o=file -x [n]"},
        ScanCase{{"-o", "file", "-x", "n"}, "-o=file -x [n]"},
        ScanCase{{"-x", "n", "-o"}, "-x [n] -o=none"}, ScanCase{{"-qo"}, "-q -o=none"},
        ScanCase{{"-qofile"}, "-q -o=file"}, ScanCase{{"-", "x"}, "[-] [x]"}, ScanCase{{""}, "[]"},
        ScanCase{{"-l", "--", "-x", "+armor"}, "-l [-x] [+armor]"}, ScanCase{{"--"}, ""},
        ScanCase{{"--", "--"}, "[--]"}, ScanCase{{"--revoke", "n"}, "--=revoke [n]"},
        ScanCase{{"--verbose=2", "-l"}, "--=verbose=2 -l"},
        ScanCase{{"-K", "ring", "-u", "me"}, "-K=ring -u=me"}, ScanCase{{"-uq"}, "-u=q"}));

TEST(ScannerBundle, ModifiersAreTakenFromTheRestOfTheBundle) {
  std::string a0 = "owlk", a1 = "-lla", a2 = "x";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  ArgScanner s(3, argv);
  EXPECT_EQ(s.next(), 'l');
  ASSERT_TRUE(s.in_bundle());
  EXPECT_EQ(s.peek_bundle(), 'l');
  s.skip_bundle_char();
  EXPECT_TRUE(s.in_bundle());
  EXPECT_EQ(s.next(), 'a');  // the first letter outside the set is scanned as a letter
  EXPECT_FALSE(s.in_bundle());
  EXPECT_EQ(s.next(), 0);
  EXPECT_STREQ(s.position(), "x");
  EXPECT_EQ(s.next(), -1);
  EXPECT_EQ(s.next(), -1);  // stays at the end
}

TEST(ScannerBundle, ConsumingTheLastLetterMovesOn) {
  std::string a0 = "owlk", a1 = "-ll", a2 = "name";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  ArgScanner s(3, argv);
  EXPECT_EQ(s.next(), 'l');
  ASSERT_TRUE(s.in_bundle());
  s.skip_bundle_char();
  EXPECT_FALSE(s.in_bundle());
  EXPECT_EQ(s.next(), 0);
  EXPECT_STREQ(s.position(), "name");
  EXPECT_EQ(s.next(), -1);
}

}  // namespace
}  // namespace owl

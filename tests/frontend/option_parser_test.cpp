/*
 * Feeds command lines to parse_command_line() and checks how parsing stopped, the status, the
 * options, the plain arguments and the text on standard error. The fixture makes a fresh
 * environment and loads a catalogue whose messages print their own identifiers; parse() then
 * builds an argv, captures stderr and returns everything in one Parsed. A table of cases covers
 * the outcomes, and separate tests cover option values, configuration overrides and the licence
 * text. The last test leaves the parser and checks the table that maps command letters to
 * handlers.
 */
#include "frontend/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/catalogue.h"
#include "env/errors.h"
#include "env/output.h"
#include "frontend/dispatch.h"

namespace owl {
namespace {

struct Parsed {
  ParseOutcome outcome;
  CommandOptions options;
  std::vector<std::string> plain;
  std::string errors;  // what the parser printed on standard error
};

class OptionParser : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.reset(env_create());
    // A fatal failure in SetUp() keeps the test body from running with a null environment.
    ASSERT_NE(env_, nullptr);
    callbacks_.report = ui_report_message;
    // Each message prints its identifier and arguments, so a test sees which one came.
    ASSERT_EQ(catalogue_load_text("[ARGS_INCOMPATABLE]\nus=ARGS_INCOMPATABLE %c %c\n"
                                  "[NO_OUTPUT_FILENAME]\nus=NO_OUTPUT_FILENAME\n"
                                  "[ONLY_ONE_OUTPUT_FILE]\nus=ONLY_ONE_OUTPUT_FILE\n"
                                  "[ONLY_ONE_USERNAME]\nus=ONLY_ONE_USERNAME\n"
                                  "[NO_USERID_SPECIFIED]\nus=NO_USERID_SPECIFIED\n"
                                  "[UNRECOGNIZED_OPTION_CHAR]\nus=UNRECOGNIZED_OPTION_CHAR %c\n"
                                  "[UNRECOGNIZED_OPTION_STRING]\nus=UNRECOGNIZED_OPTION_STRING %s\n"
                                  "[UNRECOGNIZED_OPTION_STRING_DASH]\n"
                                  "us=UNRECOGNIZED_OPTION_STRING_DASH %s\n"),
              0);
    // parse() captures stderr, so the error output has to be pointed at that stream.
    output_set_stream(OUT_ERR, stderr);
  }
  void TearDown() override {
    output_set_stream(OUT_ERR, nullptr);
    catalogue_release();
  }

  Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "owlk");
    // The strings live in the fixture, so an option that points into argv stays valid after the
    // return, until the next parse() replaces them.
    storage_ = args;
    std::vector<char*> argv;
    for (std::string& a : storage_) argv.push_back(a.data());
    // argv ends in a null pointer as it does in main(), and the count passed below leaves it out.
    argv.push_back(nullptr);
    Parsed p;
    std::vector<const char*> plain;
    ::testing::internal::CaptureStderr();
    p.outcome = parse_command_line(static_cast<int>(storage_.size()), argv.data(), p.options, plain,
                                   &callbacks_, &context_, env_.get());
    p.errors = ::testing::internal::GetCapturedStderr();
    // These are copies, so a result's plain arguments outlast the next parse().
    for (const char* a : plain) p.plain.emplace_back(a);
    return p;
  }

  // The count sets the length, so the array need not end in a zero byte.
  static std::string modifiers(const CommandOptions& o) {
    return std::string(o.modifiers, static_cast<size_t>(o.modifier_count));
  }

  EnvHandle env_;
  UiCallbacks callbacks_;
  UiContext context_;
  std::vector<std::string> storage_;
};

// One command line and what is expected of it. A command of 0 means that none had been chosen when
// parsing stopped.
struct ParseCase {
  std::vector<std::string> args;
  ParseStop stop;
  int32_t status;
  char command;
  const char* modifiers;
  std::vector<std::string> plain;
  const char* message = "";  // what the parser itself prints (configuration messages aside)
};

// Joins the fixture to the table, so each row gets a fresh environment and catalogue from SetUp().
class OptionParserCases : public OptionParser, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(OptionParserCases, Outcome) {
  const ParseCase& c = GetParam();
  Parsed p = parse(c.args);
  std::string line;
  for (const std::string& a : c.args) line += a + " ";
  EXPECT_EQ(p.outcome.stop, c.stop) << line;
  EXPECT_EQ(p.outcome.status, c.status) << line;
  EXPECT_EQ(p.options.command, c.command) << line;
  EXPECT_EQ(modifiers(p.options), c.modifiers) << line;
  EXPECT_EQ(p.plain, c.plain) << line;
  // Drops one leading configuration line together with its newline, so "--arm" leaves
  // "UNRECOGNIZED_OPTION_STRING_DASH -arm". Text that does not start with "command line:" is
  // compared whole, and an unexpected extra message therefore fails the case.
  std::string own = p.errors.substr(p.errors.find_first_of('\n') != std::string::npos &&
                                            p.errors.starts_with("command line:")
                                        ? p.errors.find('\n') + 1
                                        : 0);
  EXPECT_EQ(own, c.message) << line;
}

constexpr ParseStop kGo = ParseStop::kContinue;
constexpr ParseStop kUsage = ParseStop::kUsage;
constexpr ParseStop kExit = ParseStop::kExit;

// A second command letter is reported but does not stop parsing: "-la x" keeps l, drops a and ends
// with status 0. An unknown letter stops with 7 and leaves what was set before it, as "-lz" leaves
// l. Order matters for --revokes: after -s it turns the s into a modifier silently, while an -s
// after it gives the same result with a message. After "--" a "-x" is a plain argument, but
// "+armor" is still taken as a setting and does not appear among them.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParserCases,
    ::testing::Values(
        ParseCase{{}, kGo, 0, 0, "", {}}, ParseCase{{"-ll"}, kGo, 0, 'l', "l", {}},
        ParseCase{{"-l", "-l"}, kGo, 0, 'l', "", {}, "ARGS_INCOMPATABLE l l"},
        ParseCase{{"-la", "x"}, kGo, 0, 'l', "", {"x"}, "ARGS_INCOMPATABLE l a"},
        ParseCase{{"-rs", "bob"}, kGo, 0, 'r', "s", {"bob"}},
        ParseCase{{"-ru", "bob"}, kGo, 0, 'r', "u", {"bob"}},
        ParseCase{{"-rsu"}, kGo, 0, 'r', "su", {}},
        ParseCase{{"-xa", "bob"}, kGo, 0, 'x', "a", {"bob"}},
        ParseCase{{"-lllllll"}, kGo, 0, 'l', "llll", {}},  // four places, the rest dropped
        ParseCase{{"-rk", "name"}, kGo, 0, 'r', "k", {"name"}},
        ParseCase{{"-k", "name"}, kUsage, 7, 0, "", {}, "UNRECOGNIZED_OPTION_CHAR k"},
        ParseCase{{"-lz", "name"}, kUsage, 7, 'l', "", {}, "UNRECOGNIZED_OPTION_CHAR z"},
        ParseCase{{"-h", "-l"}, kUsage, 0, 0, "", {}},
        ParseCase{{"-v", "-q", "-c", "a", "b"}, kGo, 0, 'c', "", {"a", "b"}},
        ParseCase{{"-x", "name", "-o"}, kUsage, 7, 'x', "", {"name"}, "NO_OUTPUT_FILENAME"},
        ParseCase{{"-o", "a", "-o", "b"}, kUsage, 7, 0, "", {}, "ONLY_ONE_OUTPUT_FILE"},
        ParseCase{{"-u", "a", "-u", "b"}, kUsage, 7, 0, "", {}, "ONLY_ONE_USERNAME"},
        ParseCase{{"-s", "bob", "-u"}, kUsage, 7, 's', "", {"bob"}, "NO_USERID_SPECIFIED"},
        ParseCase{{"-K"}, kUsage, 7, 0, "", {}},
        ParseCase{{"-K", "a", "-K", "b"}, kUsage, 7, 0, "", {}},
        ParseCase{{"-s", "--revokes", "name"}, kGo, 0, 'k', "s", {"name"}},
        ParseCase{{"--revokes", "-s", "name"}, kGo, 0, 'k', "s", {"name"}, "ARGS_INCOMPATABLE k s"},
        ParseCase{{"--revoke", "name"}, kGo, 0, 'k', "", {"name"}},
        ParseCase{{"--revokex"}, kExit, 7, 0, "", {}, "UNRECOGNIZED_OPTION_STRING_DASH -revokex"},
        ParseCase{{"--revok"}, kExit, 7, 0, "", {}, "UNRECOGNIZED_OPTION_STRING_DASH -revok"},
        ParseCase{{"--version", "-l"}, ParseStop::kVersion, 0, 0, "", {}},
        ParseCase{
            {"--arm", "-x", "name"}, kExit, 7, 0, "", {}, "UNRECOGNIZED_OPTION_STRING_DASH -arm"},
        ParseCase{{"--armor", "-x", "name"}, kGo, 0, 'x', "", {"name"}},
        ParseCase{{"--license"}, kExit, 7, 0, "", {}, licence_text()},
        ParseCase{{"--nonsense"}, kExit, 7, 0, "", {}, "UNRECOGNIZED_OPTION_STRING_DASH -nonsense"},
        ParseCase{{"+nonsense"}, kUsage, 7, 0, "", {}, "UNRECOGNIZED_OPTION_STRING +nonsense"},
        ParseCase{{"-l", "--", "-x", "+armor"}, kGo, 0, 'l', "", {"-x"}},
        ParseCase{{"-l", "+", "x"}, kGo, 0, 'l', "", {"+", "x"}},
        ParseCase{{"-l", "-"}, kGo, 0, 'l', "", {"-"}}));

TEST_F(OptionParser, OutputKeyringAndUserArguments) {
  Parsed p = parse({"-ofile", "-x", "name"});
  EXPECT_STREQ(p.options.output_file, "file");
  p = parse({"-o", "file", "-x", "name"});
  EXPECT_STREQ(p.options.output_file, "file");
  // The lone "-" is taken as the value of -o and not as a plain argument, so only "name" is left
  // over.
  p = parse({"-o", "-", "-x", "name"});
  EXPECT_EQ(p.outcome.stop, ParseStop::kContinue);
  EXPECT_EQ(p.options.output_file, nullptr);  // standard output
  EXPECT_EQ(p.plain, std::vector<std::string>{"name"});
  // Here the values are joined to their letters: "-ume" gives "me" and "-Kring.pkr" gives
  // "ring.pkr".
  p = parse({"-s", "bob", "-ume", "-Kring.pkr", "-q"});
  EXPECT_STREQ(p.options.signing_user_id, "me");
  EXPECT_STREQ(p.options.keyring_file, "ring.pkr");
  EXPECT_TRUE(p.options.quiet);
}

TEST_F(OptionParser, OverridesGoIntoTheEnvAtCommandLinePriority) {
  Parsed p = parse({"--verbose=2", "+armorlines=5", "-l", "--", "+batchmode", "--force"});
  EXPECT_EQ(p.outcome.stop, ParseStop::kContinue);
  // Receives the priority the value was set at, which shows that the 2 came from the command line.
  int32_t pri = 0;
  EXPECT_EQ(env_get_int(env_.get(), ENV_VERBOSE, &pri), 2);
  EXPECT_EQ(pri, PRI_COMMAND_LINE);
  EXPECT_EQ(env_get_int(env_.get(), ENV_ARMORLINES), 5);
  EXPECT_EQ(env_get_int(env_.get(), ENV_BATCHMODE), 1);
  // After "--" a "--force" is a plain argument.
  EXPECT_EQ(env_get_int(env_.get(), ENV_FORCE), 0);
  EXPECT_EQ(p.plain, std::vector<std::string>{"--force"});
}

TEST_F(OptionParser, LicenceTextAndConfigurationMessages) {
  Parsed p = parse({"--license"});
  EXPECT_EQ(p.outcome.stop, ParseStop::kExit);
  EXPECT_NE(p.errors.find(licence_text()), std::string::npos);
  // "arm" begins both "armor" and "armorlines", so it is refused and neither is picked: the armor
  // setting read below is still 0.
  p = parse({"--arm"});
  EXPECT_NE(p.errors.find("command line: ambigious key arm, matches armor and armorlines."),
            std::string::npos)
      << p.errors;
  EXPECT_EQ(env_get_int(env_.get(), ENV_ARMOR), 0);
}

// There is no fixture here, so the test loads and releases the catalogue itself. It takes the
// shipped texts because it looks for words of the real message.
TEST(Dispatch, EveryCommandLetterHasAnEntryAndThoseNotBuiltSayNotAvailable) {
  ASSERT_EQ(catalogue_load_text(catalogue_shipped_text()), 0);
  output_set_stream(OUT_ERR, stderr);
  for (char letter : std::string("acdegklrsx")) {
    const CommandEntry* e = find_command(letter);
    ASSERT_NE(e, nullptr) << letter;
    // An entry that points to the shared fallback would mean the build lacks the command, so the
    // handler's address is what is compared.
    EXPECT_NE(e->handler, &command_not_available) << letter << " is built";
  }
  // The handler for a command a build lacks says so and fails.
  CommandOptions options;
  // The fallback is called directly, since the letters above have handlers of their own. The
  // message must show this letter as "-x".
  options.command = 'x';
  CommandRequest request;
  request.options = &options;
  ::testing::internal::CaptureStderr();
  int32_t rc = command_not_available(request);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, OWLERR_GENERIC);
  EXPECT_NE(err.find("not available"), std::string::npos) << err;
  EXPECT_NE(err.find("-x"), std::string::npos) << err;
  output_set_stream(OUT_ERR, nullptr);
  catalogue_release();
  // These letters have no handler. 0 is what the parser leaves when no command was given, and q
  // and h are options, not commands.
  for (char letter : {'\0', 'b', 'q', 'h'}) {
    CommandOptions options;
    options.command = letter;
    CommandRequest request;
    request.options = &options;
    EXPECT_EQ(dispatch_command(request), OWLERR_UNKNOWN_ARGUMENT) << letter;
  }
}

}  // namespace
}  // namespace owl

/*
 * Feeds settings text to the configuration parser in three ways: a single file line, a
 * command-line override and a whole temporary file. The Config fixture owns the environment that
 * receives the values and installs record as the report callback, which stores each message as
 * formatted text. A test then compares the return code, the message codes in order and the values
 * read back. Priorities decide which value wins: by default file input uses 15 and overrides use
 * 20, and a value preset at 0 gives way to both.
 */
#include "env/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "env/errors.h"

namespace owl {
namespace {

struct Sent {
  int32_t level;
  int32_t code;
  std::string text;  // the message as the report slot would print it
};

// record ignores its UiContext argument and reaches the running fixture through this pointer, so
// it may be called only between SetUp and TearDown.
std::vector<Sent>* g_sent = nullptr;

// Formats the message into memory as it would be printed. open_memstream brings buf and len up to
// date when the stream is flushed or closed, so fclose has to come before they are read. The
// buffer then belongs to the caller, hence the free.
int32_t record(UiContext*, int32_t level, int32_t code, std::span<const ArgDescriptor> args) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  ui_format_message(mem, message_text(code), args);
  std::fclose(mem);
  g_sent->push_back({level, code, std::string(buf, len)});
  std::free(buf);
  return 0;
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent = &sent_;
    env_.reset(env_create());
    ASSERT_NE(env_, nullptr);
    callbacks_.report = record;
  }
  void TearDown() override {
    g_sent = nullptr;
    if (!path_.empty()) std::remove(path_.c_str());
  }

  int32_t file_line(const std::string& line, int32_t priority = 15) {
    return config_parse_line(callbacks_, &context_, env_.get(), line, 1, priority);
  }
  int32_t command_line(const std::string& text, int32_t priority = 20) {
    return config_apply_text(&callbacks_, &context_, env_.get(), text, priority);
  }
  // mkstemp fills in the X characters and creates the file. The stream that writes the contents is
  // a temporary, closed at the end of its statement, so the file is complete before it is read.
  // path_ remembers one name for TearDown to delete, so call this once per test.
  int32_t read_file(const std::string& contents, int32_t priority = 15) {
    char name[] = "/tmp/owlcfgXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << contents;
    return config_read_file(&callbacks_, &context_, env_.get(), path_.c_str(), priority);
  }
  int32_t get(int32_t id) { return env_get_int(env_.get(), id); }
  const char* str(int32_t id) { return env_get_string(env_.get(), id); }
  std::vector<int32_t> codes() const {
    std::vector<int32_t> out;
    for (const Sent& s : sent_) out.push_back(s.code);
    return out;
  }

  EnvHandle env_;
  UiCallbacks callbacks_;
  UiContext context_;
  std::vector<Sent> sent_;
  std::string path_;
};

TEST_F(Config, TableOrderAndFlags) {
  auto table = config_option_table();
  ASSERT_EQ(table.size(), 40u);
  EXPECT_STREQ(table[0].name, "armor");
  EXPECT_STREQ(table[1].name, "armorlines");
  EXPECT_STREQ(table[36].name, "headers");
  EXPECT_STREQ(table[37].name, "format");  // settings of our own follow the classic table
  EXPECT_STREQ(table[38].name, "threads");
  int cmdline_only = 0;
  for (const ConfigOption& row : table) cmdline_only += row.command_line_only;
  EXPECT_EQ(cmdline_only, 6);
}

struct LineCase {
  const char* line;
  int32_t result;
  std::vector<int32_t> codes;
  int32_t id;  // 0: no value checked
  int32_t value;
  const char* message = nullptr;  // first message text, when checked
};

class ConfigLines : public Config, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfigLines, FileLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(file_line(c.line), c.result) << c.line;
  EXPECT_EQ(codes(), c.codes) << c.line;
  // Refused lines are checked as well: after "verbose = 12abc" the value is still 0, so no partial
  // 12 was stored.
  if (c.id != 0) {
    EXPECT_EQ(get(c.id), c.value) << c.line;
  }
  if (c.message != nullptr) {
    ASSERT_FALSE(sent_.empty());
    EXPECT_EQ(sent_[0].text, c.message);
    EXPECT_EQ(sent_[0].level, OWLERR_CONFIG);
  }
}

// A result of 0 together with a code is a warning, and the line does not fail. Numbers out of
// range are clamped: trusted = 300 stores 255. An empty integer reads as 0, which is below the
// minimum of completes_needed, so that row reports 1659 and stores 1. batchmode is a real option
// but reserved for the command line, so a file line gets "unknown keyword". Numbers follow the C
// prefixes: 0x10 is 16 and 010 is 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLines,
    ::testing::Values(
        LineCase{"Armor = on   # use armor", 0, {}, ENV_ARMOR, 1},
        LineCase{"armor=off", 0, {}, ENV_ARMOR, 0}, LineCase{"armor=1", 0, {}, ENV_ARMOR, 1},
        LineCase{"arm=1",
                 OWLERR_CONFIG_BADOPT,
                 {1650},
                 ENV_ARMOR,
                 0,
                 "line 1: ambigious key arm, matches armor and armorlines."},
        LineCase{"armorl = 5", 0, {}, ENV_ARMORLINES, 5},
        LineCase{"verbose = 0x10", 0, {}, ENV_VERBOSE, 16},
        LineCase{"verbose = 010", 0, {}, ENV_VERBOSE, 8},
        LineCase{"tzfix = -3", 0, {}, ENV_TZFIX, -3},
        LineCase{"verbose = 12abc",
                 OWLERR_CONFIG,
                 {1656},
                 ENV_VERBOSE,
                 0,
                 "line 1: Unrecognized argument to integer option verbose: 12abc"},
        LineCase{"verbose =", 0, {}, ENV_VERBOSE, 0},
        LineCase{"verbose = #x",
                 OWLERR_CONFIG,
                 {1657},
                 0,
                 0,
                 "line 1: Missing argument to integer option verbose"},
        LineCase{"trusted = 300",
                 0,
                 {1658},
                 ENV_TRUSTED,
                 255,
                 "line 1: Argument to trusted is too high: 300, max 255"},
        LineCase{"tzfix = -30",
                 0,
                 {1659},
                 ENV_TZFIX,
                 -24,
                 "line 1: Argument to tzfix is too low: -30, min -24"},
        LineCase{"completes_needed =", 0, {1659}, ENV_COMPLETES_NEEDED, 1},
        LineCase{"verbose = 99999999999", 0, {1658}, ENV_VERBOSE, 2147483647},
        LineCase{
            "batchmode = on", 0, {1651}, ENV_BATCHMODE, 0, "line 1: unknown keyword batchmode"},
        LineCase{"nosuchthing = 1", 0, {1651}, 0, 0},
        LineCase{"armor", OWLERR_CONFIG, {1653}, ENV_ARMOR, 0, "line 1: Missing '=' after armor"},
        LineCase{"armor =", 0, {1654}, ENV_ARMOR, 0},
        LineCase{"armor = yes",
                 OWLERR_CONFIG,
                 {1655},
                 ENV_ARMOR,
                 0,
                 "line 1: Unrecognized argument to boolean option armor: yes"},
        LineCase{"   # just a comment", 0, {}, 0, 0}, LineCase{"", 0, {}, 0, 0}));

TEST_F(Config, StringValues) {
  // In quotes, # and double blanks are kept and text after the closing quote is dropped. Without
  // quotes the value ends at a tab or a comment and loses its trailing blanks, so "tab\tinside"
  // stores just "tab".
  EXPECT_EQ(file_line("myname = \"Alice # and  Bob\" trailing ignored"), 0);
  EXPECT_STREQ(str(ENV_MYNAME), "Alice # and  Bob");
  EXPECT_EQ(file_line("myname = plain value  # comment"), 0);
  EXPECT_STREQ(str(ENV_MYNAME), "plain value");
  EXPECT_EQ(file_line("myname = tab\tinside"), 0);
  EXPECT_STREQ(str(ENV_MYNAME), "tab");
  EXPECT_EQ(file_line("myname = two words\t# comment"), 0);
  EXPECT_STREQ(str(ENV_MYNAME), "two words");
  EXPECT_EQ(file_line("myname = \"tab\tkept\""), 0);
  EXPECT_STREQ(str(ENV_MYNAME), "tab\tkept");
  EXPECT_TRUE(sent_.empty());

  // With no closing quote the line is refused and the previous value stays.
  EXPECT_EQ(file_line("myname = \"open quote  "), OWLERR_CONFIG);
  ASSERT_EQ(codes(), std::vector<int32_t>{1652});
  EXPECT_EQ(sent_[0].text, "line 1: unterminated string \"open quote");
  EXPECT_STREQ(str(ENV_MYNAME), "tab\tkept");
}

TEST_F(Config, StringLengthLimit) {
  EXPECT_EQ(file_line("comment = " + std::string(69, 'c')), 0);
  EXPECT_EQ(std::string(str(ENV_COMMENT)), std::string(69, 'c'));
  // 69 characters is the longest comment accepted. One more is refused as a whole, not cut to fit,
  // and the earlier value stays.
  EXPECT_EQ(file_line("comment = " + std::string(70, 'd')), OWLERR_CONFIG);
  ASSERT_EQ(codes(), std::vector<int32_t>{1661});
  EXPECT_EQ(sent_[0].text, "line 1: Argument to comment is too long 69");
  EXPECT_EQ(std::string(str(ENV_COMMENT)), std::string(69, 'c'));
}

TEST_F(Config, CharsetAndRefusedStrings) {
  EXPECT_EQ(file_line("charset = EBCDIC"), 0);
  EXPECT_STREQ(str(ENV_CHARSET), "EBCDIC");
  EXPECT_EQ(file_line("charset = klingon"), OWLERR_CONFIG);
  ASSERT_EQ(codes(), std::vector<int32_t>{1662});
  EXPECT_EQ(sent_[0].text, "line 1: Invalid argument to string option charset: klingon");
  EXPECT_STREQ(str(ENV_CHARSET), "EBCDIC");

  // A system-file string cannot replace a program-computed file name.
  sent_.clear();
  ASSERT_EQ(env_set_string(env_.get(), ENV_PUBRING, "/home/u/.owl/pubring.pkr", 10), 0);
  // Priority 6 is below the 10 used to set the name, and for a string this is an error with
  // message 1662. The integer further down also loses to a higher priority, but the call returns 0
  // in silence.
  EXPECT_EQ(file_line("pubring = /etc/pubring.pkr", 6), OWLERR_CONFIG);
  EXPECT_EQ(codes(), std::vector<int32_t>{1662});
  EXPECT_STREQ(str(ENV_PUBRING), "/home/u/.owl/pubring.pkr");
  // An integer at a lower priority is dropped without a message.
  sent_.clear();
  ASSERT_EQ(env_set_int(env_.get(), ENV_VERBOSE, 2, 20), 0);
  EXPECT_EQ(file_line("verbose = 5", 15), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(get(ENV_VERBOSE), 2);
}

TEST_F(Config, CommandLineMode) {
  // A bare boolean name means on here, while in a file it is an error for the missing '='.
  EXPECT_EQ(command_line("batchmode"), 0);
  EXPECT_EQ(get(ENV_BATCHMODE), 1);
  EXPECT_EQ(command_line("lic"), 0);  // unique prefix of license
  EXPECT_EQ(get(ENV_LICENSE), 1);
  EXPECT_EQ(command_line("armor"), 0);
  EXPECT_EQ(get(ENV_ARMOR), 1);
  EXPECT_EQ(command_line("verbose=2"), 0);
  EXPECT_EQ(get(ENV_VERBOSE), 2);
  int32_t pri = 0;
  env_get_int(env_.get(), ENV_VERBOSE, &pri);
  EXPECT_EQ(pri, 20);
  EXPECT_TRUE(sent_.empty());

  EXPECT_EQ(command_line("arm"), OWLERR_CONFIG_BADOPT);
  // An unknown name fails on the command line, though a file line with one returns 0.
  EXPECT_EQ(command_line("revokex"), OWLERR_CONFIG_BADOPT);
  EXPECT_EQ(command_line("verbose"), OWLERR_CONFIG);  // integers need a value
  EXPECT_EQ(command_line("armor junk"), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1650, 1651, 1653, 1653}));
  EXPECT_EQ(sent_[1].text, "line 0: unknown keyword revokex");
}

// An override that a settings file would refuse, or that names or sets nothing, is
// reported and fails like an unknown name; it never vanishes as a blank line would.
TEST_F(Config, CommandLineOverridesThatSetNothingAreErrors) {
  struct Case {
    std::string text;
    int32_t result;
    int32_t message;
  };
  // The first five rows leave no option name, so they share 1651. The newline in "verbose=1\n"
  // counts as a bad character here, because an override is one text and not a line cut from a
  // file.
  const Case cases[] = {
      {"", OWLERR_CONFIG_BADOPT, 1651},
      {" ", OWLERR_CONFIG_BADOPT, 1651},
      {"=1", OWLERR_CONFIG_BADOPT, 1651},
      {"=", OWLERR_CONFIG_BADOPT, 1651},
      {"#verbose=1", OWLERR_CONFIG_BADOPT, 1651},
      {"\x01verbose=1", OWLERR_CONFIG, 1665},
      {"verbose=1\n", OWLERR_CONFIG, 1665},
      {"myname=caf\xc3\xa9", OWLERR_CONFIG, 1665},
      {"verbose=", OWLERR_CONFIG, 1657},
      {"verbose= #", OWLERR_CONFIG, 1657},
      {"armor=", OWLERR_CONFIG, 1654},
  };
  // Preset at priority 0, the value 5 would give way to an override that got through, so finding 5
  // after the loop proves that none did.
  ASSERT_EQ(env_set_int(env_.get(), ENV_VERBOSE, 5, 0), 0);
  for (const Case& c : cases) {
    sent_.clear();
    EXPECT_EQ(command_line(c.text), c.result) << c.text;
    EXPECT_EQ(codes(), std::vector<int32_t>{c.message}) << c.text;
  }
  EXPECT_EQ(get(ENV_VERBOSE), 5);  // none of them set anything
  EXPECT_EQ(str(ENV_MYNAME), nullptr);
  sent_.clear();
  command_line("\x01x");
  EXPECT_EQ(sent_[0].text, "line 0: Bad Character\n\\1x\nOffset 0");  // the byte shown escaped
  // The same texts in a file keep their file meaning: an empty integer is 0, silently.
  EXPECT_EQ(file_line("verbose="), 0);
  EXPECT_EQ(get(ENV_VERBOSE), 0);
  EXPECT_EQ(file_line("=1"), 0);
}

TEST_F(Config, MissingCallbacks) {
  UiCallbacks empty;
  EXPECT_EQ(config_apply_text(nullptr, &context_, env_.get(), "armor", 20), OWLERR_UI_INVALID);
  EXPECT_EQ(config_apply_text(&empty, &context_, env_.get(), "armor", 20), OWLERR_UI_INVALID);
  // The callback check comes before the missing file matters: with a report callback this path
  // would return 0, as MissingFileIsNotAnError shows.
  EXPECT_EQ(config_read_file(&empty, &context_, env_.get(), "/nonexistent", 15), OWLERR_UI_INVALID);
}

TEST_F(Config, MissingFileIsNotAnError) {
  EXPECT_EQ(config_read_file(&callbacks_, &context_, env_.get(), "/nonexistent/owl.cfg", 15), 0);
  ASSERT_EQ(codes(), std::vector<int32_t>{1663});
  EXPECT_EQ(sent_[0].text, "Cannot open configuration file /nonexistent/owl.cfg");
}

TEST_F(Config, FileCountsErrorsAndStopsAtThree) {
  EXPECT_EQ(read_file("armor = on\nnosuch = 1\narm=1\nverbose = x\nbatchmode = 1\n"
                      "armor\ncompletes_needed = 3\nmarginals_needed = 3\n"),
            OWLERR_CONFIG);
  // The unknown keywords are reported but not counted; reading stops at the third error.
  EXPECT_EQ(codes(), (std::vector<int32_t>{1651, 1650, 1656, 1651, 1653, 1666}));
  EXPECT_EQ(sent_[1].text, "line 3: ambigious key arm, matches armor and armorlines.");
  EXPECT_EQ(sent_.back().text, "Processing halted after 3 errors");
  EXPECT_EQ(get(ENV_ARMOR), 1);
  EXPECT_EQ(get(ENV_COMPLETES_NEEDED), 1);  // after the stop: untouched
}

TEST_F(Config, FileWithFewerErrorsReportsTheCount) {
  // Lines end in CR LF, the empty line is skipped, and the last line is read though no line end
  // follows it. One error makes the whole result OWLERR_CONFIG, yet the valid lines around it take
  // effect.
  EXPECT_EQ(read_file("verbose = 2\r\narmor = maybe\r\n\r\n  completes_needed = 3"), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1655, 1667}));
  EXPECT_EQ(sent_[0].text, "line 2: Unrecognized argument to boolean option armor: maybe");
  EXPECT_EQ(sent_.back().text, "1 error(s) detected");
  EXPECT_EQ(get(ENV_VERBOSE), 2);
  EXPECT_EQ(get(ENV_COMPLETES_NEEDED), 3);
}

TEST_F(Config, LineLengthLimit) {
  // 129 characters after the leading blanks are read; 130 are too long.
  std::string ok = "myname = " + std::string(120, 'a');
  // "myname = " is 9 characters, and 9 + 120 = 129 is the limit. The blanks before and after the
  // text in the file below do not push it over.
  ASSERT_EQ(ok.size(), 129u);
  std::string longer = "myname = " + std::string(121, 'b');
  EXPECT_EQ(read_file("    " + ok + "   \n" + longer + "\nverbose = 3\n"), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1664, 1667}));
  EXPECT_EQ(sent_[0].text, "line 2: Line too long " + longer.substr(0, 129));
  EXPECT_EQ(std::string(str(ENV_MYNAME)), std::string(120, 'a'));
  EXPECT_EQ(get(ENV_VERBOSE), 3);  // reading goes on with the next line
}

TEST_F(Config, BadCharacterReportsItsOffset) {
  EXPECT_EQ(read_file("  myname = caf\xe9\n"), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1665, 1667}));
  // The offset counts from 0 after the leading blanks are dropped: 9 for "myname = " plus 3 for
  // "caf" is 12. Byte 0xE9 is 233, which is 351 in octal.
  EXPECT_EQ(sent_[0].text, "line 1: Bad Character\nmyname = caf\\351\nOffset 12");  // shown escaped
  EXPECT_EQ(str(ENV_MYNAME), nullptr);
}

TEST_F(Config, EndOfFileMarkEndsTheFile) {
  // Byte 0x1A ends the file. The text before it on the same line is still applied, and the second
  // line is not.
  EXPECT_EQ(read_file("verbose = 4\x1a\nverbose = 5\n"), 0);
  EXPECT_EQ(get(ENV_VERBOSE), 4);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Config, ALineIsDiscardedOnlyUpToItsBound) {
  // 129 characters fill the buffer, 4096 more are discarded: the line is too long, and
  // what follows is read as the next line (here too long again), then reading goes on.
  const std::string endless = "myname = " + std::string(120 + kConfigMaxDiscard + 200, 'x');
  EXPECT_EQ(read_file(endless + "\nverbose = 7\n"), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1664, 1664, 1667}));
  EXPECT_EQ(sent_[1].text, "line 2: Line too long " + std::string(129, 'x'));
  EXPECT_EQ(get(ENV_VERBOSE), 7);
}

TEST_F(Config, AFileIsReadOnlyUpToItsBound) {
  // Beyond the bound the file is not read on; the line cut there is too long.
  std::string lines;
  while (lines.size() <= kConfigMaxFileBytes) lines += "verbose = 3\n";
  lines += "armor = off\n";
  // Preset at priority 0, armor would turn off if the last line were read at 15, so a final value
  // of 1 proves that it was not.
  ASSERT_EQ(env_set_int(env_.get(), ENV_ARMOR, 1, 0), 0);
  EXPECT_EQ(read_file(lines), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1664, 1667}));
  EXPECT_EQ(get(ENV_VERBOSE), 3);
  EXPECT_EQ(get(ENV_ARMOR), 1);
  // A name that leads to an endless stream ends after three such lines.
  sent_.clear();
  // This device supplies zero bytes without a line end. The discard bound cuts the stream into
  // lines that are too long, and the third such error halts the reading.
  EXPECT_EQ(config_read_file(&callbacks_, &context_, env_.get(), "/dev/zero", 15), OWLERR_CONFIG);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1664, 1664, 1664, 1666}));
}

}  // namespace
}  // namespace owl

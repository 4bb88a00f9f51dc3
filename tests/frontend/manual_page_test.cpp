// The manual pages: they cover every command, setting, environment variable, exit status
// and listing mark of the program, and `cmake --install` puts them in place with the
// programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "env/config.h"
#include "frontend/dispatch.h"

namespace owl {
namespace {

namespace fs = std::filesystem;

// The two parent_path() calls climb from the data directory to the root that holds man/ and
// README.md, so the data directory must lie exactly two levels down and be given without a
// trailing slash, which would use up one call.
const fs::path kSource = fs::path(OWL_TEST_DATA_DIR).parent_path().parent_path();

// A file that cannot be opened gives an empty string and no error, so the tests check for content
// themselves.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a page's section (from ".SH NAME" to the next ".SH").
std::string section(const std::string& page, const std::string& name) {
  // The newlines on both sides make the heading match as a whole line. A missing section gives an
  // empty string, in which in_bold() finds nothing.
  const size_t from = page.find("\n.SH " + name + "\n");
  if (from == std::string::npos) return "";
  // Starting at from + 1 steps over the newline that opens this heading; from itself would find
  // the same heading again and give an empty section.
  const size_t to = page.find("\n.SH ", from + 1);
  return page.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Whether a troff line of the text sets word in bold (".B word", ".BR a ", " word ...",
// ".RB ( a ", " word )").
bool in_bold(const std::string& text, const std::string& word) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(".B ") && !line.starts_with(".BR ") && !line.starts_with(".RB ")) continue;
    std::string unescaped;
    for (size_t i = 0; i < line.size(); ++i) {
      // Only the backslash is dropped; the dash is added on the next turn, so ".B \-xa" is
      // searched as ".B -xa".
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;  // "\-" is "-"
      unescaped += line[i];
    }
    // word goes into the pattern as it is, so a caller must escape characters special to a regex.
    // The delimiters on both sides keep "-r" from being found in "-rk".
    if (std::regex_search(unescaped, std::regex("(^|[ \"])" + word + "([ \",]|$)"))) return true;
  }
  return false;
}

TEST(ManualPage, OwlkCoversCommandsSettingsEnvironmentAndMarks) {
  const std::string page = slurp(kSource / "man" / "owlk.1");
  ASSERT_FALSE(page.empty());
  const std::string commands = section(page, "COMMANDS");
  for (const CommandEntry& e : command_table()) {
    // The letter k is reached by two long options and not by "-k", so both spellings are looked
    // for instead.
    if (e.letter == 'k') {
      EXPECT_TRUE(in_bold(commands, "--revoke")) << "--revoke";
      EXPECT_TRUE(in_bold(commands, "--revokes")) << "--revokes";
      continue;
    }
    EXPECT_TRUE(in_bold(commands, std::string("-") + e.letter)) << "command -" << e.letter;
  }
  for (const char* other : {"-ll", "-xa", "-rk", "-ru", "-rs", "-h", "--help", "--version", "--license"}) {
    EXPECT_TRUE(in_bold(page, other)) << other;
  }
  const std::string settings = section(page, "SETTINGS");
  for (const ConfigOption& o : config_option_table()) {
    EXPECT_TRUE(in_bold(settings, o.name)) << "setting " << o.name;
  }
  const std::string environment = section(page, "ENVIRONMENT");
  for (const char* var : {"OWLPATH", "HOME", "OWLSYSDIR", "OWLUPATH", "TMP"}) {
    EXPECT_TRUE(in_bold(environment, var)) << var;
  }
  const std::string listing = section(page, "THE LISTING");
  for (const char* mark : {"pub", "sec", "sec+", "pub+", "pub@", "sec@", "sub", "uid", "f20", "f16", "sig", "SIG",
                           "ret", "sig!", "sig*", "sig?", "*REVOKED*", "retired", "revoked", "untrusted",
                           "marginal", "complete", "ultimate", "invalid", "undefined"}) {
    // Unescaped, the "+" of "sec+" would repeat the c, and a plain "sec" in the page would satisfy
    // the check. Escaped, the pattern is "sec\+".
    std::string escaped;
    for (char ch : std::string(mark)) {
      if (std::string("+*?@!").find(ch) != std::string::npos) escaped += '\\';
      escaped += ch;
    }
    EXPECT_TRUE(in_bold(listing, escaped)) << "mark " << mark;
  }
  for (const char* file : {"pubring.pkr", "secring.skr", "randseed.bin", "owl.cfg", "pubring.bak", "pubring.lck"}) {
    EXPECT_NE(section(page, "FILES").find(file), std::string::npos) << file;
  }
}

// Every exit status of README.md's table is in the page's, and no other.
TEST(ManualPage, OwlkExitStatusesAreThoseOfTheReadme) {
  const std::string readme = slurp(kSource / "README.md");
  const size_t from = readme.find("\n## Exit statuses\n");
  ASSERT_NE(from, std::string::npos);
  // A "### " heading does not end this part, since the search wants a space after two marks. When
  // no heading follows, npos - from still reaches past the end and substr() takes the rest.
  const std::string table = readme.substr(from, readme.find("\n## ", from + 1) - from);
  std::set<int> documented, in_page;
  // The match stops at the second bar and leaves the line's newline for the next match, so
  // adjacent rows are found too; rows without a number drop out.
  const std::regex row(R"(\n\| (\d+) \|)");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    documented.insert(std::stoi((*it)[1]));
  }
  const std::string statuses = section(slurp(kSource / "man" / "owlk.1"), "EXIT STATUS");
  const std::regex item(R"(\n\.TP\n\.B (\d+)\n)");
  for (auto it = std::sregex_iterator(statuses.begin(), statuses.end(), item); it != std::sregex_iterator(); ++it) {
    in_page.insert(std::stoi((*it)[1]));
  }
  // Two empty sets would compare equal, so this catches a README whose rows the pattern no longer
  // matches.
  EXPECT_FALSE(documented.empty());
  EXPECT_EQ(in_page, documented);
}

// owle's page: every option in bold, and the same exit statuses as its README table.
TEST(ManualPage, OwleOptionsAndStatusesAreThoseOfTheReadme) {
  const std::string page = slurp(kSource / "man" / "owle.1");
  ASSERT_FALSE(page.empty());
  const std::string options = section(page, "OPTIONS");
  // The raw troff text is searched here, so the pattern wants the dash as "\-"; in_bold() would
  // not do, because it skips ".BI" lines.
  for (const char* option : {"a", "t", "s", "u", "c", "r", "o", "h"}) {
    // An item of its own: ".B \-a", ".BI \-u " userid"", ".BR \-h ", " ...".
    EXPECT_TRUE(std::regex_search(options, std::regex(std::string(R"(\n\.(B|BI|BR) \\-)") + option + "[ \n]"))) << option;
  }
  const std::string readme = slurp(kSource / "README.md");
  const size_t from = readme.find("\n### Encrypting files: owle\n");
  ASSERT_NE(from, std::string::npos);
  const std::string part = readme.substr(from, readme.find("\n#", from + 1) - from);
  std::set<int> documented, in_page;
  const std::regex row(R"(\n\| ([\d, ]+) \|)");
  const std::regex number(R"(\d+)");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), row); it != std::sregex_iterator(); ++it) {
    // cell is a named copy because the inner iterator refers to the string it walks. A cell "1, 2"
    // adds both 1 and 2.
    const std::string cell = (*it)[1];
    for (auto n = std::sregex_iterator(cell.begin(), cell.end(), number); n != std::sregex_iterator(); ++n) {
      documented.insert(std::stoi((*n)[0]));
    }
  }
  const std::string statuses = section(page, "EXIT STATUS");
  const std::regex item(R"(\n\.B (\d+)\n)");
  for (auto it = std::sregex_iterator(statuses.begin(), statuses.end(), item); it != std::sregex_iterator(); ++it) {
    in_page.insert(std::stoi((*it)[1]));
  }
  EXPECT_FALSE(documented.empty());
  EXPECT_EQ(in_page, documented);
}

TEST(ManualPage, InstallPutsProgramsAndPagesInPlace) {
  // mkdtemp() writes the name over the X's, so this must be an array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/owlk-install-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path prefix = tmpl;
  const std::string cmd = "cmake --install '" + std::string(OWL_BINARY_DIR) + "' --prefix '" + prefix.string() +
                          "' >/dev/null 2>&1";
  // A failed install does not end the test: the missing files are still named and the directory is
  // still removed.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* file : {"bin/owlk", "bin/owldump", "share/man/man1/owlk.1", "share/man/man1/owldump.1",
                           "share/owl/lang50.txt", "bin/owls", "bin/owlv", "share/man/man1/owls.1",
                           "share/man/man1/owlv.1", "bin/owle", "share/man/man1/owle.1"}) {
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  }
  EXPECT_EQ(slurp(prefix / "share/man/man1/owlk.1"), slurp(kSource / "man" / "owlk.1"));
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace owl

// File names and command-line words in messages are shown as user IDs are: bytes that could
// drive a terminal come out as escapes, through the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/owlk_run_util.h"

namespace owl {
namespace {

using testing::OwlkHome;
using testing::OwlkRun;

// Every byte a terminal could act on: controls other than the line break, DEL, and the
// bytes of 8-bit control sequences.
bool drives_terminal(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  return false;
}

struct ShownCase {
  std::vector<std::string> args;  // "@" stands for the home directory
  std::string says;               // on standard error, "@" again the home directory
  std::string keys_as = "";       // a key file put into the home under this name
  int status = -1;                // -1: any failure
  std::string lists = "";         // on standard output
};

TEST(ShownNames, MessagesEscapeFileNamesAndOptions) {
  const std::vector<ShownCase> cases = {
      // A key file named with a colour sequence, a clear-screen sequence, a line break.
      {{"-a", "@/x\x1b[31mred"}, "The key file \"@/x\\33[31mred\" cannot be read"},
      {{"-a", "@/a\nb\tc\x7f"}, "\"@/a\\nb\\tc\\177\""},
      // Invalid UTF-8, and a digit after an escape (three octal digits keep it apart).
      {{"+charset=utf-8", "-a", "@/a\xff\xfe" "1"}, "\"@/a\\377\\3761\""},
      // Valid UTF-8 stands where UTF-8 is shown and is escaped where it is not; a C1 control
      // (CSI as U+009B) and a right-to-left override never stand.
      {{"+charset=utf-8", "-a", "@/caf\xc3\xa9"}, "\"@/caf\xc3\xa9\""},
      {{"-a", "@/caf\xc3\xa9"}, "\"@/caf\\303\\251\""},
      {{"+charset=utf-8", "-a", "@/\xc2\x9b" "2J"}, "\"@/\\302\\233\x32J\""},
      {{"+charset=utf-8", "-a", "@/\xe2\x80\xae" "cod.exe"}, "\"@/\\342\\200\\256cod.exe\""},
      // A backslash stands as it is: what was escaped already is not escaped again.
      {{"-a", "@/back\\slash"}, "\"@/back\\slash\""},
      // A keyring named on the command line, and the words of options and settings.
      {{"-K", "@/\x1b[2Jzz", "-l"}, "The keyring @/\\33[2Jzz does not exist."},
      {{"-\x1b[2J"}, "Unrecognized option: -\\33"},
      {{"+\x01x=3", "-l"}, "\\1x"},
      // A key file that can be read: the report names it the same way.
      {{"-a", "@/k\x1b[1m.pkr"}, "Keys added successfully.", "k\x1b[1m.pkr", 0, "Key ring: '@/k\\33[1m.pkr'"},
  };
  for (const ShownCase& c : cases) {
    OwlkHome home;
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a.starts_with("@")) a.replace(0, 1, home.dir().string());
    std::string says = c.says;
    for (size_t at; (at = says.find('@')) != std::string::npos;) says.replace(at, 1, home.dir().string());
    if (!c.keys_as.empty()) home.put("frontend/all-public.pkr", c.keys_as);
    const OwlkRun run = home.run(args);
    SCOPED_TRACE(c.says);
    if (c.status < 0) {
      EXPECT_NE(run.status, 0);
    } else {
      EXPECT_EQ(run.status, c.status);
    }
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    std::string lists = c.lists;
    for (size_t at; (at = lists.find('@')) != std::string::npos;) lists.replace(at, 1, home.dir().string());
    EXPECT_NE(run.out.find(lists), std::string::npos) << run.out;
    EXPECT_FALSE(drives_terminal(run.err)) << run.err;
    EXPECT_FALSE(drives_terminal(run.out)) << run.out;
  }
}

}  // namespace
}  // namespace owl

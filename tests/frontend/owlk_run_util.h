// Runs the built owlk program in a fresh home directory of its own (OWLPATH and HOME
// point there), with keyring files copied in from tests/data.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace owl::testing {

/// In a forked child: the environment of a fresh home (OWLPATH and HOME there, no other
/// settings directories, TZ=UTC, LC_ALL=C, the home the working directory), then the
/// built program of src/frontend with args. Never returns.
[[noreturn]] void exec_in_home(const std::filesystem::path& home, const std::string& program,
                               const std::vector<std::string>& args);

struct OwlkRun {
  int status = -1;   // exit status, or -1 when the program did not exit normally
  std::string out;   // standard output (on a terminal: everything the terminal showed)
  std::string err;   // standard error (empty on a terminal)
};

class OwlkHome {
 public:
  OwlkHome();
  ~OwlkHome();
  OwlkHome(const OwlkHome&) = delete;
  OwlkHome& operator=(const OwlkHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  /// Copies tests/data/<data_file> into the home as name (pubring.pkr, secring.skr ...).
  void put(const std::string& data_file, const std::string& name);
  /// Concatenates several data files into one file of the home.
  void put_all(const std::vector<std::string>& data_files, const std::string& name);

  /// Runs owlk with args; standard input is a pipe holding input, then closed.
  OwlkRun run(const std::vector<std::string>& args, const std::string& input = "") const;
  /// Runs owlk on a pseudo-terminal (standard input, output and error): waits until the
  /// terminal shows wait_for, types typed, and collects everything the terminal showed.
  OwlkRun run_on_terminal(const std::vector<std::string>& args, const std::string& wait_for,
                          const std::string& typed) const;

  /// One step of a terminal dialogue: wait until the terminal shows wait_for (after what
  /// the previous step waited for), then type typed. With keep_typing, typed is typed
  /// again every few milliseconds until the terminal shows until (keystroke entropy).
  struct TerminalStep {
    std::string wait_for;
    std::string typed;
    bool keep_typing = false;
    std::string until;
  };
  /// Runs owlk on a pseudo-terminal through the steps, then collects the rest.
  OwlkRun run_terminal_dialogue(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps) const;

  /// Runs owlk with standard input from /dev/null; once standard error shows wait_for,
  /// reads the process's command line (NUL bytes as blanks) into *cmdline and sends it
  /// signal_number.
  OwlkRun run_and_signal(const std::vector<std::string>& args, const std::string& wait_for, int signal_number,
                         std::string* cmdline) const;

 private:
  std::filesystem::path dir_;
};

/// The bytes of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& p);

}  // namespace owl::testing

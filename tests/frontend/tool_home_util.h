// Runs the built suite programs (owle, owls, owlv, owlk) in a fresh home directory of
// their own (OWLPATH and HOME point there), with keyring files put together from
// tests/data, no terminal, the pass phrases on descriptor 3.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace owl::testing {

struct ToolResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

class SuiteHome {
 public:
  /// pubrings and secrets: files under tests/data, joined into pubring.pkr and secring.skr.
  SuiteHome(const std::vector<std::string>& pubrings, const std::vector<std::string>& secrets);
  ~SuiteHome();
  SuiteHome(const SuiteHome&) = delete;
  SuiteHome& operator=(const SuiteHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path at(const std::string& name) const { return dir_ / name; }

  struct Run {
    std::string input;  // standard input (a pipe), unless stdin_file is set
    std::filesystem::path stdin_file;
    std::string phrases;                // descriptor 3 (+passphrasefd=3 is put first), unless
    bool phrase_fd = true;              //   phrase_fd is false
    std::filesystem::path stdout_file;  // standard output goes there instead of into out
  };
  /// Runs program (a file name in the build's src/frontend) with args in the home.
  ToolResult run(const std::string& program, const std::vector<std::string>& args,
                 const Run& how) const;
  ToolResult run(const std::string& program, const std::vector<std::string>& args,
                 const std::string& phrases = "", const std::string& input = "") const;
  /// Runs program with standard input a pipe: writes first, waits until standard error
  /// shows wait_for, sends it signal_number, then writes rest and closes the pipe. With
  /// rest empty the pipe stays open until the program ends (killed after ten seconds).
  ToolResult run_interrupted(const std::string& program, const std::vector<std::string>& args,
                             const std::string& phrases, const std::string& first,
                             const std::string& wait_for, int signal_number,
                             const std::string& rest) const;
  /// As run_interrupted, with what to wait for and send spelled out: standard error
  /// showing wait_for (when not empty) and then a file of the home whose name starts with
  /// wait_file and is longer (a temporary file being written; when not empty); the signal
  /// sent `times` times in a row.
  struct Stop {
    std::string wait_for;
    std::string wait_file;
    int signal_number = 2;
    int times = 1;
  };
  ToolResult run_stopped(const std::string& program, const std::vector<std::string>& args,
                         const std::string& phrases, const std::string& first, const Stop& stop,
                         const std::string& rest) const;

  /// Runs program on a pseudo-terminal (its controlling terminal and standard error;
  /// standard output goes to a file, read into out): for each step waits until the
  /// terminal shows the first text, then types the second. With data_on_stdin, standard
  /// input is a pipe holding data, else the terminal. err is what the terminal showed.
  struct Step {
    std::string wait_for;
    std::string typed;
  };
  ToolResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<Step>& steps, bool data_on_stdin = false,
                             const std::string& data = "") const;

 private:
  pid_t start(const std::string& program, const std::vector<std::string>& args, const Run& how,
              int* input) const;
  ToolResult finish(pid_t pid, const Run& how) const;

  std::filesystem::path dir_;
};

/// Writes bytes to p (replacing it).
void write_bytes(const std::filesystem::path& p, const std::string& bytes);

/// Text with what canonical text and clear-signing must get right: CR LF and LF line
/// ends, trailing blanks, lines that start with "-" and with "From ".
inline const std::string kSampleText = "first line  \r\n-- a dash line\nFrom the start\t \nlast line\n";
/// text with every line end a CR LF (one that is already stays as it is).
std::string canonical_text(const std::string& text);

}  // namespace owl::testing

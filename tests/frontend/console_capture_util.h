// For tests of dialogues: loads the shipped catalogue, sends every output level to one
// temporary file, and feeds the console from a pipe holding the given answers.
#pragma once

#include <cstdio>
#include <string>

namespace owl::testing {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  /// The console reads text (then end of input); what was printed so far is dropped.
  void answer(const std::string& text);
  /// Everything printed at any level since the last answer().
  std::string printed();

 private:
  std::FILE* out_ = nullptr;
  int fd_ = -1;
};

}  // namespace owl::testing

/*
 * Plays the user for dialogue tests, with a pipe as the keyboard and one temporary file as the
 * screen. Levels and console input are process-wide, so only one instance should live at a time.
 */
#include "frontend/console_capture_util.h"

#include <unistd.h>

#include <stdexcept>

#include "app/console.h"
#include "env/catalogue.h"
#include "env/output.h"

namespace owl::testing {

ConsoleCapture::ConsoleCapture() {
  if (catalogue_load_text(catalogue_shipped_text()) != 0) throw std::runtime_error("catalogue");
  out_ = std::tmpfile();
  if (out_ == nullptr) throw std::runtime_error("tmpfile");
  for (int level = 0; level < kOutputLevels; ++level) output_set_stream(level, out_);
}

ConsoleCapture::~ConsoleCapture() {
  for (int level = 0; level < kOutputLevels; ++level) output_set_stream(level, nullptr);
  std::fclose(out_);
  console_set_input(STDIN_FILENO);
  if (fd_ >= 0) close(fd_);
}

void ConsoleCapture::answer(const std::string& text) {
  if (fd_ >= 0) close(fd_);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Nobody reads yet, so the text must fit the pipe's buffer or this would block.
  if (write(fds[1], text.data(), text.size()) != ssize_t(text.size())) throw std::runtime_error("write");
  close(fds[1]);
  fd_ = fds[0];
  console_set_input(fd_);
  // Without going back to the start, output after the truncation would follow a gap of zero bytes.
  std::rewind(out_);
  if (ftruncate(fileno(out_), 0) != 0) throw std::runtime_error("ftruncate");
}

std::string ConsoleCapture::printed() {
  std::fflush(out_);
  std::string s;
  std::rewind(out_);
  for (int c; (c = std::fgetc(out_)) != EOF;) s += char(c);
  return s;
}

}  // namespace owl::testing

/*
 * Shows numbered candidates and reads the user's pick, repeating the question until parse_choice
 * yields a number within range or the input ends.
 */
#include "frontend/candidate_choice.h"

#include "app/console.h"
#include "env/output.h"

namespace owl {

namespace {

// A decimal number with optional blanks around it; -1 for anything else.
long parse_choice(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  long value = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Growth stops once value reaches seven digits, so it cannot exceed 9999999 and a long run of
    // digits cannot overflow; a capped number is still far above any count.
    if (value < 1000000) value = value * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (digits == 0 || i != text.size()) return -1;
  return value;
}

}  // namespace

int choose_candidate(std::string_view heading, size_t count, const ShowCandidate& show,
                     size_t* chosen) {
  if (count == 0) return 0;
  if (count > kMaxCandidates) count = kMaxCandidates;
  if (count >= 2) {
    (void)print_fmt_qry(0, "%s\n 1) ", heading);
    show(0);
    for (size_t i = 1; i < count; ++i) {
      (void)print_fmt_qry(0, "%2d) ", static_cast<int>(i + 1));
      show(i);
    }
  }
  // The list is shown even when it is then refused: 50 candidates are printed, followed by the
  // error.
  if (count >= kMaxCandidates) {
    (void)print_msg_err(0, 0, "TOO_MANY_MATCHES");
    return -1;
  }
  if (count == 1) {
    show(0);
    if (chosen != nullptr) *chosen = 0;
    return 1;
  }
  // INVALID_SELECTION asks again itself.
  (void)print_msg_qry(0, "CHOOSE_ONE_ABOVE");
  for (;;) {
    char line[32];
    size_t n = read_line(line, sizeof line, true);
    long number = parse_choice(std::string_view(line, n));
    if (number >= 1 && static_cast<size_t>(number) <= count) {
      if (chosen != nullptr) *chosen = static_cast<size_t>(number - 1);
      return static_cast<int>(count);
    }
    // Checked after the parse, so a valid number on the last line of input still counts.
    if (console_input_ended()) return 0;
    (void)print_msg_qry(0, "INVALID_SELECTION");
  }
}

}  // namespace owl

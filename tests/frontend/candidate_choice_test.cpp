// The pick-one dialogue over an abstract list of candidates, answered from a pipe and on
// a pseudo-terminal.
#include "frontend/candidate_choice.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/console.h"
#include "env/output.h"
#include "frontend/console_capture_util.h"

namespace owl {
namespace {

// Both prompts are compared to the character, trailing blank included, so rewording the shipped
// texts means changing them here too.
constexpr std::string_view kAsk = "Choose one of the above by its number: ";
constexpr std::string_view kAgain = "That is not one of the numbers shown. Please choose again: ";

class CandidateChoice : public ::testing::Test {
 protected:
  void feed(const std::string& text) { console_.answer(text); }
  std::string printed() { return console_.printed(); }
  // Candidates print their index, which starts at 0, while the numbers offered start at 1; the
  // expected texts show both.
  int run(size_t count, size_t* chosen) {
    return choose_candidate("Pick one:", count,
                           [](size_t i) { (void)print_fmt_qry(0, "<%d>\n", int(i)); }, chosen);
  }

  testing::ConsoleCapture console_;
};

TEST_F(CandidateChoice, AnswersFromAPipe) {
  // A pick returns the number of candidates and stores the index, so the answer 2 of 3 gives 3 and
  // 1. Blanks around a number are accepted; 0, 4, x and an empty line lead to the question again.
  const struct {
    size_t count;
    std::string input;
    int result;
    size_t chosen;
    std::string shown;
  } cases[] = {
      {0, "1\n", 0, 99, ""},
      {1, "", 1, 0, "<0>\n"},  // one candidate: shown and taken, nothing asked
      {3, "2\n", 3, 1, "Pick one:\n 1) <0>\n 2) <1>\n 3) <2>\n" + std::string(kAsk) + "2\n"},
      {3, "0\n4\n x\n\n 3 \n", 3, 2,
       "Pick one:\n 1) <0>\n 2) <1>\n 3) <2>\n" + std::string(kAsk) + "0\n" + std::string(kAgain) +
           "4\n" + std::string(kAgain) + " x\n" + std::string(kAgain) + "\n" + std::string(kAgain) +
           " 3 \n"},
      // Input that ends before a valid number chooses nothing instead of asking forever.
      {2, "7\n", 0, 99, "Pick one:\n 1) <0>\n 2) <1>\n" + std::string(kAsk) + "7\n" + std::string(kAgain)},
      {2, "2", 2, 1, "Pick one:\n 1) <0>\n 2) <1>\n" + std::string(kAsk) + "2"},
  };
  for (const auto& c : cases) {
    // Feeding also drops earlier output, so printed() shows this case alone.
    feed(c.input);
    // 99 must survive when nothing is chosen.
    size_t chosen = 99;
    EXPECT_EQ(run(c.count, &chosen), c.result) << c.input;
    EXPECT_EQ(chosen, c.chosen) << c.input;
    EXPECT_EQ(printed(), c.shown) << c.input;
  }
}

TEST_F(CandidateChoice, FiftyAreTooManyFortyNineAreNot) {
  feed("49\n");
  size_t chosen = 0;
  EXPECT_EQ(run(49, &chosen), 49);
  EXPECT_EQ(chosen, 48u);
  std::string out = printed();
  // Numbers are padded to two columns, so 9 gets a leading blank and 10 does not.
  EXPECT_NE(out.find("\n 9) <8>\n10) <9>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("49) <48>\n"), std::string::npos);

  feed("1\n");
  // The whole list is still shown before the refusal, and -1 tells it apart from the 0 of input
  // that ended.
  EXPECT_EQ(run(50, &chosen), -1);
  out = printed();
  EXPECT_NE(out.find("50) <49>\nToo many keys match"), std::string::npos) << out;
  EXPECT_EQ(out.find(kAsk), std::string::npos);
}

TEST_F(CandidateChoice, AnswerTypedOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  // Set before anything is typed: the driver then passes on single keys, backspace included, and
  // echoes nothing itself.
  t.c_lflag &= ~tcflag_t(ICANON | ECHO);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  console_set_input(slave);
  // A wrong number, a correction with backspace, then the answer ended by Enter (CR).
  const std::string typed = "9\r3\x7f" "2\r";
  // 9 is refused, then 3 is erased and replaced by 2, which gives index 1.
  ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  size_t chosen = 0;
  EXPECT_EQ(run(3, &chosen), 3);
  EXPECT_EQ(chosen, 1u);
  const std::string out = printed();
  // Erasing shows as a step back, a blank over the 3 and another step back.
  EXPECT_NE(out.find(std::string(kAsk) + "9\n" + std::string(kAgain) + "3\b \b2\n"), std::string::npos)
      << out;
  // The console returns to standard input before its descriptor is closed.
  console_set_input(STDIN_FILENO);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace owl

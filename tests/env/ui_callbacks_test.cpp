/*
 * Checks the callbacks that print messages and answer decisions for the key tool. Templates are
 * filled from descriptors that carry the type of each argument, and ui_report_message picks its
 * template by number after weighing the level against the verbosity in the context. The context
 * also holds the counter that steers ui_decide_default, so the order of calls on one context
 * matters.
 */
#include "env/ui_callbacks.h"

#include "env/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace owl {
namespace {

// Collects the output in memory. The buffer and its length can be relied on only once the stream
// is closed, and the caller has to free the buffer after copying it.
std::string format(std::string_view fmt, std::vector<ArgDescriptor> args) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  ui_format_message(mem, fmt, args);
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(UiFormat, DirectivesTakeTheirDescriptors) {
  // Only the first 5 characters are handed over; a formatter that ignored the count would run on
  // past armor.
  const char name[] = "armorlinesXXXX";
  EXPECT_EQ(
      format("line %u: key %.*s, matches %s and %s.",
             {ArgDescriptor::unsigned_int(3), ArgDescriptor::counted(std::string_view(name, 5)),
              ArgDescriptor::cstring("armor"), ArgDescriptor::cstring("armorlines")}),
      "line 3: key armor, matches armor and armorlines.");
  // 4000000000 exceeds the largest signed 32-bit value, so it would come out negative if it were
  // read as signed.
  EXPECT_EQ(format("%d / %u / %lu",
                   {ArgDescriptor::signed_int(-7), ArgDescriptor::unsigned_int(4000000000u),
                    ArgDescriptor::unsigned_int(5)}),
            "-7 / 4000000000 / 5");
  EXPECT_EQ(format("100%% sure", {}), "100% sure");
  EXPECT_EQ(format("trailing %", {}), "trailing %");
}

// Templates may come from outside: one that does not fit its descriptors is printed as it
// stands, the way the catalogue printers print it, and never reads memory it should not.
TEST(UiFormat, ATemplateThatDoesNotFitPrintsAsItStands) {
  struct Case {
    const char* format;
    std::vector<ArgDescriptor> args;
  };
  // The rows fail on a wrong type, too few descriptors, a directive that is not supported, an
  // incomplete directive and the unknown type 99. One misfit keeps the whole template as it
  // stands, so [%s][%s] with one text does not give [one].
  const Case cases[] = {
      {"[%s]", {ArgDescriptor::signed_int(42)}},
      {"[%d]", {ArgDescriptor::cstring("x")}},
      {"[%s][%s]", {ArgDescriptor::cstring("one")}},
      {"[%n][%x][%s]", {ArgDescriptor::signed_int(1), ArgDescriptor::signed_int(2), ArgDescriptor::cstring("third")}},
      {"[%5.2f]%s", {ArgDescriptor::signed_int(1), ArgDescriptor::cstring("ok")}},
      {"end %.*", {ArgDescriptor::cstring("x")}},
      {"[%s]", {ArgDescriptor{99, 0, "x", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.format, c.args), c.format);
  EXPECT_EQ(format("[%s]", {ArgDescriptor::cstring(nullptr)}), "[(null)]");
  EXPECT_EQ(format("[%x] [%5d]", {ArgDescriptor::unsigned_int(255), ArgDescriptor::signed_int(-3)}), "[ff] [   -3]");
  // A counted text stops at its count or at a terminator inside it.
  EXPECT_EQ(format("[%.*s]", {ArgDescriptor::counted(std::string_view("ab\0cd", 5))}), "[ab]");
  // The count also holds for a plain %s without a precision.
  EXPECT_EQ(format("[%s]", {ArgDescriptor::counted(std::string_view("abcdef", 3))}), "[abc]");
}

TEST(UiReport, LevelAgainstVerbosity) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  UiContext ctx;
  ctx.stream = mem;
  const ArgDescriptor count = ArgDescriptor::signed_int(2);
  EXPECT_EQ(ui_report_message(&ctx, 2, 1667, {&count, 1}), 0);  // above verbosity 1
  EXPECT_EQ(ui_report_message(&ctx, 1, 1667, {&count, 1}), 0);
  // This template wants a number and gets no arguments, so it prints with its %d left in.
  EXPECT_EQ(ui_report_message(&ctx, -100, 1666, {}), 0);  // errors always print
  std::fclose(mem);
  EXPECT_EQ(std::string(buf, len), "2 error(s) detected\nProcessing halted after %d errors\n");
  std::free(buf);
}

TEST(UiDecide, NestsWhileTheCounterRuns) {
  UiContext ctx;
  // The two nesting answers use the counter up. At 0 the answer changes, and the counter stays at
  // 0 instead of going negative.
  ctx.nest_counter = 2;
  EXPECT_EQ(ui_decide_default(&ctx, 0), 0x0105);
  EXPECT_EQ(ui_decide_default(&ctx, 0), 0x0105);
  EXPECT_EQ(ui_decide_default(&ctx, 0), 0x0103);
  EXPECT_EQ(ctx.nest_counter, 0);
}

}  // namespace
}  // namespace owl

namespace owl {
namespace {

TEST(KeyToolCallbacks, EverySlotButTheObserverIsFilledAndTheUnusedOnesRefuse) {
  // A caller may use the filled slots without testing them for null; observe has to be tested
  // first.
  const UiCallbacks cb = ui_key_tool_callbacks();
  ASSERT_NE(cb.report, nullptr);
  ASSERT_NE(cb.decide, nullptr);
  ASSERT_NE(cb.open_output, nullptr);
  ASSERT_NE(cb.request_input, nullptr);
  ASSERT_NE(cb.check_signature, nullptr);
  ASSERT_NE(cb.decrypt_session_key, nullptr);
  EXPECT_EQ(cb.observe, nullptr);
  UiContext ctx;
  size_t length = 0;
  // These four are called with null pointers and must return the error all the same.
  EXPECT_EQ(cb.open_output(&ctx, nullptr, 0, "x"), OWLERR_UI_INVALID);
  EXPECT_EQ(cb.request_input(&ctx, nullptr), OWLERR_UI_INVALID);
  EXPECT_EQ(cb.check_signature(&ctx, nullptr, {}), OWLERR_UI_INVALID);
  EXPECT_EQ(cb.decrypt_session_key(&ctx, nullptr, nullptr, &length, nullptr, nullptr), OWLERR_UI_INVALID);
}

}  // namespace
}  // namespace owl

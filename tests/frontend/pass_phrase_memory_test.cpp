// Where a pass phrase waits: in wiping memory of its own, off the stack, holding nothing of
// an earlier try, and wiped as soon as its user says it is done with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/console.h"
#include "env/env.h"
#include "frontend/open_keyrings_util.h"
#include "frontend/pass_phrase.h"
#include "keydb/key_db.h"

namespace owl {
namespace {

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(PassPhraseMemory, AShortRightTryLeavesNothingOfALongWrongOne) {
  testing::OpenKeyrings rings({"keydb/all-public.pkr"}, {"keydb/alice-secret-cast5-iterated.skr"});
  ASSERT_EQ(rings.code(), 0);
  KeyHandle* alice = nullptr;
  for (KeyHandle* k : rings.db()->db()->keys()) {
    auto secret = get_flag(k, kPropHasSecret);
    if (secret.ok() && *secret) alice = k;
  }
  ASSERT_NE(alice, nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string typed = "a much longer pass phrase that is wrong\nowlk test\n";
  ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(p[1]);
  console_set_input(p[0]);
  Env* env = env_create();
  {
    KeyPassPhrase phrase;
    ASSERT_EQ(phrase.ask(alice, env), 0);
    const PassPhrase got = phrase.bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "owlk test");
    // The buffer holds 256 bytes; past the phrase and its end mark, none of the first try.
    EXPECT_TRUE(all_zero(got.data() + got.size(), 256 - got.size())) << "a longer try left its tail";
    // Not inside the object, which lives on this stack.
    const auto* object = reinterpret_cast<const uint8_t*>(&phrase);
    EXPECT_TRUE(got.data() >= object + sizeof phrase || got.data() + 256 <= object);
    const uint8_t* held = got.data();
    phrase.wipe();
    EXPECT_TRUE(all_zero(held, 256));
    EXPECT_TRUE(phrase.bytes().empty());
  }
  env_free(env);
  console_set_input(STDIN_FILENO);
  close(p[0]);
}

}  // namespace
}  // namespace owl

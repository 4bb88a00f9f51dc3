/*
 * Exercises the settings store, which keeps integers, strings and byte blocks under numeric ids
 * and records the priority an integer or string was set at. The tests set values on a fresh
 * environment and read them back together with the priority and error outputs. Setting the charset
 * name has a side effect: it also installs two 256-byte character maps, which are read back as
 * blocks and compared with the charset's own tables. Refused calls are followed by reads, to show
 * that the earlier state survived.
 */
#include "env/env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "env/charmap.h"
#include "env/errors.h"

namespace owl {
namespace {

EnvHandle make_env() {
  EnvHandle env(env_create());
  // A non-fatal check is needed here because gtest's ASSERT macros return without a value and do
  // not compile in a function that returns one.
  EXPECT_NE(env, nullptr);
  return env;
}

TEST(Env, BuiltInDefaults) {
  EnvHandle env = make_env();
  struct Case {
    int32_t id;
    int32_t value;
  };
  const Case cases[] = {{1001, 720}, {1002, 4}, {1003, 1}, {1004, 1}, {1005, 1},
                        {1006, 1},   {1007, 1}, {1008, 5}, {1010, 8}, {1011, 2},
                        {1014, 120}, {1017, 4}, {1000, 0}, {1016, 0}, {1042, 0}};
  for (const Case& c : cases) {
    // Both outputs start at values the checks below reject, so a getter that left them untouched
    // would fail.
    int32_t pri = -1, err = 1;
    EXPECT_EQ(env_get_int(env.get(), c.id, &pri, &err), c.value) << c.id;
    EXPECT_EQ(pri, 0);
    EXPECT_EQ(err, 0);
  }
  EXPECT_STREQ(env_get_string(env.get(), ENV_HOME), "");
  EXPECT_STREQ(env_get_string(env.get(), ENV_CHARSET), "cp850");
  EXPECT_NE(env_get_string(env.get(), ENV_USERPATH), nullptr);
  EXPECT_EQ(env_get_string(env.get(), ENV_PUBRING), nullptr);
  EXPECT_EQ(env_get_block(env.get(), ENV_PUBRINGREF), nullptr);
}

TEST(Env, PriorityRule) {
  EnvHandle env = make_env();
  EXPECT_EQ(env_set_int(env.get(), ENV_VERBOSE, 2, 15), 0);
  // Priority 10 is below the stored 15, so the write is refused and 2 stays until the next call
  // replaces it with 4.
  EXPECT_EQ(env_set_int(env.get(), ENV_VERBOSE, 3, 10), OWLERR_ENV_LOWPRI);
  EXPECT_EQ(env_set_int(env.get(), ENV_VERBOSE, 4, 15), 0);  // equal priority replaces
  int32_t pri = 0;
  EXPECT_EQ(env_get_int(env.get(), ENV_VERBOSE, &pri), 4);
  EXPECT_EQ(pri, 15);

  EXPECT_EQ(env_set_string(env.get(), ENV_PUBRING, "a.pkr", 10), 0);
  EXPECT_EQ(env_set_string(env.get(), ENV_PUBRING, "b.pkr", 6), OWLERR_ENV_LOWPRI);
  EXPECT_STREQ(env_get_string(env.get(), ENV_PUBRING, &pri), "a.pkr");
  EXPECT_EQ(pri, 10);
  // A null string is a value like any other for the priority rule: 20 beats 10, the text is
  // dropped, and the new priority is still recorded. The cast picks the pointer type explicitly.
  EXPECT_EQ(env_set_string(env.get(), ENV_PUBRING, static_cast<const char*>(nullptr), 20), 0);
  EXPECT_EQ(env_get_string(env.get(), ENV_PUBRING, &pri), nullptr);
  EXPECT_EQ(pri, 20);
}

TEST(Env, BadIdentifiersAndMissingEnv) {
  EnvHandle env = make_env();
  int32_t err = 0;
  EXPECT_EQ(env_set_int(nullptr, ENV_ARMOR, 1, 0), OWLERR_BADPARAM);
  for (int32_t id : {999, 1045, 2000, 3000}) {
    EXPECT_EQ(env_set_int(env.get(), id, 1, 0), OWLERR_ENV_BADVAR) << id;
    EXPECT_EQ(env_get_int(env.get(), id, nullptr, &err), 0);
    EXPECT_EQ(err, OWLERR_ENV_BADVAR);
  }
  EXPECT_EQ(env_get_int(nullptr, ENV_ARMOR, nullptr, &err), 0);
  EXPECT_EQ(err, OWLERR_BADPARAM);
  // Ids are bound to a value type as well as a range: 1000 reads as an integer in the defaults
  // test, yet it is refused here as a string.
  for (int32_t id : {1999, 2019, 1000}) {
    EXPECT_EQ(env_set_string(env.get(), id, "x", 0), OWLERR_ENV_BADVAR) << id;
    EXPECT_EQ(env_get_string(env.get(), id, nullptr, &err), nullptr);
    EXPECT_EQ(err, OWLERR_ENV_BADVAR);
  }
  const uint8_t block[3] = {1, 2, 3};
  // The character maps can be read as blocks but not set as blocks; they change through the
  // charset name, which keeps name and maps in step.
  EXPECT_EQ(env_set_block(env.get(), ENV_CHARMAP_OUT, block), OWLERR_ENV_BADVAR);
  EXPECT_EQ(env_set_block(env.get(), ENV_CHARMAP_IN, block), OWLERR_ENV_BADVAR);
  EXPECT_EQ(env_set_block(env.get(), 3009, block), OWLERR_ENV_BADVAR);
  EXPECT_EQ(env_get_block(env.get(), 2999, nullptr, &err), nullptr);
  EXPECT_EQ(err, OWLERR_ENV_BADVAR);
}

TEST(Env, BlocksAreCopiedAndCleared) {
  EnvHandle env = make_env();
  uint8_t block[4] = {9, 8, 7, 6};
  ASSERT_EQ(env_set_block(env.get(), ENV_PRIVRINGREF, block), 0);
  // Changing the caller's buffer after the call shows that the store holds its own bytes: got[0]
  // must still be 9.
  block[0] = 0;
  size_t len = 0;
  const uint8_t* got = env_get_block(env.get(), ENV_PRIVRINGREF, &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(got[0], 9);
  // An empty span removes the block, after which the getter gives null and writes 0 over the old
  // length of 4.
  ASSERT_EQ(env_set_block(env.get(), ENV_PRIVRINGREF, {}), 0);
  EXPECT_EQ(env_get_block(env.get(), ENV_PRIVRINGREF, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(Env, CopyIsDeep) {
  EnvHandle env = make_env();
  ASSERT_EQ(env_set_string(env.get(), ENV_MYNAME, "alice", 15), 0);
  const uint8_t block[2] = {1, 2};
  ASSERT_EQ(env_set_block(env.get(), ENV_PUBRINGREF, block), 0);
  EnvHandle copy(env_copy(env.get()));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(env_set_string(env.get(), ENV_MYNAME, "bob", 15), 0);
  // The source is released before the copy is read, so storage shared between the two would show
  // up here.
  env.reset();
  EXPECT_STREQ(env_get_string(copy.get(), ENV_MYNAME), "alice");
  size_t len = 0;
  ASSERT_NE(env_get_block(copy.get(), ENV_PUBRINGREF, &len), nullptr);
  EXPECT_EQ(len, 2u);
}

// The fatal checks leave this helper only; the calling test carries on after a failure.
void expect_maps(const Env* env, const char* name) {
  const CharsetDesc* desc = find_charset(name);
  ASSERT_NE(desc, nullptr);
  size_t len = 0;
  const uint8_t* out = env_get_block(env, ENV_CHARMAP_OUT, &len);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(len, 256u);
  EXPECT_EQ(std::memcmp(out, desc->outgoing->data(), 256), 0) << name;
  const uint8_t* in = env_get_block(env, ENV_CHARMAP_IN, &len);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(len, 256u);
  EXPECT_EQ(std::memcmp(in, desc->incoming->data(), 256), 0) << name;
}

TEST(Env, CharsetNamesAnyCaseUnknownChangesNothing) {
  EnvHandle env = make_env();
  expect_maps(env.get(), "cp850");  // the built-in default installs its maps too
  EXPECT_EQ(env_set_string(env.get(), ENV_CHARSET, "EBCDIC", 15), 0);
  EXPECT_STREQ(env_get_string(env.get(), ENV_CHARSET), "EBCDIC");
  expect_maps(env.get(), "ebcdic");
  EXPECT_EQ(env_set_string(env.get(), ENV_CHARSET, "latin1", 15), OWLERR_CHARMAP_UNKNOWN);
  // A prefix of a known name must not match: "cp85" is refused although "cp850" exists.
  EXPECT_EQ(env_set_string(env.get(), ENV_CHARSET, "cp85", 15), OWLERR_CHARMAP_UNKNOWN);
  int32_t pri = 0;
  EXPECT_STREQ(env_get_string(env.get(), ENV_CHARSET, &pri), "EBCDIC");
  EXPECT_EQ(pri, 15);
  expect_maps(env.get(), "ebcdic");
  EXPECT_EQ(env_set_string(env.get(), ENV_CHARSET, "Ascii", 15), 0);
  expect_maps(env.get(), "ascii");
  // A refused lower priority leaves the maps alone as well.
  EXPECT_EQ(env_set_string(env.get(), ENV_CHARSET, "noconv", 6), OWLERR_ENV_LOWPRI);
  expect_maps(env.get(), "ascii");
}

TEST(Env, GlobalSlotForgetsAReleasedEnv) {
  Env* env = env_create();
  ASSERT_NE(env, nullptr);
  set_global_env(env);
  EXPECT_EQ(global_env(), env);
  // The raw pointer is released by hand because an owning handle would free it a second time.
  env_free(env);
  EXPECT_EQ(global_env(), nullptr);
}

}  // namespace
}  // namespace owl

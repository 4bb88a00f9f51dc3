/*
 * Checks helpers that join, split and trim paths and semicolon-separated lists as text. Slash,
 * backslash and the colon of a drive prefix all act as separators.
 */
#include "env/path.h"

#include <gtest/gtest.h>

#include <string>

namespace owl {
namespace {

TEST(PathHelpers, Join) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    const char* expected;
  };
  // A slash is added only where the part before it does not already end in a separator: dir gives
  // dir/x, but C: is followed directly. Empty parts add nothing.
  const Case cases[] = {
      {{"C:", "pubring.pkr"}, "C:pubring.pkr"},
      {{"/home/u/", "x"}, "/home/u/x"},
      {{"", "x"}, "x"},
      {{"dir", "x"}, "dir/x"},
      {{"dir\\", "x"}, "dir\\x"},
      {{"a", "", "b", "c"}, "a/b/c"},
      {{"", ""}, ""},
      {{"/home/u", ".owl", "pubring.pkr"}, "/home/u/.owl/pubring.pkr"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_join(c.parts), c.expected);
  EXPECT_EQ(path_join("/home/u", std::string(".owl")), "/home/u/.owl");
  // Unlike path_join, this puts no separator between the two texts.
  EXPECT_EQ(path_concat("pubring", ".bak"), "pubring.bak");
}

TEST(PathHelpers, StripExtensionCutsOnlyInTheLastComponent) {
  // The dot is looked for only after the last slash or backslash, and just the last extension
  // goes: keys.old.pkr becomes keys.old.
  const std::pair<const char*, const char*> cases[] = {
      {"pubring.pkr", "pubring"},
      {"/home/u/.owl/pubring.pkr", "/home/u/.owl/pubring"},
      {"/home/u/.owl/keys", "/home/u/.owl/keys"},  // not /home/u/
      {"/home/u/.owl/keys.old.pkr", "/home/u/.owl/keys.old"},
      {"a.b/c", "a.b/c"},
      {"a.b\\c", "a.b\\c"},
      {"/home/u/.owl", "/home/u/.owl"},  // a leading dot is part of the name
      {".pkr", ".pkr"},
      {"x.", "x"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_strip_extension(path), expected) << path;
}

TEST(PathHelpers, DirectoryAndFileName) {
  // A path without a directory gives a dot, and the root keeps its slash instead of becoming
  // empty.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"pubring.pkr", ".", "pubring.pkr"},
      {"a/b\\c", "a/b", "c"},
      {"/home/u/.owl/pubring.pkr", "/home/u/.owl", "pubring.pkr"},
      {"C:pubring.pkr", "C", "pubring.pkr"},
      {"/x", "/", "x"},
      {"dir/", "dir", ""},
      {"", ".", ""},
  };
  for (const auto& [path, dir, name] : cases) {
    EXPECT_EQ(path_directory(path), dir) << path;
    EXPECT_EQ(path_file_name(path), name) << path;
  }
}

TEST(PathHelpers, Lists) {
  // Without a value when no semicolon was found; d1; leaves an empty second entry, which is not
  // the same as none.
  std::optional<std::string_view> rest;
  EXPECT_EQ(list_first("d1;d2", rest), "d1");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "d2");
  EXPECT_EQ(list_first("d1", rest), "d1");
  EXPECT_FALSE(rest.has_value());
  EXPECT_EQ(list_first("d1;", rest), "d1");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(list_first(";d2", rest), "");

  // The flag puts the added entry first instead of last; a missing list adds no semicolon.
  EXPECT_EQ(list_join("u1;u2", "sys", false), "u1;u2;sys");
  EXPECT_EQ(list_join("u1", "sys", true), "sys;u1");
  EXPECT_EQ(list_join(std::nullopt, "sys", false), "sys");
  EXPECT_EQ(list_join(std::nullopt, "sys", true), "sys");
}

}  // namespace
}  // namespace owl

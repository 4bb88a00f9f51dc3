// The global key database: what a command leaves uncommitted reaches the keyring files
// through the exit routine's write-back, and nothing is written when nothing changed.
#include "frontend/global_keydb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/open_keyrings_util.h"
#include "keydb/key_ops.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OpenKeyrings;

TEST(GlobalKeyDB, ExitWritesBackUncommittedChanges) {
  fs::path pubring;
  {
    OpenKeyrings rings({"frontend/all-public.pkr"}, {});
    ASSERT_EQ(rings.code(), 0);
    pubring = rings.home().dir() / "pubring.pkr";
    set_global_keyset(rings.db());
    const auto written = fs::last_write_time(pubring);
    const std::string before = testing::read_file(pubring);

    EXPECT_EQ(write_back_global_keydb(), 0);  // nothing changed since opening
    EXPECT_EQ(testing::read_file(pubring), before);
    EXPECT_EQ(fs::last_write_time(pubring), written);

    ASSERT_EQ(key_disable(rings.key("11A847CD08E92B33")), 0);
    ASSERT_TRUE(rings.db()->db()->is_dirty());
    EXPECT_EQ(write_back_global_keydb(), 0);
    EXPECT_FALSE(rings.db()->db()->is_dirty());
    EXPECT_NE(testing::read_file(pubring), before);
    release_global_keydb();
    EXPECT_EQ(global_keyset(), nullptr);

    // Read again from the file: Dave's key is disabled there.
    RingPool pool;
    auto again = keydb_open_keyrings(pool, pubring.string(), "", KeyringsOpenFlags{false, false});
    ASSERT_TRUE(again.ok()) << again.code();
    std::array<uint8_t, 8> dave = {0x11, 0xA8, 0x47, 0xCD, 0x08, 0xE9, 0x2B, 0x33};
    KeyHandle* key = (*again)->lookup(dave);
    ASSERT_NE(key, nullptr);
    auto disabled = get_flag(key, kPropDisabled);
    ASSERT_TRUE(disabled.ok());
    EXPECT_TRUE(*disabled);
  }
}

}  // namespace
}  // namespace owl

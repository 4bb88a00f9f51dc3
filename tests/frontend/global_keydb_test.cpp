// The global key database: a command's change reaches the keyring files through the
// dispatcher's finish (commit on success, revert on failure); what is left pending at exit
// (a run stopped on the way) is never written.
#include "frontend/global_keydb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "env/errors.h"
#include "frontend/command_finish.h"
#include "frontend/open_keyrings_util.h"
#include "keydb/key_ops.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OpenKeyrings;

TEST(GlobalKeyDB, OnlyAFinishedCommandWrites) {
  fs::path pubring;
  {
    OpenKeyrings rings({"frontend/all-public.pkr"}, {});
    ASSERT_EQ(rings.code(), 0);
    pubring = rings.home().dir() / "pubring.pkr";
    set_global_keyset(rings.db());
    const auto written = fs::last_write_time(pubring);
    const std::string before = testing::read_file(pubring);

    // A change left pending at exit is dropped, not written.
    ASSERT_EQ(key_disable(rings.key("11A847CD08E92B33")), 0);
    ASSERT_TRUE(rings.db()->db()->is_dirty());
    EXPECT_EQ(write_back_global_keydb(), 0);
    EXPECT_FALSE(rings.db()->db()->is_dirty());
    EXPECT_EQ(testing::read_file(pubring), before);
    EXPECT_EQ(fs::last_write_time(pubring), written);

    // A failed command's change is reverted; a finished one's is committed.
    ASSERT_EQ(key_disable(rings.key("11A847CD08E92B33")), 0);
    EXPECT_EQ(finish_change(rings.db()->db(), OWLERR_GENERIC), OWLERR_GENERIC);
    EXPECT_FALSE(rings.db()->db()->is_dirty());
    EXPECT_EQ(testing::read_file(pubring), before);
    ASSERT_EQ(key_disable(rings.key("11A847CD08E92B33")), 0);
    EXPECT_EQ(finish_change(rings.db()->db(), 0), 0);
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

// The selection dialogue on a database opened from key files of another implementation:
// a key, a user ID of it, or a signature on that user ID, answered from a pipe.
#include "frontend/key_select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/console_capture_util.h"
#include "frontend/open_keyrings_util.h"
#include "keydb/key_db.h"

namespace owl {
namespace {

class KeySelect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rings_.code(), 0); }
  void answer(const std::string& text) { console_.answer(text); }
  std::string printed() { return console_.printed(); }

  testing::ConsoleCapture console_;
  testing::OpenKeyrings rings_{{"frontend/all-public.pkr"}, {"frontend/alice-secret-clear.skr"}};
  KeySet* db_ = rings_.db();
};

TEST_F(KeySelect, KeysByTextAndKeyId) {
  const struct {
    const char* arg;
    std::string input;
    int result;
    std::string key;  // chosen key ID, empty for none
  } cases[] = {
      {"0x08E92B33", "", 0, "08E92B33"},
      {"0x0B532592", "", 0, "0B532592"},
      {"CAROL", "", 0, "0B532592"},
      {"example.org", "4\n", 0, "08E92B33"},
      {"work.EXAMPLE", "", 0, "7514C340"},  // Frank's second user ID
      {"example", "9\n", 0, "1195BCFD"},
      {"0xZZ", "", OWLERR_NO_MATCH, ""},
      {"nobody", "", OWLERR_NO_MATCH, ""},
      {"example", "10\n", OWLERR_CANCELLED, ""},  // out of range, then the input ends
  };
  for (const auto& c : cases) {
    answer(c.input);
    Ref<KeyIter> at;
    const char* args[] = {c.arg};
    int rc = select_object(args, db_, kSelectKey, "to list", &at);
    EXPECT_EQ(rc, c.result) << c.arg;
    if (c.key.empty()) {
      EXPECT_NE(printed().find("No matching keys were found to list."), std::string::npos) << c.arg;
    } else {
      ASSERT_TRUE(at) << c.arg;
      EXPECT_EQ(testing::key_id_text(at->key()), c.key) << c.arg;
    }
  }
}

TEST_F(KeySelect, UserIdAndSignature) {
  answer("2\n");
  Ref<KeyIter> at;
  const char* frank[] = {"frank"};
  EXPECT_EQ(select_object(frank, db_, kSelectUserId, "to remove", &at), 0);
  ASSERT_TRUE(at && at->user_id());
  EXPECT_EQ(testing::user_id_text(at->user_id()), "Frank Example (work) <frank@work.example.com>");
  const std::string shown = printed();
  EXPECT_NE(shown.find("\n 1) \nFrank Example <frank@example.org>\nsig       7514C340 2018-01-13 Frank Example"),
            std::string::npos)
      << shown;

  // Bob's user ID carries his own certification and Alice's, made by a secret key here.
  answer("2\n");
  const char* bob[] = {"0x6D20693A"};
  EXPECT_EQ(select_object(bob, db_, kSelectSignature, "to remove", &at), 0);
  ASSERT_TRUE(at && at->cert());
  auto signer = get_number(at->cert(), kPropCertSignerId);
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ(*signer, 0x65A36D5Du);
  EXPECT_NE(printed().find(" 2) \nSIG!      65A36D5D 2018-02-01 Alice Example <alice@example.org>\n"),
            std::string::npos)
      << printed();

  // No argument: the user ID is asked for first.
  answer("heidi\n");
  const std::vector<const char*> none;
  EXPECT_EQ(select_object(none, db_, kSelectUserId, "to remove", &at), 0);
  EXPECT_EQ(testing::user_id_text(at->user_id()), "Heidi Example <heidi@example.org>");
  EXPECT_NE(printed().find("A user ID is needed to find the key to remove."), std::string::npos);
}

TEST_F(KeySelect, SigningKeyNeedsASecretThatCanSign) {
  KeyHandle* key = nullptr;
  EXPECT_EQ(select_signing_key("", db_, &key, "Sign with:"), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(testing::key_id_text(key), "65A36D5D");
  EXPECT_EQ(select_signing_key("bob", db_, &key, "Sign with:"), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(select_signing_key("0xZZ", db_, &key, "Sign with:"), -1);
}

}  // namespace
}  // namespace owl

// Report pieces for key states the key files do not hold: a certification revoked by its
// signer, a disabled key, an axiomatic key; and the key summary line.
#include "frontend/key_report.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/open_keyrings_util.h"
#include "keydb/key_ops.h"

namespace owl {
namespace {

using testing::OpenKeyrings;

// Full 64-bit key IDs for lookup; the reports print just the low 32 bits, so 6F1140C465A36D5D
// appears as 65A36D5D.
constexpr const char* kAlice = "6F1140C465A36D5D";
constexpr const char* kBob = "BCBD609B6D20693A";
constexpr const char* kDave = "11A847CD08E92B33";

// Alice's certification on Bob's user ID.
CertHandle* alice_cert_on_bob(KeyHandle* bob) {
  for (CertHandle* c : bob->primary_user_id()->certs()) {
    auto signer = get_number(c, kPropCertSignerId);
    // Compares the low 32 bits of kAlice. A deleted certification is passed over, but a revoked
    // one still matches, which the second lookup in the test relies on.
    if (!c->deleted() && signer.ok() && *signer == 0x65A36D5Du) return c;
  }
  return nullptr;
}

// Makes all three state changes first and prints afterwards from the same database, because the
// expected texts hold only once the changes are in.
TEST(KeyReport, ChangedStatesShowInBlocksAndTrustTable) {
  OpenKeyrings rings({"frontend/all-public.pkr"}, {"frontend/alice-secret-clear.skr"});
  ASSERT_EQ(rings.code(), 0);
  KeyHandle* alice = rings.key(kAlice);
  KeyHandle* bob = rings.key(kBob);
  KeyHandle* dave = rings.key(kDave);
  ASSERT_TRUE(alice && bob && dave);

  ASSERT_EQ(key_set_axiomatic(alice, false, {}), 0);
  ASSERT_EQ(key_disable(dave), 0);
  CertHandle* cert = alice_cert_on_bob(bob);
  ASSERT_NE(cert, nullptr);
  ASSERT_EQ(key_revoke_cert(cert, rings.db(), {}), 0);
  ASSERT_EQ(rings.db()->db()->check(false), 0);

  std::string out;
  print_key_block(out, alice, kReportShort);
  // Only the start of the line is compared. The ten dashes fill the expiry column, as this key
  // does not expire.
  EXPECT_TRUE(out.starts_with("sec+ 1024 65A36D5D 2018-01-10 ---------- DSS ")) << out;
  out.clear();
  print_key_block(out, dave, kReportShort);
  EXPECT_TRUE(out.starts_with("pub@ 1024 08E92B33 ")) << out;

  out.clear();
  print_signature_line(out, alice_cert_on_bob(bob), true);
  EXPECT_EQ(out, "ret!      65A36D5D 2018-02-01 Alice Example <alice@example.org>\n");

  KeyHandle* listed[] = {bob, alice};
  out.clear();
  print_trust_table(out, listed);
  // Rows follow the order of the array, not of the keyring. The revoked certification keeps its
  // row under Bob's user ID, with "retired" in the trust column.
  EXPECT_EQ(out,
            "\n\n  KeyID    Trust     Validity  User ID\n"
            "  6D20693A untrusted invalid   Bob Example <bob@example.org>\n"  // its certification is gone
            "                                 Bob Example <bob@example.org>\n"
            "           retired               Alice Example <alice@example.org>\n"
            "* 65A36D5D ultimate  complete  Alice Example <alice@example.org>\n"
            "                                 Alice Example <alice@example.org>\n");

  out.clear();
  print_key_summary(out, alice);
  EXPECT_EQ(out, "  1024 bits, Key ID 65A36D5D, created 2018-01-10\n");
}

}  // namespace
}  // namespace owl

#include "frontend/check_cmd.h"

#include "env/errors.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/key_select.h"
#include "frontend/list_cmd.h"
#include "frontend/messages.h"
#include "frontend/progress_line.h"
#include "keydb/key_ops.h"

namespace owl {

CheckSummary summarize_checks(std::span<KeyHandle* const> keys) {
  CheckSummary sum;
  for (KeyHandle* key : keys) {
    if (key == nullptr || key->deleted()) continue;
    for (UserIdHandle* name : key->user_ids()) {
      if (name == nullptr || name->deleted()) continue;
      for (CertHandle* cert : name->certs()) {
        if (cert == nullptr || cert->deleted()) continue;
        auto flag = [cert](int property) {
          auto r = get_flag(cert, property);
          return r.ok() && *r;
        };
        KeyHandle* signer = key_cert_signer(cert);
        if (flag(kPropCertRevoked)) {
          ++sum.revoked;
        } else if (!flag(kPropCertParsesCleanly)) {
          ++sum.bad;  // a malformed signature cannot be good
        } else if (signer == nullptr || signer->deleted()) {
          ++sum.unknown_signer;
        } else if (flag(kPropCertGood)) {
          ++sum.good;
        } else if (flag(kPropCertChecked)) {
          ++sum.bad;
        } else {
          ++sum.unchecked;
        }
      }
    }
  }
  return sum;
}

void print_check_summary(std::span<KeyHandle* const> keys) {
  const CheckSummary s = summarize_checks(keys);
  (void)print_msg_sta(0, "SIGNATURE_CHECK_SUMMARY", unsigned(s.good), unsigned(s.bad), unsigned(s.unchecked),
                      unsigned(s.unknown_signer), unsigned(s.revoked));
}

int32_t check_command(const CommandRequest& request) {
  ListingFormat format = ListingFormat::text;
  if (int32_t rc = listing_format(request, &format); rc < 0) return rc;
  KeySet* db = global_keyset();
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  auto keys = ArgumentKeys::make(args, db, true, false);
  if (!keys.ok()) return OWLERR_GENERIC;
  // The signatures of the keys shown (all keys without an argument) are verified again,
  // so that the marks say what holds now; the results and the trust computed from them
  // reach the keyring files.
  int rc = 0;
  {
    // A long check shows how far it has come, on a terminal.
    CheckProgress progress(&db->db()->pool(), "Checking signatures");
    if (args.empty()) {
      rc = db->db()->check(true);
    } else {
      auto chosen = keys->ordered(KeyOrder::none);
      if (!chosen.ok()) return OWLERR_GENERIC;
      rc = db->db()->check_keys(true, *chosen);
    }
  }
  if (rc < 0) return rc;
  rc = db->db()->commit();
  if (rc < 0) return rc;
  auto listed = keys->ordered(KeyOrder::none);
  if (!listed.ok()) return OWLERR_GENERIC;
  if (format == ListingFormat::json) {
    print_json_report(*listed);
  } else {
    print_report(*listed, nullptr, kReportCheck);
  }
  print_check_summary(*listed);
  return report_unmatched(*keys) ? OWLERR_NO_MATCH : 0;
}

}  // namespace owl

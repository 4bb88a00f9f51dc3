#include "frontend/check_cmd.h"

#include "env/errors.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/key_select.h"
#include "frontend/list_cmd.h"

namespace owl {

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
  if (args.empty()) {
    rc = db->db()->check(true);
  } else {
    auto chosen = keys->ordered(KeyOrder::none);
    if (!chosen.ok()) return OWLERR_GENERIC;
    rc = db->db()->check_keys(true, *chosen);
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
  return !args.empty() && keys->empty() ? OWLERR_NO_MATCH : 0;
}

}  // namespace owl

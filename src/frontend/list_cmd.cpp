/*
 * Prints the key listing: the format setting is resolved first, then the arguments select keys
 * from the global key set, which are ordered and handed to the JSON or the text printer. An
 * unknown format ends the command before the key set is fetched.
 */
#include "frontend/list_cmd.h"

#include <string>

#include "env/env.h"
#include "env/errors.h"
#include "frontend/global_keydb.h"
#include "frontend/key_json.h"
#include "frontend/key_report.h"
#include "frontend/key_select.h"

namespace owl {

int32_t listing_format(const CommandRequest& request, ListingFormat* format) {
  const char* setting = env_get_string(request.env != nullptr ? request.env : global_env(), ENV_FORMAT);
  if (listing_format_from(setting != nullptr ? setting : "", format)) return 0;
  set_failure_detail(request, std::string("The format \"") + setting + "\" is not known; it is text or json.");
  return OWLERR_BADPARAM;
}

int32_t list_command(const CommandRequest& request) {
  ListingFormat format = ListingFormat::text;
  if (int32_t rc = listing_format(request, &format); rc < 0) return rc;
  KeySet* db = global_keyset();
  // A zero or negative count gives an empty span; a negative one cast to size_t would be huge.
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  auto keys = ArgumentKeys::make(args, db, true, true);
  if (!keys.ok()) return OWLERR_GENERIC;
  int mode = kReportShort;
  const CommandOptions* o = request.options;
  // Only the first modifier counts, and the JSON report does not receive the mode, so -ll changes
  // text output alone.
  if (o != nullptr && o->modifier_count > 0 && o->modifiers[0] == 'l') mode = kReportLong;
  auto ordered = keys->ordered(KeyOrder::user_id_ascending);
  if (!ordered.ok()) return OWLERR_GENERIC;
  if (format == ListingFormat::json) {
    print_json_report(*ordered);
  } else {
    print_report(*ordered, nullptr, mode);
  }
  // A user ID that named no key: the listing is not what was asked; the keys the others
  // named are listed all the same.
  return report_unmatched(*keys) ? OWLERR_NO_MATCH : 0;
}

}  // namespace owl

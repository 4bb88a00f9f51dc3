/*
 * Toggles the disabled state of one key: the current flag, not the command letter, decides whether
 * the user is asked to enable or to disable. Control runs from the prompt text through key
 * selection and the refusals for revoked and expired keys to a yes/no question. Only a yes reaches
 * key_enable or key_disable, and that result goes to finish_change.
 */
#include "frontend/disable_cmd.h"

#include <string>

#include "app/console.h"
#include "env/catalogue.h"
#include "env/errors.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/property_of.h"
#include "keydb/key_ops.h"

namespace owl {

int32_t disable_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_BADPARAM;
  std::string prompt;
  if (int32_t rc = catalogue_lookup("TO_DISABLE_OR_ENABLE", kCatalogueLanguage, prompt); rc != 0) {
    (void)report_error(0, 1, rc);
    // Handlers return 0 or a negative code, so a positive lookup result is mapped to
    // OWLERR_STRING_NOT_FOUND.
    return rc < 0 ? rc : OWLERR_STRING_NOT_FOUND;
  }
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> position;
  if (int32_t rc = select_object(args, db, kSelectKey, prompt, &position); rc < 0) return rc;
  KeyHandle* key = position->key();
  if (key == nullptr) return OWLERR_NO_MATCH;

  (void)print_fmt_qry(0, "\n");
  // A revoked or expired key is never used: it is neither disabled nor enabled, said
  // before the question (the change is refused).
  if (flag_of(key, kPropRevoked) || flag_of(key, kPropExpired)) {
    (void)print_msg_err(0, 1, flag_of(key, kPropRevoked) ? "KEY_IS_REVOKED_NOT_DISABLED" : "KEY_HAS_EXPIRED_NOT_DISABLED");
    return OWLERR_REFUSED;
  }
  // Without a readable flag the direction is unknown, so the command stops before asking anything.
  auto disabled = get_flag(key, kPropDisabled);
  if (!disabled.ok()) return disabled.code();
  int32_t rc = 0;
  if (*disabled) {
    (void)print_msg_qry(0, "ENABLE_THIS_KEY");
    if (ask_yes_no(0, true) != 1) return OWLERR_CANCELLED;
    // A failure is kept in rc rather than returned here, so that finish_change below still sees
    // it.
    rc = key_enable(key);
    if (rc >= 0) (void)print_msg_sta(0, "KEY_ENABLED");
  } else {
    // One's own (axiomatic) key stays enabled: say so before asking anything.
    auto axiomatic = get_flag(key, kPropAxiomatic);
    if (axiomatic.ok() && *axiomatic) {
      (void)print_msg_err(0, 1, "KEY_IS_AXIOMATIC_NOT_DISABLED");
      return OWLERR_REFUSED;
    }
    (void)print_msg_qry(0, "DISABLE_THIS_KEY");
    if (ask_yes_no(0, true) != 1) return OWLERR_CANCELLED;
    rc = key_disable(key);
    if (rc >= 0) (void)print_msg_sta(0, "KEY_DISABLED");
  }
  return finish_change(db->db(), rc);
}

}  // namespace owl

/*
 * Toggles the disabled flag of one selected key: the flag's present value decides which question
 * is asked and which operation runs. Once the key set is there, a refusal or failure before the
 * commit ends with 0.
 */
#include "frontend/disable_cmd.h"

#include <string>

#include "app/console.h"
#include "env/catalogue.h"
#include "env/errors.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "keydb/key_ops.h"

namespace owl {

int32_t disable_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_BADPARAM;
  std::string prompt;
  if (catalogue_lookup("TO_DISABLE_OR_ENABLE", kCatalogueLanguage, prompt) != 0) return 0;
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> position;
  // A negative result and 0 both mean no key was chosen, so the command ends without a change.
  if (select_object(args, db, kSelectKey, prompt, &position) <= 0) return 0;
  KeyHandle* key = position ? position->key() : nullptr;
  if (key == nullptr) return 0;

  (void)print_fmt_qry(0, "\n");
  auto disabled = get_flag(key, kPropDisabled);
  if (!disabled.ok()) {
    (void)report_error(0, 1, disabled.code());
    return 0;
  }
  if (*disabled) {
    (void)print_msg_qry(0, "ENABLE_THIS_KEY");
    if (ask_yes_no(0, true) != 1) return 0;
    const int rc = key_enable(key);
    if (rc < 0) {
      (void)report_error(0, 1, rc);
      return 0;
    }
    (void)print_msg_sta(0, "KEY_ENABLED");
  } else {
    (void)print_msg_qry(0, "DISABLE_THIS_KEY");
    if (ask_yes_no(0, true) != 1) return 0;
    if (key_disable(key) < 0) return 0;
    (void)print_msg_sta(0, "KEY_DISABLED");
  }
  // Reached after key_enable or key_disable went through; each earlier return leaves the commit
  // out.
  return db->db()->commit();
}

}  // namespace owl

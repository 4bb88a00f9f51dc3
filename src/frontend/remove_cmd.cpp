/*
 * Removes one object picked in the selection dialogue. The modifiers fix the kind of object,
 * select_object() leaves the pick in position, the key_remove function for that kind acts on it,
 * and the database behind the key set is committed last. The commit is reached only after a
 * successful removal, so a refusal, a cancelled question or a failed removal returns before it.
 */
#include "frontend/remove_cmd.h"

#include <string>

#include "app/console.h"
#include "env/catalogue.h"
#include "env/errors.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

// Falls back to the identifier, so a text missing from the catalogue shows as its name instead of
// leaving a gap in the message.
std::string catalogue_text(std::string_view identifier) {
  std::string text;
  if (catalogue_lookup(identifier, kCatalogueLanguage, text) != 0) text.assign(identifier);
  return text;
}

}  // namespace

int32_t remove_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_BADPARAM;
  const CommandOptions* o = request.options;
  // "s" wins over "u": -rsu removes a signature.
  const int kind = o != nullptr && o->has_modifier('s')   ? kSelectSignature
                   : o != nullptr && o->has_modifier('u') ? kSelectUserId
                                                          : kSelectKey;
  const std::string to_be_removed = catalogue_text("TO_BE_REMOVED_FRAGMENT");
  const std::string kind_text = catalogue_text(kind == kSelectSignature ? "SIGNATURE_FRAGMENT"
                                               : kind == kSelectUserId  ? "USERID_FRAGMENT"
                                                                        : "KEY_FRAGMENT");
  (void)print_fmt_qry(0, "\n");

  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> position;
  const int selected = select_object(args, db, kind, to_be_removed, &position);
  // Zero or less means there is no object to work on, and the value is passed on as the result.
  if (selected <= 0) return selected;
  // For a user ID, a result of 1 is taken as the key's only one, which is refused; 2 or more goes
  // on.
  if (kind == kSelectUserId && selected == 1) {
    (void)print_msg_err(0, 1, "SELECTED_KEY_HAS_ONLY_ONE_USERID", to_be_removed);
    return 0;
  }
  (void)print_msg_sta(0, "FOLLOWING_OBJECT_HAS_BEEN_SELECTED", kind_text, to_be_removed);
  show_selected(position.get(), OUT_STA);

  int32_t rc = OWLERR_GENERIC;
  if (kind == kSelectKey) {
    KeyHandle* key = position ? position->key() : nullptr;
    if (key == nullptr || key->deleted()) {
      (void)print_msg_err(0, 1, "UNABLE_TO_ITERATE_KEY");
      return OWLERR_NOMEM;
    }
    auto secret = get_flag(key, kPropHasSecret);
    if (secret.ok() && *secret) {
      (void)print_msg_qry(0, "VERIFY_REMOVE_KEY_PUBLIC_PRIVATE");
      // Only the answer 1 goes on; any other result cancels and counts as success.
      if (ask_yes_no(0, true) != 1) {
        (void)print_msg_sta(0, "CANCELED");
        return 0;
      }
    }
    rc = key_remove(key);
  } else if (kind == kSelectUserId) {
    rc = key_remove_user_id(position->user_id());
  } else {
    rc = key_remove_cert(position->cert());
  }
  if (rc < 0) {
    (void)print_msg_err(0, 1, "UNABLE_TO_REMOVE_OBJECT");
    return rc;
  }
  (void)print_msg_sta(0, "REMOVED");
  return db->db()->commit();
}

}  // namespace owl

/*
 * Turns a request's arguments into one selected object, removes it and hands the outcome to
 * finish_change with the key set's database. The modifier fixes the kind once, and that kind then
 * picks the prompt text, what can be selected and which removal call runs. Refusals and
 * cancellations return before any removal and do not reach finish_change; a removal that was tried
 * reaches it whether it failed or not.
 */
#include "frontend/remove_cmd.h"

#include <string>

#include "app/console.h"
#include "env/catalogue.h"
#include "env/errors.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

// The texts completing the prompts; a missing one is shown as its identifier rather
// than as nothing.
std::string catalogue_text_or_identifier(std::string_view identifier) {
  std::string text;
  if (catalogue_lookup(identifier, kCatalogueLanguage, text) != 0) text.assign(identifier);
  return text;
}

// Skips entries marked deleted as well as null ones, so the count can be lower than the length of
// the list.
size_t live_user_ids(KeyHandle* key) {
  size_t n = 0;
  for (UserIdHandle* name : key->user_ids()) {
    if (name != nullptr && !name->deleted()) ++n;
  }
  return n;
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
  const std::string to_be_removed = catalogue_text_or_identifier("TO_BE_REMOVED_FRAGMENT");
  const std::string kind_text = catalogue_text_or_identifier(kind == kSelectSignature ? "SIGNATURE_FRAGMENT"
                                               : kind == kSelectUserId  ? "USERID_FRAGMENT"
                                                                        : "KEY_FRAGMENT");
  (void)print_fmt_qry(0, "\n");

  // A zero or negative argc gives an empty span; cast directly, a negative one would become a huge
  // length.
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> position;
  if (int32_t rc = select_object(args, db, kind, to_be_removed, &position); rc < 0) return rc;
  // Tested before the object is announced: with one live user ID left the command refuses, with
  // two it goes on and leaves one.
  if (kind == kSelectUserId && live_user_ids(position->key()) <= 1) {
    (void)print_msg_err(0, 1, "SELECTED_KEY_HAS_ONLY_ONE_USERID", to_be_removed);
    return OWLERR_REFUSED;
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
    // Asked for a public key as for a key pair: a pipe that ends, or batchmode, never
    // removes a key; +force does without asking.
    auto secret = get_flag(key, kPropHasSecret);
    (void)print_msg_qry(0, secret.ok() && *secret ? "VERIFY_REMOVE_KEY_PUBLIC_PRIVATE"
                                                  : "VERIFY_REMOVE_KEY_PUBLIC");
    // Any answer but 1 cancels, before key_remove has touched the key. User IDs and signatures are
    // removed without this question.
    if (ask_yes_no_or_settings(request.env) != 1) {
      (void)print_msg_sta(0, "CANCELED");
      return OWLERR_CANCELLED;
    }
    rc = key_remove(key);
  } else if (kind == kSelectUserId) {
    rc = key_remove_user_id(position->user_id());
  } else {
    rc = key_remove_cert(position->cert());
  }
  if (rc < 0) {
    (void)print_msg_err(0, 1, "UNABLE_TO_REMOVE_OBJECT");
    // The caller gets what finish_change returns, not rc directly.
    return finish_change(db->db(), rc);
  }
  (void)print_msg_sta(0, "REMOVED");
  return finish_change(db->db(), 0);
}

}  // namespace owl

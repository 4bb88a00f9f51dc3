#include "frontend/sign_cmd.h"

#include <string>
#include <utility>

#include "app/console.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/pass_phrase.h"
#include "frontend/sign_file_cmd.h"
#include "frontend/older_forms.h"
#include "keydb/key_ops.h"

namespace owl {

int32_t sign_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr || request.options == nullptr) return OWLERR_GENERIC;
  KeyHandle* signer = request.options->signing_key;
  if (signer == nullptr) signer = key_default_signing_key(db);
  if (signer == nullptr) {
    (void)print_msg_err(0, 1, "NO_DEFAULT_PRIVATE_KEY");
    return OWLERR_NO_SECKEY;
  }

  (void)print_fmt_qry(0, "\n");
  const std::string fragment = catalogue_text("TO_BE_SIGNED_FRAGMENT");
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> at;
  if (int32_t rc = select_object(args, db, kSelectUserId, fragment, &at); rc < 0) return rc;
  if (at->user_id() == nullptr) return OWLERR_NO_MATCH;
  // A key that is no longer live takes no certification: say so before any question.
  for (const auto& [property, message] : {std::pair{kPropRevoked, "KEY_IS_REVOKED_NOT_SIGNED"},
                                          std::pair{kPropExpired, "KEY_HAS_EXPIRED_NOT_SIGNED"}}) {
    auto dead = get_flag(at->key(), property);
    if (dead.ok() && *dead) {
      (void)print_msg_err(0, 1, message);
      return OWLERR_REFUSED;
    }
  }
  // A dead signer certifies nothing: said before the questions and the pass phrase.
  if (refuse_dead_signer(signer, "owlk")) return OWLERR_KEYDB_CERTIFYINGKEY_DEAD;

  // What is certified is the key of this fingerprint: shown before the question, so that
  // the user can compare it with the one its owner gave.
  if (auto fp = get_data(at->key(), kPropFingerprint); fp.ok()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    const size_t half = fp.value().size() / 2;
    for (size_t i = 0; i < fp.value().size(); ++i) {
      if (i > 0 && i % 2 == 0) text += i == half ? "  " : " ";
      text += kHex[fp.value()[i] >> 4];
      text += kHex[fp.value()[i] & 15];
    }
    (void)print_msg_qry(0, "KEY_FINGERPRINT_IS", text.c_str());
  }
  warn_older_forms(request.env != nullptr ? request.env : global_env());
  (void)print_msg_qry(0, "VALIDITY_CERTIFICATION_WARNING");
  if (ask_yes_no(0, true) != 1) {
    (void)print_msg_sta(0, "KEY_SIGNING_CANCELED");
    return OWLERR_CANCELLED;
  }
  (void)print_msg_sta(0, "KEY_SELECTED_FOR_SIGNING_IS");
  show_selected(at.get(), OUT_STA);
  KeyPassPhrase phrase;
  if (int32_t rc = phrase.ask(signer, request.env); rc < 0) {
    (void)print_msg_err(0, 1, "KEY_SIGN_OPERATION_FAILED");
    return rc;
  }

  auto cert = key_sign_user_id(at->user_id(), signer, phrase.bytes());
  phrase.wipe();  // not needed while the keyrings are written
  if (!cert.ok()) {
    (void)print_msg_err(0, 1, "KEY_SIGN_OPERATION_FAILED");
    return finish_change(db->db(), cert.code());
  }
  const int32_t rc = finish_change(db->db(), 0);
  if (rc < 0) return rc;
  (void)print_msg_sta(0, "KEY_SIG_CERT_ADDED");
  return 0;
}

}  // namespace owl

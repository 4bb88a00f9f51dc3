#include "frontend/revoke_cmd.h"

#include "app/console.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

// Asks a yes/no question whose default is no; on no prints the cancel text.
bool confirmed(const char* question, const char* cancelled) {
  (void)print_msg_qry(0, question);
  if (ask_yes_no(0, true) == 1) return true;
  (void)print_msg_sta(0, cancelled);
  return false;
}

}  // namespace

int32_t revoke_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr || request.options == nullptr) return OWLERR_GENERIC;
  const bool signature = request.options->has_modifier('s');
  const std::string fragment = catalogue_text("TO_BE_REVOKED_FRAGMENT");
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> at;
  if (int32_t rc = select_object(args, db, signature ? kSelectSignature : kSelectKey, fragment, &at); rc < 0)
    return rc;
  KeyHandle* key = at->key();
  CertHandle* cert = signature ? at->cert() : nullptr;
  if (key == nullptr || (signature && cert == nullptr)) return OWLERR_NO_MATCH;
  show_selected(at.get(), OUT_QRY);

  if (!signature) {
    auto secret = get_flag(key, kPropHasSecret);
    if (!secret.ok() || !*secret) {
      (void)print_msg_err(0, 1, "YOU_DONT_HAVE_THE_PRIVATE_KEY");
      return OWLERR_NO_SECKEY;
    }
    auto revoked = get_flag(key, kPropRevoked);
    if (revoked.ok() && *revoked) {
      (void)print_msg_err(0, 1, "KEY_IS_ALREADY_REVOKED");
      return OWLERR_REFUSED;
    }
    // An expired key gets no revocation either: saying one was added would be false.
    auto expired = get_flag(key, kPropExpired);
    if (expired.ok() && *expired) {
      (void)print_msg_err(0, 1, "KEY_HAS_EXPIRED_NOT_REVOKED");
      return OWLERR_REFUSED;
    }
  }
  // A certification already revoked is revoked again only when the user says so.
  bool again = false;
  if (signature) {
    auto revoked = get_flag(cert, kPropCertRevoked);
    again = revoked.ok() && *revoked;
    if (again && !confirmed("SIG_ALREADY_REVOKED", "SIG_REVOCATION_CANCELLED")) return OWLERR_CANCELLED;
  }
  if (!confirmed(signature ? "CONFIRM_REVOKE_SIG" : "CONFIRM_REVOKE_KEY", "REVOKE_CANCELLED"))
    return OWLERR_CANCELLED;

  SecureArray<char, 256> phrase;
  const size_t n = ask_passphrase(false, phrase.begin(), phrase.size());
  const PassPhrase pass(reinterpret_cast<const uint8_t*>(phrase.begin()), n);
  int32_t rc = signature ? key_revoke_cert(cert, db, pass, again) : key_revoke(key, pass);
  if (rc < 0) {
    (void)print_msg_err(0, 1, "UNABLE_TO_GENERATE_REVOCATION_SIGNATURE");
    return finish_change(db->db(), rc);
  }
  rc = finish_change(db->db(), rc);
  if (rc < 0) return rc;
  (void)print_msg_sta(0, "KEY_REVOCATION_CERT_ADDED");
  return 0;
}

}  // namespace owl

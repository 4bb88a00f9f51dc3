#include "frontend/revoke_cmd.h"

#include "app/console.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/pass_phrase.h"
#include "frontend/older_forms.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

// Asks a yes/no question whose default is no; on no prints the cancel text.
bool confirmed(const char* question, const char* cancelled) {
  (void)print_msg_qry(0, question);
  // Only an answer of 1 is consent; whatever else ask_yes_no returns counts as no.
  if (ask_yes_no(0, true) == 1) return true;
  (void)print_msg_sta(0, cancelled);
  return false;
}

constexpr size_t kReasonLine = 256;  // a line of at most 255 bytes

// The reason for a key revocation (RFC 4880 section 5.2.3.23): one of the four codes, the
// empty answer "no reason", anything else asked again; then an optional line of text.
RevocationReason ask_reason(char (&text)[kReasonLine]) {
  static constexpr uint8_t kCodes[] = {kRevokeNoReason, kRevokeSuperseded, kRevokeCompromised, kRevokeRetired};
  RevocationReason reason;
  for (;;) {
    (void)print_msg_qry(0, "REVOCATION_REASON_MENU");
    char line[2];
    const size_t n = read_line(line, sizeof line, true);
    if (n == 0) break;
    if (n == 1 && line[0] >= '0' && line[0] <= '3') {
      reason.code = kCodes[line[0] - '0'];
      break;
    }
    (void)print_msg_sta(0, "UNRECOGNIZED_RESPONSE");
    if (console_input_ended()) break;
  }
  (void)print_msg_qry(0, "REVOCATION_REASON_TEXT");
  const size_t n = read_line(text, kReasonLine, true);
  reason.text = std::string_view(text, n);
  return reason;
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

  // What the revocation would refuse is said before any question is asked.
  if (!signature) {
    const int check = key_revoke_check(key);
    if (check == OWLERR_NO_SECKEY) {
      (void)print_msg_err(0, 1, "YOU_DONT_HAVE_THE_PRIVATE_KEY");
      return OWLERR_NO_SECKEY;
    }
    if (check == OWLERR_KEYDB_ALREADY_REVOKED || check == OWLERR_KEYDB_KEY_EXPIRED) {
      (void)print_msg_err(0, 1, check == OWLERR_KEYDB_ALREADY_REVOKED ? "KEY_IS_ALREADY_REVOKED"
                                                                     : "KEY_HAS_EXPIRED_NOT_REVOKED");
      return OWLERR_REFUSED;
    }
    if (check < 0) return check;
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

  RevocationReason reason;
  char text[kReasonLine];
  if (!signature) reason = ask_reason(text);
  warn_older_forms(request.env != nullptr ? request.env : global_env());

  // The pass phrase is that of the key that revokes: one's own key, or the signer of the
  // certification.
  KeyHandle* revoker = signature ? key_cert_signer(cert) : key;
  KeyPassPhrase phrase;
  int32_t rc = revoker != nullptr ? phrase.ask(revoker, request.env) : int32_t{OWLERR_NO_SECKEY};
  if (rc == 0) {
    rc = signature ? key_revoke_cert(cert, db, phrase.bytes(), again) : key_revoke(key, phrase.bytes(), reason);
  }
  phrase.wipe();  // not needed while the keyrings are written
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

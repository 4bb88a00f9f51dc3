#include "frontend/edit_cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/signals.h"
#include "crypto/pk_algorithm.h"
#include "crypto/random_pool.h"
#include "env/bounded_read.h"
#include "env/config.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/output.h"
#include "env/path.h"
#include "env/replace_file.h"
#include "env/secure_mem.h"
#include "env/ui_callbacks.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/key_select.h"
#include "frontend/keygen_cmd.h"
#include "frontend/messages.h"
#include "frontend/older_forms.h"
#include "frontend/pass_phrase.h"
#include "frontend/report_text.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

constexpr size_t kLine = 256;  // answers of at most 255 bytes
// Pass phrases are held in wiping memory off the stack (see KeyPassPhrase).
using Phrase = SecureVector<char>;

PassPhrase phrase_bytes(const Phrase& p, size_t n) {
  return PassPhrase(reinterpret_cast<const uint8_t*>(p.data()), n);
}

bool yes(const char* question) {
  (void)print_msg_qry(0, question);
  return ask_yes_no(0, true) == 1;
}

// A new pass phrase: the next line of the passphrasefd descriptor when that is set, else
// read without echo after its prompt (which ends its line). False when the descriptor
// gave nothing.
bool read_phrase(const Env* env, const char* prompt, Phrase& out, size_t* length) {
  switch (read_new_phrase_line(env, out.data(), out.size(), length)) {
    case NewPhrase::kRead: return true;
    case NewPhrase::kUnreadable: return false;
    case NewPhrase::kConsole: break;
  }
  (void)print_msg_qry(0, prompt);
  *length = read_line(out.data(), out.size(), false);
  return true;
}

void show_key(KeyHandle* key) {
  std::string text = "\n";
  print_key_summary(text, key);
  for (UserIdHandle* name : key->user_ids()) {
    auto bytes = get_data(name, kPropUserIdText);
    if (!bytes.ok()) continue;
    text += "   ";
    print_user_id(text, *bytes, kNoWidthLimit, '"', output_shown_utf8());
    text += "\n";
  }
  text += "\n";
  print_bytes(OUT_QRY, text);
}

// The pass phrase of the key, then of each subkey that has a secret, from old to new.
int32_t change_pass_phrases(KeyHandle* key, const Env* env) {
  // The current pass phrase is tried (and asked again while wrong) before the new one is
  // asked for; it is needed again to change the secrets, so it waits for the new one in
  // wiping memory off the stack, as every phrase here, and goes with this function.
  KeyPassPhrase old_phrase;
  if (int32_t rc = old_phrase.ask(key, env, "NEED_OLD_PASSPHRASE"); rc < 0) return rc;
  Phrase new_phrase(kLine);
  Phrase again(kLine);
  size_t n_new = 0;
  size_t n_again = 0;
  if (!read_phrase(env, "NEED_NEW_PASSPHRASE", new_phrase, &n_new) ||
      !read_phrase(env, "ENTER_IT_A_SECOND_TIME", again, &n_again))
    return OWLERR_BADPARAM;
  const bool same = n_new == n_again && std::memcmp(new_phrase.data(), again.data(), n_new) == 0;
  secure_wipe(again.data(), again.size());  // the confirmation has done its work
  if (!same) {
    (void)print_msg_err(0, 1, "PASSPHRASES_ARE_DIFFERENT");
    return OWLERR_GENERIC;
  }
  const PassPhrase from = old_phrase.bytes();
  const PassPhrase to = phrase_bytes(new_phrase, n_new);
  (void)print_msg_sta(0, "CHANGING_MASTER_KEY_PASSPHRASE");
  if (int rc = key_change_pass_phrase(key, from, to); rc < 0) {
    (void)print_msg_err(0, 1, "PASSPHRASE_CHANGE_FAILED_MASTER", rc);
    return rc;
  }
  for (SubKeyHandle* sub : key->subkeys()) {
    auto secret = get_flag(sub, kPropHasSecret);
    if (!secret.ok() || !*secret) continue;
    (void)print_msg_sta(0, "CHANGING_SUBKEY_PASSPHRASE");
    if (int rc = key_change_pass_phrase(sub, from, to); rc < 0) {
      (void)print_msg_err(0, 1, "PASSPHRASE_CHANGE_FAILED_SUBKEY", rc);
      return rc;
    }
  }
  return 0;
}

// The choice outlasts the run: the myname line of owl.cfg in the home directory is put in
// (or replaced), the file rewritten whole beside itself and renamed onto its name (the
// target of a symbolic link is rewritten, the link stays). A file that cannot be read
// whole is left alone and the user is told.
void save_default_key(const std::string& key_id) {
  const char* home = env_get_string(global_env(), ENV_HOME);
  if (home == nullptr || *home == '\0') return;
  std::string path = path_join(home, "owl.cfg");
  // realpath fails for a file that does not exist yet; path then stays as joined and the file is
  // created there.
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    path = real;
    std::free(real);
  }
  std::string text;
  mode_t mode = 0600;
  struct stat st {};
  bool ok = true;
  if (::stat(path.c_str(), &st) == 0) {
    // The rewritten file keeps the permission bits of the old one; 0600 applies to a new file.
    mode = st.st_mode & 07777;
    ok = S_ISREG(st.st_mode) &&
         read_bounded_file(path.c_str(), kConfigMaxFileBytes, text) == BoundedRead::kWhole;
  } else if (errno != ENOENT) {
    // ENOENT passes as an empty file to be created; other stat errors stop here, so that an
    // existing file is not overwritten with one line.
    ok = false;
  }
  if (ok) {
    const std::string updated = config_text_with_setting(text, "myname", key_id);
    ok = replace_file(path, mode, std::span<const char>(updated.data(), updated.size()));
  }
  if (ok) {
    (void)print_msg_sta(0, "DEFAULT_KEY_SAVED", path.c_str());
  } else {
    (void)print_msg_err(0, 1, "UNABLE_TO_SAVE_DEFAULT_KEY", path.c_str());
  }
}

// The default signing key is named by the myname setting: the key's whole key ID.
int32_t make_default_key(KeyHandle* key) {
  auto id = get_data(key, kPropKeyId);
  if (!id.ok()) return id.code();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "0x";
  // High half first: byte 0xA3 becomes "A3", and an eight-byte ID gives "0x" and 16 digits.
  for (uint8_t b : *id) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  // The setting takes effect in this run first; if that fails, owl.cfg stays untouched. A failed
  // save afterwards is reported to the user but does not fail the command.
  if (int32_t rc = env_set_string(global_env(), ENV_MYNAME, text.c_str(), PRI_PREFERENCE); rc < 0)
    return rc;
  save_default_key(text);
  return 0;
}

// A line answered with echo, read as a decimal number; `empty` when nothing was typed,
// -1 for anything that is not a number.
long read_number_answer(long empty) {
  char line[kLine];
  const size_t n = read_line(line, sizeof line, true);
  if (n == 0) return empty;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(line, &end, 10);
  return (errno != 0 || end == line || *end != '\0') ? -1 : v;
}

// The new validity, in days from today (0: never), as seconds after the key's creation.
// A failure is reported and returned; 1 when the question was declined.
int32_t change_validity(KeyHandle* key, const Env* env) {
  if (!yes("CONFIRM_CHANGE_VALIDITY")) return 1;
  long days = -1;
  for (;;) {
    (void)print_msg_qry(0, "ENTER_NEW_VALIDITY");
    days = read_number_answer(0);
    if (days >= 0 && days <= long{kMaxValidityDays}) break;
    (void)print_msg_err(0, 1, "VALIDITY_OUT_OF_RANGE");
    if (console_input_ended()) return OWLERR_CANCELLED;
  }
  uint32_t seconds = 0;
  if (days != 0) {
    auto created = get_time(key, kPropCreated);
    if (!created.ok()) return created.code();
    const int64_t expires = key->db()->now() + int64_t{days} * 86400;
    if (expires - *created > int64_t{UINT32_MAX} || expires <= *created) {
      (void)print_msg_err(0, 1, "VALIDITY_OUT_OF_RANGE");
      return OWLERR_BADPARAM;
    }
    seconds = static_cast<uint32_t>(expires - *created);
  }
  KeyPassPhrase phrase;
  int32_t rc = phrase.ask(key, env);
  if (rc == 0) rc = key_set_validity(key, seconds, phrase.bytes());
  phrase.wipe();  // the next questions do not need it
  if (rc < 0) {
    (void)print_msg_err(0, 1, "UNABLE_TO_CHANGE_VALIDITY", rc);
    return rc;
  }
  (void)print_msg_sta(0, "VALIDITY_CHANGED");
  return 0;
}

// A new encryption subkey: ElGamal (Diffie-Hellman) or RSA for a DSS key, RSA for an RSA
// key, of 2048 to 4096 bits; ECDH on the key's curve for an elliptic-curve key (Curve25519
// for Ed25519), whose size the curve decides. Its secret is under the key's pass phrase.
int32_t add_subkey(KeyHandle* key, const Env* env, UiContext* ui) {
  if (!yes("CONFIRM_ADD_SUBKEY")) return 1;
  auto alg = get_number(key, kPropAlgorithm);
  if (!alg.ok()) return alg.code();
  const bool ec = *alg == kPkEcdsa || *alg == kPkEddsa;
  uint8_t algorithm = ec ? kPkEcdh : kPkRsa;
  if (*alg == kPkDsa) {
    for (;;) {
      (void)print_msg_qry(0, "ENTER_SUBKEY_ALGORITHM");
      const long pick = read_number_answer(1);
      if (pick == 1 || pick == 2) {
        algorithm = pick == 1 ? kPkElgamal : kPkRsa;
        break;
      }
      (void)print_msg_sta(0, "UNRECOGNIZED_RESPONSE");
      if (console_input_ended()) return OWLERR_CANCELLED;
    }
  }
  long bits = 0;
  if (auto size = get_number(key, kPropBits); ec && size.ok()) bits = static_cast<long>(*size);
  while (!ec) {
    (void)print_msg_qry(0, "ENTER_SUBKEY_SIZE");
    bits = read_number_answer(3072);
    if (bits >= 2048 && bits <= 4096) break;
    (void)print_msg_err(0, 1, "SUBKEY_SIZE_OUT_OF_RANGE");
    if (console_input_ended()) return OWLERR_CANCELLED;
  }
  KeyPassPhrase phrase;
  if (int32_t rc = phrase.ask(key, env); rc < 0) {
    (void)print_msg_err(0, 1, "UNABLE_TO_ADD_SUBKEY", rc);
    return rc;
  }
  const unsigned needed = key_random_bits_needed(&global_random_pool(), algorithm, static_cast<unsigned>(bits)).needed;
  if (random_pool_estimate() < needed) {
    if (int32_t rc = collect_keyboard_entropy(ui, needed); rc < 0) return rc;
  }
  SubkeyGenParams params;
  params.algorithm = algorithm;
  params.bits = static_cast<unsigned>(bits);
  params.pass_phrase = phrase.bytes();
  params.key_pass_phrase = params.pass_phrase;
  params.progress = Progress{show_generation_progress, nullptr};
  // Tabled Diffie-Hellman groups, as for -g, unless a setting of higher priority says otherwise.
  (void)env_set_int(global_env(), ENV_FASTKEYGEN, 1, PRI_PROGRAM);
  params.fast = env_get_int(global_env(), ENV_FASTKEYGEN) != 0;
  auto made = key_generate_subkey(key, params);
  phrase.wipe();
  print_bytes(OUT_QRY, "\n");
  if (!made.ok()) {
    (void)print_msg_err(0, 1, "UNABLE_TO_ADD_SUBKEY", made.code());
    return made.code();
  }
  (void)print_msg_sta(0, "SUBKEY_ADDED");
  return 0;
}

// The subkey of key whose key ID is id, looked for afresh: a change rebuilds the key's
// subkey handles.
SubKeyHandle* subkey_by_id(KeyHandle* key, const std::vector<uint8_t>& id) {
  for (SubKeyHandle* sub : key->subkeys()) {
    if (sub->deleted()) continue;
    auto have = get_data(sub, kPropKeyId);
    if (have.ok() && std::equal(have->begin(), have->end(), id.begin(), id.end())) return sub;
  }
  return nullptr;
}

// Each live subkey of the key, offered for revocation in turn.
int32_t revoke_subkeys(KeyHandle* key, const Env* env) {
  std::vector<std::vector<uint8_t>> ids;
  for (SubKeyHandle* sub : key->subkeys()) {
    if (sub->deleted()) continue;
    auto revoked = get_flag(sub, kPropRevoked);
    auto id = get_data(sub, kPropKeyId);
    if (revoked.ok() && !*revoked && id.ok()) ids.emplace_back(id->begin(), id->end());
  }
  for (const std::vector<uint8_t>& id : ids) {
    std::string text;
    print_key_id(text, id);
    (void)print_msg_qry(0, "CONFIRM_REVOKE_SUBKEY", text.c_str());
    if (ask_yes_no(0, true) != 1) continue;
    KeyPassPhrase phrase;
    int32_t rc = phrase.ask(key, env);
    SubKeyHandle* sub = subkey_by_id(key, id);
    if (rc == 0) {
      rc = sub == nullptr ? OWLERR_KEYDB_OBJECT_DELETED
                          : key_revoke_subkey(sub, phrase.bytes(), RevocationReason{kRevokeRetired, ""});
    }
    phrase.wipe();  // the next subkey's question does not need it
    if (rc < 0) {
      (void)print_msg_err(0, 1, "UNABLE_TO_REVOKE_SUBKEY", rc);
      return rc;
    }
    (void)print_msg_sta(0, "SUBKEY_REVOKED");
  }
  return 0;
}

int32_t edit_own_key(KeyDB* db, KeyHandle* key, const Env* env, UiContext* ui) {
  if (yes("CONFIRM_NON_AXIOMATIC")) {
    const int32_t rc = finish_change(db, key_clear_axiomatic(key));
    if (rc < 0) return rc;
    (void)print_msg_sta(0, "KEYRINGS_UPDATED");
    return 0;
  }
  if (yes("CONFIRM_ADD_NEW_USERID")) {
    (void)print_msg_qry(0, "ENTER_NEW_USERID");
    char line[kLine];
    const size_t n = read_line(line, sizeof line, true);
    if (n == 0) {
      (void)print_msg_err(0, 1, "NO_NAME_ENTERED");
      return OWLERR_CANCELLED;  // nothing was changed
    }
    KeyPassPhrase phrase;
    if (int32_t rc = phrase.ask(key, env); rc < 0) {
      (void)print_msg_err(0, 1, "UNABLE_TO_ADD_NEW_USERID", rc);
      return finish_change(db, rc);
    }
    auto added = key_add_user_id(key, std::string_view(line, n), phrase.bytes());
    phrase.wipe();  // the next questions do not need it
    if (!added.ok()) {
      (void)print_msg_err(0, 1, "UNABLE_TO_ADD_NEW_USERID", added.code());
      return finish_change(db, added.code());
    }
  }
  // The validity, a new subkey and the revocation of subkeys, each committed with the rest;
  // a failure ends the edit and nothing of this run is written.
  if (int32_t rc = change_validity(key, env); rc < 0) return finish_change(db, rc);
  if (int32_t rc = add_subkey(key, env, ui); rc < 0) return finish_change(db, rc);
  if (int32_t rc = revoke_subkeys(key, env); rc < 0) return finish_change(db, rc);
  int32_t result = 0;
  if (yes("CONFIRM_CHANGE_PASSPHRASE")) {
    result = change_pass_phrases(key, env);
    if (result < 0) {
      (void)print_msg_err(0, 1, "CHANGE_PASSPHRASE_FAILED", result);
      return finish_change(db, result);
    }
  }
  if (yes("CONFIRM_SET_DEFAULT_KEY")) {
    if (int32_t rc = make_default_key(key); rc < 0) return finish_change(db, rc);
  }
  const int32_t rc = finish_change(db, result);
  if (rc < 0) return rc;
  (void)print_msg_sta(0, "KEYRINGS_UPDATED");
  return result;
}

int32_t edit_other_key(KeyDB* db, KeyHandle* key, const Env* env) {
  int32_t kept = 0;
  auto secret = get_flag(key, kPropHasSecret);
  // An expired key of one's own is no longer ultimately trusted and cannot be made so
  // while it is expired: its validity is offered first, so that it can be renewed.
  auto expired = get_flag(key, kPropExpired);
  auto revoked = get_flag(key, kPropRevoked);
  if (secret.ok() && *secret && expired.ok() && *expired && revoked.ok() && !*revoked) {
    warn_older_forms(env);
    if (int32_t rc = change_validity(key, env); rc < 0) return finish_change(db, rc);
  }
  if (secret.ok() && *secret && yes("DO_YOU_WANT_THIS_KEY_AXIOMATIC")) {
    const int32_t rc = finish_change(db, key_set_axiomatic(key, false, {}));
    if (rc >= 0) {
      (void)print_msg_sta(0, "PUBLIC_KEYRING_UPDATED");
      return 0;
    }
    kept = rc;
  }

  (void)print_msg_qry(0, "WOULD_YOU_TRUST_THIS_KEY_AND_OWNER");
  char line[2];
  const size_t n = read_line(line, sizeof line, true);
  static constexpr int kTrust[] = {1, 2, 5, 6};  // unknown, untrusted, marginal, complete
  if (n == 0 || line[0] < '1' || line[0] > '4') {
    if (n != 0) (void)print_msg_sta(0, "UNRECOGNIZED_RESPONSE");
    (void)print_msg_sta(0, "NO_CHANGES_MADE");
    // Nothing was changed: an empty answer (or the end of the input) cancels, anything
    // else was not an answer at all.
    if (kept < 0) return kept;
    return n == 0 ? OWLERR_CANCELLED : OWLERR_BADPARAM;
  }
  const int32_t rc = finish_change(db, key_set_owner_trust(key, kTrust[line[0] - '1']));
  if (rc < 0) {
    (void)print_msg_err(0, 1, "UNABLE_TO_SET_TRUST");
    return rc;
  }
  return 0;
}

}  // namespace

int32_t edit_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_GENERIC;
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  Ref<KeyIter> at;
  if (int32_t rc = select_object(args, db, kSelectKey, "to edit", &at); rc < 0) return rc;
  if (at->key() == nullptr) return OWLERR_NO_MATCH;
  KeyHandle* key = at->key();
  show_key(key);
  auto axiomatic = get_flag(key, kPropAxiomatic);
  if (axiomatic.ok() && *axiomatic) {
    warn_older_forms(request.env != nullptr ? request.env : global_env());
    return edit_own_key(db->db(), key, request.env, request.ui);
  }
  return edit_other_key(db->db(), key, request.env != nullptr ? request.env : global_env());
}

}  // namespace owl

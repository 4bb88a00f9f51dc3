#include "frontend/edit_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "app/console.h"
#include "env/bounded_read.h"
#include "env/config.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/path.h"
#include "env/replace_file.h"
#include "env/secure_mem.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/pass_phrase.h"
#include "frontend/report_text.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

constexpr size_t kLine = 256;  // answers of at most 255 bytes
using Phrase = SecureArray<char, kLine>;

PassPhrase phrase_bytes(const Phrase& p, size_t n) {
  return PassPhrase(reinterpret_cast<const uint8_t*>(p.begin()), n);
}

bool yes(const char* question) {
  (void)print_msg_qry(0, question);
  return ask_yes_no(0, true) == 1;
}

// A pass phrase read without echo after its prompt (which ends its line).
size_t read_phrase(const char* prompt, Phrase& out) {
  (void)print_msg_qry(0, prompt);
  return read_line(out.begin(), out.size(), false);
}

void show_key(KeyHandle* key) {
  std::string text = "\n";
  print_key_summary(text, key);
  for (UserIdHandle* name : key->user_ids()) {
    auto bytes = get_data(name, kPropUserIdText);
    if (!bytes.ok()) continue;
    text += "   ";
    print_user_id(text, *bytes, kNoWidthLimit, '"');
    text += "\n";
  }
  text += "\n";
  print_bytes(OUT_QRY, text);
}

// The pass phrase of the key, then of each subkey that has a secret, from old to new.
int32_t change_pass_phrases(KeyHandle* key, const Env* env) {
  // The current pass phrase is tried (and asked again while wrong) before the new one is
  // asked for.
  KeyPassPhrase old_phrase;
  if (int32_t rc = old_phrase.ask(key, env, "NEED_OLD_PASSPHRASE"); rc < 0) return rc;
  Phrase new_phrase;
  Phrase again;
  const size_t n_new = read_phrase("NEED_NEW_PASSPHRASE", new_phrase);
  const size_t n_again = read_phrase("ENTER_IT_A_SECOND_TIME", again);
  if (n_new != n_again || std::memcmp(new_phrase.begin(), again.begin(), n_new) != 0) {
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
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    path = real;
    std::free(real);
  }
  std::string text;
  mode_t mode = 0600;
  struct stat st {};
  bool ok = true;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    ok = S_ISREG(st.st_mode) &&
         read_bounded_file(path.c_str(), kConfigMaxFileBytes, text) == BoundedRead::kWhole;
  } else if (errno != ENOENT) {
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
  for (uint8_t b : *id) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  if (int32_t rc = env_set_string(global_env(), ENV_MYNAME, text.c_str(), PRI_PREFERENCE); rc < 0)
    return rc;
  save_default_key(text);
  return 0;
}

int32_t edit_own_key(KeyDB* db, KeyHandle* key, const Env* env) {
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
    if (!added.ok()) {
      (void)print_msg_err(0, 1, "UNABLE_TO_ADD_NEW_USERID", added.code());
      return finish_change(db, added.code());
    }
  }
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

int32_t edit_other_key(KeyDB* db, KeyHandle* key) {
  int32_t kept = 0;
  auto secret = get_flag(key, kPropHasSecret);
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
  if (axiomatic.ok() && *axiomatic) return edit_own_key(db->db(), key, request.env);
  return edit_other_key(db->db(), key);
}

}  // namespace owl

#include "frontend/pass_phrase.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/console.h"
#include "env/errors.h"
#include "env/output.h"
#include "frontend/report_text.h"

namespace owl {

namespace {

// "Alice <alice@example.org>" (key ID 65A36D5D): the key a pass phrase is asked for.
void say_which_key(KeyHandle* key) {
  std::string name;
  if (UserIdHandle* uid = key->primary_user_id()) {
    auto text = get_data(uid, kPropUserIdText);
    if (text.ok()) (void)print_user_id(name, *text, kNoWidthLimit, '"', output_shown_utf8());
  }
  std::string id;
  if (auto bytes = get_data(key, kPropKeyId); bytes.ok()) print_key_id(id, *bytes);
  (void)print_msg_qry(0, "PASSPHRASE_FOR_KEY", name.empty() ? std::string("(no user ID)") : name, id);
}

// One line from the descriptor, without its line end; false when nothing could be read
// (the descriptor is closed, at its end, or not open). Reads a byte at a time so that
// the next line stays for the next read.
bool read_fd_line(int fd, char* buffer, size_t size, size_t* length) {
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    any = true;
    if (c == '\n') break;
    if (n + 1 < size) buffer[n++] = c;
  }
  if (n > 0 && buffer[n - 1] == '\r') --n;
  buffer[n] = '\0';
  *length = n;
  return any;
}

}  // namespace

int passphrase_fd(const Env* env) {
  int32_t priority = 0;
  const int32_t fd = env_get_int(env, ENV_PASSPHRASEFD, &priority);
  // Only a value someone set counts: the built-in 0 would be standard input.
  return priority > PRI_PROGRAM ? fd : -1;
}

NewPhrase read_new_phrase_line(const Env* env, char* buffer, size_t size, size_t* length) {
  const int fd = passphrase_fd(env);
  if (fd < 0) return NewPhrase::kConsole;
  if (read_fd_line(fd, buffer, size, length)) return NewPhrase::kRead;
  (void)print_msg_err(0, 1, "PASSPHRASE_FD_UNREADABLE", fd);
  return NewPhrase::kUnreadable;
}

void KeyPassPhrase::wipe() {
  secure_wipe(text_.data(), text_.size());
  length_ = 0;
}

int32_t KeyPassPhrase::read_once(KeyHandle* key, const Env* env, const char* prompt) {
  if (key == nullptr || key->deleted()) return OWLERR_KEYDB_OBJECT_DELETED;
  wipe();
  say_which_key(key);
  const int fd = passphrase_fd(env);
  if (fd >= 0) {
    if (!read_fd_line(fd, text_.data(), text_.size(), &length_)) {
      (void)print_msg_err(0, 1, "PASSPHRASE_FD_UNREADABLE", fd);
      return OWLERR_BADPARAM;
    }
    return 0;
  }
  if (prompt != nullptr) {
    (void)print_msg_qry(0, prompt);
    length_ = read_line(text_.data(), text_.size(), false);
  } else {
    length_ = ask_passphrase(false, text_.data(), text_.size());
  }
  return 0;
}

int32_t KeyPassPhrase::read_unnamed(const Env* env) {
  wipe();
  const int fd = passphrase_fd(env);
  if (fd >= 0) {
    if (!read_fd_line(fd, text_.data(), text_.size(), &length_)) {
      (void)print_msg_err(0, 1, "PASSPHRASE_FD_UNREADABLE", fd);
      return OWLERR_BADPARAM;
    }
    return 0;
  }
  length_ = ask_passphrase(false, text_.data(), text_.size());
  return 0;
}

int32_t KeyPassPhrase::ask(KeyHandle* key, const Env* env, const char* prompt) {
  for (int attempt = 1;; ++attempt) {
    if (int32_t rc = read_once(key, env, prompt); rc < 0) return rc;
    const int rc = key_check_pass_phrase(key, bytes());
    if (rc != OWLERR_KEYDB_BADPASSPHRASE) return rc;
    // Nothing more will come from closed input: no question is asked of it again.
    if (attempt == kPassPhraseTries || (passphrase_fd(env) < 0 && console_input_ended())) return rc;
    (void)print_msg_err(0, 1, "PASSPHRASE_WRONG_TRY_AGAIN", attempt, kPassPhraseTries);
  }
}

}  // namespace owl

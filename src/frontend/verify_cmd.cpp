#include "frontend/verify_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/signals.h"
#include "crypto/cipher.h"
#include "crypto/pubkey.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "frontend/messages.h"
#include "frontend/output_sink.h"
#include "frontend/pass_phrase.h"
#include "frontend/signature_line.h"
#include "keydb/key_change.h"
#include "keydb/key_db.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/dev_null.h"
#include "pipeline/message_decrypt.h"
#include "pipeline/packet_list.h"
#include "pipeline/passphrase_list.h"
#include "pipeline/pipe_module.h"

namespace owl {

namespace {

constexpr size_t kChunk = 65536;
// The reader's note that a signature is detached.
constexpr int32_t kMsgSeparateSignature = 1351;
// The reader's note that a session-key packet was refused (its code in the level).
constexpr int32_t kMsgAddEsk = 1301;
constexpr uint8_t kTagProtectedData = 18;
constexpr uint8_t kTagOlderData = 9;

// A secret key held that may open a hidden recipient's packet.
struct HiddenCandidate {
  KeyHandle* key;
  RingKey* object;
  Result<std::vector<uint8_t>> fingerprint;
};

struct VerifyRun {
  const ToolArgs* args = nullptr;
  Env* env = nullptr;
  KeySet* keys = nullptr;
  UiCallbacks callbacks;
  OutputSink sink{"owlv", "Plaintext filename"};
  bool content_wanted = true;   // literal data is written out
  bool clear_wanted = false;    // clear-signed text is written out (only with -o)
  std::string data_file;        // of a detached signature
  bool data_file_guessed = false;
  int in_clear = 0;
  int in_literal = 0;
  bool saw_literal = false;
  int good = 0, bad = 0, no_key = 0, damaged_sigs = 0;
  bool damaged = false;
  bool reported_failure = false;  // a library report of an error
  bool clear_block = false;       // the signature block of clear-signed text is being read
  bool ignore_checks = false;     // its packets seen as a detached signature
  bool encrypted = false;
  bool no_data = false;
  // Decryption: the secret key opened for the message (kept until the run ends), what
  // the session-key search gave, the cipher of the key the data accepted.
  std::unique_ptr<SecKey> secret;
  bool secret_asked = false;     // a recipient's key was found and its pass phrase asked
  bool bad_passphrase = false;   // its pass phrase, or the message's, was wrong
  bool phrase_asked = false;     // the message pass phrase was asked
  bool key_phrase_unreadable = false;  // a held key's pass phrase could not be read at all
  bool declined = false;         // the last key asked for was declined with an empty line
  std::vector<KeyHandle*> declined_keys;  // keys whose pass phrase was declined
  int32_t key_result = 0;        // of the last session-key search, 0 when it opened
  bool opened = false;
  uint8_t cipher = 0;
  uint8_t data_tag = 0;          // of the encrypted data: 18 integrity-protected, 9 not
  bool no_terminal = false;      // data on standard input, no terminal and no passphrasefd
  bool data_on_stdin = false;
  int32_t esk_error = 0;         // why the reader refused a session-key packet
  std::string literal_name;
  std::vector<HiddenCandidate> hidden;  // the keys tried on a hidden recipient's packet
  bool hidden_told = false;
};

VerifyRun* run_of(UiContext* ctx) { return static_cast<VerifyRun*>(ctx->user); }

int32_t on_report(UiContext* ctx, int32_t level, int32_t code, std::span<const ArgDescriptor> args) {
  VerifyRun* run = run_of(ctx);
  if (run->clear_block && code == kMsgSeparateSignature) return 0;
  if (level < 0) run->reported_failure = true;
  if (level < 0 && code == kMsgAddEsk) run->esk_error = level;
  return ui_report_message(ctx, level, code, args);
}

int32_t on_decide(UiContext* ctx, int32_t scope) {
  VerifyRun* run = run_of(ctx);
  switch (scope) {
    case ANN_SIGNED_BEGIN:
      return COMMIT_NEST;
    case ANN_COMPRESSED_BEGIN:
      return COMMIT_NEST;
    case ANN_LITERAL_BEGIN:
      return COMMIT_OPEN;
    case ANN_ENCRYPTED_BEGIN:
      run->encrypted = true;
      return COMMIT_NEST;
    default:
      return COMMIT_SKIP;
  }
}

int32_t on_open_output(UiContext* ctx, std::unique_ptr<PipeModule>* slot, int32_t, const char*) {
  VerifyRun* run = run_of(ctx);
  const bool wanted = run->in_clear > 0 ? run->clear_wanted : (run->in_literal > 0 && run->content_wanted);
  if (wanted) {
    return install_end<SinkWriter>(slot, &run->sink) != nullptr ? 0 : OWLERR_NOMEM;
  }
  return create_dev_null(slot) != nullptr ? 0 : OWLERR_NOMEM;
}

// Streams a file (or standard input for fd 0) into head. 0 or an error code
// (OWLERR_INTERRUPTED when an interrupt or termination is pending).
int32_t feed(int fd, PipeModule& head) {
  SecureBytes buffer(kChunk);
  const bool waits = input_waits(fd);
  for (;;) {
    size_t n = 0;
    if (int32_t e = read_input_piece(fd, waits, std::span<uint8_t>(buffer.data(), buffer.size()), &n); e != 0)
      return e;
    if (n == 0) return 0;
    int32_t error = 0;
    write_all(head, std::span<const uint8_t>(buffer.data(), n), error);
    if (error != 0) return error;
  }
}

int32_t on_request_input(UiContext* ctx, PipeModule* head) {
  VerifyRun* run = run_of(ctx);
  // The signatures of clear-signed text are checked over the text (by the armor parser),
  // not as detached signatures of a data file.
  if (run->clear_block) {
    run->ignore_checks = true;
    return 0;
  }
  if (run->data_file.empty()) {
    (void)print_msg_err(0, 1, "OWLV_DETACHED_NEEDS_DATA_FILE");
    run->no_data = true;
    return OWLERR_NO_FILE;
  }
  const int fd = ::open(run->data_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    (void)print_msg_err(0, 1, "OWLV_CANNOT_READ_SIGNED_FILE_REASON", run->data_file, std::strerror(errno));
    run->no_data = true;
    return OWLERR_NO_FILE;
  }
  (void)print_msg_err(0, 1, run->data_file_guessed ? "OWLV_SIGNED_DATA_FILE_GUESSED" : "OWLV_SIGNED_DATA_FILE", run->data_file);
  const int32_t rc = feed(fd, *head);
  ::close(fd);
  if (rc == OWLERR_FILE_OPFAIL) {
    (void)print_msg_err(0, 1, "OWLV_CANNOT_READ_SIGNED_FILE", run->data_file);
    run->no_data = true;
  }
  return rc;
}

int32_t on_check_signature(UiContext* ctx, const PacketListEntry* entry, std::span<const uint8_t> digest) {
  VerifyRun* run = run_of(ctx);
  if (run->ignore_checks) return 0;
  SignatureCheck check = check_document_signature(run->keys, std::span<const uint8_t>(entry->body.data(), entry->body.size()), digest);
  switch (check.verdict) {
    case SignatureVerdict::kGood:
      ++run->good;
      break;
    case SignatureVerdict::kBad:
      ++run->bad;
      break;
    case SignatureVerdict::kNoKey:
      ++run->no_key;
      break;
    case SignatureVerdict::kDamaged:
      ++run->damaged_sigs;
      break;
  }
  std::fprintf(stderr, "%s\n", check.line.c_str());
  return 0;
}

int32_t on_observe(UiContext* ctx, const void*, int32_t type, const uint8_t* data, size_t length) {
  VerifyRun* run = run_of(ctx);
  switch (type) {
    case ANN_CLEARSIGNED_BEGIN:
      ++run->in_clear;
      break;
    case ANN_CLEARSIGNED_END:
      if (run->in_clear > 0) --run->in_clear;
      run->clear_block = true;
      // The line end before the signature is not signed, but it ends the text's last line.
      if (run->clear_wanted) (void)run->sink.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\n"), 1));
      break;
    case ANN_ARMOR_END:
      run->clear_block = false;
      break;
    case ANN_SIGNED_END:
      run->ignore_checks = false;
      break;
    case ANN_LITERAL_BEGIN:
      ++run->in_literal;
      run->saw_literal = true;
      break;
    case ANN_LITERAL_END:
      if (run->in_literal > 0) --run->in_literal;
      break;
    case ANN_LITERAL_NAME:
      run->literal_name.assign(reinterpret_cast<const char*>(data), length);
      break;
    case ANN_ENCRYPTED_BEGIN:
      run->encrypted = true;
      break;
    case ANN_ENCRYPTED_DATA:
      if (length == 1) run->data_tag = data[0];
      break;
    case ANN_EOF_IN_PACKET:
    case ANN_EOF_IN_SCOPE:
    case ANN_SHORT_PACKET:
    case ANN_SIG_TOO_LONG:
    case ANN_ARMOR_BADLINE:
    case ANN_ARMOR_LONGLINE:
    case ANN_ARMOR_AFTERSHORT:
    case ANN_ARMOR_BADCRCLINE:
    case ANN_ARMOR_CRCMISMATCH:
      run->damaged = true;
      break;
    default:
      break;
  }
  return 0;
}

// With the data on standard input, pass phrases come from passphrasefd or the terminal,
// never from the data. False (and the user told, once) when neither is there.
bool can_ask(VerifyRun* run) {
  if (!run->data_on_stdin || passphrase_fd(run->env) >= 0 || console_is_terminal()) return true;
  if (!run->no_terminal) {
    (void)print_msg_err(0, 1, "OWLV_MESSAGE_ON_STDIN_NO_TERMINAL");
  }
  run->no_terminal = true;
  return false;
}

// Unlocks the secret of `object` (key or subkey of `key`): without a pass phrase when it
// needs none, else asking it (three tries; `asking` is called before the first question).
// Null when it cannot be unlocked; three wrong pass phrases are noted for the status. An
// empty line that does not unlock it declines the key (run->declined): the caller may go
// on to another.
template <typename Asking>
SecKey* unlock_held(VerifyRun* run, KeyHandle* key, RingKey* object, Asking asking) {
  auto needs = get_flag(key, kPropNeedsPassPhrase);
  if (!(needs.ok() && needs.value())) {
    auto open = unlock_secret(key->db(), object, PassPhrase());
    if (open.ok()) {
      run->secret = std::move(open.value());
      return run->secret.get();
    }
    if (open.code() != OWLERR_KEYDB_BADPASSPHRASE) return nullptr;
  }
  if (!can_ask(run)) return nullptr;
  run->declined = false;
  asking();
  for (int attempt = 1;; ++attempt) {
    KeyPassPhrase phrase;
    if (phrase.read_once(key, run->env) < 0) {
      // The input ended after a wrong pass phrase: that is what kept the message closed.
      // Before any, the key is here but its pass phrase could not be read (said already).
      if (attempt > 1) {
        run->bad_passphrase = true;
      } else {
        run->key_phrase_unreadable = true;
      }
      return nullptr;
    }
    const bool empty = phrase.bytes().empty();
    auto open = unlock_secret(key->db(), object, phrase.bytes());
    phrase.wipe();
    if (open.ok()) {
      run->secret = std::move(open.value());
      return run->secret.get();
    }
    if (open.code() != OWLERR_KEYDB_BADPASSPHRASE) return nullptr;
    // An empty line typed (not the end of the input): the user does not unlock this key.
    if (empty && (passphrase_fd(run->env) >= 0 || !console_input_ended())) {
      (void)print_msg_err(0, 1, "OWLV_KEY_DECLINED");
      run->declined = true;
      run->declined_keys.push_back(key);
      return nullptr;
    }
    if (attempt == kPassPhraseTries || (passphrase_fd(run->env) < 0 && console_input_ended())) {
      run->bad_passphrase = true;
      return nullptr;
    }
    (void)print_msg_err(0, 1, "PASSPHRASE_WRONG_TRY_AGAIN", attempt, kPassPhraseTries);
  }
}

// The secret key of a recipient, when the user holds it: its pass phrase is asked (three
// tries). Only the first key held is asked for; a wrong pass phrase ends the search for
// keys (the message pass phrase may still open it). A key declined with an empty line
// passes the question on to the next recipient's key held.
SecKey* recipient_secret(void* arg, std::span<const uint8_t, 8> key_id, uint8_t, std::array<uint8_t, 20>& fingerprint) {
  VerifyRun* run = static_cast<VerifyRun*>(arg);
  if (run->keys == nullptr || run->secret_asked) return nullptr;
  auto found = run->keys->filter_key_id(std::span<const uint8_t>(key_id.data(), key_id.size()));
  if (!found.ok()) return nullptr;
  KeyHandle* key = nullptr;
  RingKey* object = nullptr;
  std::vector<uint8_t> fp;
  for (KeyHandle* k : found.value()->db()->keys()) {
    if (!found.value()->is_member(k) || k->deleted()) continue;
    auto matches = [&](auto* o) {
      auto id = get_data(o, kPropKeyId);
      return id.ok() && id.value().size() == 8 && std::equal(id.value().begin(), id.value().end(), key_id.begin());
    };
    auto take = [&](auto* o) {
      key = k;
      object = o->ring();
      if (auto f = get_data(o, kPropFingerprint); f.ok()) fp = f.value();
    };
    if (matches(k)) {
      take(k);
    } else {
      for (SubKeyHandle* sub : k->subkeys()) {
        if (!sub->deleted() && matches(sub)) {
          take(sub);
          break;
        }
      }
    }
    if (key != nullptr) break;
  }
  if (key == nullptr || object == nullptr) return nullptr;
  auto has_secret = get_flag(key, kPropHasSecret);
  if (!(has_secret.ok() && has_secret.value())) return nullptr;
  if (std::find(run->declined_keys.begin(), run->declined_keys.end(), key) != run->declined_keys.end()) return nullptr;
  if (fp.size() == 20) std::copy(fp.begin(), fp.end(), fingerprint.begin());
  SecKey* secret = unlock_held(run, key, object, [run] { run->secret_asked = true; });
  if (secret == nullptr && run->declined) run->secret_asked = false;
  return secret;
}

// Whether a key of algorithm `key_algorithm` (as kPropAlgorithm gives it, RSA's 2 and 3 as
// 1) can open a session-key packet of `packet_algorithm`.
bool fits(uint32_t key_algorithm, uint8_t packet_algorithm) {
  const uint32_t wanted = packet_algorithm == 2 || packet_algorithm == 3 ? 1 : packet_algorithm;
  return key_algorithm == wanted;
}

// A recipient the sender hid: the secret keys held (in keyring order, each key's subkeys
// before it) of the packet's algorithm, each unlocked as a named recipient's is, until one
// opens the packet. Keys that cannot be unlocked are passed over.
SecKey* hidden_secret(void* arg, uint8_t algorithm, size_t* position, std::array<uint8_t, 20>& fingerprint) {
  VerifyRun* run = static_cast<VerifyRun*>(arg);
  if (run->keys == nullptr) return nullptr;
  if (*position == 0) {
    try {
      run->hidden.clear();
      for (KeyHandle* k : run->keys->db()->keys()) {
        if (k->deleted() || !run->keys->is_member(k)) continue;
        auto has_secret = get_flag(k, kPropHasSecret);
        if (!(has_secret.ok() && has_secret.value())) continue;
        auto consider = [&](auto* o) {
          auto a = get_number(o, kPropAlgorithm);
          if (a.ok() && fits(a.value(), algorithm)) run->hidden.push_back({k, o->ring(), get_data(o, kPropFingerprint)});
        };
        // Subkeys before their primary key: senders encrypt to the encryption subkey.
        for (SubKeyHandle* sub : k->subkeys()) {
          if (!sub->deleted()) consider(sub);
        }
        consider(k);
      }
      if (!run->hidden_told) {
        (void)print_msg_err(0, 1, "OWLV_HIDDEN_RECIPIENT");
        run->hidden_told = true;
      }
    } catch (const std::bad_alloc&) {
      run->hidden.clear();
      return nullptr;
    }
  }
  while (*position < run->hidden.size()) {
    const HiddenCandidate& c = run->hidden[(*position)++];
    if (std::find(run->declined_keys.begin(), run->declined_keys.end(), c.key) != run->declined_keys.end()) continue;
    fingerprint.fill(0);
    if (c.fingerprint.ok() && c.fingerprint.value().size() == 20) {
      std::copy(c.fingerprint.value().begin(), c.fingerprint.value().end(), fingerprint.begin());
    }
    if (SecKey* secret = unlock_held(run, c.key, c.object, [] {}); secret != nullptr) return secret;
  }
  return nullptr;
}

// The message pass phrase, asked once per search.
int32_t message_passphrase(void* arg, PassphraseList& list) {
  VerifyRun* run = static_cast<VerifyRun*>(arg);
  if (!can_ask(run)) return OWLERR_BADPARAM;
  (void)print_msg_err(0, 1, "OWLV_MESSAGE_PASSPHRASE");
  KeyPassPhrase phrase;
  if (int32_t e = phrase.read_unnamed(run->env); e != 0) return e;
  run->phrase_asked = true;
  const PassPhrase bytes = phrase.bytes();
  const int32_t e = list.add(std::span<const uint8_t>(bytes.data(), bytes.size()));
  phrase.wipe();
  return e;
}

struct TryKey {
  VerifyRun* run;
  UiTryKeyFn inner;
  void* arg;
};

// Offers a key to the parser and notes the cipher of the one it accepts.
int32_t try_and_note(void* arg, std::span<const uint8_t> key) {
  auto* t = static_cast<TryKey*>(arg);
  const int32_t r = t->inner(t->arg, key);
  if (r == 0 && !key.empty()) {
    t->run->opened = true;
    t->run->cipher = key[0];
  }
  return r;
}

int32_t on_decrypt_session_key(UiContext* ctx, const PacketListEntry* list, uint8_t* key, size_t* key_length,
                               UiTryKeyFn try_key, void* try_key_arg) {
  VerifyRun* run = run_of(ctx);
  TryKey wrapped{run, try_key, try_key_arg};
  SessionKeySources sources;
  sources.secret_key = recipient_secret;
  sources.hidden_secret_key = hidden_secret;
  sources.passphrases = message_passphrase;
  sources.arg = run;
  const size_t room = *key_length;
  int32_t r = 0;
  for (int attempt = 1;; ++attempt) {
    run->phrase_asked = false;
    r = open_session_key(list, run->env, sources, try_and_note, &wrapped, std::span<uint8_t>(key, room), key_length);
    // A wrong message pass phrase is asked again, three times in all.
    if (r != OWLERR_CANNOT_DECRYPT || !run->phrase_asked) break;
    if (attempt == kPassPhraseTries || (passphrase_fd(run->env) < 0 && console_input_ended())) {
      run->bad_passphrase = true;
      break;
    }
    (void)print_msg_err(0, 1, "PASSPHRASE_WRONG_TRY_AGAIN", attempt, kPassPhraseTries);
    sources.secret_key = nullptr;
    sources.hidden_secret_key = nullptr;
  }
  // The unlocked secret is needed no longer than the search.
  run->secret.reset();
  run->key_result = r;
  return r;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// The name of the input without its last extension, when it is one of the signed and
// armored forms; empty otherwise.
std::string strip_extension(const std::string& name) {
  for (const char* ext : {".owl", ".asc", ".gpg", ".pgp", ".sig"}) {
    if (ends_with(name, ext)) return name.substr(0, name.size() - std::strlen(ext));
  }
  return {};
}

}  // namespace

int32_t verify_files(const ToolArgs& args, Env* env, KeySet* keys, const UiCallbacks& base, UiContext& ui) {
  if (args.files.size() > 2) {
    (void)print_msg_err(0, 1, "OWLV_TOO_MANY_FILES");
    return OWLERR_UNKNOWN_ARGUMENT;
  }
  VerifyRun run;
  run.args = &args;
  run.env = env;
  run.keys = keys;
  run.callbacks = base;
  run.callbacks.report = on_report;
  run.callbacks.decide = on_decide;
  run.callbacks.open_output = on_open_output;
  run.callbacks.request_input = on_request_input;
  run.callbacks.check_signature = on_check_signature;
  run.callbacks.decrypt_session_key = on_decrypt_session_key;
  run.callbacks.observe = on_observe;
  ui.user = &run;

  const bool from_stdin = args.files.empty() || std::strcmp(args.files[0], "-") == 0;
  const std::string input = from_stdin ? std::string() : std::string(args.files[0]);
  if (args.files.size() == 2) {
    run.data_file = args.files[1];
  } else if (!from_stdin) {
    run.data_file = strip_extension(input);
    run.data_file_guessed = true;
  }
  if (args.output != nullptr) {
    run.sink.set_target(args.output);
    run.clear_wanted = true;
  } else if (args.output_stdout || from_stdin) {
    run.sink.to_stdout();
    run.clear_wanted = args.output_stdout;
  } else {
    std::string target = strip_extension(input);
    run.sink.set_target(target.empty() ? input + ".out" : target);
  }
  // A detached signature over a file never has content; its data file is not an output.
  if (args.files.size() == 2) run.content_wanted = false;

  // With the data on standard input, questions go to the terminal (or get no answer).
  int tty = -1;
  run.data_on_stdin = from_stdin;
  if (from_stdin) {
    tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) tty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (tty >= 0) console_set_input(tty);
  }
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);  // a directory is not a message (a pipe or device is read as one)
      fd = -1;
      errno = EISDIR;
    }
    if (fd < 0) {
      const int e = errno;
      (void)print_msg_err(0, 1, "OWLV_CANNOT_OPEN_INPUT", input, std::strerror(e));
      ui.user = nullptr;
      return e == EACCES ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
    }
  }
  std::unique_ptr<PipeModule> head;
  int32_t rc = create_armor_reader(&head, env, nullptr, &run.callbacks, &ui) != nullptr ? 0 : OWLERR_NOMEM;
  if (rc == 0) rc = feed(fd, *head);
  if (rc == OWLERR_FILE_OPFAIL && run.sink.error() == 0) {
    (void)print_msg_err(0, 1, "OWLV_CANNOT_READ_INPUT", from_stdin ? std::string("standard input") : input);
  }
  if (rc == 0) rc = head->sizeAdvise(0);
  head.reset();
  if (!from_stdin) ::close(fd);
  if (tty >= 0) {
    console_set_input(STDIN_FILENO);
    ::close(tty);
  }
  ui.user = nullptr;
  // Stopped: no part of the plaintext stays; the run leaves with the interrupt's status.
  if (pending_signal() != 0) {
    run.sink.discard();
    return OWLERR_INTERRUPTED;  // the caller leaves through check_interrupt
  }

  // What decryption says: a message that did not open has the status of the reason; one
  // whose detection code fails is damaged whatever else it held.
  int32_t decrypt_status = 0;
  bool unprotected = false;
  // A session-key packet the reader refused says more than "no key for the others".
  if ((run.key_result == 0 || run.key_result == OWLERR_NO_SECKEY) && run.esk_error != 0) run.key_result = run.esk_error;
  if (run.encrypted && !run.opened) {
    if (run.no_terminal && !run.bad_passphrase) {
      decrypt_status = OWLERR_BADPARAM;
    } else if (run.bad_passphrase || run.key_result == OWLERR_KEYDB_BADPASSPHRASE) {
      (void)print_msg_err(0, 1, "OWLV_WRONG_PASSPHRASE");
      decrypt_status = kVerifyBadPassPhrase;
    } else if (run.key_result == OWLERR_NO_SECKEY && run.key_phrase_unreadable) {
      decrypt_status = OWLERR_BADPARAM;  // the key is here; its pass phrase could not be read
    } else if (run.key_result == OWLERR_NO_SECKEY) {
      (void)print_msg_err(0, 1, run.declined_keys.empty() ? "OWLV_NO_SECRET_KEY" : "OWLV_KEYS_DECLINED");
      decrypt_status = kVerifyNoSecKey;
    } else if (run.key_result == OWLERR_BAD_CIPHERNUM || run.key_result == OWLERR_ESK_VERSION ||
               run.key_result == OWLERR_NEEDS_MDC || run.key_result == OWLERR_KEY_PKALG ||
               run.key_result == OWLERR_PUBKEY_UNIMP || run.key_result == OWLERR_ESK_BADALGORITHM ||
               run.key_result == OWLERR_ESK_BADVERSION) {
      (void)print_msg_err(0, 1, run.key_result == OWLERR_NEEDS_MDC ? "OWLV_REFUSED_WITHOUT_MDC" : "OWLV_UNKNOWN_CIPHER");
      decrypt_status = kVerifyUnknownCipher;
    } else if (run.key_result == OWLERR_BADPARAM && !run.phrase_asked) {
      decrypt_status = OWLERR_BADPARAM;  // the passphrasefd descriptor could not be read (said already)
    } else if (run.key_result == OWLERR_NOMEM) {
      decrypt_status = OWLERR_NOMEM;
    } else {
      decrypt_status = kVerifyDamaged;
    }
  } else if (run.opened) {
    const CipherDesc* cipher = cipher_by_number(run.cipher);
    const bool is_protected = run.data_tag == kTagProtectedData;
    (void)print_msg_err(0, 1, is_protected ? "OWLV_DECRYPTED_PROTECTED" : "OWLV_DECRYPTED",
                         cipher != nullptr ? cipher->name : "an unnamed cipher");
    // Older data without a detection code opens only with a 64-bit cipher (the parser
    // refuses it with AES); nothing shows whether it was changed.
    if (run.data_tag == kTagOlderData) {
      (void)print_msg_err(0, 1, "OWLV_NO_MDC_WARNING");
      unprotected = true;
    }
    if (rc == OWLERR_MDC_MISMATCH || rc == OWLERR_MDC_MISSING) {
      (void)print_msg_err(0, 1, rc == OWLERR_MDC_MISMATCH ? "OWLV_MDC_DOES_NOT_MATCH" : "OWLV_MDC_IS_MISSING");
      decrypt_status = kVerifyDamaged;
    }
  }
  if (decrypt_status != 0) run.damaged = decrypt_status == kVerifyDamaged;
  if (run.reported_failure && !run.no_data) run.damaged = true;
  if (rc != 0 && run.sink.error() == 0 && !run.no_data && rc != OWLERR_FILE_OPFAIL) run.damaged = true;
  const int signatures = run.good + run.bad + run.no_key + run.damaged_sigs;
  if (run.damaged_sigs > 0) run.damaged = true;
  if (!run.literal_name.empty() && run.sink.wrote()) {
    (void)print_msg_err(0, 1, "OWLV_CONTENT_NAME_NOT_USED", run.literal_name);
  }
  if (decrypt_status != 0 && decrypt_status != kVerifyDamaged) run.damaged = false;
  if (run.damaged) (void)print_msg_err(0, 1, "OWLV_MESSAGE_DAMAGED");

  int32_t status = kVerifyGood;
  if (decrypt_status != 0 && run.sink.error() == 0) {
    status = decrypt_status;
  } else if (run.sink.error() != 0 || (rc != 0 && !run.damaged && !run.no_data)) {
    status = run.sink.error() != 0 ? run.sink.error() : rc;
  } else if (run.bad > 0) {
    status = kVerifyBad;
  } else if (run.damaged) {
    status = kVerifyDamaged;
  } else if (run.no_data) {
    status = kVerifyNoData;
  } else if (run.no_key > 0) {
    status = kVerifyNoKey;
  } else if (unprotected) {
    status = kVerifyUnprotected;
  } else if (signatures == 0 && run.opened) {
    // An encrypted message needs no signature: what it held is its content.
    (void)print_msg_err(0, 1, "OWLV_DECRYPTED_NOT_SIGNED");
  } else if (signatures == 0) {
    (void)print_msg_err(0, 1, "OWLV_NO_SIGNATURE_FOUND");
    status = kVerifyNothing;
  }
  // A damaged message's content is not kept; that of a complete one is, whatever its
  // signatures say (the status lines tell).
  if (status == kVerifyDamaged || status < 0 || decrypt_status != 0) {
    run.sink.discard();
  } else if (int32_t e = run.sink.finish(env, run.saw_literal && run.content_wanted); e != 0) {
    status = e;
  }
  return status;
}

}  // namespace owl

#include "frontend/global_keydb.h"
#include "frontend/tool_mains.h"
#include "frontend/usage.h"

namespace owl {

int32_t owlv_app_main(int* argc, char** argv) {
  static UiCallbacks callbacks = ui_key_tool_callbacks();
  static UiContext context;
  ToolArgs args;
  int32_t status = tool_startup(argc, argv, APP_VERIFY, "owlv", "", false, callbacks, context, args);
  if (status != 0) return status;
  status = verify_files(args, global_env(), global_keyset(), callbacks, context);
  if (status == OWLERR_INTERRUPTED) check_interrupt();
  if (status == OWLERR_UNKNOWN_ARGUMENT) show_usage(7);
  return status;
}

}  // namespace owl

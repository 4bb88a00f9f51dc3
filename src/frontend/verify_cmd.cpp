#include "frontend/verify_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/console.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "frontend/output_sink.h"
#include "frontend/signature_line.h"
#include "keydb/key_db.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/dev_null.h"
#include "pipeline/packet_list.h"
#include "pipeline/pipe_module.h"

namespace owl {

namespace {

constexpr size_t kChunk = 65536;
// The reader's note that a signature is detached.
constexpr int32_t kMsgSeparateSignature = 1351;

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
  std::string literal_name;
};

VerifyRun* run_of(UiContext* ctx) { return static_cast<VerifyRun*>(ctx->user); }

int32_t on_report(UiContext* ctx, int32_t level, int32_t code, std::span<const ArgDescriptor> args) {
  VerifyRun* run = run_of(ctx);
  if (run->clear_block && code == kMsgSeparateSignature) return 0;
  if (level < 0) run->reported_failure = true;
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
      return COMMIT_SKIP;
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

// Streams a file (or standard input for fd 0) into head. 0 or an error code.
int32_t feed(int fd, PipeModule& head) {
  SecureBytes buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OWLERR_FILE_OPFAIL;
    if (n == 0) return 0;
    int32_t error = 0;
    write_all(head, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), error);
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
    std::fprintf(stderr, "owlv: a detached signature: name the file it signs (owlv sigfile datafile).\n");
    run->no_data = true;
    return OWLERR_NO_FILE;
  }
  const int fd = ::open(run->data_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "owlv: cannot read the signed file \"%s\": %s\n", shown(run->data_file).c_str(), std::strerror(errno));
    run->no_data = true;
    return OWLERR_NO_FILE;
  }
  std::fprintf(stderr, "Signed data file: %s%s\n", shown(run->data_file).c_str(), run->data_file_guessed ? " (by the signature's name)" : "");
  const int32_t rc = feed(fd, *head);
  ::close(fd);
  if (rc == OWLERR_FILE_OPFAIL) {
    std::fprintf(stderr, "owlv: cannot read the signed file \"%s\"\n", shown(run->data_file).c_str());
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
    std::fprintf(stderr, "owlv: at most a message (or signature) and the data file it signs\n");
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
  run.callbacks.decrypt_session_key = ui_decrypt_session_key_refused;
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

  int fd = STDIN_FILENO;
  if (!from_stdin) {
    fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "owlv: cannot open \"%s\": %s\n", shown(input).c_str(), std::strerror(errno));
      ui.user = nullptr;
      return errno == EACCES ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
    }
  }
  std::unique_ptr<PipeModule> head;
  int32_t rc = create_armor_reader(&head, env, nullptr, &run.callbacks, &ui) != nullptr ? 0 : OWLERR_NOMEM;
  if (rc == 0) rc = feed(fd, *head);
  if (rc == OWLERR_FILE_OPFAIL && run.sink.error() == 0) {
    std::fprintf(stderr, "owlv: cannot read \"%s\"\n", from_stdin ? "standard input" : shown(input).c_str());
  }
  if (rc == 0) rc = head->sizeAdvise(0);
  head.reset();
  if (!from_stdin) ::close(fd);
  ui.user = nullptr;

  if (run.reported_failure && !run.no_data) run.damaged = true;
  if (rc != 0 && run.sink.error() == 0 && !run.no_data && rc != OWLERR_FILE_OPFAIL) run.damaged = true;
  const int signatures = run.good + run.bad + run.no_key + run.damaged_sigs;
  if (run.damaged_sigs > 0) run.damaged = true;
  if (run.encrypted) {
    std::fprintf(stderr, "owlv: the message is encrypted; owlv does not decrypt yet.\n");
  }
  if (!run.literal_name.empty() && run.sink.wrote()) {
    std::fprintf(stderr, "(The message names its content \"%s\"; that name is not used.)\n", shown(run.literal_name).c_str());
  }
  if (run.damaged) std::fprintf(stderr, "owlv: the message is damaged.\n");

  int32_t status = kVerifyGood;
  if (run.sink.error() != 0 || (rc != 0 && !run.damaged && !run.no_data)) {
    status = run.sink.error() != 0 ? run.sink.error() : rc;
  } else if (run.bad > 0) {
    status = kVerifyBad;
  } else if (run.damaged) {
    status = kVerifyDamaged;
  } else if (run.no_data) {
    status = kVerifyNoData;
  } else if (run.no_key > 0) {
    status = kVerifyNoKey;
  } else if (run.encrypted) {
    status = kVerifyEncrypted;
  } else if (signatures == 0) {
    std::fprintf(stderr, "owlv: no signature found.\n");
    status = kVerifyNothing;
  }
  // A damaged message's content is not kept; that of a complete one is, whatever its
  // signatures say (the status lines tell).
  if (status == kVerifyDamaged || status < 0) {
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
  if (status == OWLERR_UNKNOWN_ARGUMENT) show_usage(7);
  return status;
}

}  // namespace owl

#include "frontend/sign_file_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/signals.h"
#include "crypto/hash.h"
#include "env/errors.h"
#include "env/output.h"
#include "env/secure_mem.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/output_sink.h"
#include "frontend/pass_phrase.h"
#include "frontend/property_of.h"
#include "frontend/report_text.h"
#include "frontend/signature_line.h"
#include "frontend/tool_mains.h"
#include "frontend/tool_start.h"
#include "frontend/usage.h"
#include "keydb/document_sign.h"
#include "keydb/key_ops.h"
#include "pipeline/armor_writer.h"
#include "pipeline/charmap_option.h"
#include "pipeline/compressed_packet.h"
#include "pipeline/dev_null.h"
#include "pipeline/forward_module.h"
#include "pipeline/hash_module.h"
#include "pipeline/literal_packet.h"
#include "pipeline/text_filter.h"

namespace owl {

namespace {

constexpr size_t kChunk = 65536;
constexpr uint8_t kSigBinary = 0x00;
constexpr uint8_t kSigText = 0x01;
constexpr uint8_t kTagSignature = 2;
constexpr uint8_t kTagOnePass = 4;
// Newer-format packet headers (partial lengths) for the streamed packets.
constexpr int kStreamingLevel = 4;
// The compressed packet in the older format without a length (it runs to the end), as
// a message's first packet must be for readers to know it.
constexpr int kOldFormatLevel = 3;

enum class Form { kSigned, kDetached, kClearSigned };

int32_t write_fully(PipeModule& m, std::span<const uint8_t> bytes) {
  int32_t error = 0;
  const size_t n = write_all(m, bytes, error);
  if (error == 0 && n != bytes.size()) error = OWLERR_GENERIC;
  return error;
}

// Reads fd to its end, handing each piece to take (0 or an error). In text mode for a
// clear-signed message, the line end that ends the data is held back: it separates the
// text from the signature and is not signed (RFC 4880 section 7.1).
// An interrupt or termination ends the read with OWLERR_INTERRUPTED.
template <typename Take>
int32_t read_input(int fd, bool hold_final_line_end, Take&& take) {
  SecureBytes buffer(kChunk + 2);
  const bool waits = input_waits(fd);
  size_t held = 0;  // line-end bytes kept at the front of buffer from the last read
  for (;;) {
    size_t n = 0;
    if (int32_t e = read_input_piece(fd, waits, std::span<uint8_t>(buffer.data() + held, kChunk), &n); e != 0)
      return e;
    size_t have = held + n;
    if (n == 0) return 0;  // what is held is the final line end
    size_t keep = 0;
    if (hold_final_line_end) {
      if (have >= 1 && buffer[have - 1] == '\n') keep = (have >= 2 && buffer[have - 2] == '\r') ? 2 : 1;
      else if (have >= 1 && buffer[have - 1] == '\r') keep = 1;
    }
    if (int32_t e = take(std::span<const uint8_t>(buffer.data(), have - keep)); e != 0) return e;
    std::memmove(buffer.data(), buffer.data() + have - keep, keep);
    held = keep;
  }
}

struct SignJob {
  Form form = Form::kSigned;
  bool armor = false;
  bool text = false;
  bool compress = true;
  std::string literal_name;
  uint32_t literal_time = 0;
};

// The literal packet's fields ahead of its data: mode, name, time.
std::vector<uint8_t> literal_fields(const SignJob& job) {
  std::vector<uint8_t> out;
  out.push_back(job.text ? 't' : 'b');
  const std::string name = job.literal_name.substr(0, 255);
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(job.literal_time >> shift));
  return out;
}

int32_t sign_stream(int fd, const SignJob& job, DocumentSigner& signer, const Env* env, OutputSink& sink) {
  const uint8_t type = job.text ? kSigText : kSigBinary;
  HashContext digest(signer.hash());
  const auto& charmap = env_charmap(env, ENV_CHARMAP_OUT);
  std::vector<uint8_t> body;

  if (job.form == Form::kClearSigned) {
    std::unique_ptr<PipeModule> text_head, signature_head;
    const uint8_t hashes[1] = {signer.hash().number};
    PipeSlot out = create_clearsigned_output(text_head, signature_head, env, nullptr, kStreamingLevel, hashes);
    if (out == nullptr || install_end<SinkWriter>(out, &sink) == nullptr) return OWLERR_NOMEM;
    // What is signed: the text with trailing blanks removed and CR LF line ends.
    std::unique_ptr<PipeModule> hashed;
    if (create_dev_null(&hashed) == nullptr || create_hash_module(&hashed, digest) == nullptr ||
        create_text_filter(&hashed, charmap, true, kLineEndCRLF) == nullptr)
      return OWLERR_NOMEM;
    int32_t rc = read_input(fd, true, [&](std::span<const uint8_t> piece) {
      int32_t e = write_fully(*text_head, piece);
      return e != 0 ? e : write_fully(*hashed, piece);
    });
    if (rc == 0) rc = hashed->sizeAdvise(0);
    if (rc == 0) rc = text_head->sizeAdvise(0);
    hashed.reset();
    text_head.reset();
    if (rc == 0) rc = signer.sign(type, digest, body);
    if (rc == 0) rc = write_fully(*signature_head, old_format_packet(kTagSignature, body));
    if (rc == 0) rc = signature_head->sizeAdvise(0);
    signature_head.reset();
    return rc != 0 ? rc : sink.error();
  }

  // The packets' output: armor (a SIGNATURE block for a detached signature, else a
  // MESSAGE) or the binary packets.
  std::unique_ptr<PipeModule> packets;
  if (install_end<SinkWriter>(&packets, &sink) == nullptr) return OWLERR_NOMEM;
  if (job.armor &&
      create_armor_writer(&packets, env, kStreamingLevel, nullptr, nullptr, 0,
                          job.form == Form::kDetached ? kArmorSignature : kArmorMessage) == nullptr)
    return OWLERR_NOMEM;
  if (job.form == Form::kSigned && job.compress &&
      create_compressed_packet(&packets, kOldFormatLevel, nullptr, kCompressDeflate, 6) == nullptr)
    return OWLERR_NOMEM;

  // The data: into the digest (canonical text in text mode) and, in a signed message,
  // into the literal packet.
  std::unique_ptr<PipeModule> data;
  if (job.form == Form::kSigned) {
    const auto one_pass = signer.one_pass_body(type, true);
    if (int32_t e = write_fully(*packets, old_format_packet(kTagOnePass, one_pass)); e != 0) return e;
    if (create_forward(&data, packets.get(), false) == nullptr) return OWLERR_NOMEM;
    const std::vector<uint8_t> fields = literal_fields(job);
    if (create_literal_packet(&data, fields) == nullptr) return OWLERR_NOMEM;
  } else if (create_dev_null(&data) == nullptr) {
    return OWLERR_NOMEM;
  }
  if (create_hash_module(&data, digest) == nullptr) return OWLERR_NOMEM;
  if (job.text && create_text_filter(&data, charmap, false, kLineEndCRLF) == nullptr) return OWLERR_NOMEM;

  int32_t rc = read_input(fd, false, [&](std::span<const uint8_t> piece) { return write_fully(*data, piece); });
  if (rc == 0) rc = data->sizeAdvise(0);
  data.reset();
  if (rc == 0) rc = signer.sign(type, digest, body);
  if (rc == 0) rc = write_fully(*packets, old_format_packet(kTagSignature, body));
  if (rc == 0) rc = packets->sizeAdvise(0);
  packets.reset();
  return rc != 0 ? rc : sink.error();
}

constexpr InputMessages kOwlsInput{"OWLS_CANNOT_READ_REASON", "OWLS_NOT_A_REGULAR_FILE", "OWLS_CANNOT_READ"};

}  // namespace

std::vector<uint8_t> old_format_packet(uint8_t tag, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  const size_t n = body.size();
  const int length_type = n < 256 ? 0 : n < 65536 ? 1 : 2;
  out.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | length_type));
  for (int shift = (length_type == 0 ? 0 : length_type == 1 ? 8 : 24); shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(n >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

KeyHandle* file_signing_key(const ToolArgs& args, KeySet* keys) {
  KeyHandle* key = nullptr;
  if (keys != nullptr && args.user_id != nullptr) {
    const std::string prompt = catalogue_text("SELECT_SIGNING_KEY");
    if (select_signing_key(args.user_id, keys, &key, prompt) != 0) key = nullptr;
  } else if (keys != nullptr) {
    key = key_default_signing_key(keys);
  }
  if (key == nullptr) {
    if (args.user_id != nullptr) {
      (void)print_msg_err(1, 2, "KEY_NOT_FOUND", args.user_id);
    } else {
      (void)print_msg_err(0, 1, "NO_DEFAULT_PRIVATE_KEY");
    }
  }
  return key;
}

bool signing_key_needs_phrase(KeyHandle* key) {
  auto needs = get_flag(key, kPropNeedsPassPhrase);
  return needs.ok() && needs.value();
}

namespace {

// Tells why key signs nothing: message (a catalogue identifier) with the tool, the
// key's primary user ID and its key ID.
void say_signs_nothing(KeyHandle* key, const char* tool, const char* message) {
  std::string name = "(no user ID)";
  if (UserIdHandle* uid = key->primary_user_id()) {
    auto text = get_data(uid, kPropUserIdText);
    if (text.ok()) {
      name.clear();
      (void)print_user_id(name, *text, kNoWidthLimit, '"', output_shown_utf8());
    }
  }
  std::string id;
  if (auto bytes = get_data(key, kPropKeyId); bytes.ok()) print_key_id(id, *bytes);
  (void)print_msg_err(0, 1, message, tool, name, id);
}

}  // namespace

bool refuse_dead_signer(KeyHandle* key, const char* tool) {
  const bool revoked = flag_of(key, kPropRevoked);
  if (!revoked && !flag_of(key, kPropExpired)) return false;
  say_signs_nothing(key, tool, revoked ? "SIGNING_KEY_REVOKED" : "SIGNING_KEY_EXPIRED");
  return true;
}

int32_t unlock_file_signer(KeyHandle* key, const Env* env, const char* tool, DocumentSigner& signer) {
  // A revoked or expired key signs nothing: said before its pass phrase is asked for.
  if (refuse_dead_signer(key, tool)) return OWLERR_NO_SECKEY;
  RingKey* object = document_signing_object(key);
  if (object == nullptr) {
    say_signs_nothing(key, tool, "SIGNING_KEY_CERTIFIES_ONLY");
    return OWLERR_NO_SECKEY;
  }
  int32_t rc = 0;
  if (!signing_key_needs_phrase(key)) {
    // A secret without protection, or none at all (then open says so).
    rc = signer.open(key, object, PassPhrase());
  }
  if (signing_key_needs_phrase(key) || rc == OWLERR_KEYDB_BADPASSPHRASE) {
    for (int attempt = 1;; ++attempt) {
      KeyPassPhrase phrase;
      if ((rc = phrase.read_once(key, env)) < 0) break;
      rc = signer.open(key, object, phrase.bytes());
      if (rc != OWLERR_KEYDB_BADPASSPHRASE) break;
      if (attempt == kPassPhraseTries || (passphrase_fd(env) < 0 && console_input_ended())) break;
      (void)print_msg_err(0, 1, "PASSPHRASE_WRONG_TRY_AGAIN", attempt, kPassPhraseTries);
    }
  }
  if (rc < 0) {
    (void)report_error(1, 2, rc);
    return rc;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (uint8_t b : signer.key_id()) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  (void)print_msg_err(0, 1, object != key->ring() ? "SIGNING_WITH_SUBKEY" : "SIGNING_WITH_KEY", tool, id);
  return 0;
}

int32_t sign_files(const ToolArgs& args, Env* env, KeySet* keys) {
  SignJob base;
  // The settings armor and textmode give -a and -t for every run.
  base.armor = args.has('a') || user_setting_on(env, ENV_ARMOR);
  base.text = args.has('t') || user_setting_on(env, ENV_TEXTMODE);
  base.compress = env_get_int(env, ENV_COMPRESS) != 0;
  if (args.has('b')) {
    base.form = Form::kDetached;
  } else if (base.text && base.armor && env_get_int(env, ENV_CLEARSIGN) != 0) {
    base.form = Form::kClearSigned;
  }
  std::vector<const char*> files = args.files;
  if (files.empty()) files.push_back("-");
  if ((args.output != nullptr || args.output_stdout) && files.size() > 1) {
    (void)print_msg_err(0, 1, "OWLS_OUTPUT_OF_ONE_FILE");
    return OWLERR_UNKNOWN_ARGUMENT;
  }
  const bool stdin_used = std::any_of(files.begin(), files.end(), [](const char* f) { return std::strcmp(f, "-") == 0; });

  KeyHandle* key = file_signing_key(args, keys);
  if (key == nullptr) return OWLERR_NO_SECKEY;
  // With the data on standard input, questions go to the terminal; without one they get
  // no answer (never a line of the data), and a pass phrase must come from passphrasefd.
  int tty = -1;
  if (stdin_used) {
    tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) tty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (tty >= 0) console_set_input(tty);
    if (passphrase_fd(env) < 0 && !console_is_terminal() && signing_key_needs_phrase(key)) {
      (void)print_msg_err(0, 1, "OWLS_DATA_ON_STDIN_NO_TERMINAL");
      if (tty >= 0) ::close(tty);
      return OWLERR_BADPARAM;
    }
  }
  DocumentSigner signer;
  int32_t rc = unlock_file_signer(key, env, "owls", signer);
  if (rc < 0) {
    if (tty >= 0) ::close(tty);
    return rc;
  }

  const char* extension = base.armor ? ".asc" : base.form == Form::kDetached ? ".sig" : ".owl";
  rc = run_tool_inputs(files, "owls", args.output, args.output_stdout, extension, env, kOwlsInput,
                       [&](const ToolInput& in, OutputSink& sink) {
                         SignJob job = base;
                         job.literal_name = in.literal_name;
                         job.literal_time = in.literal_time;
                         return sign_stream(in.fd, job, signer, env, sink);
                       });
  if (tty >= 0) ::close(tty);
  return rc;
}

int32_t owls_app_main(int* argc, char** argv) {
  static UiCallbacks callbacks = ui_key_tool_callbacks();
  static UiContext context;
  ToolArgs args;
  int32_t status = tool_startup(argc, argv, APP_SIGN, "owls", "abt", true, callbacks, context, args);
  if (status != 0) return status;
  status = sign_files(args, global_env(), global_keyset());
  if (status == OWLERR_INTERRUPTED) check_interrupt();
  if (status == OWLERR_UNKNOWN_ARGUMENT) show_usage(7);
  return status;
}

}  // namespace owl

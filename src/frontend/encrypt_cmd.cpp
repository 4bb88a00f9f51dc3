/*
 * Encrypts files, or standard input, into OpenPGP messages for chosen keys, a pass phrase or both,
 * signing them on request. owle_app_main parses the arguments and encrypt_files drives the run:
 * make_plan settles recipients, cipher, compression, signer and pass phrase once, and
 * encrypt_stream then pushes each input through a freshly built chain of pipeline stages. The Plan
 * is the state the files share. All questions are asked while it is built, before the first input
 * is read, and a failure there ends the run with no output begun.
 */
#include "frontend/encrypt_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/signals.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/random_pool.h"
#include "env/errors.h"
#include "env/output.h"
#include "env/secure_mem.h"
#include "frontend/candidate_choice.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/output_sink.h"
#include "frontend/pass_phrase.h"
#include "frontend/report_text.h"
#include "frontend/sign_file_cmd.h"
#include "frontend/signature_line.h"
#include "frontend/tool_mains.h"
#include "frontend/tool_start.h"
#include "frontend/usage.h"
#include "keydb/document_sign.h"
#include "keydb/recipient_key.h"
#include "pipeline/armor_writer.h"
#include "pipeline/charmap_option.h"
#include "pipeline/forward_module.h"
#include "pipeline/hash_module.h"
#include "pipeline/message_encrypt.h"
#include "pipeline/text_filter.h"

namespace owl {

namespace {

// Size of one read from the input, and so the most plaintext the loop in encrypt_stream holds in
// its own buffer at a time.
constexpr size_t kChunk = 65536;
constexpr size_t kPhraseRoom = 256;
constexpr uint8_t kSigBinary = 0x00;
constexpr uint8_t kSigText = 0x01;
constexpr uint8_t kTagSignature = 2;
constexpr uint8_t kTagOnePass = 4;
constexpr int kStreamingLevel = 4;
constexpr uint8_t kCompressZip = 1;
constexpr uint8_t kCompressZlib = 2;
// Triple DES stands tacitly at the end of every preference list (RFC 4880 section 13.2).
constexpr uint8_t kTripleDes = 2;
constexpr uint8_t kAes128 = 7;
// The ciphers a message may use, best first.
constexpr uint8_t kCipherOrder[] = {9, 8, 7, 3, 2, 1};
constexpr uint32_t kValidityComplete = 3;
constexpr uint32_t kValidityMarginal = 2;

// One key the message goes to. message_recipient fills `use` with the key material, the stated
// preferences and a standing; only entries whose standing is kUsable get into Plan::recipients.
struct Recipient {
  KeyHandle* key = nullptr;
  SubKeyHandle* named = nullptr;  // the subkey -r named by its key ID or fingerprint
  MessageRecipient use;
};

// Everything the files of a run share.
struct Plan {
  std::vector<Recipient> recipients;
  // Holds raw pointers taken from each Recipient's `use`, so it is filled only once recipients is
  // complete. Changing recipients afterwards could leave these entries dangling or out of step.
  std::vector<EncryptRecipient> session_keys;  // one per recipient, into plan.recipients
  const CipherDesc* cipher = nullptr;
  uint8_t compression = 0;
  SecureVector<uint8_t> phrase;  // -c
  bool has_phrase = false;
  DocumentSigner signer;  // -s
  bool sign = false;
  bool armor = false;
  bool text = false;
};

// Gives a name for messages in all cases: a key with no primary user ID, or one whose text cannot
// be read, yields the fixed placeholder instead of an empty string.
std::string user_id_of(KeyHandle* key) {
  std::string name;
  if (UserIdHandle* uid = key->primary_user_id()) {
    auto text = get_data(uid, kPropUserIdText);
    if (text.ok()) (void)print_user_id(name, *text, kNoWidthLimit, '"', output_shown_utf8());
  }
  return name.empty() ? std::string("(no user ID)") : name;
}

std::string key_id_of(KeyHandle* key) {
  std::string id;
  if (auto bytes = get_data(key, kPropKeyId); bytes.ok()) print_key_id(id, *bytes);
  return id;
}

std::string hex_id(std::span<const uint8_t> id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : id) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool batchmode(const Env* env) { return env_get_int(env, ENV_BATCHMODE) != 0; }

// The subkey of key that text names by "0x" and its key ID (the last 4 or 8 bytes), or by
// its fingerprint (with or without "0x"); null when text names the primary key, or names
// no subkey this way.
SubKeyHandle* named_subkey(KeyHandle* key, std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  } else if (text.size() != 40) {
    return nullptr;
  }
  if (text.size() % 2 != 0 || text.empty()) return nullptr;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    // Two digits make one byte: 'A' and '1' give 10 << 4 | 1 = 0xA1. A single character that is
    // not a hex digit makes the whole text no key ID at all.
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // 8, 16 or 40 digits are accepted, that is a short key ID, a long key ID or a fingerprint.
  if (bytes.size() != 4 && bytes.size() != 8 && bytes.size() != 20) return nullptr;
  auto names = [&](auto* object) {
    auto value = get_data(object, bytes.size() == 20 ? kPropFingerprint : kPropKeyId);
    if (!value.ok() || value.value().size() < bytes.size()) return false;
    if (bytes.size() == 20 && value.value().size() != 20) return false;
    // Compares with the tail of the stored value, so the 4 bytes of "0xA1B2C3D4" match a key ID
    // that ends in A1 B2 C3 D4. A fingerprint is compared whole, since both sides are 20 bytes.
    return std::equal(bytes.begin(), bytes.end(), value.value().end() - static_cast<std::ptrdiff_t>(bytes.size()));
  };
  // The primary key is tested before the subkeys, so a text that fits both counts as naming the
  // primary key.
  if (names(key)) return nullptr;
  for (SubKeyHandle* sub : key->subkeys()) {
    if (sub != nullptr && !sub->deleted() && names(sub)) return sub;
  }
  return nullptr;
}

// The one key a -r text names: the keys that match and can take a message; several are
// offered to choose from (batchmode refuses to guess). 0 with *chosen, or the status.
int32_t choose_named_key(const char* text, KeySet* keys, const Env* env, Recipient& chosen) {
  auto matched = match_keys(keys, text);
  // Only running out of memory is passed on from the match. Other failures leave `found` empty and
  // are reported below as no key matching.
  if (!matched.ok() && matched.code() == OWLERR_NOMEM) return OWLERR_NOMEM;
  std::vector<KeyHandle*> found;
  if (matched.ok() && (*matched)->count() > 0) {
    auto list = KeyList::create(matched->get(), KeyOrder::user_id_ascending);
    if (!list.ok()) return list.code();
    for (KeyHandle* k : (*list)->keys()) {
      if (k != nullptr && !k->deleted()) found.push_back(k);
    }
  }
  if (found.empty()) {
    (void)print_msg_err(0, 1, "OWLE_NO_KEY_MATCHES", text);
    return OWLERR_NO_PUBKEY;
  }
  // Only keys that can take a message are offered; when none can, the first says why.
  std::vector<Recipient> usable;
  Recipient first;
  for (KeyHandle* k : found) {
    Recipient r;
    r.key = k;
    r.named = named_subkey(k, text);
    // A nonzero result means the check itself failed and ends the search. A key that was checked
    // and cannot take the message comes back with 0 and a standing that says why.
    if (int32_t e = message_recipient(k, r.use, r.named); e != 0) return e;
    if (r.use.standing == RecipientStanding::kUsable) {
      usable.push_back(std::move(r));
      // Collecting stops at kMaxCandidates, so the count in the batchmode message below is never
      // above that limit.
      if (usable.size() >= kMaxCandidates) break;
    } else if (first.key == nullptr) {
      first = std::move(r);
    }
  }
  if (usable.empty()) {
    const char* why = "OWLE_KEY_CANNOT_ENCRYPT";
    int32_t status = OWLERR_REFUSED;
    // Chooses both the message and the status. A key that exists but is revoked, expired or
    // disabled, or whose subkey is not live, gives OWLERR_REFUSED; one with nothing to encrypt
    // with gives OWLERR_NO_PUBKEY, as if no key had been found.
    switch (first.use.standing) {
      case RecipientStanding::kRevoked:
        why = "OWLE_KEY_REVOKED";
        break;
      case RecipientStanding::kExpired:
        why = "OWLE_KEY_EXPIRED";
        break;
      case RecipientStanding::kDisabled:
        why = "OWLE_KEY_DISABLED";
        break;
      case RecipientStanding::kSubkeysDead:
        why = "OWLE_KEY_SUBKEYS_DEAD";
        break;
      case RecipientStanding::kSubkeyNotLive:
        why = "OWLE_SUBKEY_NOT_LIVE";
        break;
      case RecipientStanding::kSubkeyCannotEncrypt:
        why = "OWLE_SUBKEY_CANNOT_ENCRYPT";
        status = OWLERR_NO_PUBKEY;
        break;
      default:
        status = OWLERR_NO_PUBKEY;
        break;
    }
    std::string id = key_id_of(first.key);
    // When the user named a subkey, the message shows that subkey's ID instead of the primary
    // key's.
    if (first.named != nullptr) {
      if (auto bytes = get_data(first.named, kPropKeyId); bytes.ok()) {
        id.clear();
        print_key_id(id, *bytes);
      }
    }
    (void)print_msg_err(0, 1, why, user_id_of(first.key), id);
    return status;
  }
  if (usable.size() > 1 && batchmode(env)) {
    (void)print_msg_err(0, 1, "OWLE_SEVERAL_KEYS_BATCHMODE", static_cast<int>(usable.size()), text);
    return OWLERR_REFUSED;
  }
  size_t index = 0;
  // The callback prints candidate i on demand, and index is meaningful only when the result is
  // positive. Zero means nothing was chosen, and a negative result is reported as too many
  // matches.
  const int rc = choose_candidate(
      catalogue_text("OWLE_SEVERAL_KEYS_CHOOSE"), usable.size(),
      [&](size_t i) {
        std::string out = "\n";
        print_key_block(out, usable[i].key, kReportShort);
        print_bytes(OUT_QRY, out);
      },
      &index);
  if (rc < 0) return OWLERR_TOO_MANY_MATCHES;
  if (rc == 0) {
    (void)print_msg_err(0, 1, "OWLE_NO_KEY_CHOSEN", text);
    return OWLERR_CANCELLED;
  }
  chosen = std::move(usable[index]);
  return 0;
}

// A key that is not known in the web of trust to belong to the person it names is used
// only after the user says so (+force says yes, batchmode no).
int32_t confirm_validity(const Recipient& r, const Env* env) {
  auto axiomatic = get_flag(r.key, kPropAxiomatic);
  if (axiomatic.ok() && axiomatic.value()) return 0;
  auto validity = get_number(r.key, kPropValidity);
  // A validity that cannot be read counts as 0, the lowest, so the question is asked rather than
  // skipped.
  const uint32_t v = validity.ok() ? validity.value() : 0;
  if (v >= kValidityComplete) return 0;
  (void)print_msg_qry(0, v == kValidityMarginal ? "OWLE_KEY_MARGINAL" : "OWLE_KEY_NOT_VALID",
                      user_id_of(r.key), key_id_of(r.key));
  (void)print_msg_qry(0, "OWLE_USE_KEY_ANYWAY");
  if (ask_yes_no_or_settings(env) == 1) return 0;
  // The settings have already had their say in ask_yes_no_or_settings, so this only picks the
  // message and status for a refusal: OWLERR_REFUSED under batchmode, OWLERR_CANCELLED when a user
  // declined or the input ended.
  if (batchmode(env)) {
    (void)print_msg_err(0, 1, "OWLE_BATCHMODE_INVALID_KEY");
    return OWLERR_REFUSED;
  }
  (void)print_msg_err(0, 1,
                      console_input_ended() ? "OWLE_KEY_NOT_USED_NO_ANSWER" : "OWLE_KEY_NOT_USED",
                      user_id_of(r.key));
  return OWLERR_CANCELLED;
}

bool already_chosen(const Plan& plan, const KeyHandle* key) {
  return std::any_of(plan.recipients.begin(), plan.recipients.end(),
                     [&](const Recipient& r) { return r.key == key; });
}

// The user's own key for encrypttoself: myname's, else the single key with a secret.
int32_t add_own_key(Plan& plan, KeySet* keys) {
  KeyHandle* own = keys != nullptr ? key_default_signing_key(keys) : nullptr;
  if (own == nullptr) {
    (void)print_msg_err(0, 1, "OWLE_NO_OWN_KEY");
    return OWLERR_NO_PUBKEY;
  }
  // The user may have named this key with -r already; a second entry would put two session key
  // packets for it in the message.
  if (already_chosen(plan, own)) return 0;
  Recipient r;
  r.key = own;
  if (int32_t e = message_recipient(own, r.use); e != 0) return e;
  if (r.use.standing != RecipientStanding::kUsable) {
    (void)print_msg_err(0, 1, "OWLE_OWN_KEY_UNUSABLE", user_id_of(own), key_id_of(own));
    return r.use.standing == RecipientStanding::kNoEncryptionKey ? OWLERR_NO_PUBKEY
                                                                 : OWLERR_REFUSED;
  }
  plan.recipients.push_back(std::move(r));
  return 0;
}

// A recipient that states no preferences is assumed to handle only AES-128 and Triple DES. One
// that states some gets those plus the tacit Triple DES.
bool allows_cipher(const MessageRecipient& r, uint8_t cipher) {
  if (!r.states_ciphers) return cipher == kAes128 || cipher == kTripleDes;
  return cipher == kTripleDes ||
         std::find(r.ciphers.begin(), r.ciphers.end(), cipher) != r.ciphers.end();
}

// The cipher: ciphernum when the user set it, else the best that every recipient allows.
int32_t choose_cipher(Plan& plan, const Env* env) {
  int32_t priority = 0;
  const int32_t configured = env_get_int(env, ENV_CIPHERNUM, &priority);
  // A priority above PRI_PROGRAM is what marks the value as set by the user rather than by the
  // program. Such a choice is followed even against a recipient's preferences, with a warning for
  // each recipient concerned.
  if (priority > PRI_PROGRAM) {
    // The range is checked before the conversion to unsigned, so a negative setting never reaches
    // cipher_by_number as a huge value.
    const CipherDesc* desc = configured > 0 && configured < 256
                                 ? cipher_by_number(static_cast<unsigned>(configured))
                                 : nullptr;
    if (desc == nullptr) {
      (void)print_msg_err(0, 1, "OWLE_BAD_CIPHERNUM", static_cast<int>(configured));
      return OWLERR_BAD_CIPHERNUM;
    }
    for (const Recipient& r : plan.recipients) {
      if (!allows_cipher(r.use, desc->number)) {
        (void)print_msg_wrn(0, 1, "OWLE_CIPHER_NOT_PREFERRED", user_id_of(r.key), desc->name);
      }
    }
    plan.cipher = desc;
    return 0;
  }
  plan.cipher = &kAes256Desc;
  for (uint8_t c : kCipherOrder) {
    // With no recipients, as with a pass phrase alone, all_of is true at once and the first cipher
    // in the order is taken.
    if (std::all_of(plan.recipients.begin(), plan.recipients.end(),
                    [&](const Recipient& r) { return allows_cipher(r.use, c); })) {
      plan.cipher = cipher_by_number(c);
      break;
    }
  }
  return 0;
}

bool allows_compression(const MessageRecipient& r, uint8_t alg) {
  if (!r.states_compressions) return alg == kCompressZip;  // RFC 4880 section 13.3.1
  return std::find(r.compressions.begin(), r.compressions.end(), alg) != r.compressions.end();
}

// ZIP or ZLIB in the order the first recipient that states a preference gives, as long
// as every recipient takes it; else none. ZIP for a pass phrase alone.
uint8_t choose_compression(const Plan& plan, const Env* env) {
  if (env_get_int(env, ENV_COMPRESS) == 0) return 0;
  std::vector<uint8_t> order;
  for (const Recipient& r : plan.recipients) {
    if (!r.use.states_compressions) continue;
    for (uint8_t a : r.use.compressions) {
      if (a == kCompressZip || a == kCompressZlib) order.push_back(a);
    }
    // Only the first recipient with stated preferences shapes the order. The others can still veto
    // an algorithm in the loop below.
    break;
  }
  // The fallbacks go last and may repeat earlier entries, which does no harm since the first
  // acceptable one wins. They pass the same test, so a recipient whose stated list has neither
  // still leads to 0, no compression.
  order.push_back(kCompressZip);
  order.push_back(kCompressZlib);
  for (uint8_t a : order) {
    if (std::all_of(plan.recipients.begin(), plan.recipients.end(),
                    [&](const Recipient& r) { return allows_compression(r.use, a); }))
      return a;
  }
  return 0;
}

// The message pass phrase, typed twice (or two lines of passphrasefd).
int32_t read_message_phrase(Plan& plan, const Env* env, bool data_on_stdin) {
  SecureVector<char> first(kPhraseRoom);
  SecureVector<char> second(kPhraseRoom);
  size_t n1 = 0, n2 = 0;
  // With a descriptor set, both lines must come from it. Falling back to the console for the
  // second would mix two sources, so a missing line is an error.
  if (passphrase_fd(env) >= 0) {
    if (read_new_phrase_line(env, first.data(), first.size(), &n1) != NewPhrase::kRead ||
        read_new_phrase_line(env, second.data(), second.size(), &n2) != NewPhrase::kRead) {
      (void)print_msg_err(0, 1, "OWLE_PASSPHRASEFD_ENDED");
      return OWLERR_BADPARAM;
    }
  } else {
    // Without a terminal the only input left is the one carrying the data, and reading a phrase
    // from it would swallow part of the message.
    if (data_on_stdin && !console_is_terminal()) {
      (void)print_msg_err(0, 1, "OWLE_DATA_ON_STDIN_NO_TERMINAL");
      return OWLERR_BADPARAM;
    }
    (void)print_msg_qry(0, "OWLE_PASSPHRASE_INTRO");
    n1 = ask_passphrase(false, first.data(), first.size());
    (void)print_msg_qry(0, "OWLE_PASSPHRASE_AGAIN");
    n2 = ask_passphrase(false, second.data(), second.size());
  }
  // The lengths are compared first, so memcmp runs only over a length that both buffers hold.
  if (n1 != n2 || std::memcmp(first.data(), second.data(), n1) != 0) {
    (void)print_msg_err(0, 1, "OWLE_PASSPHRASES_DIFFER");
    return OWLERR_GENERIC;
  }
  // Tested after the comparison: two empty entries agree with each other and have to be refused
  // here.
  if (n1 == 0) {
    (void)print_msg_err(0, 1, "OWLE_PASSPHRASE_EMPTY");
    return OWLERR_BADPARAM;
  }
  plan.phrase.assign(reinterpret_cast<const uint8_t*>(first.data()),
                     reinterpret_cast<const uint8_t*>(first.data()) + n1);
  plan.has_phrase = true;
  return 0;
}

// Turns a short write that reports no error into OWLERR_GENERIC, so callers need to test only the
// result and cannot go on after losing bytes.
int32_t write_fully(PipeModule& m, std::span<const uint8_t> bytes) {
  int32_t error = 0;
  const size_t n = write_all(m, bytes, error);
  if (error == 0 && n != bytes.size()) error = OWLERR_GENERIC;
  return error;
}

struct FileJob {
  std::string literal_name;
  uint32_t literal_time = 0;
};

// One file through the message: output <- [armor] <- session keys, encrypted data <-
// [compression] <- [one-pass signature] literal data [signature].
int32_t encrypt_stream(int fd, const FileJob& job, Plan& plan, const Env* env, OutputSink& sink) {
  std::unique_ptr<PipeModule> packets;
  if (install_end<SinkWriter>(&packets, &sink) == nullptr) return OWLERR_NOMEM;
  if (plan.armor && create_armor_writer(&packets, env, kStreamingLevel, nullptr, nullptr, 0,
                                        kArmorMessage) == nullptr)
    return OWLERR_NOMEM;
  EncryptRequest request;
  request.cipher = plan.cipher;
  request.recipients = plan.session_keys;
  if (plan.has_phrase)
    request.passphrase = std::span<const uint8_t>(plan.phrase.data(), plan.phrase.size());
  request.random = &global_random_pool();
  request.env = env;
  int32_t e = 0;
  if (create_encrypted_message(&packets, request, &e) == nullptr) return e != 0 ? e : OWLERR_NOMEM;
  if (plan.compression != 0 && create_compression_stage(&packets, plan.compression, &e) == nullptr)
    return e;

  const uint8_t type = plan.text ? kSigText : kSigBinary;
  std::unique_ptr<HashContext> digest;
  if (plan.sign) {
    digest = std::make_unique<HashContext>(plan.signer.hash());
    const auto one_pass = plan.signer.one_pass_body(type, true);
    // Written straight to `packets` before any data, because a one-pass signature packet has to
    // precede the literal data it announces. The matching signature packet follows after the data.
    if ((e = write_fully(*packets, old_format_packet(kTagOnePass, one_pass))) != 0) return e;
  }
  std::unique_ptr<PipeModule> data;
  if (create_forward(&data, packets.get(), false) == nullptr) return OWLERR_NOMEM;
  if (create_literal_stage(&data, plan.text ? 't' : 'b', job.literal_name, job.literal_time, 0,
                           &e) == nullptr)
    return e;
  // Sits above the literal stage and below the text filter. The digest therefore covers the
  // content without the literal packet's header and, with -t, after the line ends have become
  // CRLF, as a text signature requires.
  if (digest && create_hash_module(&data, *digest) == nullptr) return OWLERR_NOMEM;
  if (plan.text &&
      create_text_filter(&data, env_charmap(env, ENV_CHARMAP_OUT), false, kLineEndCRLF) == nullptr)
    return OWLERR_NOMEM;

  // Wiping memory, since the plaintext of the file passes through it.
  SecureBytes buffer(kChunk);
  // A pipe or terminal is waited on in short steps, so that an interrupt while no data
  // comes ends the run here (the reads restart after a signal).
  const bool waits = input_waits(fd);
  int32_t rc = 0;
  for (size_t n = 0;;) {
    // Success with n == 0 is the end of the input. An error leaves the loop with rc set, and the
    // steps below that finish the message are then skipped.
    if ((rc = read_input_piece(fd, waits, std::span<uint8_t>(buffer.data(), buffer.size()), &n)) != 0 ||
        n == 0)
      break;
    if ((rc = write_fully(*data, std::span<const uint8_t>(buffer.data(), n))) != 0) break;
  }
  // Tells the data chain that no more bytes will come. This has to happen before the signature is
  // made, so that the digest is complete and the literal packet ends ahead of the signature
  // packet.
  if (rc == 0) rc = data->sizeAdvise(0);
  // Taken down before `packets`, because its last stage forwards into that chain.
  data.reset();
  if (rc == 0 && plan.sign) {
    std::vector<uint8_t> body;
    rc = plan.signer.sign(type, *digest, body);
    if (rc == 0) rc = write_fully(*packets, old_format_packet(kTagSignature, body));
  }
  if (rc == 0) rc = packets->sizeAdvise(0);
  packets.reset();
  // A stage's error comes first; otherwise the sink is asked, so that a failed write to the output
  // still makes the file fail.
  return rc != 0 ? rc : sink.error();
}

constexpr InputMessages kOwleInput{"OWLE_CANNOT_READ_REASON", "OWLE_NOT_A_REGULAR_FILE", "OWLE_CANNOT_READ"};

// Who the message is for, said once before the files.
void say_recipients(const Plan& plan) {
  // For a subkey the ID shown is that of the key which really receives the session key, next to
  // the user ID of the primary key it belongs to.
  for (const Recipient& r : plan.recipients) {
    (void)print_msg_inf(0, r.use.is_subkey ? "OWLE_ENCRYPTING_TO_SUBKEY" : "OWLE_ENCRYPTING_TO",
                        user_id_of(r.key), hex_id(r.use.key->key_id));
  }
  if (plan.has_phrase) {
    (void)print_msg_inf(0, plan.recipients.empty() ? "OWLE_ENCRYPTING_WITH_PASSPHRASE"
                                                   : "OWLE_AND_WITH_PASSPHRASE");
  }
  (void)print_msg_inf(0,
                      plan.compression == kCompressZip    ? "OWLE_CIPHER_ZIP"
                      : plan.compression == kCompressZlib ? "OWLE_CIPHER_ZLIB"
                                                          : "OWLE_CIPHER",
                      plan.cipher->name);
}

// Everything before the files: recipients, cipher, compression, the signer, the pass
// phrase. 0 or the status.
int32_t make_plan(const ToolArgs& args, Env* env, KeySet* keys, bool stdin_used, Plan& plan) {
  for (const char* text : args.recipients) {
    Recipient r;
    if (int32_t e = choose_named_key(text, keys, env, r); e != 0) return e;
    // Checked before confirm_validity, so that naming a key twice does not ask the same question
    // twice.
    if (already_chosen(plan, r.key)) continue;
    if (int32_t e = confirm_validity(r, env); e != 0) return e;
    plan.recipients.push_back(std::move(r));
  }
  // Applies only when there is a recipient already: a message under a pass phrase alone stays free
  // of public keys and needs no key of the user's own.
  if (!plan.recipients.empty() && env_get_int(env, ENV_ENCRYPTTOSELF) != 0) {
    if (int32_t e = add_own_key(plan, keys); e != 0) return e;
  }
  if (plan.recipients.empty() && !args.has('c')) {
    (void)print_msg_err(0, 1, "OWLE_NO_RECIPIENT");
    return OWLERR_NO_PUBKEY;
  }
  for (Recipient& r : plan.recipients) {
    EncryptRecipient s;
    s.key = r.use.key.get();
    s.fingerprint = r.use.fingerprint;
    plan.session_keys.push_back(s);
  }
  if (int32_t e = choose_cipher(plan, env); e != 0) return e;
  plan.compression = choose_compression(plan, env);

  if (args.has('s')) {
    KeyHandle* key = file_signing_key(args, keys);
    if (key == nullptr) return OWLERR_NO_SECKEY;
    // Gives up early only when the signing key needs a phrase and there is neither a descriptor
    // nor a terminal to take it from. A key without a phrase can still sign data from standard
    // input.
    if (stdin_used && passphrase_fd(env) < 0 && !console_is_terminal() &&
        signing_key_needs_phrase(key)) {
      (void)print_msg_err(0, 1, "OWLE_DATA_ON_STDIN_NO_TERMINAL");
      return OWLERR_BADPARAM;
    }
    // With -s and -c together the signing key is unlocked first and the message phrase read
    // second; swapping the two would change the order in which phrases are expected.
    if (int32_t e = unlock_file_signer(key, env, "owle", plan.signer); e != 0) return e;
    plan.sign = true;
  }
  if (args.has('c')) {
    if (int32_t e = read_message_phrase(plan, env, stdin_used); e != 0) return e;
  }
  return 0;
}

}  // namespace

int32_t encrypt_files(const ToolArgs& args, Env* env, KeySet* keys) {
  std::vector<const char*> files = args.files;
  // No file names means standard input, written as "-" so that the checks below treat both forms
  // alike.
  if (files.empty()) files.push_back("-");
  // One named output, or standard output, can hold the result of a single input only.
  if ((args.output != nullptr || args.output_stdout) && files.size() > 1) {
    (void)print_msg_err(0, 1, "OWLE_OUTPUT_OF_ONE_FILE");
    return OWLERR_UNKNOWN_ARGUMENT;
  }
  if (args.user_id != nullptr && !args.has('s')) {
    (void)print_msg_err(0, 1, "OWLE_USER_ID_NEEDS_S");
    return OWLERR_UNKNOWN_ARGUMENT;
  }
  const bool stdin_used = std::any_of(files.begin(), files.end(),
                                      [](const char* f) { return std::strcmp(f, "-") == 0; });

  // With the data on standard input, questions go to the terminal; without one they get
  // no answer (never a line of the data).
  int tty = -1;
  if (stdin_used) {
    tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) tty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (tty >= 0) console_set_input(tty);
  }
  Plan plan;
  // The settings armor and textmode give -a and -t for every run.
  plan.armor = args.has('a') || user_setting_on(env, ENV_ARMOR);
  plan.text = args.has('t') || user_setting_on(env, ENV_TEXTMODE);
  int32_t rc = make_plan(args, env, keys, stdin_used, plan);
  // On this path the descriptor opened above has to be closed by hand, since tty is a plain int
  // with no owner.
  if (rc != 0) {
    if (tty >= 0) ::close(tty);
    return rc;
  }
  say_recipients(plan);

  // Calls the lambda with each opened input and its sink. The plan is captured by reference, so
  // all files share the same recipients, cipher and unlocked signer, while each gets its own chain
  // and digest.
  rc = run_tool_inputs(files, "owle", args.output, args.output_stdout, plan.armor ? ".asc" : ".owl", env, kOwleInput,
                       [&](const ToolInput& in, OutputSink& sink) {
                         FileJob job;
                         job.literal_name = in.literal_name;
                         job.literal_time = in.literal_time;
                         return encrypt_stream(in.fd, job, plan, env, sink);
                       });
  if (tty >= 0) ::close(tty);
  return rc;
}

int32_t owle_app_main(int* argc, char** argv) {
  // Static, so that both objects outlast this call for any part of the program that keeps a
  // pointer to them after startup.
  static UiCallbacks callbacks = ui_key_tool_callbacks();
  static UiContext context;
  ToolArgs args;
  int32_t status =
      tool_startup(argc, argv, APP_ENCRYPT, "owle", "atscr", true, callbacks, context, args);
  // Startup may end the run by itself with a nonzero status, which is passed on before any key or
  // file is touched.
  if (status != 0) return status;
  status = encrypt_files(args, global_env(), global_keyset());
  if (status == OWLERR_INTERRUPTED) check_interrupt();
  // The usage text is shown only for a wrong combination of arguments, such as one output for
  // several files; other failures have printed their own message.
  if (status == OWLERR_UNKNOWN_ARGUMENT) show_usage(7);
  return status;
}

}  // namespace owl

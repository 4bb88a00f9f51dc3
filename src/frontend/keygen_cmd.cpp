#include "frontend/keygen_cmd.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "app/console.h"
#include "app/signals.h"
#include "crypto/ec_curve.h"
#include "crypto/pk_algorithm.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/output.h"
#include "env/secure_mem.h"
#include "env/ui_callbacks.h"
#include "frontend/pass_phrase.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/older_forms.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

constexpr uint8_t kAlgRsa = 1;
constexpr uint8_t kAlgElgamal = 16;
constexpr uint8_t kAlgDss = 17;
// Elliptic curves: an EdDSA key on Ed25519 with an ECDH subkey on Curve25519 (size 255),
// or an ECDSA key with an ECDH subkey on the NIST curve of the size (256, 384, 521).
constexpr uint8_t kAlgEcc = 22;
constexpr long kEccSizes[] = {255, 256, 384, 521};
constexpr long kDefaultEccSize = 255;
// Sizes current programs accept: RSA and the Diffie-Hellman (ElGamal) subkey of 2048 to
// 4096 bits; the DSS key with it is a FIPS 186-4 group of 2048 bits, or of 3072 bits when
// the subkey has at least that many.
constexpr long kMinSize = 2048;
constexpr long kMaxRsa = 4096;
constexpr long kMaxDss = 4096;
constexpr long kDefaultSize = 3072;
constexpr long kMaxValidity = kMaxValidityDays;  // the seconds fit the 32-bit field
constexpr size_t kLine = 256;  // answers of at most 255 bytes

constexpr const char* kAllOptionsNeeded =
    "Error!  If any command-line key generation options are specified, all\n"
    "options must be specified (with the exception of the server to send to).\n";
constexpr const char* kNeedUserId =
    "\nYou must enter something for your ID; otherwise, OWL will be unable to manipulate your key.\n";
constexpr const char* kValidityRange = "Validity must be between 0 and 49710!\n";
// Pass phrases are read at most kLine - 1 bytes long when a key is unlocked: a longer one
// given on the command line would make a key that could never be used.
constexpr const char* kPassPhraseTooLong = "A pass phrase may have at most 255 characters.\n";

struct Choice {
  uint8_t algorithm = kAlgDss;
  long size = 0;
  unsigned main_bits = 0;
  unsigned sub_bits = 0;
  std::string user_id;
  long validity = 0;
  SecureBytes pass_phrase;
  const char* server = nullptr;
  const Env* env = nullptr;  // passphrasefd
  std::string why;  // what was wrong, when the choice failed
};

// The input ended before a question had its answer: nothing is made from answers nobody
// gave.
int32_t input_ended(Choice& c, const char* question) {
  c.why = std::string("The input ended before the ") + question + " was given.";
  return OWLERR_BADPARAM;
}

void say(std::string_view text) { (void)print_fmt_qry(0, text); }

// A decimal number as the C library reads one: leading blanks and a sign, digits up to the
// first other character; out-of-range values stay out of range rather than wrapping.
long read_number(const char* text) { return std::strtol(text, nullptr, 10); }

// The curves of an ECC choice: the primary key's and the encryption subkey's.
const EcCurve& ecc_primary_curve(long size) {
  switch (size) {
    case 256: return ec_curve(EcCurveId::nist_p256);
    case 384: return ec_curve(EcCurveId::nist_p384);
    case 521: return ec_curve(EcCurveId::nist_p521);
    default: return ec_curve(EcCurveId::ed25519);
  }
}
const EcCurve& ecc_subkey_curve(long size) {
  return size == 255 ? ec_curve(EcCurveId::curve25519) : ecc_primary_curve(size);
}
uint8_t ecc_primary_algorithm(long size) { return size == 255 ? kPkEddsa : kPkEcdsa; }

bool size_valid(const Choice& c, bool quiet = false) {
  if (c.algorithm == kAlgEcc) {
    for (long size : kEccSizes)
      if (c.size == size) return true;
    if (!quiet) (void)print_fmt_err(0, 0, "ECC key sizes are 255, 256, 384 and 521.\n");
    return false;
  }
  const long max = c.algorithm == kAlgRsa ? kMaxRsa : kMaxDss;
  if (c.size < kMinSize) {
    if (!quiet) (void)print_fmt_err(0, 0, "Minimum key size is %u.\n", unsigned(kMinSize));
    return false;
  }
  if (c.size > max) {
    if (!quiet) (void)print_fmt_err(0, 0, "Maximum key size is %u.\n", unsigned(max));
    return false;
  }
  return true;
}

void set_bits(Choice& c) {
  c.sub_bits = static_cast<unsigned>(c.size);
  if (c.algorithm == kAlgEcc) {
    c.main_bits = c.sub_bits;
    return;
  }
  c.main_bits = c.algorithm == kAlgDss ? (c.size >= 3072 ? 3072u : 2048u) : c.sub_bits;
}

bool validity_valid(long v) {
  if (v < 0 || v > kMaxValidity) {
    (void)print_fmt_err(0, 0, kValidityRange);
    return false;
  }
  return true;
}

// One answer, read with echo; its length.
size_t answer(char* line) { return read_line(line, kLine, true); }

int32_t ask_algorithm(Choice& c) {
  for (;;) {
    say("Choose the type of your public key:\n"
        "  1)  DSS/Diffie-Hellman - DSS signing key, Diffie-Hellman encryption subkey (default)\n"
        "  2)  RSA - one key that signs and encrypts\n"
        "  3)  ECC - elliptic-curve signing key, elliptic-curve encryption subkey\n"
        "Choose 1, 2 or 3: ");
    char line[kLine];
    const size_t n = answer(line);
    if (n == 0 || std::strcmp(line, "1") == 0) {
      c.algorithm = kAlgDss;
      return 0;
    }
    if (std::strcmp(line, "2") == 0) {
      c.algorithm = kAlgRsa;
      return 0;
    }
    if (std::strcmp(line, "3") == 0) {
      c.algorithm = kAlgEcc;
      return 0;
    }
    if (console_input_ended()) return input_ended(c, "algorithm");
  }
}

// Reads the answer to a size question: empty gives fallback, a number from 1 to the
// count of picks the size it picks, any other number that number.
void read_size(Choice& c, long fallback, std::span<const long> picks) {
  char line[kLine];
  if (answer(line) == 0) {
    c.size = fallback;
    return;
  }
  c.size = read_number(line);
  if (c.size >= 1 && c.size <= static_cast<long>(picks.size())) c.size = picks[static_cast<size_t>(c.size - 1)];
}

int32_t ask_curve(Choice& c) {
  for (;;) {
    say("\nPick the elliptic curve of your keys:\n"
        "  1)  255 bits- Ed25519 signing key, Curve25519 encryption subkey, what most\n"
        "      current programs make (default)\n"
        "  2)  256 bits- NIST P-256 signing key and encryption subkey\n"
        "  3)  384 bits- NIST P-384 signing key and encryption subkey\n"
        "  4)  521 bits- NIST P-521 signing key and encryption subkey\n"
        "Choose 1, 2, 3 or 4, or enter 255, 256, 384 or 521: ");
    read_size(c, kDefaultEccSize, kEccSizes);
    if (size_valid(c)) break;
    if (console_input_ended()) return input_ended(c, "curve");
  }
  set_bits(c);
  say("\n");
  return 0;
}

int32_t ask_size(Choice& c) {
  if (c.algorithm == kAlgEcc) return ask_curve(c);
  const bool rsa = c.algorithm == kAlgRsa;
  for (;;) {
    if (rsa) {
      say("\nPick your public/private keypair key size:\n"
          "(NIST SP 800-57 counts 2048 bits acceptable until 2030, 3072 bits beyond)\n"
          "  1)  2048 bits- Commercial grade, the smallest size current programs accept\n"
          "  2)  3072 bits- High commercial grade, for use beyond 2030 (default)\n"
          "  3)  4096 bits- Archival grade, slower\n"
          "Choose 1, 2 or 3, or enter desired number of bits\n"
          "(2048 - 4096): ");
    } else {
      say("\nPick your public/private keypair key size:\n"
          "(Sizes are Diffie-Hellman/DSS; NIST SP 800-57 counts 2048 bits acceptable until\n"
          "2030, 3072 bits beyond)\n"
          " 1)  2048/2048 bits- Commercial grade, the smallest size current programs accept\n"
          " 2)  3072/3072 bits- High commercial grade, for use beyond 2030 (default)\n"
          " 3)  4096/3072 bits- Archival grade, slower\n"
          "Choose 1, 2 or 3, or enter desired number of Diffie-Hellman bits\n"
          "(2048 - 4096): ");
    }
    static constexpr long kPicks[] = {2048, 3072, 4096};
    read_size(c, kDefaultSize, kPicks);
    if (size_valid(c)) break;
    if (console_input_ended()) return input_ended(c, "key size");
  }
  set_bits(c);
  if (c.main_bits != c.sub_bits) {
    (void)print_fmt_qry(0, "(Producing a %i bit DSS and a %i bit Diffie-Hellman key)\n", int(c.main_bits),
                        int(c.sub_bits));
  } else {
    say("\n");
  }
  return 0;
}

int32_t ask_user_id(Choice& c) {
  for (;;) {
    say("\nYou need a user ID for your public key.  The desired form for this\n"
        "user ID is your FULL name, followed by your E-mail address enclosed in\n"
        "<angle brackets>, if you have an E-mail address.  For example:\n"
        "  Robert M. Smith <rms@example.com>\n"
        "Other programs find keys by the e-mail address in the angle brackets.\n\n"
        "Enter a user ID for your public key: ");
    char line[kLine];
    const size_t n = answer(line);
    if (n > 0) {
      c.user_id.assign(line, n);
      return 0;
    }
    say(kNeedUserId);
    if (console_input_ended()) return input_ended(c, "user ID");
  }
}

int32_t ask_validity(Choice& c) {
  for (;;) {
    say("\nEnter the validity period of your key in days from 0 - 49710\n"
        "0 is forever (and the default): ");
    char line[kLine];
    const size_t n = answer(line);
    c.validity = n == 0 ? 0 : read_number(line);
    if (validity_valid(c.validity)) return 0;
    if (console_input_ended()) return input_ended(c, "validity period");
  }
}

// The new pass phrase and its confirmation as the next two lines of the passphrasefd
// descriptor; a pair that differs takes the next two.
int32_t read_pass_phrase_lines(Choice& c) {
  for (;;) {
    SecureVector<char> first(kLine);  // off the stack, as every pass phrase
    SecureVector<char> second(kLine);
    size_t n1 = 0;
    size_t n2 = 0;
    if (read_new_phrase_line(c.env, first.data(), first.size(), &n1) != NewPhrase::kRead ||
        read_new_phrase_line(c.env, second.data(), second.size(), &n2) != NewPhrase::kRead) {
      c.why = "The passphrasefd descriptor ended before the pass phrase was given twice.";
      return OWLERR_BADPARAM;
    }
    if (n1 == n2 && std::memcmp(first.data(), second.data(), n1) == 0) {
      c.pass_phrase.assign(first.data(), first.data() + n1);
      return 0;
    }
    say("Passphrases are different; please re-enter:\n");
  }
}

int32_t ask_pass_phrase(Choice& c) {
  if (passphrase_fd(c.env) >= 0) return read_pass_phrase_lines(c);
  for (;;) {
    say("\nYou need a pass phrase to protect your private key(s).\n"
        "Your pass phrase can be any sentence or phrase and may have many\n"
        "words, spaces, punctuation, or any other printable characters.\n");
    SecureVector<char> first(kLine);  // off the stack, as every pass phrase
    SecureVector<char> second(kLine);
    const size_t n1 = ask_passphrase(false, first.data(), first.size());
    say("Enter again, for confirmation:\n");
    const size_t n2 = ask_passphrase(false, second.data(), second.size());
    // The end of the input is no answer: a key is never made under a pass phrase nobody
    // typed, and a question is not asked again on closed input.
    if (console_input_ended() && (n1 == 0 || n2 == 0)) return input_ended(c, "pass phrase");
    if (n1 == n2 && std::memcmp(first.data(), second.data(), n1) == 0) {
      c.pass_phrase.assign(first.data(), first.data() + n1);
      return 0;
    }
    say("Passphrases are different; please re-enter:\n");
    if (console_input_ended()) return input_ended(c, "pass phrase");
  }
}

// Batch arguments: argv[0..4] (and argv[5], the key server). The pass phrase is copied and
// then overwritten where the command line keeps it, so that it does not stay readable in
// the process table for the seconds the generation takes.
int32_t batch_choice(int argc, const char* const* argv, Choice& c) {
  const char* pass = argc >= 5 ? argv[4] : "?";
  const bool ask = std::strcmp(pass, "?") == 0;
  if (!ask) {
    c.pass_phrase.assign(pass, pass + std::strlen(pass));
    // The argument strings belong to this process (main's argv) and are writable.
    char* writable = const_cast<char*>(pass);
    secure_wipe(writable, std::strlen(writable));
  }
  if (argc != 5 && argc != 6) {
    (void)print_fmt_err(0, 0, kAllOptionsNeeded);
    return OWLERR_BADPARAM;
  }
  if (strcasecmp(argv[0], "DSS") == 0) {
    c.algorithm = kAlgDss;
  } else if (strcasecmp(argv[0], "RSA") == 0) {
    c.algorithm = kAlgRsa;
  } else if (strcasecmp(argv[0], "ECC") == 0) {
    c.algorithm = kAlgEcc;
  } else {
    (void)print_fmt_err(0, 0, "Unknown algorithm %s.\n", argv[0]);
    return OWLERR_BADPARAM;
  }
  c.size = read_number(argv[1]);
  if (!size_valid(c)) return OWLERR_BADPARAM;
  set_bits(c);
  c.user_id = argv[2];
  if (c.user_id.empty()) {
    say(kNeedUserId);
    return OWLERR_BADPARAM;
  }
  if (c.user_id.size() >= kLine) {
    c.why = "The user ID has " + std::to_string(c.user_id.size()) + " bytes; at most 255 are allowed.";
    return OWLERR_BADPARAM;
  }
  c.validity = read_number(argv[3]);
  if (!validity_valid(c.validity)) return OWLERR_BADPARAM;
  if (c.pass_phrase.size() >= kLine) {
    (void)print_fmt_err(0, 0, kPassPhraseTooLong);
    return OWLERR_BADPARAM;
  }
  if (argc == 6) c.server = argv[5];
  if (ask) return ask_pass_phrase(c);
  return 0;
}

int32_t generate(KeySet* set, const Choice& c, UiContext* ui, Env* env) {
  const unsigned validity = static_cast<unsigned>(c.validity);
  const bool fast = env_get_int(env, ENV_FASTKEYGEN) != 0;
  const RandomPool* random = &global_random_pool();
  const bool ecc = c.algorithm == kAlgEcc;
  const uint8_t algorithm = ecc ? ecc_primary_algorithm(c.size) : c.algorithm;
  unsigned needed = key_random_bits_needed(random, algorithm, c.main_bits).needed;
  if (c.algorithm == kAlgDss) needed += key_random_bits_needed(random, kAlgElgamal, c.sub_bits).needed;
  if (ecc) needed += key_random_bits_needed(random, kPkEcdh, c.sub_bits).needed;
  if (random_pool_estimate() < needed) {
    say("Collecting randomness for key...\n");
    if (int32_t rc = collect_keyboard_entropy(ui, needed); rc < 0) return rc;
  }

  Progress progress;
  progress.report = show_generation_progress;
  KeyGenParams params;
  params.algorithm = algorithm;
  params.bits = c.main_bits;
  if (ecc) params.curve = &ecc_primary_curve(c.size);
  params.validity_days = validity;
  params.user_id = c.user_id;
  params.pass_phrase = c.pass_phrase;
  params.progress = progress;
  params.fast = fast;
  auto key = key_generate(set, params);
  say("\n");
  if (!key.ok()) return key.code();
  if (c.algorithm == kAlgDss || ecc) {
    SubkeyGenParams sub;
    if (ecc) {
      sub.algorithm = kPkEcdh;
      sub.curve = &ecc_subkey_curve(c.size);
    }
    sub.bits = c.sub_bits;
    sub.validity_days = validity;
    sub.pass_phrase = c.pass_phrase;
    sub.key_pass_phrase = c.pass_phrase;
    sub.progress = progress;
    sub.fast = fast;
    auto made = key_generate_subkey(*key, sub);
    say("\n");
    if (!made.ok()) return made.code();
  }
  return 0;
}

}  // namespace

int show_generation_progress(void* /*user*/, int ch) {
  const char c = static_cast<char>(ch);
  print_bytes(OUT_QRY, std::string_view(&c, 1));
  check_interrupt();
  return 0;
}

int32_t keygen_command(const CommandRequest& request) {
  KeySet* set = global_keyset();
  Env* env = request.env != nullptr ? request.env : global_env();
  if (set == nullptr || env == nullptr) return OWLERR_GENERIC;
  Choice c;
  int32_t rc = 0;
  c.env = env;
  // The one keyring of -K holds no secret keys: a new pair is refused before the dialogue
  // and the generation (the batch form's arguments are still read, so that a pass phrase
  // given there is wiped).
  const bool one_keyring = request.options != nullptr && request.options->keyring_file != nullptr;
  if (request.argc > 1) {
    rc = batch_choice(request.argc, request.argv, c);
  } else if (!one_keyring) {
    rc = ask_algorithm(c);
    if (rc == 0) rc = ask_size(c);
    if (rc == 0) rc = ask_user_id(c);
    if (rc == 0) rc = ask_validity(c);
    if (rc == 0) rc = ask_pass_phrase(c);
  }
  if (rc < 0) {
    if (!c.why.empty()) set_failure_detail(request, c.why);
    return rc;
  }
  if (one_keyring) {
    (void)print_fmt_err(0, 1, "A new key pair goes to your public and secret keyrings; -K names one keyring only.\n");
    return OWLERR_KEYDB_KEYDBREADONLY;
  }

  // Fast key generation (tabled ElGamal groups) unless a setting of higher priority says
  // otherwise.
  (void)env_set_int(env, ENV_FASTKEYGEN, 1, PRI_PROGRAM);
  warn_older_forms(env);
  rc = finish_change(set->db(), generate(set, c, request.ui, env));
  if (rc < 0) return rc;
  say("Keypair created successfully.\n");
  if (c.server != nullptr) {
    std::FILE* out = request.ui != nullptr && request.ui->stream != nullptr ? request.ui->stream : stderr;
    static constexpr std::string_view kNotSent =
        "Badly formed URL.  Use owlk -xa -o <URL> to submit your key manually.\n";
    (void)output_write_all(out, kNotSent.data(), kNotSent.size());
  }
  return 0;
}

}  // namespace owl

/*
 * Holds the usage summaries and version lines of the suite's programs and prints the one that fits
 * the program being run. set_app_identity stores a process-wide number that version_text,
 * show_usage and show_version depend on, so it has to be called before command-line parsing can
 * reach -h, --version or a usage error. usage_text works from its argument instead. Both show
 * functions write to standard output, flush it and end the process through program_exit.
 */
#include "frontend/usage.h"

#include <cstdio>
#include <string>

#include "env/program_exit.h"

namespace owl {

namespace {

// Until set_app_identity runs, the process answers as owlk. Access is not synchronised, so set it
// before other threads start.
int32_t g_identity = APP_KEYS;

constexpr char kKeysUsage[] =
    "\n"
    "Usage summary:  (for full details, see the manual page: man owlk)\n"
    "\n"
    "To generate your own unique public/private key pair:\n"
    "   owlk -g [DSS|RSA|ECC <keysize> <userid> <validity> <passphrase>|? [<keyserver>]]\n"
    "To add a key file's contents to your public or private key ring:\n"
    "   owlk -a keyfile [keyfile ...]\n"
    "To remove a key from your public and private key ring:\n"
    "   owlk -r userid  (or owlk -rk userid)\n"
    "To remove a user ID from your public and private key ring:\n"
    "   owlk -ru userid\n"
    "To remove a signature from your public key ring:\n"
    "   owlk -rs userid\n"
    "To edit your user ID or pass phrase:\n"
    "   owlk -e your_userid\n"
    "To edit the confidence you have in a person as an introducer:\n"
    "   owlk -e her_userid\n"
    "To extract (copy) a key from your public key ring:\n"
    "   owlk -x userid -o keyfile\n"
    "To extract (copy) a key from your public key ring in ascii form:\n"
    "   owlk -xa userid -o keyfile\n"
    "To list the contents of your key rings:\n"
    "   owlk -l[l] [userid]\n"
    "To check signatures on your public key ring:\n"
    "   owlk -c [userid]\n"
    "To sign someone else's public key on your public key ring:\n"
    "   owlk -s her_userid [-u your_userid]\n"
    "To disable or re-enable some else's public key on your public key ring:\n"
    "   owlk -d her_userid\n"
    "To permanently revoke your own key on your public and private key rings:\n"
    "   owlk --revoke your_userid\n"
    "To revoke a signature you made on someone else's key on your pub key ring:\n"
    "   owlk --revokes your_userid\n"
    "To view the license granted you:\n"
    "   owlk --license\n";

// The exit statuses here are typed text with no link to the codes owle returns, so a changed
// status has to be changed here too.
constexpr char kEncryptUsage[] =
    "\n"
    "Usage summary:  (for full details, see the manual page: man owle)\n"
    "\n"
    "To encrypt a file for one or more recipients (file.owl; -a armored, file.asc;\n"
    "no file: standard input to standard output):\n"
    "   owle [-a] [-t] [-s [-u your_userid]] -r her_userid [-r ...] [-o outfile] [file ...]\n"
    "To encrypt with a pass phrase only (asked twice):\n"
    "   owle -c [-a] [-t] [-o outfile] [file ...]\n"
    "With -r and -c both, either the recipients' keys or the pass phrase opens it.\n"
    "-s signs inside the encryption; -t encrypts text with canonical line ends.\n"
    "Exit status: 0 encrypted, 106 no recipient or no usable key, 3 a recipient refused\n"
    "(revoked, expired, disabled; batchmode), 2 declined, 255 the pass phrases differ.\n";

constexpr char kSignUsage[] =
    "\n"
    "Usage summary:  (for full details, see the manual page: man owls)\n"
    "\n"
    "To sign a file (file.owl; -a armored, file.asc; no file: standard input to output):\n"
    "   owls [-a] [-t] [-u your_userid] [-o outfile] [file ...]\n"
    "To make a separate signature (file.sig; -a: file.asc):\n"
    "   owls -b [-a] [-t] [-u your_userid] [-o sigfile] file\n"
    "To make clear-signed text:\n"
    "   owls -at file\n";

// Statuses 30 to 37 are likewise fixed text, to be kept in step with what owlv returns.
constexpr char kVerifyUsage[] =
    "\n"
    "Usage summary:  (for full details, see the manual page: man owlv)\n"
    "\n"
    "To decrypt a message or check the signatures of a signed one, and write its content:\n"
    "   owlv [-o outfile] [file]\n"
    "To check a separate signature (signed_file: the signature's name without .sig/.asc):\n"
    "   owlv sigfile [signed_file]\n"
    "Exit status: 0 all good, 30 bad, 31 no public key, 32 damaged or modified, 33 nothing\n"
    "signed, 34 no secret key, 35 wrong pass phrase, 36 unknown cipher or algorithm,\n"
    "37 decrypted without a modification detection code.\n";

constexpr char kOldStyleUsage[] =
    "\n"
    "Usage summary:  (for full details, see the User's guide)\n"
    "\n"
    "The old-style command line takes the options of the single program that came\n"
    "before owle, owls, owlv and owlk; see each of those for its commands.\n";

// Used for an identity outside the five cases of usage_text, so that show_usage has a string to
// print and not a null pointer.
constexpr char kNoUsage[] = "\nUsage summary unavailable for this program.\n\n";

}  // namespace

void set_app_identity(int32_t identity) { g_identity = identity; }
int32_t app_identity() { return g_identity; }

// The returned pointers refer to constant arrays that last for the whole run; callers must not
// free them.
const char* usage_text(int32_t identity) {
  switch (identity) {
    case APP_ENCRYPT:
      return kEncryptUsage;
    case APP_SIGN:
      return kSignUsage;
    case APP_VERIFY:
      return kVerifyUsage;
    case APP_OLDSTYLE:
      return kOldStyleUsage;
    case APP_KEYS:
      return kKeysUsage;
    default:
      return kNoUsage;
  }
}

const char* version_text() {
  // The first line names the tool that was run; the version line is the suite's.
  static const auto text = [](const char* first) {
    char line[64];
    // The pieces join without separators into "Version:  linux50ib8", 21 characters with the line
    // end. snprintf would cut a text too long for the buffer, not overrun it.
    std::snprintf(line, sizeof line, "Version:  %s%s%s%s\n", "linux", "5", "0i", "b8");
    return std::string(first) + line;
  };
  // All four strings are built on the first call, whichever tool runs, and are static so that the
  // c_str() pointers stay valid after the return.
  static const std::string sign = text("owls - signing files\n");
  static const std::string verify = text("owlv - checking signatures and decrypting files\n");
  static const std::string encrypt = text("owle - encrypting files\n");
  static const std::string keys = text("owlk - key management for public-key encryption and signing\n");
  switch (g_identity) {
    case APP_SIGN:
      return sign.c_str();
    case APP_VERIFY:
      return verify.c_str();
    case APP_ENCRYPT:
      return encrypt.c_str();
    // owlk's line also serves identities without a case here, APP_OLDSTYLE among them.
    default:
      return keys.c_str();
  }
}

// Callers count on this not returning. The status is 0 after -h and 7 after a command-line
// mistake; the summary goes to standard output in both cases.
void show_usage(int32_t status) {
  std::fputs(usage_text(g_identity), stdout);
  // Flushed here so that the text is out before program_exit runs, whatever that does with stdio
  // buffers.
  std::fflush(stdout);
  program_exit(status);
}

void show_version() {
  std::fputs(version_text(), stdout);
  std::fflush(stdout);
  program_exit(0);
}

}  // namespace owl

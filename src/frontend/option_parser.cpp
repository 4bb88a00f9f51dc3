/*
 * Turns argv into command options, a list of plain arguments and settings in env, in one pass over
 * an ArgScanner. Each scanner result picks a case of one switch; a case that needs a value or a
 * modifier takes it from the same scanner before the next round. The outcome tells the caller
 * whether to run the command, show usage or the version, or exit.
 */
#include "frontend/option_parser.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "env/config.h"
#include "env/errors.h"
#include "frontend/arg_scanner.h"
#include "frontend/messages.h"

namespace owl {

namespace {

// Modifier letters each command letter takes from the rest of its bundle.
const char* modifier_set(char command) {
  // An empty set means that the command takes no modifiers, so the letters after it in a bundle
  // are left for the main loop.
  switch (command) {
    case 'l':
      return "l";
    case 'r':
      return "suk";  // -rk: the key itself, as plain -r
    case 'x':
      return "a";
    case 'k':
      return "s";  // --revoke cannot be bundled; the set exists for completeness
    default:
      return "";
  }
}

// Records the command letter and then takes its modifiers from the same bundle. With "-ll" the
// first l becomes the command and the second is in the set "l", so it becomes a modifier. With
// "-lq" the q is not in the set and stays in the scanner. A letter that comes when a command is
// already set is reported and changes nothing here.
void set_command(char letter, ArgScanner& scanner, CommandOptions& options) {
  if (options.command != 0) {
    (void)print_msg_err(1, 2, "ARGS_INCOMPATABLE", options.command, letter);
    return;
  }
  options.command = letter;
  const char* set = modifier_set(letter);
  // The in_bundle() test has to come first: strchr also finds the terminating zero, so a zero
  // character would match even an empty set.
  while (scanner.in_bundle() && std::strchr(set, scanner.peek_bundle()) != nullptr) {
    // Beyond four places the letters are consumed and dropped.
    options.add_modifier(scanner.peek_bundle());
    scanner.skip_bundle_char();
  }
}

ParseOutcome usage(int32_t status) { return {ParseStop::kUsage, status}; }
ParseOutcome stop_exit(int32_t status) { return {ParseStop::kExit, status}; }

}  // namespace

const char* licence_text() {
  return "owlk is distributed with its sources. You may use, copy, modify and distribute it,\n"
         "for any purpose, provided that this notice is kept with every copy. It comes\n"
         "WITHOUT ANY WARRANTY, to the extent permitted by law: you use it at your own\n"
         "risk. Cryptography may be regulated where you live; obeying those rules is your\n"
         "responsibility.\n";
}

// Nothing is rolled back on an early return: options, plain and env keep what earlier arguments
// put there.
ParseOutcome parse_command_line(int argc, char** argv, CommandOptions& options,
                                std::vector<const char*>& plain, const UiCallbacks* callbacks,
                                UiContext* context, Env* env) {
  ArgScanner scanner(argc, argv);
  for (;;) {
    int c = scanner.next();
    switch (c) {
      case -1: {
        // Tested only once the arguments are used up, so the setting counts wherever it was given,
        // while a usage error, --help or --version returns before it.
        if (env_get_int(env, ENV_LICENSE) != 0) {
          std::fputs(licence_text(), stderr);
          std::fflush(stderr);
          return stop_exit(7);
        }
        return {};
      }
      case 0: {
        const char* arg = scanner.position();
        // "+format=json" is applied as "format=json"; a lone "+" is a plain argument. A file whose
        // name starts with "+" needs a path such as "./+name" to get past this test.
        if (arg[0] == '+' && arg[1] != '\0') {
          if (config_apply_text(callbacks, context, env, arg + 1, PRI_COMMAND_LINE) < 0) {
            (void)print_msg_err(1, 2, "UNRECOGNIZED_OPTION_STRING", arg);
            return usage(7);
          }
        } else {
          plain.push_back(arg);
        }
        break;
      }
      // The letter k is absent: that command is set only by the long options --revoke and
      // --revokes.
      case 'a':
      case 'c':
      case 'd':
      case 'e':
      case 'g':
      case 'l':
      case 'r':
      case 's':
      case 'x':
        set_command(static_cast<char>(c), scanner, options);
        break;
      case 'h':
        return usage(0);
      // Accepted without any effect here.
      case 'v':
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'o': {
        // Since "-o -" leaves the field null, this catches only a second -o after one that named a
        // file.
        if (options.output_file != nullptr) {
          (void)print_msg_err(1, 2, "ONLY_ONE_OUTPUT_FILE");
          return usage(7);
        }
        const char* arg = scanner.take_argument();
        if (arg == nullptr) {
          (void)print_msg_err(1, 2, "NO_OUTPUT_FILENAME");
          return usage(7);
        }
        // "-" is standard output, which an unset output file already means.
        if (std::strcmp(arg, "-") != 0) options.output_file = arg;
        break;
      }
      case 'u': {
        if (options.signing_user_id != nullptr) {
          (void)print_msg_err(1, 2, "ONLY_ONE_USERNAME");
          return usage(7);
        }
        const char* arg = scanner.take_argument();
        if (arg == nullptr) {
          (void)print_msg_err(1, 2, "NO_USERID_SPECIFIED");
          return usage(7);
        }
        options.signing_user_id = arg;
        break;
      }
      case 'K': {
        // Unlike -o and -u, a repeated or missing value leads to the usage text with no message of
        // its own.
        if (options.keyring_file != nullptr) return usage(7);
        const char* arg = scanner.take_argument();
        if (arg == nullptr) return usage(7);
        options.keyring_file = arg;
        break;
      }
      case '-': {
        // The text after "--"; the argument as typed less its first "-" is one before it.
        const char* text = scanner.take_argument();
        if (text == nullptr) text = "";  // "-" ending a bundle, as in "-l-"
        std::string_view name(text);
        bool ok = false;
        // Names that begin with "revoke" never reach the configuration: "--revoked" leaves ok
        // false and is reported as unrecognized.
        if (name.starts_with("revoke")) {
          if (name == "revokes" || name == "revoke") {
            options.command = 'k';
            // Added by hand because this path does not go through set_command, which reads
            // modifiers from a bundle.
            if (name == "revokes") options.add_modifier('s');
            ok = true;
          }
        } else if (name == "version") {
          return {ParseStop::kVersion, 0};
        } else if (name == "help") {
          return usage(0);
        } else {
          // The same call and priority as for "+name", so "--format=json" and "+format=json" are
          // equivalent.
          ok = config_apply_text(callbacks, context, env, name, PRI_COMMAND_LINE) >= 0;
        }
        if (!ok) {
          // The argument as typed less its first "-": one "-" and the text after "--".
          std::string typed;
          typed.reserve(name.size() + 1);
          typed.push_back('-');
          typed.append(name);
          (void)print_msg_err(1, 2, "UNRECOGNIZED_OPTION_STRING_DASH", typed);
          // A bad long option exits without the usage text, whereas a bad "+" option shows it; the
          // status is 7 in both cases.
          return stop_exit(7);
        }
        break;
      }
      default:
        // An option error like the others: a script must not read it as success.
        (void)print_msg_err(1, 2, "UNRECOGNIZED_OPTION_CHAR", static_cast<char>(c));
        return usage(7);
    }
  }
}

}  // namespace owl

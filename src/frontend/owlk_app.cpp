#include "frontend/owlk_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "env/catalogue.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/program_exit.h"
#include "env/secure_mem.h"
#include "env/shown_text.h"
#include "app/signals.h"
#include "env/ui_callbacks.h"
#include "frontend/command_options.h"
#include "frontend/dispatch.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"
#include "frontend/option_parser.h"
#include "frontend/tool_start.h"
#include "frontend/usage.h"

namespace owl {

int32_t owlk_app_main(int* argc, char** argv) {
  set_app_identity(APP_KEYS);

  static UiCallbacks callbacks;
  callbacks = ui_key_tool_callbacks();
  static UiContext context;
  context.verbosity = 1;
  context.stream = stderr;

  int32_t rc = suite_startup(argc, "owlk", callbacks, context);
  if (rc < 0) return rc;
  Env* env = context.env;

  CommandOptions options;
  std::vector<const char*> plain;
  ParseOutcome outcome = parse_command_line(*argc, argv, options, plain, &callbacks, &context, env);
  switch (outcome.stop) {
    case ParseStop::kUsage:
      show_usage(outcome.status);
    case ParseStop::kExit:
      program_exit(outcome.status);
    case ParseStop::kVersion:
      show_version();
    case ParseStop::kContinue:
      break;
  }
  // A `charset` typed on the command line decides how outside text is shown from now on.
  output_set_shown_utf8(user_ids_in_utf8(env));
  // A pass phrase given to -g on the command line leaves the process arguments now, before
  // anything can wait (the keyrings' lock): the command gets a copy in wiping memory, and
  // the argument is overwritten where /proc shows it.
  static SecureVector<char> batch_pass_phrase;
  if (options.command == 'g' && plain.size() >= 5 && std::strcmp(plain[4], "?") != 0) {
    const size_t n = std::strlen(plain[4]);
    batch_pass_phrase.assign(plain[4], plain[4] + n + 1);
    for (int i = 1; i < *argc; ++i) {
      if (argv[i] == plain[4]) secure_wipe(argv[i], n);
    }
    plain[4] = batch_pass_phrase.data();
  }

  // The keyrings: the -K file, or the default public and secret keyrings, as the global
  // KeyDB; writable for a command that changes keys, read-only for the others. The
  // command's changes are committed or reverted when it ends (dispatch_command).
  rc = open_global_keydb(options, env, command_changes_keyrings(options.command));
  if (rc < 0) return rc;
  exit_set_keyring_writeback(write_back_global_keydb);

  if (options.signing_user_id != nullptr && options.signing_key == nullptr) {
    std::string prompt;
    if (catalogue_lookup("SELECT_SIGNING_KEY", kCatalogueLanguage, prompt) != 0) prompt.clear();
    KeyHandle* key = nullptr;
    if (select_signing_key(options.signing_user_id, global_keyset(), &key, prompt) != 0 ||
        key == nullptr) {
      (void)print_msg_err(1, 2, "KEY_NOT_FOUND", options.signing_user_id);
      program_exit(7);
    }
    options.signing_key = key;
  }

  CommandRequest request;
  request.options = &options;
  request.argc = static_cast<int>(plain.size());
  request.argv = plain.data();
  request.env = env;
  request.ui = &context;
  std::string detail;
  request.detail = &detail;
  // Safe points: an interrupt or termination that came during start-up or the command
  // (which prompted nothing) stops the run here rather than being lost.
  check_interrupt();
  rc = dispatch_command(request);
  // An interrupt that comes once the command has committed takes nothing back: the run
  // reports what was done.
  if (rc == 0) return 0;
  check_interrupt();
  if (rc == OWLERR_UNKNOWN_ARGUMENT) show_usage(rc);
  // The command said what it could not do; its status says it to a script.
  if (!is_command_outcome(rc)) (void)report_error(1, 2, rc);
  if (!detail.empty()) (void)print_msg_err(1, 2, "FAILURE_DETAIL", detail);
  return rc;
}

}  // namespace owl

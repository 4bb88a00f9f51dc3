#include "frontend/owlk_app.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "env/catalogue.h"
#include "env/config.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/path.h"
#include "env/program_exit.h"
#include "env/ui_callbacks.h"
#include "frontend/command_options.h"
#include "frontend/dispatch.h"
#include "frontend/messages.h"
#include "frontend/option_parser.h"
#include "frontend/usage.h"


namespace owl {

namespace {

// At-exit action: releases the global KeyDB if one is open. The key database is not in
// this build yet, so there is nothing to release.
void release_global_keydb() {}

// ---- Start-up seam ---------------------------------------------------------------------
// Until the application and library start-up are in the tree, owlk runs with one Env that
// serves as application Env and global Env: built-in defaults, verbosity 1, and the user's
// owl.cfg from the home directory (the first element of OWLPATH, else $HOME/.owl). The
// message catalogue is loaded from the configured `languagefile` or the home directory.
// Replace this block with the start-up calls when they land.

std::string home_directory() {
  if (const char* path = std::getenv("OWLPATH"); path != nullptr) {
    std::optional<std::string_view> rest;
    return std::string(list_first(path, rest));
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return path_join(home, ".owl");
  }
  return "";
}

int32_t start_environment(const UiCallbacks* callbacks, UiContext* context) {
  Env* env = env_create();
  if (env == nullptr) program_exit(17);
  exit_set_app_env(env);
  set_global_env(env);
  (void)env_set_int(env, ENV_VERBOSE, 1, PRI_PROGRAM);
  std::string home = home_directory();
  (void)env_set_string(env, ENV_HOME, home.c_str(), PRI_DEFAULT);
  (void)env_set_string(env, ENV_PUBRING, path_join(home, "pubring.pkr").c_str(), PRI_PROGRAM);
  (void)env_set_string(env, ENV_SECRING, path_join(home, "secring.skr").c_str(), PRI_PROGRAM);
  (void)env_set_string(env, ENV_RANDSEED, path_join(home, "randseed.bin").c_str(), PRI_PROGRAM);
  (void)env_set_string(env, ENV_LANGUAGEFILE, path_join(home, "lang50.txt").c_str(), PRI_PROGRAM);
  std::string cfg = path_join(home, "owl.cfg");
  struct stat st {};
  if (::stat(cfg.c_str(), &st) == 0) {
    (void)config_read_file(callbacks, context, env, cfg.c_str(), PRI_USER_FILE);
  }
  output_set_streams();
  int32_t rc = catalogue_load(env);
  if (rc < 0) {
    std::fprintf(stderr, "Unable to load language file or use internal copy!\nError %d:  %s\n",
                 static_cast<int>(rc), error_text(rc));
    return rc;
  }
  return OWLERR_OK;
}
// ---- End of the start-up seam ----------------------------------------------------------

}  // namespace

int32_t owlk_app_main(int* argc, char** argv) {
  exit_set_stack_top(argc);
  set_app_identity(APP_KEYS);
  std::atexit(release_global_keydb);

  static UiCallbacks callbacks;
  callbacks.report = ui_report_message;
  callbacks.decide = ui_decide_default;
  static UiContext context;
  context.verbosity = 1;
  context.stream = stderr;

  int32_t rc = start_environment(&callbacks, &context);
  if (rc < 0) {
    (void)print_msg_err(1, 2, "OWLINITAPP_FAILED");
    (void)report_error(1, 2, rc);
    return rc;
  }
  context.verbosity = env_get_int(exit_app_env(), ENV_VERBOSE);
  Env* env = global_env();
  context.env = env;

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

  // Opening the keyrings (the -K file, or the default public and secret keyrings, as the
  // global KeyDB) and choosing the -u signing key come with the key database.

  CommandRequest request;
  request.options = &options;
  request.argc = static_cast<int>(plain.size());
  request.argv = plain.data();
  request.env = env;
  request.ui = &context;
  rc = dispatch_command(request);
  if (rc == 0) return 0;
  if (rc == OWLERR_UNKNOWN_ARGUMENT) show_usage(rc);
  (void)report_error(1, 2, rc);
  return rc;
}

}  // namespace owl

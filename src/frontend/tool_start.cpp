#include "frontend/tool_start.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/signals.h"
#include "app/startup.h"
#include "env/config.h"
#include "env/errors.h"
#include "env/program_exit.h"
#include "frontend/arg_scanner.h"
#include "frontend/command_options.h"
#include "frontend/global_keydb.h"
#include "frontend/messages.h"
#include "frontend/usage.h"

namespace owl {

namespace {

// Hands the exit routine its part of the start-up: the seed file is written from the
// application Env, which the exit routine then releases.
void write_seed_at_exit(Env* /*app_env*/, int32_t status) { (void)write_seed_file_at_exit(status); }

// An interrupt or termination leaves without writing keyring changes that a command has
// not committed (owls and owlv change none): a half-done change must not reach the files.
// The seed file is still written.
void exit_at_safe_point(int status) {
  exit_set_keyring_writeback(nullptr);
  program_exit(status);
}

[[noreturn]] void usage_error(const char* what, const char* arg) {
  std::fprintf(stderr, "%s%s%s\n", what, arg != nullptr ? ": " : "", arg != nullptr ? arg : "");
  show_usage(7);
}

}  // namespace

int32_t suite_startup(int* argc, const char* name, UiCallbacks& callbacks, UiContext& context) {
  // Application start-up: the application Env, signal handlers, configuration files and
  // the message catalogue.
  set_interrupt_exit(exit_at_safe_point);
  Env* app = nullptr;
  int32_t rc = app_startup(&app, argc, &callbacks, &context, name);
  exit_set_app_env(app);
  exit_set_seed_writer(write_seed_at_exit);
  if (rc < 0) {
    (void)print_msg_err(1, 2, "OWLINITAPP_FAILED");
    (void)report_error(1, 2, rc);
    return rc;
  }
  context.verbosity = env_get_int(app, ENV_VERBOSE);
  // Library start-up: the library Env becomes the global Env, which the command line and
  // every command read.
  rc = lib_startup();
  if (rc < 0) {
    (void)report_error(1, 2, rc);
    return rc;
  }
  context.env = global_env();
  return 0;
}

bool user_setting_on(const Env* env, int32_t id) {
  int32_t priority = 0;
  const int32_t value = env_get_int(env, id, &priority);
  return value != 0 && priority > PRI_PROGRAM;
}

bool ToolArgs::has(char c) const { return std::find(flags.begin(), flags.end(), c) != flags.end(); }

int32_t tool_startup(int* argc, char** argv, int32_t identity, const char* name, std::string_view letters,
                     bool takes_user, UiCallbacks& callbacks, UiContext& context, ToolArgs& args) {
  set_app_identity(identity);
  callbacks.report = ui_report_message;
  context.verbosity = 1;
  context.stream = stderr;

  int32_t rc = suite_startup(argc, name, callbacks, context);
  if (rc < 0) return rc;
  Env* env = context.env;

  ArgScanner scanner(*argc, argv);
  for (int c; (c = scanner.next()) != -1;) {
    if (c == 0) {
      const char* arg = scanner.position();
      if (arg[0] == '+' && arg[1] != '\0' && !scanner.after_double_dash()) {
        if (config_apply_text(&callbacks, &context, env, arg + 1, PRI_COMMAND_LINE) < 0) {
          usage_error("Unrecognized option", arg);
        }
      } else {
        args.files.push_back(arg);
      }
      continue;
    }
    if (c == 'h') show_usage(0);
    if (c == '-') {
      // "--name": the scanner hands out the first "-" as a letter and the name after it.
      const char* name = scanner.take_argument();
      if (name == nullptr) name = "";  // "-" ending a bundle, as in "-a-"
      if (std::strcmp(name, "help") == 0) show_usage(0);
      if (std::strcmp(name, "version") == 0) show_version();
      if (name[0] != '\0' && config_apply_text(&callbacks, &context, env, name, PRI_COMMAND_LINE) >= 0) continue;
      const std::string typed = std::string("--") + name;
      usage_error("Unrecognized option", typed.c_str());
    }
    if (c == 'o' || (c == 'u' && takes_user)) {
      const char* value = scanner.take_argument();
      if (value == nullptr || value[0] == '\0') usage_error(c == 'o' ? "-o needs a file name" : "-u needs a user ID", nullptr);
      // A second one is a mistake, not a change of mind: owlk refuses it too.
      if (c == 'o' && (args.output != nullptr || args.output_stdout)) {
        usage_error("Only one output file can be given with -o", nullptr);
      }
      if (c == 'u' && args.user_id != nullptr) usage_error("Only one user ID can be given with -u", nullptr);
      if (c == 'o') {
        args.output_stdout = std::strcmp(value, "-") == 0;
        args.output = args.output_stdout ? nullptr : value;
      } else {
        args.user_id = value;
      }
      continue;
    }
    if (c == 'r' && letters.find('r') != std::string_view::npos) {
      const char* value = scanner.take_argument();
      if (value == nullptr || value[0] == '\0') usage_error("-r needs a user ID", nullptr);
      args.recipients.push_back(value);
      continue;
    }
    if (letters.find(static_cast<char>(c)) == std::string_view::npos) {
      const char text[2] = {static_cast<char>(c), '\0'};
      usage_error("Unrecognized option letter", text);
    }
    if (!args.has(static_cast<char>(c))) args.flags.push_back(static_cast<char>(c));
  }

  CommandOptions options;
  rc = open_global_keydb(options, env, false);
  if (rc < 0) return rc;
  exit_set_keyring_writeback(write_back_global_keydb);
  return 0;
}

}  // namespace owl

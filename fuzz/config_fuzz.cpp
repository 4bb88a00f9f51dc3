// Configuration files and command-line settings are outside input: read the bytes as an
// owl.cfg, apply each line as a command-line setting, and print every message the reader
// sends (to a sink) so that the message formatting runs with the real arguments.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "env/config.h"
#include "env/env.h"
#include "env/errors.h"

namespace {

std::FILE* sink() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

int32_t report(owl::UiContext*, int32_t, int32_t code, std::span<const owl::ArgDescriptor> args) {
  owl::ui_format_message(sink(), owl::message_text(code), args);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace owl;
  EnvHandle env(env_create());
  if (!env) return 0;
  UiCallbacks callbacks;
  callbacks.report = report;
  UiContext context;
  context.stream = sink();

  int fd = memfd_create("owlcfg", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int32_t rc = config_read_file(&callbacks, &context, env.get(), path.c_str(), PRI_USER_FILE);
  close(fd);
  if (rc != 0 && rc != OWLERR_CONFIG) __builtin_trap();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    rc = config_apply_text(&callbacks, &context, env.get(), line, PRI_COMMAND_LINE);
    if (rc != 0 && rc != OWLERR_CONFIG && rc != OWLERR_CONFIG_BADOPT) __builtin_trap();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // The formatter itself, with the input as a template.
  const ArgDescriptor args[] = {ArgDescriptor::unsigned_int(3), ArgDescriptor::counted("name"),
                                ArgDescriptor::cstring("armor"), ArgDescriptor::signed_int(-4)};
  ui_format_message(sink(), std::string_view(reinterpret_cast<const char*>(data), size), args);
  return 0;
}

#include "keydb/keydb_notice.h"

#include "env/output.h"
#include "env/shown_text.h"

#include <cstdio>
#include <string>

#include "keydb/keydb_backend.h"

namespace owl {

namespace {
KeyDbNoticeFn g_notice = nullptr;
void* g_notice_arg = nullptr;
int g_lock_wait_ms = 20000;
}  // namespace

void keydb_set_notice_hook(KeyDbNoticeFn fn, void* arg) {
  g_notice = fn;
  g_notice_arg = arg;
}

void keydb_set_lock_wait(int milliseconds) { g_lock_wait_ms = milliseconds < 0 ? 0 : milliseconds; }

int keydb_lock_wait_ms() { return g_lock_wait_ms; }

void keydb_notice(int32_t level, std::string_view raw) {
  // Notices name keyring files, which may hold any bytes: shown as message arguments are.
  std::string line;
  append_shown_text(line, raw, output_shown_utf8());
  if (g_notice != nullptr) {
    g_notice(g_notice_arg, level, line);
    return;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace owl

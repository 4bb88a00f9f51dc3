#include "keydb/keydb_notice.h"

#include <cstdio>
#include <string>

#include "env/shown_text.h"
#include "keydb/keydb_context.h"

namespace owl {

void keydb_notice(const KeyDbContext& context, int32_t level, std::string_view raw) {
  // Notices name keyring files, which may hold any bytes: shown as message arguments are.
  std::string line;
  append_shown_text(line, raw, context.notice_utf8);
  if (context.notice != nullptr) {
    context.notice(context.notice_arg, level, line);
    return;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace owl

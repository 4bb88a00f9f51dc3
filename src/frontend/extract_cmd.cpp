/*
 * Turns the arguments into keys of the global key set, which must already be open, passes them
 * through export_keys and writes the resulting set out. The file path and the standard output path
 * share everything up to that set. Unmatched names do not stop the run; they only set the code
 * returned when the output succeeds.
 */
#include "frontend/extract_cmd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/console.h"
#include "env/errors.h"
#include "env/fileref.h"
#include "env/secure_mem.h"
#include "exchange/key_export.h"
#include "frontend/global_keydb.h"
#include "frontend/key_select.h"
#include "frontend/messages.h"

namespace owl {

int32_t extract_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_BADPARAM;
  std::span<const char* const> args(request.argv, request.argc > 0 ? size_t(request.argc) : 0);
  auto keys = ArgumentKeys::make(args, db, false, true);
  if (!keys.ok()) return keys.code();
  // What the other arguments name is extracted all the same; the status says a name
  // found nothing.
  const int32_t done = report_unmatched(*keys) ? OWLERR_NO_MATCH : 0;
  if (keys->empty()) {
    (void)print_msg_err(0, 1, "NO_KEYS_SELECTED_FOR_EXTRACTION");
    return OWLERR_NO_MATCH;
  }
  auto ordered = keys->ordered(KeyOrder::none);
  if (!ordered.ok()) return ordered.code();
  auto exported = export_keys(*ordered);
  if (!exported.ok()) return exported.code();
  KeySet* set = exported->get();

  const char* output = request.options != nullptr ? request.options->output_file : nullptr;
  if (output != nullptr) {
    if (int32_t rc = confirm_overwrite(request.env, output); rc < 0) return rc;
    FileRefPtr ref = fileref_from_path(output);
    if (ref == nullptr) return OWLERR_NOMEM;
    const int32_t rc = extract_to_file(set, ref->path_view(), request.env);
    if (rc == OWLERR_NO_FILE || rc == OWLERR_FILE_PERMISSIONS) {
      // Saved before the message is built, because the string allocations may change errno.
      const int error = errno;
      set_failure_detail(request, std::string("\"") + output + "\": " + std::strerror(error));
    }
    // A failed write outranks an unmatched name.
    return rc < 0 ? rc : done;
  }

  // Standard output: the length first, then the text.
  size_t length = 0;
  // A one-byte buffer is enough for the first call, which is made for the length it reports.
  uint8_t probe[1];
  int32_t rc = extract_to_buffer(set, probe, &length, request.env);
  if (rc < 0) return rc;
  // The extra byte keeps the buffer from being empty; the clamp below then limits printing to the
  // first call's length.
  std::vector<uint8_t> text(length + 1);
  rc = extract_to_buffer(set, text, &length, request.env);
  if (rc < 0) return rc;
  if (length > text.size() - 1) length = text.size() - 1;
  print_bytes(OUT_PRI, std::span<const uint8_t>(text.data(), length));
  return done;
}

}  // namespace owl

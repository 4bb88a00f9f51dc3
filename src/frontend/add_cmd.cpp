#include "frontend/add_cmd.h"

#include <cstdio>
#include <string>

#include "env/errors.h"
#include "env/fileref.h"
#include "exchange/key_import.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/messages.h"

namespace owl {

namespace {

std::string key_id_text(KeyHandle* key) {
  auto id = get_number(key, kPropKeyId);
  char text[9] = "????????";
  if (id.ok()) std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(*id));
  return text;
}

const char* drop_reason(int annotation) {
  switch (annotation) {
    case 0x1203: return "a line that is not radix-64";
    case 0x1205: return "a line that is too long";
    case 0x1206: return "a line after the last short line";
    case 0x1207: return "a malformed checksum line";
    case 0x1208: return "its checksum does not match";
    default: return "malformed armor";
  }
}

void report_merge(const MergeSummary& summary) {
  for (const KeyMergeReport& r : summary.merged) {
    if (r.key == nullptr) continue;
    const std::string id = key_id_text(r.key);
    if (!r.anything()) {
      (void)print_msg_sta(0, "KEY_ALREADY_PRESENT_NOTHING_NEW", id);
      continue;
    }
    (void)print_msg_sta(0, "KEY_ALREADY_PRESENT", id, unsigned(r.user_ids), unsigned(r.subkeys),
                        unsigned(r.signatures), unsigned(r.revocations), unsigned(r.secrets));
  }
}

// Imports one file into db: kAdded, kUnreadable, kNotListed, or a negative code.
enum : int32_t { kUnreadable = 0, kAdded = 1, kNotListed = 2 };

int32_t add_file(KeySet* db, const char* name, const Env* env) {
  FileRefPtr ref = fileref_from_path(name);
  Result<Ref<KeySet>> imported = Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  if (ref != nullptr) {
    auto dropped = [name](unsigned block, int annotation) {
      (void)print_msg_wrn(0, 1, "ARMOR_BLOCK_DROPPED", block, name, drop_reason(annotation));
    };
    imported = import_key_file(db->db()->pool(), ref->path_view(), env, dropped);
  }
  if (!imported.ok()) {
    (void)print_msg_err(0, 1, "UNABLE_TO_IMPORT_KEYFILE", name);
    return kUnreadable;
  }
  (void)print_fmt_sta(0, "\n");
  (void)print_msg_sta(0, "ADDING_KEYS");
  auto list = KeyList::create(imported->get(), KeyOrder::none);
  if (!list.ok()) {
    (void)print_msg_err(0, 1, "UNABLE_TO_CREATE_KEYLIST");
    return kNotListed;
  }
  print_report((*list)->keys(), name, kReportShort);
  MergeSummary summary;
  int32_t rc = import_add_keys(db, imported->get(), &summary);
  list.value().reset();
  if (rc < 0) return rc;
  report_merge(summary);
  (void)print_fmt_pri("\n");
  // The new certifications are checked and trust computed before the keyrings are
  // written, so that what is stored says what holds.
  rc = db->db()->check(false);
  if (rc < 0) return rc;
  rc = db->db()->commit();
  return rc < 0 ? rc : kAdded;
}

}  // namespace

int32_t add_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_BADPARAM;
  if (request.argc <= 0 || request.argv == nullptr) {
    (void)print_msg_err(0, 1, "NO_KEYFILE_SPECIFIED");
    return OWLERR_MISSING_ARGUMENT;
  }
  int32_t result = 0;
  int added = 0;
  for (int i = 0; i < request.argc; ++i) {
    const char* name = request.argv[i];
    if (name == nullptr) continue;
    const int32_t rc = add_file(db, name, request.env);
    if (rc < 0) return rc;
    if (rc == kUnreadable) continue;
    if (rc == kNotListed) result = OWLERR_NOMEM;
    if (rc == kAdded) ++added;
    if (added > 0) {
      (void)print_msg_sta(0, "KEYS_ADDED_SUCCESSFULLY");
      result = 0;
    } else {
      (void)print_msg_err(0, 1, "NO_KEYS_TO_ADD");
    }
  }
  return result;
}

}  // namespace owl

#include "frontend/add_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "env/env.h"
#include "env/errors.h"
#include "env/fileref.h"
#include "exchange/key_import.h"
#include "frontend/command_finish.h"
#include "frontend/global_keydb.h"
#include "frontend/key_report.h"
#include "frontend/messages.h"
#include "frontend/progress_line.h"

namespace owl {

namespace {

std::string key_id_text(KeyHandle* key) {
  auto id = get_number(key, kPropKeyId);
  // Room for eight hex digits and the terminator; the question marks stay when the key ID cannot
  // be read.
  char text[9] = "????????";
  if (id.ok()) std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(*id));
  return text;
}

/// A signer's key ID as the listing shows it: its low 32 bits.
std::string issuer_text(const std::array<uint8_t, 8>& id) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", id[4], id[5], id[6], id[7]);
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

const char* compression_name(int algorithm) {
  switch (algorithm) {
    case 0: return "uncompressed";
    case 3: return "BZip2";
    default: return "unknown";
  }
}

// What a file left out: reported, and the status it gives the command.
struct FileTrouble {
  const char* name;
  int32_t status = 0;  // the first trouble's

  void operator()(const ImportNotice& n) {
    int32_t code = 0;
    switch (n.kind) {
      case ImportNotice::kDamagedBlock:
        (void)print_msg_wrn(0, 1, "ARMOR_BLOCK_DROPPED", n.block, name, drop_reason(n.detail));
        code = OWLERR_PARSEASC_BADINPUT;
        break;
      case ImportNotice::kUnknownCompression:
        (void)print_msg_wrn(0, 1, "COMPRESSION_UNSUPPORTED", name, n.detail, compression_name(n.detail));
        code = OWLERR_FILEIO_BADPKT;
        break;
      case ImportNotice::kTooDeep:
        (void)print_msg_wrn(0, 1, "COMPRESSION_TOO_DEEP", name, kMaxImportNesting + 1);
        code = OWLERR_KEYDB_VALUETOOLONG;
        break;
      case ImportNotice::kBadCompression:
        (void)print_msg_wrn(0, 1, "COMPRESSION_DAMAGED", name);
        code = OWLERR_FILEIO_BADPKT;
        break;
      case ImportNotice::kTooBig:
        (void)print_msg_wrn(0, 1, "COMPRESSION_TOO_BIG", name, unsigned(kMaxImportKeyData >> 20));
        code = OWLERR_KEYDB_VALUETOOLONG;
        break;
    }
    if (status == 0) status = code;
  }
};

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

bool brought_anything(const MergeSummary& summary) {
  if (summary.new_keys > 0) return true;
  for (const KeyMergeReport& r : summary.merged)
    if (r.anything()) return true;
  return false;
}

// Where much public key data that is not read in place waits while it is added: beside
// the public keyring (never in memory); "" when that is not known.
std::string spool_directory(const Env* env) {
  const char* pub = env != nullptr ? env_get_string(env, ENV_PUBRING) : nullptr;
  if (pub == nullptr || *pub == '\0') return {};
  const std::string path(pub);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

struct FileResult {
  int32_t status = 0;  // what the file gives the command: 0, or the code of its failure
  bool added = false;  // the keyrings gained something from it
  bool fatal = false;  // the keyrings could not be changed: stop
};

FileResult add_file(KeySet* db, const char* name, const Env* env) {
  FileResult result;
  FileTrouble trouble{name};
  FileRefPtr ref = fileref_from_path(name);
  if (ref == nullptr) {
    result.status = OWLERR_NOMEM;
    return result;
  }
  // One progress line for the steps of the file (reading, adding, checking), shown once
  // they have run for about a second together; cleared before each step prints. The
  // file is read in chunks, never whole.
  RingPool* pool = &db->db()->pool();
  ProgressLine line("Reading keys");
  Result<ImportedKeys> read = Result<ImportedKeys>::failure(OWLERR_GENERIC);
  {
    CheckProgress progress(pool, &line);
    read = import_key_file_data(*pool, ref->path_view(), env, [&trouble](const ImportNotice& n) { trouble(n); },
                                spool_directory(env));
    // The listing below asks for each key's state: its signatures are verified here
    // first, on every core, rather than key by key on one.
    if (read.ok() && read->keys) import_verify_ahead(read->keys.get());
  }
  int32_t rc = read.ok() ? 0 : read.code();
  if (rc == OWLERR_NO_FILE || rc == OWLERR_FILE_PERMISSIONS || rc == OWLERR_KEYIO_READING ||
      rc == OWLERR_KEYDB_VALUETOOLONG) {
    // A directory reads as an I/O error; it is named as what it is.
    struct stat st{};
    const bool directory = rc == OWLERR_KEYIO_READING && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
    (void)print_msg_err(0, 1, "CANNOT_READ_KEYFILE", name, directory ? std::strerror(EISDIR) : error_text(rc));
    result.status = rc;
    return result;
  }
  if (!read.ok()) {
    (void)print_msg_err(0, 1, "UNABLE_TO_IMPORT_KEYFILE", name);
    // Nothing could be read; a shortage of memory, and a file changed while it was read,
    // say so themselves.
    result.status = read.code() == OWLERR_NOMEM || read.code() == OWLERR_KEYDB_IOERROR ? read.code() : OWLERR_KEYIO_BADFILE;
    return result;
  }
  result.status = trouble.status;
  bool changed = false;
  for (const SecureBytes& certificate : read->revocations) {
    auto applied = apply_revocation_certificate(db, certificate);
    if (!applied.ok()) {
      result.status = applied.code();
      result.fatal = true;
      return result;
    }
    const std::string id = issuer_text(applied->issuer);
    int32_t code = 0;
    switch (applied->what) {
      case RevocationApplied::kApplied:
        (void)print_msg_sta(0, "REVOCATION_CERTIFICATE_APPLIED", id);
        changed = true;
        break;
      case RevocationApplied::kAlreadyThere:
        (void)print_msg_sta(0, "REVOCATION_CERTIFICATE_PRESENT", id);
        break;
      case RevocationApplied::kNoKey:
        (void)print_msg_err(0, 1, "REVOCATION_CERTIFICATE_NO_KEY", id);
        code = OWLERR_NO_PUBKEY;
        break;
      case RevocationApplied::kBadSignature:
        (void)print_msg_err(0, 1, "REVOCATION_CERTIFICATE_BAD", id);
        code = OWLERR_SIG_ERROR;
        break;
    }
    if (result.status == 0) result.status = code;
  }
  if (!read->keys) {
    // A file of revocation certificates: what they changed is written now.
    int32_t rc2 = changed ? db->db()->check(false) : 0;
    if (changed) rc2 = finish_change(db->db(), rc2);  // committed, or reverted on failure
    if (rc2 < 0) {
      result.status = rc2;
      result.fatal = true;
    }
    result.added = changed;
    return result;
  }
  KeySet* imported = read->keys.get();
  (void)print_fmt_sta(0, "\n");
  (void)print_msg_sta(0, "ADDING_KEYS");
  auto list = KeyList::create(imported, KeyOrder::none);
  if (!list.ok()) {
    (void)print_msg_err(0, 1, "UNABLE_TO_CREATE_KEYLIST");
    result.status = OWLERR_NOMEM;
    return result;
  }
  print_report((*list)->keys(), name, kReportShort);
  MergeSummary summary;
  line.set_label("Adding keys");
  {
    CheckProgress progress(pool, &line);
    rc = import_add_keys(db, imported, &summary);
  }
  list.value().reset();
  if (rc < 0) {
    result.status = rc;
    result.fatal = true;
    return result;
  }
  report_merge(summary);
  (void)print_fmt_pri("\n");
  // The new certifications are checked and trust computed before the keyrings are
  // written, so that what is stored says what holds.
  line.set_label("Checking signatures");
  {
    CheckProgress progress(pool, &line);
    rc = db->db()->check(false);
  }
  rc = finish_change(db->db(), rc);  // committed, or reverted on failure
  if (rc < 0) {
    result.status = rc;
    result.fatal = true;
    return result;
  }
  result.added = changed || brought_anything(summary);
  return result;
}

}  // namespace

int32_t add_command(const CommandRequest& request) {
  KeySet* db = global_keyset();
  if (db == nullptr) return OWLERR_BADPARAM;
  if (request.argc <= 0 || request.argv == nullptr) {
    (void)print_msg_err(0, 1, "NO_KEYFILE_SPECIFIED");
    return OWLERR_MISSING_ARGUMENT;
  }
  // Every file is tried; the first failure is the command's status, whatever follows.
  int32_t status = 0;
  bool added = false;
  for (int i = 0; i < request.argc; ++i) {
    const char* name = request.argv[i];
    if (name == nullptr) continue;
    const FileResult r = add_file(db, name, request.env);
    if (r.added) added = true;
    if (status == 0) status = r.status;
    if (r.fatal) return r.status;
  }
  if (added) {
    (void)print_msg_sta(0, "KEYS_ADDED_SUCCESSFULLY");
  } else if (status == 0) {
    (void)print_msg_sta(0, "NO_KEYS_TO_ADD");
  }
  return status;
}

}  // namespace owl

#include "frontend/global_keydb.h"

#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/error_report.h"
#include "env/errors.h"
#include "env/fileref.h"
#include "env/output.h"
#include "keydb/ring_pool.h"

namespace owl {

namespace {

// A plain pointer holding one reference: no destructor of its own runs at exit, where
// the ring pool it points into may already be gone.
KeySet* g_set = nullptr;
CommitHook g_commit_hook = nullptr;
void* g_commit_hook_arg = nullptr;

void replace_global(KeySet* set) {
  KeySet* old = g_set;
  g_set = set;
  if (old != nullptr) old->release();
}

}  // namespace

KeySet* global_keyset() { return g_set; }

void set_global_keyset(KeySet* set) {
  if (set != nullptr) set->add_ref();
  replace_global(set);
}

void set_global_commit_hook(CommitHook hook, void* arg) {
  g_commit_hook = hook;
  g_commit_hook_arg = arg;
}

int32_t open_global_keydb(const CommandOptions& options, Env* env, bool writable) {
  int32_t rc = OWLERR_GENERIC;
  RingPool* pool = lib_ring_pool();
  Result<Ref<KeySet>> opened = Result<Ref<KeySet>>::failure(OWLERR_GENERIC);
  if (pool != nullptr) {
    // The databases take their settings, randomness and trust settings from here.
    KeyDbContext context;
    context.env = env;
    context.random = &global_random_pool();
    context.notice_utf8 = output_shown_utf8();
    context.commit_hook = g_commit_hook;
    context.commit_hook_arg = g_commit_hook_arg;
    pool->set_context(context);
    pool->set_trust_settings(env_get_int(env, ENV_CERT_DEPTH), env_get_int(env, ENV_MARGINALS_NEEDED),
                             env_get_int(env, ENV_COMPLETES_NEEDED));
  }
  if (pool == nullptr) {
    rc = OWLERR_GENERIC;
  } else if (options.keyring_file != nullptr) {
    FileRefPtr ref = fileref_from_path(options.keyring_file);
    if (!ref) {
      rc = OWLERR_NO_FILE;
    } else {
      // The whole path as given: the directory part names where the keyring lives.
      std::string path;
      rc = fileref_path(*ref, path);
      ref.reset();
      if (rc == 0) {
        KeyringsOpenFlags flags;
        flags.writable = writable;
        flags.must_exist = true;
        opened = keydb_open_keyrings(*pool, path, "", flags);
        rc = opened.ok() ? 0 : opened.code();
      }
    }
  } else {
    const char* pub = env_get_string(env, ENV_PUBRING);
    const char* sec = env_get_string(env, ENV_SECRING);
    if (pub == nullptr || sec == nullptr) {
      rc = OWLERR_NO_FILE;
    } else {
      KeyringsOpenFlags flags;
      flags.writable = writable;
      opened = keydb_open_keyrings(*pool, pub, sec, flags);
      rc = opened.ok() ? 0 : opened.code();
    }
  }
  if (rc < 0) {
    (void)print_msg_err(1, 2, "UNABLE_TO_OPEN_KEYRING");
    (void)report_error(1, 2, rc);
    return rc;
  }
  replace_global(opened->detach());
  // Registered now, after the start-up made the ring pool, so that the release runs
  // before the pool is torn down.
  static bool registered = false;
  if (!registered) registered = std::atexit(release_global_keydb_at_exit) == 0;
  return 0;
}

int32_t write_back_global_keydb() {
  KeySet* set = global_keyset();
  if (set == nullptr || set->db() == nullptr || !set->db()->is_dirty()) return 0;
  // A command that finished committed or reverted its change already: what is left was
  // made by a run stopped on the way, and a half-done change must not reach the files.
  (void)set->db()->revert();
  return 0;
}

void release_global_keydb() { replace_global(nullptr); }

void release_global_keydb_at_exit() {
  // The pool is not used again: its files close without taking it apart object by object.
  if (g_set != nullptr && g_set->db() != nullptr) g_set->db()->pool().begin_teardown();
  replace_global(nullptr);
}

}  // namespace owl

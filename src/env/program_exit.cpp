#include "env/program_exit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "env/secure_mem.h"

namespace owl {

namespace {

KeyringWritebackHook g_writeback = nullptr;
SeedWriteHook g_seed_writer = nullptr;
Env* g_app_env = nullptr;
const void* g_stack_top = nullptr;

// Overwrites the stack below the exit path, where the frames of everything that ran
// before (prompts, key unlocking) left their bytes. The live frames above it hold only
// control data and are left alone: writing over a frame that is still in use is not
// something a C++ program can do soundly.
[[gnu::noinline]] void wipe_stack() {
  volatile char marker = 0;
  uint64_t limit = kStackWipeLimit;
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  size_t n = stack_wipe_size(const_cast<const char*>(&marker), g_stack_top, limit);
  if (n == 0) return;
  void* area = __builtin_alloca(n);
  secure_wipe(area, n);
}

}  // namespace

size_t stack_wipe_size(const void* current, const void* top, uint64_t stack_limit) {
  // The stack grows downwards: what is in use lies between the current frame and the top.
  auto cur = reinterpret_cast<uintptr_t>(current);
  auto hi = reinterpret_cast<uintptr_t>(top);
  uint64_t used = (top != nullptr && hi > cur) ? hi - cur : 0;
  if (stack_limit <= used) return 0;
  uint64_t free_bytes = stack_limit - used;
  if (free_bytes <= kStackWipeMargin) return 0;
  uint64_t n = std::min<uint64_t>(free_bytes - kStackWipeMargin, kStackWipeLimit);
  return static_cast<size_t>(n & ~uint64_t{3});
}

void exit_set_keyring_writeback(KeyringWritebackHook hook) { g_writeback = hook; }
void exit_set_seed_writer(SeedWriteHook hook) { g_seed_writer = hook; }
void exit_set_app_env(Env* app_env) { g_app_env = app_env; }
Env* exit_app_env() { return g_app_env; }
void exit_set_stack_top(const void* address) { g_stack_top = address; }

void program_exit(int32_t status) {
  // A second stop while the first is under way (a signal during the write-back) ends the
  // process at once: the streams may already be closed.
  static volatile bool exiting = false;
  if (exiting) std::_Exit(status);
  exiting = true;
  if (g_writeback != nullptr) g_writeback();
  if (g_app_env != nullptr) {
    if (g_seed_writer != nullptr) g_seed_writer(g_app_env, status);
    Env* env = g_app_env;
    g_app_env = nullptr;
    env_free(env);
  }
  std::fflush(nullptr);
  std::fclose(stdin);
  std::fclose(stdout);
  std::fclose(stderr);
  wipe_stack();
  // The platform keeps the low eight bits of the status.
  std::exit(status);
}

}  // namespace owl

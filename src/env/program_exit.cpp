#include "env/program_exit.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

KeyringWritebackHook g_writeback = nullptr;
SeedWriteHook g_seed_writer = nullptr;
Env* g_app_env = nullptr;

// The lowest address the stack of the calling thread may reach, as the system reports it
// (for the main thread: the top of its mapping less the stack size limit, which also
// counts the argument and environment strings above the program's frames). 0 when the
// system does not tell.
uintptr_t stack_low_end() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<uintptr_t>(low) : 0;
}

// Overwrites the stack below the exit path, where the frames of everything that ran
// before (prompts, key unlocking) left their bytes. The live frames above it hold only
// control data and are left alone: writing over a frame that is still in use is not
// something a C++ program can do soundly.
// When the extent of the stack is unknown nothing is wiped: reaching past its end would
// crash the exit path.
[[gnu::noinline]] void wipe_stack() {
  volatile char marker = 0;
  uintptr_t low = stack_low_end();
  if (low == 0) return;
  size_t n = stack_wipe_size(const_cast<const char*>(&marker), reinterpret_cast<const void*>(low));
  if (n == 0) return;
  void* area = __builtin_alloca(n);
  secure_wipe(area, n);
}

}  // namespace

size_t stack_wipe_size(const void* current, const void* low_end) {
  // The stack grows downwards: what is free lies between its low end and the current frame.
  auto cur = reinterpret_cast<uintptr_t>(current);
  auto low = reinterpret_cast<uintptr_t>(low_end);
  if (low_end == nullptr || low >= cur) return 0;
  uint64_t free_bytes = cur - low;
  constexpr uint64_t kKeep = kStackWipeMargin + kStackWipeCallRoom;
  if (free_bytes <= kKeep) return 0;
  uint64_t n = std::min<uint64_t>(free_bytes - kKeep, kStackWipeLimit);
  return static_cast<size_t>(n & ~uint64_t{3});
}

void exit_set_keyring_writeback(KeyringWritebackHook hook) { g_writeback = hook; }
void exit_set_seed_writer(SeedWriteHook hook) { g_seed_writer = hook; }
void exit_set_app_env(Env* app_env) { g_app_env = app_env; }
Env* exit_app_env() { return g_app_env; }

void program_exit(int32_t status) {
  // A second stop while the first is under way (a signal during the write-back) ends the
  // process at once: the streams may already be closed.
  static volatile bool exiting = false;
  if (exiting) std::_Exit(status);
  exiting = true;
  // Changes that could not be written back make a run that would have succeeded fail.
  if (g_writeback != nullptr) {
    const int32_t rc = g_writeback();
    if (rc < 0 && status == 0) status = rc;
  }
  if (g_app_env != nullptr) {
    if (g_seed_writer != nullptr) g_seed_writer(g_app_env, status);
    Env* env = g_app_env;
    g_app_env = nullptr;
    env_free(env);
  }
  std::fflush(nullptr);
  // Standard output carries what a command reports (a listing, an extracted key). When it
  // could not be written in full (a full disk, a closed descriptor) the run did not do what
  // it was asked, so it must not end as a success.
  if (std::ferror(stdout) != 0 || std::fflush(stdout) != 0) {
    std::fputs("Standard output could not be written in full; what it received is incomplete.\n", stderr);
    if (status == 0) status = OWLERR_FILE_OPFAIL;
  }
  std::fclose(stdin);
  std::fclose(stdout);
  std::fclose(stderr);
  wipe_stack();
  // The platform keeps the low eight bits of the status.
  std::exit(status);
}

}  // namespace owl

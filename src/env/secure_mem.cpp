/*
 * Clears memory and maps whole pages for larger blocks; mapping and unmapping round the byte count
 * alike, so a block must be returned with the size it was requested with.
 */
#include "env/secure_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace owl {

void secure_wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

namespace {

size_t page_rounded(size_t n) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  // With 4096-byte pages, 4097 becomes 8192; a size whose rounding would overflow gives 0, which
  // secure_map refuses.
  return n > SIZE_MAX - p ? 0 : (n + p - 1) / p * p;
}

}  // namespace

void* secure_map(size_t n) noexcept {
  const size_t len = page_rounded(n);
  if (len == 0) return nullptr;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Best effort both: without them the block is still wiped before it is returned.
  (void)::madvise(p, len, MADV_DONTDUMP);
  (void)::mlock(p, len);
  return p;
}

void secure_unmap(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  const size_t len = page_rounded(n);
  (void)::munlock(p, len);
  (void)::munmap(p, len);
}

}  // namespace owl

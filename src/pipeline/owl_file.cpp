/*
 * Manages the end of a file object's life: its memory is wiped before release, and a failed close
 * leaves the object with its owner.
 */
#include "pipeline/owl_file.h"

#include "env/secure_mem.h"

namespace owl {

void* OwlFile::operator new(std::size_t size) { return ::operator new(size); }

void OwlFile::operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  secure_wipe(p, size);
  ::operator delete(p);
}

int32_t close_file(std::unique_ptr<OwlFile>& file) {
  if (!file) return 0;
  int32_t result = file->close();
  if (result == 0) file.reset();
  return result;
}

}  // namespace owl

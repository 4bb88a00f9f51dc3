/*
 * Gives module records wiped storage and wraps single module calls in helpers that cope with
 * partial results.
 */
#include "pipeline/pipe_module.h"

#include <cstring>

#include "env/secure_mem.h"

namespace owl {

void* PipeModule::operator new(std::size_t size) { return ::operator new(size); }

void PipeModule::operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  // Deletion goes through the virtual destructor, so size covers the whole derived object.
  secure_wipe(p, size);
  ::operator delete(p);
}

int32_t annotate_query_u32(PipeModule& module, PipeModule* origin, int type, uint32_t& out) {
  uint8_t buffer[sizeof(uint32_t)];
  // Starting from the caller's value leaves out unchanged when the module fills nothing in.
  std::memcpy(buffer, &out, sizeof buffer);
  int32_t result = module.annotate(origin, type, std::span<const uint8_t>(buffer, sizeof buffer));
  std::memcpy(&out, buffer, sizeof buffer);
  return result;
}

size_t write_all(PipeModule& module, std::span<const uint8_t> bytes, int32_t& error) {
  error = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t e = 0;
    size_t n = module.write(bytes.subspan(done), e);
    done += n;
    if (e != 0) {
      error = e;
      break;
    }
    // Offering again after zero progress could loop forever.
    if (n == 0) break;
  }
  return done;
}

}  // namespace owl

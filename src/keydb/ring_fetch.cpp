// Fetching an object's packet back from the file that holds it.
#include <cstring>

#include "keydb/ring_pool.h"

namespace owl {

Result<std::span<const uint8_t>> RingPool::fetch(const RingObject* o) {
  if (o == nullptr) return Result<std::span<const uint8_t>>::failure(fail(OWLERR_BADPARAM));
  if (o->is_name() && as_name(o)->is_cached()) {
    const RingName* n = as_name(o);
    return std::span<const uint8_t>(n->cached, n->length);
  }
  const RingLocation loc = locate(o);
  if (loc.file == nullptr) {
    return Result<std::span<const uint8_t>>::failure(fail(OWLERR_KEYIO_BADPKT));
  }
  if (loc.memory != nullptr) {
    return std::span<const uint8_t>(loc.memory->body, loc.memory->length);
  }
  return Result<std::span<const uint8_t>>::failure(
      fail(OWLERR_KEYIO_READING, loc.file, loc.position));
}

}  // namespace owl

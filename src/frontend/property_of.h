// Property reads for the key listings: a property that cannot be read shows as 0 or
// false, so that one unreadable field does not stop a listing.
#pragma once

#include <cstdint>

#include "keydb/key_db.h"

namespace owl {

template <typename H>
uint32_t number_of(H* handle, int property) {
  auto r = get_number(handle, property);
  return r.ok() ? *r : 0;
}

template <typename H>
int64_t time_of(H* handle, int property) {
  auto r = get_time(handle, property);
  return r.ok() ? *r : 0;
}

template <typename H>
bool flag_of(H* handle, int property) {
  auto r = get_flag(handle, property);
  return r.ok() && *r;
}

}  // namespace owl

// owlk -l [userid ...] and -ll: the keys matching any argument (every key without one),
// ordered by primary user ID, in the short or (-ll) long form of the key report, or as
// JSON Lines with format=json.
#pragma once

#include <cstdint>

#include "frontend/dispatch.h"
#include "frontend/key_json.h"

namespace owl {

/// 0; OWLERR_NO_MATCH when arguments named no key; -1 (OWLERR_GENERIC) when the key set
/// cannot be made; OWLERR_BADPARAM for a format setting that names no form.
[[nodiscard]] int32_t list_command(const CommandRequest& request);

/// The listing form of the request's format setting; OWLERR_BADPARAM (with the detail
/// set) for a value that names none.
[[nodiscard]] int32_t listing_format(const CommandRequest& request, ListingFormat* format);

}  // namespace owl

// owlk -c [userid]: verifies every signature on the keys matching the first argument
// (every key without one), commits the results and the recomputed trust, and prints the
// check report with its marks and the trust table, then a summary line of the checks on
// standard error. A check that runs long shows a progress line on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frontend/dispatch.h"
#include "keydb/key_db.h"

namespace owl {

/// The certifications of keys by what their check says. A certification revoked by its
/// signer counts as revoked only; a malformed one as bad.
struct CheckSummary {
  size_t good = 0, bad = 0, unchecked = 0, unknown_signer = 0, revoked = 0;
};
CheckSummary summarize_checks(std::span<KeyHandle* const> keys);
/// SIGNATURE_CHECK_SUMMARY at the status level.
void print_check_summary(std::span<KeyHandle* const> keys);

/// 0, or -1 (OWLERR_GENERIC) when the key set cannot be made; a failed check or commit
/// gives its code.
[[nodiscard]] int32_t check_command(const CommandRequest& request);

}  // namespace owl

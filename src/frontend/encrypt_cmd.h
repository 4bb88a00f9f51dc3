// owle: encrypts files to the keys of recipients and to a pass phrase (RFC 4880 sections
// 5.1, 5.3, 5.13 and 5.14): one public-key session-key packet per recipient, a
// symmetric-key session-key packet for a pass phrase, and integrity-protected data that
// holds the literal data (compressed while `compress` is on), signed inside with -s.
#pragma once

#include <cstdint>

#include "env/env.h"
#include "frontend/tool_start.h"

namespace owl {

class KeySet;

/// Runs owle over args. 0 when every file was encrypted; otherwise the first failure's
/// code (README.md and owle(1) list them). A failure before the first file (the
/// recipients, the cipher, a pass phrase, the signing key) ends the run; a file that
/// cannot be read or written does not stop the others. OWLERR_INTERRUPTED when an interrupt
/// or termination stopped it (the output given up; the caller leaves through
/// check_interrupt once the pass phrase and the signer's key are wiped).
int32_t encrypt_files(const ToolArgs& args, Env* env, KeySet* keys);

}  // namespace owl

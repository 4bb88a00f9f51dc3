// The keyring reader: opens one keyring file (or any stream of key packets) into the
// RingPool. Each key, subkey, secret key, user ID, signature and unknown packet becomes
// (or is matched to) a RingObject that remembers where its packet lies in this file;
// trust packets give trust bytes; damaged or odd input becomes trouble records on the
// RingFile and the reader skips what depends on the damaged packet.
#pragma once

#include <cstdint>

#include "keydb/byte_source.h"
#include "keydb/ring_file.h"
#include "keydb/ring_pool.h"

namespace owl {

/// Reads stream into pool as a new RingFile. With trusted, trust packets are honoured
/// (the user's own keyrings); otherwise they are passed over (key files being imported).
/// The stream stays owned by the caller and must live as long as the file is open (the
/// pool re-reads packets from it).
///
/// result receives 0, OWLERR_NO_KEYBITS (no slot free, nothing opened), or the failure
/// that ended the reading. A RingFile comes back together with a non-zero result when
/// reading stopped at a read failure after the first key: what was read is kept and the
/// file is marked incomplete, so it must never be rewritten from this read. nullptr when
/// the open failed (a header that could not be read before the first key, memory
/// exhaustion, a failure comparing with a stored packet); the code is also the pool's
/// last error.
RingFile* open_ring_file(RingPool& pool, ByteSource* stream, bool trusted, int32_t* result);

}  // namespace owl

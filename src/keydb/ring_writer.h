// Writing a set of ring objects as a keyring packet stream (RFC 2440 section 10.1 for
// the order of a key's packets; trust packets as keyrings carry them). Commit writes a
// keyring through it, and key export writes key blocks through write_ring_set.
//
// The walk is depth first. A key or subkey whose secret the set holds is written as that
// secret's packet (the one held by the earliest-opened file when there are several);
// secrets are never written on their own. Keys and children held by the order file
// keep the order they have there (unknown packets included); anything else follows its
// neighbour in the pool's tree order, and keys the order file does not hold come last,
// in the order they were made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/result.h"
#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"

namespace owl {

class KeyringStream;

struct RingWriteOptions {
  /// A trust packet after each key, user ID and signature (none after a key's
  /// revocation made by the key itself, none after unknown packets).
  bool with_trust = false;
  /// Keep the order of this file; nullptr: each key's subtree in the order of the
  /// earliest-opened file holding the key, keys in the order they were made.
  const RingFile* order_by = nullptr;
  /// With write_ring_file: runs of packets that lie in the order file (a keyring's own
  /// file, its stream a KeyringStream) exactly as they would be written, header and trust
  /// packet included, are copied from that file (KeyringStream::copy_from) instead of
  /// being fetched and written one by one. The result is the same, byte for byte.
  bool copy_unchanged = false;
  /// Called after each packet written with the number written so far; a negative
  /// result ends the writing with that code (fault tests use it).
  int32_t (*after_packet)(void* arg, size_t count) = nullptr;
  void* after_packet_arg = nullptr;
};

/// Writes set to out. 0 or the first failure (OWLERR_KEYIO_WRITING, a fetch failure,
/// OWLERR_NOMEM); the pool's last error tells where a fetch failed.
[[nodiscard]] int32_t write_ring(RingPool& pool, const RingSet* set, ByteSink& out,
                                 const RingWriteOptions& options);

/// Writes set to out (which must be empty) and opens the result as a new RingFile
/// reading from out: every object written is a member of it at its new position (a
/// secret written in place of its key, and that key, at the same position). The file is
/// trusted-clean: no troubles, no flags. On failure the new file is closed again and
/// nothing is returned (OWLERR_NO_KEYBITS when no slot is free).
Result<RingFile*> write_ring_file(RingPool& pool, const RingSet* set, KeyringStream& out,
                                  const RingWriteOptions& options);

}  // namespace owl

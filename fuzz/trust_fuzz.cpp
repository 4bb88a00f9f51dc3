// Feeds arbitrary bytes, read as a keyring, to the signature checks and the trust
// computation: once as a trusted file (trust bytes as read, then checked and computed)
// and once as an untrusted one, whose trust bytes are not valid, so every accessor takes
// its on-demand path.
#include <cstddef>
#include <cstdint>
#include <span>

#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"
#include "keydb/trust.h"

namespace {

constexpr int64_t kNow = 1546300800;

void ask_everything(owl::RingPool& pool, const owl::RingSet* set) {
  owl::walk_pool(pool, [&](owl::RingObject* o) {
    if (!set->is_member(o)) return;
    if (o->is_top_key()) {
      owl::RingKey* k = owl::as_key(o);
      (void)owl::key_owner_trust(pool, set, k);
      (void)owl::key_is_revoked(pool, set, k);
      (void)owl::key_is_expired(pool, k, kNow);
    } else if (o->is_subkey()) {
      (void)owl::subkey_is_usable(pool, set, owl::as_key(o), kNow);
    } else if (o->is_name()) {
      (void)owl::name_validity(pool, set, owl::as_name(o), kNow);
    } else if (o->is_sig()) {
      (void)owl::sig_state(pool, set, owl::as_sig(o));
      (void)owl::sig_is_revoked(pool, set, owl::as_sig(o));
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  {
    owl::RingPool pool;
    owl::MemoryByteSource src(bytes);
    int32_t rc = 0;
    if (owl::RingFile* f = owl::open_ring_file(pool, &src, true, &rc)) {
      (void)owl::check_signatures(pool, f, false);
      (void)owl::compute_trust(pool, f, kNow, false);
      (void)owl::compute_trust(pool, f, kNow, true);
      ask_everything(pool, f);
    }
  }
  owl::RingPool pool;
  owl::MemoryByteSource src(bytes);
  int32_t rc = 0;
  if (owl::RingFile* f = owl::open_ring_file(pool, &src, false, &rc)) ask_everything(pool, f);
  return 0;
}

// Feeds arbitrary bytes to the keyring reader through a memory stream: read as a trusted
// and as an untrusted file into one pool (so the second read merges with the first and
// compares with stored packets), every object fetched back, then the files closed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"

namespace {

void touch_tree(owl::RingPool& pool, owl::RingObject* o, int depth) {
  for (; o != nullptr; o = o->next) {
    auto bytes = pool.fetch(o);
    if (bytes.ok() && !bytes->empty()) {
      volatile uint8_t sink = (*bytes)[0];
      (void)sink;
    }
    if (depth < 3) touch_tree(pool, o->first_child(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  owl::RingPool pool;
  std::span<const uint8_t> bytes(data, size);
  owl::MemoryByteSource first(bytes);
  owl::MemoryByteSource second(bytes);
  int32_t rc = 0;
  owl::RingFile* a = owl::open_ring_file(pool, &first, true, &rc);
  owl::RingFile* b = owl::open_ring_file(pool, &second, false, &rc);
  touch_tree(pool, pool.keys(), 1);
  if (b != nullptr) (void)pool.close_file(b);
  touch_tree(pool, pool.keys(), 1);
  if (a != nullptr) (void)pool.close_file(a);
  return 0;
}

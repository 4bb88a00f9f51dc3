// Feeds arbitrary bytes to the keyring reader and writes what it read back as a keyring
// with trust packets, in the order of the file. What is written must read back and,
// written again, give the same bytes: a commit of an unchanged keyring changes
// nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"
#include "keydb/ring_writer.h"

namespace {

bool read_and_write(std::span<const uint8_t> in, owl::SecureBytes& out) {
  owl::RingPool pool;
  owl::MemoryByteSource src(in);
  int32_t rc = 0;
  owl::RingFile* f = owl::open_ring_file(pool, &src, true, &rc);
  if (f == nullptr) return false;
  owl::VectorByteSink sink(out);
  owl::RingWriteOptions opt;
  opt.with_trust = true;
  opt.order_by = f;
  return owl::write_ring(pool, f, sink, opt) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  owl::SecureBytes first;
  if (!read_and_write(std::span<const uint8_t>(data, size), first)) return 0;
  owl::SecureBytes second;
  if (!read_and_write(first, second)) std::abort();
  if (second != first) std::abort();
  return 0;
}

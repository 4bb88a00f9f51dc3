#include "pipeline/compressed_packet.h"

#include <memory>

#include "pipeline/add_header.h"
#include "pipeline/deflate.h"

namespace owl {

namespace {
constexpr uint8_t kTagCompressedData = 8;
}

PipeSlot create_compressed_packet(PipeSlot slot, int compatibility_level, const FifoDesc* fifo,
                                  uint8_t algorithm, int level) {
  if (slot == nullptr || algorithm != kCompressDeflate) return nullptr;
  std::unique_ptr<PipeModule> chain;
  PipeSlot tail = create_add_header(&chain, compatibility_level, fifo, kTagCompressedData, 3, {&algorithm, 1});
  if (tail == nullptr || create_deflate(&chain, level, fifo) == nullptr) return nullptr;
  // Link: the Deflation Module in the slot, the Add Header behind it, the old tail behind.
  tail->swap(*slot);
  slot->swap(chain);
  return tail;
}

}  // namespace owl

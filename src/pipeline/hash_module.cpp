/*
 * Puts digests in the path of the data: a write goes to the tail first, and the count accepted
 * decides what is hashed. Building a chain over several contexts either completes or is undone.
 */
#include "pipeline/hash_module.h"

#include <algorithm>

namespace owl {

namespace {

class HashModule final : public FilterModule {
 public:
  explicit HashModule(HashContext& context) : FilterModule(kMagicHash, "Hash Module"), context_(context) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    size_t n = std::min(tail_->write(bytes, error), bytes.size());
    // If the tail takes 60 of 100 bytes, only those 60 are hashed; the other 40 are hashed when
    // offered again, not twice.
    context_.update(bytes.first(n));
    return n;
  }
  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }
  int32_t sizeAdvise(uint64_t bytes) override { return tail_ ? tail_->sizeAdvise(bytes) : kNoTail; }

 private:
  HashContext& context_;
};

}  // namespace

PipeSlot create_hash_module(PipeSlot slot, HashContext& context) {
  return install_filter<HashModule>(slot, context);
}

PipeSlot create_hash_chain(PipeSlot slot, std::span<HashContext> contexts) {
  if (slot == nullptr) return nullptr;
  PipeSlot at = slot;
  for (HashContext& context : contexts) {
    PipeSlot next = create_hash_module(at, context);
    if (next == nullptr) {
      // Unlink the modules made so far: the original tail goes back into the slot.
      std::unique_ptr<PipeModule> original = std::move(*at);
      // Each later module sits in the tail slot of the one before, so destroying the first
      // releases them all; the original tail must be out by then.
      slot->swap(original);  // `original` now holds the first new module
      original.reset();
      return nullptr;
    }
    at = next;
  }
  return at;
}

}  // namespace owl

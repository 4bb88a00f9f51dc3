/*
 * Finds digest descriptors by packet number or name and runs digests through the function pointers
 * they hold. A context pairs a descriptor with a fixed inline buffer, so nothing here depends on
 * which algorithm is running. The list helpers build, search and release several contexts, and the
 * one-shot helper chains init, update and final on a temporary one.
 */
#include "crypto/hash.h"

#include <cstring>
#include <new>

#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {
namespace {

// Indexed by the algorithm number of packets; entry 0 is empty.
const HashDesc* const kHashTable[12] = {
    nullptr,          // 0: none
    &kMd5Desc,        // 1: MD5
    &kSha1Desc,       // 2: SHA-1
    &kRipemd160Desc,  // 3: RIPEMD-160
    nullptr,          // 4: reserved
    nullptr,          // 5: reserved
    nullptr,          // 6: reserved
    nullptr,          // 7: reserved
    &kSha256Desc,     // 8: SHA-256
    &kSha384Desc,     // 9: SHA-384
    &kSha512Desc,     // 10: SHA-512
    &kSha224Desc,     // 11: SHA-224
};

}  // namespace

const HashDesc* hash_by_number(unsigned number) noexcept {
  return number < std::size(kHashTable) ? kHashTable[number] : nullptr;
}

const HashDesc* hash_by_name(std::string_view name) noexcept {
  for (const HashDesc* d : kHashTable) {
    if (d != nullptr && name == d->name) return d;
  }
  return nullptr;
}

HashContext::HashContext(const HashDesc& desc) noexcept : desc_(&desc) {
  std::memset(state_, 0, sizeof state_);
  desc_->init(state_);
}

HashContext::HashContext(const HashContext& other) noexcept : desc_(other.desc_) {
  std::memcpy(state_, other.state_, sizeof state_);
}

HashContext& HashContext::operator=(const HashContext& other) noexcept {
  if (this != &other) {
    desc_ = other.desc_;
    // Copying the full buffer rather than context_size bytes leaves nothing of a previous, longer
    // state behind.
    std::memcpy(state_, other.state_, sizeof state_);
  }
  return *this;
}

HashContext::~HashContext() { secure_wipe(state_, sizeof state_); }

void HashContext::copy_state(const HashContext& source) noexcept {
  if (source.desc_ != desc_) return;  // different algorithms: nothing sensible to copy
  std::memcpy(state_, source.state_, desc_->context_size);
}

int32_t hash_list_create(std::span<const uint8_t> numbers, HashList* out) {
  if (out == nullptr) return OWLERR_BADPARAM;
  int32_t result = OWLERR_NOMEM;
  try {
    HashList list;
    // Room for the longest possible result, so emplace_back never reallocates and copies running
    // states.
    list.reserve(numbers.size());
    for (uint8_t n : numbers) {
      if (const HashDesc* d = hash_by_number(n)) list.emplace_back(*d);
    }
    // Counted before the move takes the contents away. Numbers {8, 5, 2} give 2, since entry 5 is
    // null.
    result = static_cast<int32_t>(list.size());
    *out = std::move(list);
  } catch (const std::bad_alloc&) {
    out->clear();
    return OWLERR_NOMEM;
  }
  return result;
}

void hash_list_destroy(HashList& list) noexcept {
  while (!list.empty()) list.pop_back();
  // pop_back keeps the capacity; swapping with an empty temporary releases the storage as well.
  HashList().swap(list);
}

HashContext* hash_list_find(HashList& list, const HashDesc* desc) noexcept {
  for (HashContext& h : list) {
    if (&h.desc() == desc) return &h;
  }
  return nullptr;
}

void hash_bytes(const HashDesc& desc, std::span<const uint8_t> data, uint8_t* out) noexcept {
  HashContext h(desc);
  h.update(data);
  // final points into h's own state, so the digest must be copied out before h is destroyed and
  // wiped.
  std::memcpy(out, h.final().data(), desc.digest_size);
}

}  // namespace owl

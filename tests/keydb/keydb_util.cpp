/*
 * Edits go to a working set built from ring files that stay open for the backend's lifetime, while
 * readers get a copy made on demand and dropped whenever membership is edited or refilled.
 */
#include "keydb/keydb_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "keydb/ring_reader.h"

namespace owl::test {

FakeBackend::FakeBackend(RingPool& pool, const std::vector<Bytes>& rings, bool writable)
    : KeyDbBackend(pool), bytes_(rings), writable_(writable) {
  for (const Bytes& b : bytes_) {
    sources_.push_back(std::make_unique<MemoryByteSource>(b));
    int32_t rc = 0;
    RingFile* f = open_ring_file(pool, sources_.back().get(), true, &rc);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(rc, 0);
    if (f != nullptr) files_.push_back(f);
  }
  EXPECT_EQ(fill(), 0);
}

FakeBackend::~FakeBackend() {
  // The sets hold the files' objects, so they go before the files are closed.
  ring_set_destroy(cache_);
  ring_set_destroy(work_);
  for (RingFile* f : files_) (void)pool().close_file(f);
}

int FakeBackend::fill() {
  ring_set_destroy(cache_);
  // Nulled before the early returns below, or members() would hand out the destroyed set.
  cache_ = nullptr;
  ring_set_destroy(work_);
  work_ = ring_set_create(pool());
  if (work_ == nullptr) return pool().last_error().code;
  for (RingFile* f : files_) {
    const int rc = work_->add_all(f);
    if (rc < 0) return rc;
  }
  return 0;
}

const RingSet* FakeBackend::members() {
  // The pointer lasts only until the next add, remove or revert.
  if (cache_ == nullptr) cache_ = ring_set_copy(work_);
  return cache_;
}

int FakeBackend::add(const RingSet* set) {
  if (!writable_) return OWLERR_KEYDB_KEYDBREADONLY;
  ring_set_destroy(cache_);
  cache_ = nullptr;
  const int rc = work_->add_all(set);
  dirty_ = true;
  return rc < 0 ? rc : 0;
}

int FakeBackend::changed(RingObject* o) {
  dirty_ = true;
  notify_changed(o);
  return 0;
}

int FakeBackend::remove(RingObject* o) {
  if (!writable_) return OWLERR_KEYDB_KEYDBREADONLY;
  ring_set_destroy(cache_);
  cache_ = nullptr;
  const int rc = work_->remove(o);
  dirty_ = true;
  return rc < 0 ? rc : 0;
}

int FakeBackend::commit() {
  ++commits;
  dirty_ = false;
  return 0;
}

int FakeBackend::revert() {
  // Commit leaves the ring files as they were, so this drops committed edits too.
  dirty_ = false;
  return fill();
}

std::span<const uint8_t> phrase(const char* text) {
  // The view borrows text and leaves out the terminating NUL: "abc" gives 3 bytes.
  return {reinterpret_cast<const uint8_t*>(text), std::strlen(text)};
}

KeyHandle* by_id(KeySet* set, const char* hex) {
  const Bytes id = from_hex(hex);
  // The fixed-size span needs exactly 8 bytes; 14 digits give 7 and return nullptr without a
  // lookup.
  return id.size() == 8 ? set->lookup(std::span<const uint8_t, 8>(id.data(), 8)) : nullptr;
}

}  // namespace owl::test

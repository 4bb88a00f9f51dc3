// A small database backend for key-object tests: key data read into the pool as ring
// files, joined in one working set that add and remove change in memory. Commit only
// clears the dirty flag; revert returns to the files' contents.
#pragma once

#include <memory>
#include <vector>

#include "keydb/byte_source.h"
#include "keydb/key_db.h"
#include "keydb/keydb_backend.h"
#include "keydb/packet_util.h"

namespace owl::test {

class FakeBackend final : public KeyDbBackend {
 public:
  /// Reads each buffer as a trusted ring file; fails the test when one cannot be read.
  FakeBackend(RingPool& pool, const std::vector<Bytes>& rings, bool writable = true);
  ~FakeBackend() override;

  KeyDbKind kind() const override { return KeyDbKind::memory; }
  bool is_writable() const override { return writable_; }
  bool is_member(const RingObject* o) const override { return work_ != nullptr && work_->is_member(o); }
  bool is_dirty() const override { return dirty_; }
  const RingSet* members() override;
  int add(const RingSet* set) override;
  int changed(RingObject* o) override;
  int remove(RingObject* o) override;
  int commit() override;
  int revert() override;
  int reload() override { return revert(); }

  int commits = 0;

 private:
  int fill();
  std::vector<Bytes> bytes_;
  std::vector<std::unique_ptr<MemoryByteSource>> sources_;
  std::vector<RingFile*> files_;
  RingSet* work_ = nullptr;
  RingSet* cache_ = nullptr;
  bool writable_;
  bool dirty_ = false;
};

/// A pass phrase from a text.
std::span<const uint8_t> phrase(const char* text);
/// The key of set with the key ID written in hex (16 digits), or nullptr.
KeyHandle* by_id(KeySet* set, const char* hex);

}  // namespace owl::test

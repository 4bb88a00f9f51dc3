// The import backend: a read-only, untrusted view over key packets held in bytes.
#include <new>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/keydb_backend.h"
#include "keydb/ring_reader.h"

namespace owl {

namespace {

// The bytes and the stream over them live as long as the file is open in the pool,
// which may be longer than the backend (a set elsewhere may still need its packets).
struct ImportData {
  SecureBytes bytes;
  MemoryByteSource source;
  explicit ImportData(std::span<const uint8_t> b) : bytes(b.begin(), b.end()), source(bytes) {}
};

void release_data(RingFile*, void* arg) { delete static_cast<ImportData*>(arg); }

class ImportBackend final : public KeyDbBackend {
 public:
  ImportBackend(RingPool& pool, std::span<const uint8_t> bytes) : KeyDbBackend(pool), bytes_(bytes.begin(), bytes.end()) {}
  ~ImportBackend() override { close(); }

  int32_t open() {
    ImportData* data = new ImportData(bytes_);
    int32_t rc = 0;
    RingFile* f = open_ring_file(pool(), &data->source, false, &rc);
    if (f == nullptr) {
      delete data;
      return rc < 0 ? rc : OWLERR_KEYIO_BADFILE;
    }
    f->set_close_hook(&release_data, data);
    f->set_file_flags(kRingFileImported);
    file_ = f;
    return 0;
  }

  KeyDbKind kind() const override { return KeyDbKind::import; }
  bool is_writable() const override { return false; }
  // A key whose own packet does not parse (random bytes read as a key packet, a
  // damaged one) is not offered: it could only be stored as junk.
  bool is_member(const RingObject* o) const override {
    return file_ != nullptr && file_->is_member(o) && !const_cast<RingObject*>(o)->top_key()->bad_parse();
  }
  bool is_dirty() const override { return false; }
  const RingSet* members() override {
    if (cache_ == nullptr && file_ != nullptr) cache_ = usable_members();
    return cache_;
  }
  int add(const RingSet*) override { return pool().fail(OWLERR_KEYDB_KEYDBREADONLY); }
  int changed(RingObject*) override { return pool().fail(OWLERR_KEYDB_KEYDBREADONLY); }
  int remove(RingObject*) override { return pool().fail(OWLERR_KEYDB_KEYDBREADONLY); }
  int commit() override { return 0; }
  int revert() override { return 0; }
  int reload() override {
    // The bytes are read again from the copy the open file keeps.
    close();
    return open();
  }

 private:
  RingSet* usable_members() {
    bool all_usable = true;
    for (RingKey* k = pool().keys(); k != nullptr; k = as_key(k->next)) {
      if (file_->is_member(k) && k->bad_parse()) all_usable = false;
    }
    if (all_usable) return ring_set_copy(file_);
    RingSet* s = ring_set_create(pool());
    if (s == nullptr || s->add_all(file_) < 0) {
      ring_set_destroy(s);
      return nullptr;
    }
    for (RingKey* k = pool().keys(); k != nullptr; k = as_key(k->next)) {
      if (file_->is_member(k) && k->bad_parse() && s->remove(k) < 0) {
        ring_set_destroy(s);
        return nullptr;
      }
    }
    s->freeze();
    return s;
  }
  void close() {
    ring_set_destroy(cache_);
    cache_ = nullptr;
    // Refused while a set elsewhere holds objects only this file holds: the file (and
    // its bytes) then stays until the pool goes.
    if (file_ != nullptr) (void)pool().close_file(file_);
    file_ = nullptr;
  }
  SecureBytes bytes_;
  RingFile* file_ = nullptr;
  RingSet* cache_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<KeyDbBackend>> open_import_backend(RingPool& pool, std::span<const uint8_t> bytes) {
  using R = Result<std::unique_ptr<KeyDbBackend>>;
  try {
    auto db = std::make_unique<ImportBackend>(pool, bytes);
    const int32_t rc = db->open();
    if (rc < 0) return R::failure(rc);
    return std::unique_ptr<KeyDbBackend>(std::move(db));
  } catch (const std::bad_alloc&) {
    return R::failure(pool.fail(OWLERR_NOMEM));
  }
}

}  // namespace owl

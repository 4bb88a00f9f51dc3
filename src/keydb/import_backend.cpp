// The import backend: a read-only, untrusted view over key packets held in bytes or read
// in place from a key file.
#include <memory>
#include <new>
#include <utility>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/keydb_backend.h"
#include "keydb/ring_reader.h"

namespace owl {

namespace {

// What an open file of the backend reads from: the key data in memory (shared by every
// file the backend opens over it) or a reader of the key file of its own. It lives as
// long as the file is open in the pool, which may be longer than the backend (a set
// elsewhere may still need its packets).
struct ImportData {
  std::shared_ptr<const SecureBytes> bytes;
  std::unique_ptr<ByteSource> source;
};

void release_data(RingFile*, void* arg) { delete static_cast<ImportData*>(arg); }

class ImportBackend final : public KeyDbBackend {
 public:
  ImportBackend(RingPool& pool, std::shared_ptr<const SecureBytes> bytes)
      : KeyDbBackend(pool), bytes_(std::move(bytes)) {}
  ImportBackend(RingPool& pool, std::unique_ptr<KeyFileSource> file, int64_t start)
      : KeyDbBackend(pool), first_(std::move(file)), start_(start) {}
  ~ImportBackend() override { close(); }

  int32_t open() {
    try {
      return open_file();
    } catch (const std::bad_alloc&) {
      return pool().fail(OWLERR_NOMEM);
    }
  }

  int32_t open_file() {
    auto data = std::make_unique<ImportData>();
    if (bytes_ != nullptr) {
      data->bytes = bytes_;
      data->source = std::make_unique<MemoryByteSource>(*bytes_);
    } else {
      // The key file: the reader the backend was made with, then readers of their own
      // for any reopening (the identity stays the one taken at the first opening).
      if (first_ != nullptr) {
        reader_ = first_->another();
        data->source = std::move(first_);
      } else if (reader_ != nullptr) {
        data->source = reader_->another();
      }
      if (data->source == nullptr) return pool().fail(OWLERR_KEYIO_READING);
      if (data->source->seek(start_) != 0) return pool().fail(OWLERR_KEYIO_SEEKING);
    }
    int32_t rc = 0;
    RingFile* f = open_ring_file(pool(), data->source.get(), false, &rc);
    if (f == nullptr) return rc < 0 ? rc : OWLERR_KEYIO_BADFILE;
    ImportData* held = data.release();
    f->set_close_hook(&release_data, held);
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
    // The bytes are read again from the copy the open file keeps, or the key file again.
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
  std::shared_ptr<const SecureBytes> bytes_;  // key data in memory, or
  std::unique_ptr<KeyFileSource> first_;     // the key file, until the first opening
  std::unique_ptr<KeyFileSource> reader_;    // then the pattern of later readers
  int64_t start_ = 0;
  RingFile* file_ = nullptr;
  RingSet* cache_ = nullptr;
};

}  // namespace

namespace {

Result<std::unique_ptr<KeyDbBackend>> opened(std::unique_ptr<ImportBackend> db) {
  using R = Result<std::unique_ptr<KeyDbBackend>>;
  const int32_t rc = db->open();
  if (rc < 0) return R::failure(rc);
  return std::unique_ptr<KeyDbBackend>(std::move(db));
}

}  // namespace

Result<std::unique_ptr<KeyDbBackend>> open_import_backend(RingPool& pool, std::span<const uint8_t> bytes) {
  try {
    return open_import_backend_owned(pool, SecureBytes(bytes.begin(), bytes.end()));
  } catch (const std::bad_alloc&) {
    return Result<std::unique_ptr<KeyDbBackend>>::failure(pool.fail(OWLERR_NOMEM));
  }
}

Result<std::unique_ptr<KeyDbBackend>> open_import_backend_owned(RingPool& pool, SecureBytes&& bytes) {
  try {
    auto shared = std::make_shared<const SecureBytes>(std::move(bytes));
    return opened(std::make_unique<ImportBackend>(pool, std::move(shared)));
  } catch (const std::bad_alloc&) {
    return Result<std::unique_ptr<KeyDbBackend>>::failure(pool.fail(OWLERR_NOMEM));
  }
}

Result<std::unique_ptr<KeyDbBackend>> open_import_file_backend(RingPool& pool, std::unique_ptr<KeyFileSource> file,
                                                               int64_t start) {
  if (file == nullptr || start < 0) return Result<std::unique_ptr<KeyDbBackend>>::failure(pool.fail(OWLERR_BADPARAM));
  try {
    return opened(std::make_unique<ImportBackend>(pool, std::move(file), start));
  } catch (const std::bad_alloc&) {
    return Result<std::unique_ptr<KeyDbBackend>>::failure(pool.fail(OWLERR_NOMEM));
  }
}

}  // namespace owl

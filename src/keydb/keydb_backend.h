// Key database backends: the one table of operations through which the key-object
// layer drives a database. A keyring-file backend holds one keyring file read into the
// pool, changed in memory and written back on commit through a temporary file and a
// backup; a union backend joins several backends as one (the public and secret keyrings
// together); a memory backend holds a mutable set of the pool and has nothing to commit;
// an import backend is a read-only view over key data read from a buffer.
//
// Every operation returns 0 (or a count) or a negative OWLERR_* code. A backend is
// owned by whoever made it; destroying it closes it (releases its sets and files).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "env/result.h"
#include "env/secure_mem.h"
#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"

namespace owl {

class ByteSink;

enum class KeyDbKind : uint8_t { keyring_file = 1, union_db = 2, memory = 3, import = 4 };

/// Told that an object's data (for example its trust byte) changed, so that the
/// key-object layer can refresh its sorted views.
using KeyDbChangeHook = void (*)(void* arg, RingObject* object);

class KeyDbBackend {
 public:
  virtual ~KeyDbBackend() = default;
  KeyDbBackend(const KeyDbBackend&) = delete;
  KeyDbBackend& operator=(const KeyDbBackend&) = delete;

  virtual KeyDbKind kind() const = 0;
  /// Whether changes may be made.
  virtual bool is_writable() const = 0;
  /// Whether o belongs to this database (for a keyring file: only when writable and o
  /// and its ancestors are in the working set).
  virtual bool is_member(const RingObject* o) const = 0;
  /// Whether there are uncommitted changes.
  virtual bool is_dirty() const = 0;
  /// Whether this is (or, for a union, holds) a secret keyring. A union commits its
  /// secret keyrings first and the others only when those succeeded, so that a failed
  /// write never leaves a new public key whose secret was not saved.
  virtual bool holds_secret_keys() const { return false; }
  /// A frozen set of the current members, owned by the backend and valid until the
  /// next change; nullptr with the code in the pool's last error.
  virtual const RingSet* members() = 0;
  /// Adds the objects of set.
  [[nodiscard]] virtual int add(const RingSet* set) = 0;
  /// Notes that o's data changed (marks dirty, runs the change hook).
  [[nodiscard]] virtual int changed(RingObject* o) = 0;
  /// Removes o and its descendants.
  [[nodiscard]] virtual int remove(RingObject* o) = 0;
  /// Writes changes to disk.
  [[nodiscard]] virtual int commit() = 0;
  /// Forgets uncommitted changes.
  [[nodiscard]] virtual int revert() = 0;
  /// Closes and re-reads from disk.
  [[nodiscard]] virtual int reload() = 0;

  RingPool& pool() const { return *pool_; }
  void set_change_hook(KeyDbChangeHook hook, void* arg) {
    hook_ = hook;
    hook_arg_ = arg;
  }

 protected:
  explicit KeyDbBackend(RingPool& pool) : pool_(&pool) {}
  void notify_changed(RingObject* o) {
    if (hook_ != nullptr) hook_(hook_arg_, o);
  }

 private:
  RingPool* pool_;
  KeyDbChangeHook hook_ = nullptr;
  void* hook_arg_ = nullptr;
};

struct KeyringOpenFlags {
  bool trusted = false;   // honour trust packets when reading, write them on commit
  bool secret = false;    // a secret keyring
  bool writable = false;  // opened for update (takes the exclusive lock)
  // Read-only: a missing keyring is an error (OWLERR_NO_FILE) rather than an empty one.
  bool must_exist = false;
};

/// Opens a keyring file as a database. A writer creates a missing keyring (owner-only);
/// a reader never creates anything: it sees a missing one as empty (an error with
/// must_exist), and reads a keyring it may only read. A name that is not a regular file
/// is refused before any lock file is made. The keyring's lock (file_lock.h) is taken
/// first, exclusive for a writer (waiting for another run's), shared for a reader (never
/// waiting), and held until the database goes. Opening never writes a keyring; it
/// completes a commit of several keyrings that a crash interrupted (keyring_file.h). A
/// symbolic link is followed: commits replace the file it names. A keyring whose reading
/// stopped early is opened read-only (is_writable() false) with a message saying where.
/// Fails with OWLERR_FILE_WRITELOCKED (another run holds the lock), OWLERR_NO_FILE (a
/// directory too), OWLERR_KEYIO_BADFILE (a FIFO or device) or the reader's code, with a
/// message.
///
/// Commit writes the working set to a new file beside the keyring and renames it onto the
/// keyring (keyring_file.h); it refuses with OWLERR_KEYDB_CORRUPT for a keyring that was
/// not read completely (when a change was asked for) and OWLERR_KEYDB_IOERROR for one that
/// another program changed since it was read, leaving the file as it is.
Result<std::unique_ptr<KeyDbBackend>> open_keyring_backend(RingPool& pool, std::string_view path,
                                                           KeyringOpenFlags flags);

/// A union of member databases; members are owned by the union. Add, remove and
/// changed go to every member (the result is the last failure of a member); revert and
/// reload go to every member and return the first member's failure. Commit commits the
/// writable keyring-file members as one and the others one by one.
class UnionBackend final : public KeyDbBackend {
 public:
  explicit UnionBackend(RingPool& pool) : KeyDbBackend(pool) {}
  ~UnionBackend() override;

  KeyDbKind kind() const override { return KeyDbKind::union_db; }
  bool is_writable() const override;
  bool is_member(const RingObject* o) const override;
  bool is_dirty() const override { return dirty_; }
  bool holds_secret_keys() const override;
  const RingSet* members() override;
  [[nodiscard]] int add(const RingSet* set) override;
  [[nodiscard]] int changed(RingObject* o) override;
  [[nodiscard]] int remove(RingObject* o) override;
  [[nodiscard]] int commit() override;
  [[nodiscard]] int revert() override;
  [[nodiscard]] int reload() override;

  [[nodiscard]] int add_member(std::unique_ptr<KeyDbBackend> member);
  const std::vector<std::unique_ptr<KeyDbBackend>>& member_dbs() const { return members_; }

 private:
  void drop_cache();
  bool dirty_ = false;
  RingSet* cache_ = nullptr;
  std::vector<std::unique_ptr<KeyDbBackend>> members_;
};
std::unique_ptr<UnionBackend> make_union_backend(RingPool& pool);
/// Adds a member database to a union made by make_union_backend.
[[nodiscard]] int union_add_member(UnionBackend& u, std::unique_ptr<KeyDbBackend> member);
/// The union as a backend (a UnionBackend is a KeyDbBackend).
KeyDbBackend& as_backend(UnionBackend& u);

/// A new memory database: a mutable set of the pool, always writable, nothing to commit.
Result<std::unique_ptr<KeyDbBackend>> make_memory_backend(RingPool& pool);

/// A read-only, untrusted database over key packets held in bytes (imported key data);
/// the backend keeps its own copy of the bytes.
Result<std::unique_ptr<KeyDbBackend>> open_import_backend(RingPool& pool,
                                                          std::span<const uint8_t> bytes);
/// The same over bytes the backend takes over (no copy is made).
Result<std::unique_ptr<KeyDbBackend>> open_import_backend_owned(RingPool& pool, SecureBytes&& bytes);
/// The same over a key file read in place from start on (its packets are fetched from
/// the file whenever they are needed; a commit refuses to store them once the file has
/// been changed since it was opened, see ByteSource::modified).
Result<std::unique_ptr<KeyDbBackend>> open_import_file_backend(RingPool& pool, std::unique_ptr<KeyFileSource> file,
                                                               int64_t start);

/// Opens the default keyrings (public: trusted; secret: untrusted, secret), both writable
/// or both read-only, joined as one union; a union of writable keyrings commits them as
/// one (commit_keyrings_as_one).
Result<std::unique_ptr<KeyDbBackend>> open_default_keyrings(RingPool& pool,
                                                            std::string_view pubring,
                                                            std::string_view secring,
                                                            bool writable = true);

/// Writes set as a keyring packet stream to out, with a trust packet after each object
/// when with_trust (none after a key's self-revocation). A key or subkey whose secret the
/// set holds is written as that secret's packet.
[[nodiscard]] int write_ring_set(RingPool& pool, const RingSet* set, ByteSink& out,
                                 bool with_trust);

}  // namespace owl

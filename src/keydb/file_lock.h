// Advisory locks on keyring files: one lock file beside each keyring (its name with the
// extension replaced by ".lck"), locked with flock(2) from the moment the keyring is
// opened to the end of the run. Writers take it exclusive, read-only runs shared, so two
// runs never both read a keyring, change it and write it back over each other.
//
// flock locks belong to an open file, so a second lock of the same file from this
// process would wait for the first; locks are therefore shared within the process (by
// the lock file's device and inode) and released when the last holder goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "env/result.h"

namespace owl {

class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool exclusive() const;
  const std::string& path() const;

  struct Shared;

 private:
  friend Result<std::shared_ptr<FileLock>> lock_keyring(std::string_view keyring_path,
                                                        bool exclusive);
  explicit FileLock(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

/// The lock file's name for a keyring: its helper stem with ".lck".
std::string keyring_lock_path(std::string_view keyring_path);

/// Locks the keyring: exclusive for a writer, else shared. When another run holds it,
/// reports that it waits, waits up to the lock wait (keydb_set_lock_wait) and then fails
/// with OWLERR_FILE_WRITELOCKED and a message naming the keyring. A lock file that
/// cannot be created fails with OWLERR_NO_FILE for a writer; a reader then goes on
/// without a lock (nullptr).
Result<std::shared_ptr<FileLock>> lock_keyring(std::string_view keyring_path, bool exclusive);

}  // namespace owl

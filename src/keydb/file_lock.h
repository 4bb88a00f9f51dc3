// Advisory locks on keyring files: one lock file beside each keyring (its name with the
// extension replaced by ".lck"), locked with flock(2) from the moment the keyring is
// opened to the end of the run. Writers take it exclusive, read-only runs shared, so two
// runs never both read a keyring, change it and write it back over each other. Readers
// need no lock to see a whole keyring (a commit replaces it by rename); theirs only keeps
// writers from replacing it while they read, and they go on without one when a writer has
// it.
//
// flock locks belong to an open file, so a second lock of the same file from this
// process would wait for the first; locks are therefore shared within the process (by
// the lock file's device and inode) and released when the last holder goes. That list of
// held locks is the one process-wide state of the key database, and deliberately so: it
// mirrors what the kernel keeps per process, whatever database or context took the lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "env/result.h"

namespace owl {

struct KeyDbContext;

class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool exclusive() const;
  const std::string& path() const;

  struct Shared;

 private:
  friend Result<std::shared_ptr<FileLock>> lock_keyring(const KeyDbContext& context,
                                                        std::string_view keyring_path,
                                                        bool exclusive);
  explicit FileLock(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

/// The lock file's name for a keyring: its helper stem with ".lck".
std::string keyring_lock_path(std::string_view keyring_path);

/// Locks the keyring: exclusive for a writer, else shared. A writer that finds another
/// run holding it reports that it waits (the context's notice), waits up to the context's
/// lock_wait_ms (an interrupt or termination ends the wait through the read interrupt
/// check) and then fails with OWLERR_FILE_WRITELOCKED and a message naming the keyring; a lock file
/// that cannot be created fails with OWLERR_NO_FILE. A reader never creates the lock file and never
/// waits: when the file is missing or cannot be opened, or a writer holds the lock, it goes on
/// without a lock (nullptr).
Result<std::shared_ptr<FileLock>> lock_keyring(const KeyDbContext& context,
                                               std::string_view keyring_path, bool exclusive);

}  // namespace owl

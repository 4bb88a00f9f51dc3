// The keyring-file backend: one keyring file read into the pool, changed in memory
// through a working set, and written back on commit (see keyring_file.h for how a
// commit replaces the file).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "env/errors.h"
#include "env/path.h"
#include "keydb/crc32.h"
#include "keydb/file_lock.h"
#include "keydb/keydb_backend.h"
#include "keydb/keydb_notice.h"
#include "keydb/keyring_file.h"
#include "keydb/keyring_stream.h"
#include "keydb/packet_header.h"
#include "keydb/ring_reader.h"
#include "keydb/ring_writer.h"

namespace owl {

namespace {

int32_t at_step(const RingPool& pool, CommitStep step, size_t count = 0) {
  const KeyDbContext& c = pool.context();
  return c.commit_hook != nullptr ? c.commit_hook(c.commit_hook_arg, step, count) : 0;
}

int32_t after_packet(void* pool, size_t count) {
  return at_step(*static_cast<const RingPool*>(pool), CommitStep::packet_written, count);
}

void delete_stream(RingFile*, void* arg) { delete static_cast<KeyringStream*>(arg); }

// The backup names taken by the keyrings open over a ring pool. Two keyrings whose names
// differ only in their extension (keys.pkr and keys.skr) would share one backup, and the
// second commit would replace the first one's: the second keyring opened takes a backup
// named from its whole name instead (keys.skr.bak).
class BackupClaim {
 public:
  BackupClaim() = default;
  BackupClaim(const BackupClaim&) = delete;
  BackupClaim& operator=(const BackupClaim&) = delete;
  ~BackupClaim() { release(); }

  // The backup of the keyring at path, claimed for it among the names taken (the
  // pool's, which outlives its keyrings) until release().
  const std::string& claim(std::multiset<std::string>& taken, const std::string& path) {
    if (!path_.empty()) return path_;
    taken_ = &taken;
    path_ = keyring_backup_path(path);
    key_ = identity(path_);
    if (taken.count(key_) != 0) {
      path_ = path + ".bak";
      key_ = identity(path_);
    }
    taken.insert(key_);
    return path_;
  }
  const std::string& path() const { return path_; }
  void release() {
    if (path_.empty()) return;
    auto it = taken_->find(key_);
    if (it != taken_->end()) taken_->erase(it);
    path_.clear();
  }

 private:
  // The same file reached by two spellings of its name counts once.
  static std::string identity(const std::string& p) {
    std::error_code ec;
    const std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : c.string();
  }
  std::multiset<std::string>* taken_ = nullptr;
  std::string path_;
  std::string key_;
};

std::string describe(int32_t code) { return error_text(code); }

// Troubles whose packet the reader passed over: a rewrite leaves it out.
bool drops_a_packet(const RingTrouble& t) {
  switch (t.code) {
    case OWLERR_TROUBLE_DUPKEYID:
    case OWLERR_TROUBLE_KEYSUBKEY:
    case OWLERR_TROUBLE_UNXSUBKEY:
      return true;
    case OWLERR_TROUBLE_KEY2BIG:
    case OWLERR_TROUBLE_NAME2BIG:
    case OWLERR_TROUBLE_SIG2BIG:
    case OWLERR_TROUBLE_UNK2BIG:
    case OWLERR_TROUBLE_UNXSIG:
    case OWLERR_TROUBLE_UNXNAME:
    case OWLERR_TROUBLE_UNXUNK:
      return t.object == nullptr;  // kept as an opaque packet otherwise
    default:
      return false;
  }
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retry(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Copies the open file src into a new owner-only file at path and syncs it.
int32_t copy_to_new_file(int src, const std::string& path) {
  const int dst = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (dst < 0) return OWLERR_NO_FILE;
  SecureBytes buf(65536);  // a secret keyring passes through it
  int32_t rc = 0;
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(src, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = OWLERR_KEYIO_READING;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dst, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = keyring_write_failure(w < 0 ? errno : EIO, OWLERR_KEYIO_WRITING);
        break;
      }
      done += w;
    }
    if (rc < 0) break;
    at += n;
  }
  if (rc == 0 && fsync_retry(dst) != 0) rc = keyring_write_failure(errno, OWLERR_KEYIO_FLUSHING);
  if (::close(dst) != 0 && rc == 0) rc = OWLERR_KEYIO_CLOSING;
  if (rc < 0) ::unlink(path.c_str());
  return rc;
}

int32_t sync_directory(const std::string& file_path) {
  const std::string dir = path_directory(file_path);
  const int fd = open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return OWLERR_KEYIO_FLUSHING;
  const int r = fsync_retry(fd);
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  // A directory that cannot be synced at all (EINVAL: a file system without the call)
  // has nothing more to make durable.
  return r == 0 || err == EINVAL ? 0 : keyring_write_failure(err, OWLERR_KEYIO_FLUSHING);
}

// Numbered backups: "<backup>.<n>", kept when a rewrite leaves out packets the reader
// could not use. Each takes a number above every one in the directory, so no later
// commit replaces it; the newest kNumberedBackupsKept stay.
constexpr size_t kNumberedBackupsKept = 5;

std::vector<unsigned long> numbered_backups(const std::string& backup) {
  std::vector<unsigned long> found;
  const std::string dir = path_directory(backup);
  const size_t slash = backup.find_last_of('/');
  const std::string prefix = (slash == std::string::npos ? backup : backup.substr(slash + 1)) + ".";
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return found;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits[0] == '0') continue;
    found.push_back(std::stoul(std::string(digits)));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// Keeps the file at path (open as fd) as the next numbered backup; its name, or an
// empty string with errno set.
std::string keep_numbered_backup(const std::string& path, int fd, const std::string& backup) {
  std::vector<unsigned long> have = numbered_backups(backup);
  unsigned long n = have.empty() ? 1 : have.back() + 1;
  std::string name;
  for (int tries = 0; tries < 100; ++tries, ++n) {
    name = backup + "." + std::to_string(n);
    if (::link(path.c_str(), name.c_str()) == 0) break;
    const int err = errno;
    if (err == EEXIST) continue;
    const bool refused = err == EPERM || err == EXDEV || err == EMLINK || err == ENOTSUP ||
                         err == EOPNOTSUPP || err == ENOSYS || err == EACCES;
    if (refused && fd >= 0 && copy_to_new_file(fd, name) == 0) break;
    errno = err;
    return std::string();
  }
  have.push_back(n);
  // The oldest beyond the newest few go.
  for (size_t i = 0; i + kNumberedBackupsKept < have.size(); ++i) {
    (void)::unlink((backup + "." + std::to_string(have[i])).c_str());
  }
  return name;
}

// The CRC-32 of the first size bytes of the open file fd.
int32_t file_crc(int fd, int64_t size, uint32_t* crc) {
  SecureBytes buf(65536);  // a secret keyring passes through it
  uint32_t c = kRingCrcInit;
  for (int64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return OWLERR_KEYIO_READING;
    c = ring_crc32_update(c, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  *crc = c;
  return 0;
}

// Commit records. Keyrings committed as one (the public and the secret keyring) are
// switched by renames that cannot be made at once: before the first rename a record
// naming every temporary file, its keyring and its size and CRC-32 is made durable
// beside each keyring ("<stem>.cmt"); after the last rename and the directory syncs the
// records go. An opening that finds a record completes the commit (a writer, holding the
// locks of every keyring named) or reads the keyring as completed (a reader): either the
// records were never made, and both keyrings are the old ones, or they were, and both
// become the new ones.
struct RecordEntry {
  std::string temp;
  std::string target;
  int64_t size = 0;
  uint32_t crc = 0;
};

std::string commit_record_path(std::string_view keyring_path) { return keyring_helper_stem(keyring_path) + ".cmt"; }

constexpr std::string_view kRecordHeader = "owl keyring commit 1\n";

std::string format_record(const std::vector<RecordEntry>& entries) {
  std::string text(kRecordHeader);
  for (const RecordEntry& e : entries) {
    text += std::to_string(e.size) + " " + std::to_string(e.crc) + " " + std::to_string(e.temp.size()) + " " +
            e.temp + " " + std::to_string(e.target.size()) + " " + e.target + "\n";
  }
  return text;
}

// Parses a record; false when it is not one.
bool parse_record(std::string_view text, std::vector<RecordEntry>& out) {
  if (!text.starts_with(kRecordHeader)) return false;
  text.remove_prefix(kRecordHeader.size());
  auto number = [&](int64_t& v) {
    size_t i = 0;
    v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12) v = v * 10 + (text[i++] - '0');
    if (i == 0 || i >= text.size() || text[i] != ' ') return false;
    text.remove_prefix(i + 1);
    return true;
  };
  auto name = [&](std::string& v) {
    int64_t n = 0;
    if (!number(n) || n <= 0 || static_cast<size_t>(n) >= text.size()) return false;
    v.assign(text.substr(0, static_cast<size_t>(n)));
    text.remove_prefix(static_cast<size_t>(n));
    return true;
  };
  while (!text.empty()) {
    RecordEntry e;
    int64_t crc = 0;
    if (!number(e.size) || !number(crc) || !name(e.temp) || text.empty() || text[0] != ' ') return false;
    text.remove_prefix(1);
    if (!name(e.target) || text.empty() || text[0] != '\n') return false;
    text.remove_prefix(1);
    e.crc = static_cast<uint32_t>(crc);
    out.push_back(std::move(e));
  }
  return !out.empty();
}

// Writes text as the file at path: through a synced temporary file beside it, renamed
// onto the name, the directory synced.
int32_t write_durably(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  (void)::unlink(temp.c_str());
  const int fd = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return keyring_write_failure(errno, OWLERR_NO_FILE);
  int32_t rc = 0;
  for (size_t done = 0; done < text.size() && rc == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = keyring_write_failure(n < 0 ? errno : EIO, OWLERR_KEYIO_WRITING);
    else done += static_cast<size_t>(n);
  }
  if (rc == 0 && fsync_retry(fd) != 0) rc = keyring_write_failure(errno, OWLERR_KEYIO_FLUSHING);
  if (::close(fd) != 0 && rc == 0) rc = OWLERR_KEYIO_CLOSING;
  if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) rc = OWLERR_KEYIO_WRITING;
  if (rc < 0) {
    (void)::unlink(temp.c_str());
    return rc;
  }
  return sync_directory(path);
}

// Whether the file at path is a regular file of this size and CRC-32.
bool file_matches(const std::string& path, int64_t size, uint32_t crc) {
  const int fd = open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  uint32_t c = 0;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && file_crc(fd, size, &c) == 0 &&
                  c == crc;
  ::close(fd);
  return ok;
}

int32_t resolve_commit_record(const KeyDbContext& context, const std::string& keyring_path,
                              bool writable, std::string* read_from) {
  const std::string record = commit_record_path(keyring_path);
  std::string text;
  {
    const int fd = open_retry(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return 0;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
      if (fd >= 0) ::close(fd);
      keydb_notice(context, OWLERR_KEYDB_CORRUPT,
                   "The commit record " + record + " cannot be read; the keyring " + keyring_path +
                       " is not opened until it is looked at.");
      return OWLERR_KEYDB_CORRUPT;
    }
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
  }
  std::vector<RecordEntry> entries;
  if (!parse_record(text, entries)) {
    keydb_notice(context, OWLERR_KEYDB_CORRUPT,
                 "The commit record " + record + " is damaged; the keyring " + keyring_path +
                     " is not opened until it is looked at.");
    return OWLERR_KEYDB_CORRUPT;
  }
  if (!writable) {
    // Read as completed; nothing is changed on disk. (The record may name the keyring
    // by another spelling of its path.)
    auto same = [](const std::string& a, const std::string& b) {
      std::error_code ea, eb;
      const auto ca = std::filesystem::weakly_canonical(a, ea);
      const auto cb = std::filesystem::weakly_canonical(b, eb);
      return a == b || (!ea && !eb && ca == cb);
    };
    for (const RecordEntry& e : entries) {
      if (same(e.target, keyring_path) && file_matches(e.temp, e.size, e.crc)) *read_from = e.temp;
    }
    return 0;
  }
  // The other keyrings named are locked for the completion too.
  std::vector<std::shared_ptr<FileLock>> locks;
  for (const RecordEntry& e : entries) {
    auto l = lock_keyring(context, e.target, true);
    if (!l.ok()) return l.code();
    locks.push_back(std::move(*l));
  }
  std::vector<std::string> done;
  for (const RecordEntry& e : entries) {
    if (!file_matches(e.temp, e.size, e.crc)) continue;  // renamed already
    if (::rename(e.temp.c_str(), e.target.c_str()) != 0) {
      const int err = errno;
      keydb_notice(context, OWLERR_KEYIO_WRITING,
                   "The interrupted commit of " + e.target + " could not be completed (" +
                       std::strerror(err) + ").");
      return OWLERR_KEYIO_WRITING;
    }
    done.push_back(e.target);
  }
  for (const RecordEntry& e : entries) {
    const int32_t rc = sync_directory(e.target);
    if (rc < 0) return rc;
  }
  for (const RecordEntry& e : entries) {
    const std::string r = commit_record_path(e.target);
    if (::unlink(r.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      keydb_notice(
          context, OWLERR_NO_FILE,
          "The commit record " + r + " could not be removed (" + std::strerror(err) + ").");
      return OWLERR_NO_FILE;
    }
    const int32_t rc = sync_directory(r);
    if (rc < 0) return rc;
  }
  for (const std::string& t : done) {
    keydb_notice(context, 0,
                 "The keyring " + t + " was completed from a commit that was interrupted.");
  }
  return 0;
}

// Whether the newest numbered backup holds every one of the blocks (bytes of kept, cut
// as the lengths of blocks say).
bool newest_numbered_backup_holds(const std::string& backup, std::span<const uint8_t> kept,
                                  const std::vector<std::pair<int64_t, int64_t>>& blocks) {
  const std::vector<unsigned long> have = numbered_backups(backup);
  if (have.empty()) return false;
  const std::string name = backup + "." + std::to_string(have.back());
  const int fd = open_retry(name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  SecureBytes bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    try {
      bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  for (size_t got = 0; ok && got < bytes.size();) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  size_t off = 0;
  for (const auto& b : blocks) {
    const auto part = kept.subspan(off, static_cast<size_t>(b.second - b.first));
    off += part.size();
    if (std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) == bytes.end()) return false;
  }
  return true;
}

class KeyringBackend final : public KeyDbBackend {
 public:
  KeyringBackend(RingPool& pool, std::string path, KeyringOpenFlags flags)
      : KeyDbBackend(pool), name_(std::move(path)), flags_(flags) {}
  ~KeyringBackend() override { close_all(); }

  // Opening is lock() (the name resolved, checked and locked), then read().
  int32_t open() {
    const int32_t rc = lock();
    return rc < 0 ? rc : read();
  }
  int32_t lock();
  int32_t read();

  KeyDbKind kind() const override { return KeyDbKind::keyring_file; }
  bool holds_secret_keys() const override { return flags_.secret; }
  bool is_writable() const override { return writable_; }
  bool is_member(const RingObject* o) const override;
  bool is_dirty() const override { return dirty_; }
  const RingSet* members() override;
  int add(const RingSet* set) override;
  int changed(RingObject* o) override;
  int remove(RingObject* o) override;
  int commit() override;
  int revert() override;
  int reload() override;

  // The steps of a commit, which a union runs for several keyrings at once.
  struct Staged {
    bool needed = false;  // false: nothing to write
    std::string temp;     // the temporary file, written and synced
    KeyringStream* ts = nullptr;
    RingFile* t = nullptr;
    int64_t size = 0;
    uint32_t crc = 0;
    size_t dropped = 0;  // packets the reader could not use, left out
    int64_t first_dropped = 0;
    std::string numbered;  // the numbered backup kept for them
  };
  /// Writes the new contents to a synced temporary file and keeps the backups; the
  /// keyring's name is left alone. A failure undoes everything (refuse_commit's message).
  int32_t stage(Staged& st, std::span<const std::string> taken = {});
  // The steps of stage(): each undoes what was staged when it fails.
  int32_t open_temporary(Staged& st, std::span<const std::string> taken, const struct stat* old);
  int32_t write_temporary(Staged& st);
  int32_t sources_unchanged(Staged& st);
  /// The CRC-32 of the temporary file written, read back, for a commit record (a
  /// keyring switched alone needs none). A failure undoes what was staged.
  int32_t measure(Staged& st);
  int32_t keep_backups(Staged& st);
  int32_t abandon(Staged& st, int32_t code, const std::string& why) {
    unstage(st);
    return refuse_commit(code, why);
  }
  /// Forgets a staged commit: the temporary file is closed and removed.
  void unstage(Staged& st);
  /// The last look before the switch: the keyring is still the file that was read.
  int32_t still_ours();
  /// The rename of the temporary file onto the keyring's name.
  int32_t switch_over(Staged& st);
  /// After the switch: memory follows the disk.
  void adopt(Staged& st);
  int32_t refuse_commit(int32_t code, const std::string& why);
  void retry_retired();
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  int32_t read_only_refusal();
  int32_t open_stream(KeyringStream** out);
  void drop_cache() {
    ring_set_destroy(cache_);
    cache_ = nullptr;
  }
  void close_all();
  void retire(RingFile* f);
  int32_t keep_unusable_secrets();
  int32_t at_step(CommitStep step, size_t count = 0) { return owl::at_step(pool(), step, count); }
  const KeyDbContext& context() const { return pool().context(); }

  std::string name_;       // the keyring's name as given (for messages)
  std::string path_;       // the file worked on (a symbolic link resolved)
  std::string read_from_;  // the file read: path_, or the temporary file of a commit
                           // that a crash interrupted, for a reader (see commit records)
  KeyringOpenFlags flags_;
  std::shared_ptr<FileLock> lock_;
  BackupClaim backup_;
  RingFile* file_ = nullptr;
  KeyringStream* stream_ = nullptr;  // owned by file_'s close hook
  RingSet* working_ = nullptr;
  RingSet* cache_ = nullptr;
  bool writable_ = false;
  bool dirty_ = false;
  bool incomplete_ = false;
  bool refused_change_ = false;
  std::string damage_;  // where reading stopped, for an incomplete keyring
  // Secret packets the reader could not use (their public part disagrees with the key
  // of that ID read before, or they are too large): the whole blocks that hold them, as
  // read, written after the keys at every commit so that no rewrite loses them.
  SecureBytes kept_;
  size_t kept_secrets_ = 0;
  std::vector<std::pair<int64_t, int64_t>> kept_blocks_;  // where they lie in file_
  // Earlier files of this keyring that could not be closed yet (a set of the key-object
  // layer still held objects only they held); tried again later.
  std::vector<RingFile*> retired_;
};

int32_t KeyringBackend::open_stream(KeyringStream** out) {
  *out = nullptr;
  // Read-only: a reader reads what it may read (a 0444 file in a 0555 directory too).
  const int mode = flags_.writable ? O_RDWR : O_RDONLY;
  int fd = open_retry(read_from_.c_str(), mode | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && flags_.writable) {
    fd = open_retry(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  if (fd < 0 && errno == ENOENT && !flags_.writable) {
    // A keyring that does not exist reads as an empty one; nothing is created.
    *out = new KeyringStream(context(), -1, name_);
    return 0;
  }
  if (fd < 0 && errno == EISDIR) {
    keydb_notice(context(), OWLERR_NO_FILE, "The keyring " + name_ + " is a directory.");
    return OWLERR_NO_FILE;
  }
  if (fd < 0) {
    keydb_notice(context(), OWLERR_NO_FILE,
                 "Cannot open the keyring " + name_ + ": " + std::strerror(errno));
    return OWLERR_NO_FILE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    const bool dir = S_ISDIR(st.st_mode);
    const int32_t code = dir ? OWLERR_NO_FILE : OWLERR_KEYIO_BADFILE;
    keydb_notice(context(), code,
                 "The keyring " + name_ + (dir ? " is a directory." : " is not a regular file."));
    return code;
  }
  // Reads must not return early on a file opened without delay.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    keydb_notice(context(), OWLERR_NO_FILE,
                 "Cannot open the keyring " + name_ + ": " + std::strerror(err));
    return OWLERR_NO_FILE;
  }
  auto* s = new KeyringStream(context(), fd, name_);
  const int32_t rc = s->record_identity();
  if (rc < 0) {
    delete s;
    return rc;
  }
  *out = s;
  return 0;
}

int32_t KeyringBackend::keep_unusable_secrets() {
  kept_.clear();
  kept_blocks_.clear();
  kept_secrets_ = 0;
  std::vector<int64_t> dropped;
  for (const RingTrouble* t = file_->troubles(); t != nullptr; t = t->next) {
    if (drops_a_packet(*t)) dropped.push_back(t->position);
  }
  if (dropped.empty() || stream_->fd() < 0) return 0;
  // The packet headers of the file: where each top-level key's block starts, and which
  // dropped packets are secrets.
  std::vector<int64_t> starts;
  std::vector<int64_t> secrets;
  int64_t end = 0;
  if (stream_->seek(0) < 0) return OWLERR_KEYIO_SEEKING;
  for (size_t next = 0;;) {
    PacketHeader h;
    const int32_t rc = read_packet_header(*stream_, h);
    if (rc <= 0) break;  // the reader went no further either
    const uint8_t tag = packet_tag(h.tag_byte);
    if (tag == kTagSecretKey || tag == kTagPublicKey) starts.push_back(h.position);
    while (next < dropped.size() && dropped[next] < h.position) ++next;
    if (next < dropped.size() && dropped[next] == h.position &&
        (tag == kTagSecretKey || tag == kTagSecretSubkey)) {
      secrets.push_back(h.position);
    }
    if (skip_bytes(*stream_, h.length) < 0) break;
    end = h.position + static_cast<int64_t>(packet_header_size(h.tag_byte, h.length)) + h.length;
  }
  stream_->clear_error();
  if (secrets.empty()) return 0;
  // The blocks holding them: from the top-level key's header to the next one's.
  std::vector<std::pair<int64_t, int64_t>> blocks;
  for (int64_t at : secrets) {
    auto it = std::upper_bound(starts.begin(), starts.end(), at);
    const int64_t from = it == starts.begin() ? at : *(it - 1);
    const int64_t to = it == starts.end() ? end : *it;
    if (!blocks.empty() && blocks.back().first == from) continue;
    blocks.emplace_back(from, to);
  }
  size_t total = 0;
  for (const auto& b : blocks) total += static_cast<size_t>(b.second - b.first);
  try {
    kept_.resize(total);
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  size_t off = 0;
  for (const auto& b : blocks) {
    const size_t n = static_cast<size_t>(b.second - b.first);
    if (stream_->seek(b.first) < 0 ||
        read_exact(*stream_, std::span<uint8_t>(kept_.data() + off, n)) < 0) {
      stream_->clear_error();
      return OWLERR_KEYIO_READING;
    }
    off += n;
  }
  kept_secrets_ = secrets.size();
  kept_blocks_ = std::move(blocks);
  keydb_notice(context(), 0,
               "The keyring " + name_ + " holds " + std::to_string(secrets.size()) +
                   " secret key packet(s) that cannot be used (the first at byte " +
                   std::to_string(secrets.front()) +
                   "): each disagrees with the public key of its ID read before it, "
                   "one of the two is damaged. They are kept in the file as they were read.");
  return 0;
}

int32_t KeyringBackend::lock() {
  // Work on what a symbolic link names, so that a commit replaces the file it points to
  // rather than the link.
  path_ = name_;
  struct stat lst {};
  if (::lstat(name_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(name_.c_str(), nullptr);
    if (real == nullptr) {
      keydb_notice(context(), OWLERR_NO_FILE,
                   "Cannot follow the link " + name_ + ": " + std::strerror(errno));
      return OWLERR_NO_FILE;
    }
    path_ = real;
    std::free(real);
  }
  // Lock files are made only beside keyring files: a name that is not a regular file, or
  // one that must exist and does not, is refused before anything is created.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      keydb_notice(context(), OWLERR_NO_FILE, "The keyring " + name_ + " is a directory.");
      return OWLERR_NO_FILE;
    }
    if (!S_ISREG(st.st_mode)) {
      keydb_notice(context(), OWLERR_KEYIO_BADFILE,
                   "The keyring " + name_ + " is not a regular file.");
      return OWLERR_KEYIO_BADFILE;
    }
  } else if (errno == ENOENT && flags_.must_exist && !flags_.writable) {
    keydb_notice(context(), OWLERR_NO_FILE, "The keyring " + name_ + " does not exist.");
    return OWLERR_NO_FILE;
  } else if (errno != ENOENT) {
    keydb_notice(context(), OWLERR_NO_FILE,
                 "Cannot open the keyring " + name_ + ": " + std::strerror(errno));
    return OWLERR_NO_FILE;
  }
  if (!lock_) {
    auto lock = lock_keyring(context(), path_, flags_.writable);
    if (!lock.ok()) return lock.code();
    lock_ = std::move(*lock);
  }
  return 0;
}

int32_t KeyringBackend::read() {
  // A commit of several keyrings that a crash interrupted is completed first (by a
  // writer), or read as completed (by a reader).
  read_from_ = path_;
  int32_t rc = resolve_commit_record(context(), path_, flags_.writable, &read_from_);
  if (rc < 0) return rc;
  if (flags_.writable) {
    // Under the lock no other run writes a temporary file of this keyring: one that is
    // there was left by a run that was stopped, and goes.
    for (int c = 0x30; c <= 0x7B; ++c) {
      const std::string temp = keyring_temp_path(path_, static_cast<char>(c));
      struct stat ts {};
      if (::lstat(temp.c_str(), &ts) == 0 && S_ISREG(ts.st_mode)) (void)::unlink(temp.c_str());
    }
  }
  (void)backup_.claim(pool().backup_claims(), path_);
  KeyringStream* s = nullptr;
  rc = open_stream(&s);
  if (rc < 0) return rc;
  rc = 0;
  RingFile* f = open_ring_file(pool(), s, flags_.trusted, &rc);
  if (f == nullptr) {
    const int64_t at = pool().last_error().position;
    delete s;
    keydb_notice(context(), rc,
                 "Cannot read the keyring " + name_ + " (at byte " + std::to_string(at) +
                     "): " + describe(rc));
    return rc;
  }
  f->set_close_hook(&delete_stream, s);
  file_ = f;
  stream_ = s;
  incomplete_ = f->incomplete();
  writable_ = flags_.writable && !incomplete_;
  if (incomplete_) {
    int64_t at = pool().last_error().position;
    for (const RingTrouble* t = f->troubles(); t != nullptr; t = t->next) {
      if (t->object == nullptr && t->code == rc) at = t->position;
    }
    damage_ = "reading stopped at byte " + std::to_string(at) + " (" + describe(rc) + ")";
    keydb_notice(context(), OWLERR_KEYDB_CORRUPT,
                 "The keyring " + name_ + " is damaged: " + damage_ +
                     ". It is used read-only in this run and will not be rewritten; "
                     "the previous version may be in " +
                     backup_.path() + ".");
  }
  if (!incomplete_ && (rc = keep_unusable_secrets()) < 0) {
    keydb_notice(context(), rc, "Cannot read the keyring " + name_ + ": " + describe(rc));
    return rc;
  }
  working_ = ring_set_create(pool());
  if (working_ == nullptr) return pool().last_error().code < 0 ? pool().last_error().code : OWLERR_NOMEM;
  rc = working_->add_all(f);
  if (rc < 0) return rc;
  dirty_ = f->dirty();
  return 0;
}

bool KeyringBackend::is_member(const RingObject* o) const {
  if (!writable_ || working_ == nullptr || o == nullptr) return false;
  for (const RingObject* x = o; x != nullptr; x = x->parent()) {
    if (!working_->is_member(x)) return false;
  }
  return true;
}

const RingSet* KeyringBackend::members() {
  if (cache_ == nullptr && working_ != nullptr) cache_ = ring_set_copy(working_);
  return cache_;
}

int32_t KeyringBackend::read_only_refusal() {
  if (incomplete_ && flags_.writable) refused_change_ = true;
  return pool().fail(OWLERR_KEYDB_KEYDBREADONLY);
}

int KeyringBackend::add(const RingSet* set) {
  if (!writable_) return read_only_refusal();
  if (set == nullptr) return pool().fail(OWLERR_BADPARAM);
  const RingMask real_files = static_cast<RingMask>(pool().file_mask() & ~kMemoryFileMask);
  size_t added = 0;
  for (RingObject* k = pool().keys(); k != nullptr; k = k->next) {
    if (!set->is_member(k)) continue;
    bool take;
    if (flags_.secret) {
      take = false;
      for (RingObject* c = k->first_child(); c != nullptr && !take; c = c->next) {
        take = c->is_secret() && set->is_member(c);
      }
    } else {
      // A key known only from secret keyrings stays out of a public keyring. A key file
      // being imported is no keyring: the public key it holds with its secret is taken.
      const RingMask held = static_cast<RingMask>(k->mask & real_files);
      RingMask only_secret = static_cast<RingMask>(pool().files_with_secret(as_key(k)) & held);
      for (RingMask m = only_secret; m != 0; m = static_cast<RingMask>(m & (m - 1))) {
        const int slot = std::countr_zero(static_cast<unsigned>(m));
        if (pool().file(slot)->imported()) only_secret = static_cast<RingMask>(only_secret & ~(1u << slot));
      }
      take = held == 0 || only_secret != held;
    }
    if (!take) continue;
    int rc = 0;
    walk_tree(k, [&](RingObject* o) {
      if (rc < 0 || !set->is_member(o)) return;
      if (flags_.secret ? o->is_sig() : o->is_secret()) return;
      for (RingObject* p = o->parent(); p != nullptr; p = p->parent()) {
        if (!set->is_member(p)) return;  // its parent was not taken
        if (flags_.secret ? p->is_sig() : p->is_secret()) return;
      }
      const int n = working_->add(o);
      if (n < 0) rc = n;
      if (n > 0) added += static_cast<size_t>(n);
    });
    if (rc < 0) return rc;
  }
  // A keyring that gains nothing is not rewritten.
  if (added == 0) return 0;
  drop_cache();
  dirty_ = true;
  return 0;
}

int KeyringBackend::changed(RingObject* o) {
  if (!writable_) return read_only_refusal();
  // Only what this keyring holds changes its contents (a key of the public keyring
  // alone leaves the secret keyring as it is).
  if (o == nullptr || working_->is_member(o)) dirty_ = true;
  notify_changed(o);
  return 0;
}

int KeyringBackend::remove(RingObject* o) {
  if (!writable_) return read_only_refusal();
  if (o == nullptr) return pool().fail(OWLERR_BADPARAM);
  if (working_->is_member(o)) dirty_ = true;
  const int n = working_->remove(o);
  if (n < 0) return n;
  drop_cache();
  return 0;
}

int32_t KeyringBackend::refuse_commit(int32_t code, const std::string& why) {
  keydb_notice(context(), code,
               "The keyring " + name_ + " was not written: " + why + ". It was left as it is.");
  return pool().fail(code);
}

void KeyringBackend::retire(RingFile* f) {
  if (f == nullptr) return;
  if (pool().close_file(f) == 0) return;
  // Still needed by a set elsewhere: its stream still reads the old contents (the open
  // file outlives its name), so it stays until it can be closed.
  try {
    retired_.push_back(f);
  } catch (const std::bad_alloc&) {
    // Left open until the pool goes; its close hook releases the stream then.
  }
}

void KeyringBackend::retry_retired() {
  for (size_t i = 0; i < retired_.size();) {
    if (pool().close_file(retired_[i]) == 0) {
      retired_[i] = retired_.back();
      retired_.pop_back();
    } else {
      ++i;
    }
  }
}

int32_t KeyringBackend::stage(Staged& st, std::span<const std::string> taken) {
  st = Staged{};
  if (!flags_.writable || file_ == nullptr) return 0;
  if (incomplete_) {
    if (!refused_change_) return 0;
    return refuse_commit(OWLERR_KEYDB_CORRUPT, "it is damaged, " + damage_ +
                                                      ", and was read only up to there");
  }
  if (!dirty_ && !(flags_.trusted && file_->trust_changed())) return 0;

  // Another program may have changed or replaced the file since it was read.
  FileIdentity on_disk;
  if (!identity_of_path(path_.c_str(), on_disk) || !(on_disk == stream_->identity()) ||
      stream_->changed_now()) {
    return refuse_commit(OWLERR_KEYDB_IOERROR, "it was changed by another program since it was read");
  }
  struct stat old_st {};
  if (stream_->fd() >= 0 && ::fstat(stream_->fd(), &old_st) != 0) {
    const int err = errno;
    return refuse_commit(OWLERR_KEYIO_READING, std::string("its state cannot be read (") + std::strerror(err) + ")");
  }
  int32_t rc = open_temporary(st, taken, stream_->fd() >= 0 ? &old_st : nullptr);
  if (rc == 0) rc = write_temporary(st);
  if (rc == 0) rc = sources_unchanged(st);
  if (rc == 0) rc = keep_backups(st);
  if (rc < 0) return rc;
  st.needed = true;
  return 0;
}

int32_t KeyringBackend::open_temporary(Staged& st, std::span<const std::string> taken, const struct stat* old) {
  // Under the keyring's lock no other run writes a temporary file, so one that exists was
  // left by a run that was killed: it is removed and its name reused.
  int tfd = -1;
  int err = 0;
  for (int c = 0x30; c <= 0x7B && tfd < 0; ++c) {
    st.temp = keyring_temp_path(path_, static_cast<char>(c));
    // Keyrings of one stem committed together each take a name of their own.
    if (std::find(taken.begin(), taken.end(), st.temp) != taken.end()) continue;
    tfd = open_retry(st.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    err = tfd < 0 ? errno : 0;
    if (tfd < 0 && err == EEXIST) {
      struct stat ts {};
      if (::lstat(st.temp.c_str(), &ts) == 0 && !S_ISDIR(ts.st_mode) && ::unlink(st.temp.c_str()) == 0) {
        tfd = open_retry(st.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        err = tfd < 0 ? errno : 0;
      }
    }
  }
  if (tfd < 0) {
    st = Staged{};
    return refuse_commit(keyring_write_failure(err, OWLERR_NO_FILE),
                         std::string("no temporary file could be created beside it (") + std::strerror(err) + ")");
  }
  try {
    st.ts = new KeyringStream(context(), tfd, st.temp);
  } catch (const std::bad_alloc&) {
    ::close(tfd);
    ::unlink(st.temp.c_str());
    st = Staged{};
    return pool().fail(OWLERR_NOMEM);
  }
  const int32_t rc = at_step(CommitStep::temp_created);
  if (rc < 0) return abandon(st, rc, "the temporary file " + st.temp + " could not be written");
  if (old == nullptr) return 0;
  // The new file keeps the old one's mode and owner.
  if (::fchmod(tfd, old->st_mode & 07777) != 0) {
    err = errno;
    return abandon(st, OWLERR_KEYIO_WRITING, "the temporary file " + st.temp + " could not take the keyring's mode (" +
                                                 std::strerror(err) + ")");
  }
  if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(tfd, old->st_uid, old->st_gid) != 0) {
    err = errno;
    // Only a privileged run may give a file away: anyone else keeps the keyring as
    // their own, with the owner's part of the old mode only (their group is not the
    // old one's).
    if (err != EPERM || ::fchmod(tfd, old->st_mode & 0700) != 0) {
      return abandon(st, OWLERR_KEYIO_WRITING, "the temporary file " + st.temp +
                                                   " could not take the keyring's owner (" + std::strerror(err) + ")");
    }
  }
  return 0;
}

int32_t KeyringBackend::write_temporary(Staged& st) {
  RingWriteOptions opt;
  opt.with_trust = flags_.trusted && !flags_.secret;
  opt.order_by = file_;
  opt.after_packet = pool().context().commit_hook != nullptr ? &after_packet : nullptr;
  opt.after_packet_arg = &pool();
  opt.copy_unchanged = true;
  // Checked before, and again before the switch: not at every packet fetched.
  stream_->hold_identity(true);
  auto written = write_ring_file(pool(), working_, *st.ts, opt);
  stream_->hold_identity(false);
  if (!written.ok()) {
    const RingError e = pool().last_error();
    std::string where = describe(written.code());
    if (e.file != nullptr && e.code == written.code() && e.file != file_) {
      where += " (fetching a packet at byte " + std::to_string(e.position) + " of another file)";
    } else if (e.file == file_) {
      where += " (fetching a packet at byte " + std::to_string(e.position) + ")";
    }
    return abandon(st, written.code(), "writing the new contents failed: " + where);
  }
  st.t = *written;
  st.t->set_close_hook(&delete_stream, st.ts);
  int32_t rc = kept_.empty() ? 0 : st.ts->write(kept_);
  if (rc == 0) rc = st.ts->sync();
  if (rc == 0) rc = at_step(CommitStep::temp_synced);
  if (rc < 0) {
    return abandon(st, rc, "the temporary file " + st.temp + " could not be written (" + describe(rc) + ")");
  }
  st.size = st.ts->write_offset();
  return 0;
}

int32_t KeyringBackend::measure(Staged& st) {
  const int32_t rc = file_crc(st.ts->fd(), st.size, &st.crc);
  if (rc < 0) return abandon(st, rc, "the temporary file " + st.temp + " could not be read back");
  return 0;
}

int32_t KeyringBackend::sources_unchanged(Staged& st) {
  // Packets come from other files too (a key file being imported, read in place): one
  // that another program changed while it was read may no longer hold what was read
  // and checked, and nothing taken from it is stored.
  for (int slot = 0; slot < kRingSlots; ++slot) {
    if ((pool().file_mask() & static_cast<RingMask>(1u << slot)) == 0) continue;
    RingFile* f = pool().file(slot);
    if (f == nullptr || f == file_ || f == st.t || f->stream() == nullptr || !f->stream()->modified()) continue;
    return abandon(st, OWLERR_KEYDB_IOERROR, "a file it takes keys from was changed by another program while it was read");
  }
  return 0;
}

int32_t KeyringBackend::keep_backups(Staged& st) {
  // The backup: the old contents under the ".bak" name, by a link to the same file.
  const std::string& backup = backup_.path();
  const bool have_old = stream_->fd() >= 0;
  int err = 0;
  if (::unlink(backup.c_str()) != 0 && (err = errno) != ENOENT) {
    return abandon(st, OWLERR_NO_FILE, "the old backup " + backup + " could not be removed (" + std::strerror(err) + ")");
  }
  int32_t rc = at_step(CommitStep::backup_removed);
  if (rc < 0) return abandon(st, rc, "the backup " + backup + " could not be made");
  if (have_old) {
    // A negative answer at this step stands for a file system that refuses hard links.
    const bool link_refused = at_step(CommitStep::linking_backup) < 0;
    if (link_refused || ::link(path_.c_str(), backup.c_str()) != 0) {
      err = link_refused ? EPERM : errno;
      const bool refused = err == EPERM || err == EXDEV || err == EMLINK || err == ENOTSUP ||
                           err == EOPNOTSUPP || err == ENOSYS || err == EACCES;
      rc = refused ? copy_to_new_file(stream_->fd(), backup) : OWLERR_NO_FILE;
      if (rc < 0) {
        return abandon(st, rc, "the backup " + backup + " could not be made (" + std::strerror(err) + ")");
      }
    }
  }
  rc = at_step(CommitStep::backup_made);
  if (rc < 0) return abandon(st, rc, "the backup " + backup + " could not be made");

  // Packets the reader could not use are left out, or their blocks moved to the end:
  // the file as it was is kept under a number of its own, which no later commit reuses.
  for (const RingTrouble* tr = file_->troubles(); tr != nullptr; tr = tr->next) {
    if (!drops_a_packet(*tr)) continue;
    bool kept = false;
    for (const auto& b : kept_blocks_) kept = kept || (tr->position >= b.first && tr->position < b.second);
    if (!kept && st.dropped++ == 0) st.first_dropped = tr->position;
  }
  if (have_old && (st.dropped > 0 || (!kept_.empty() && !newest_numbered_backup_holds(backup, kept_, kept_blocks_)))) {
    st.numbered = keep_numbered_backup(path_, stream_->fd(), backup);
    if (st.numbered.empty()) {
      err = errno;
      return abandon(st, OWLERR_NO_FILE, "the numbered backup beside " + backup + " could not be made (" +
                                             std::strerror(err) + ")");
    }
  }
  return 0;
}

void KeyringBackend::unstage(Staged& st) {
  // Once the temporary file is open in the pool its close hook releases the stream.
  if (st.t != nullptr) {
    (void)pool().close_file(st.t);
  } else {
    delete st.ts;
  }
  if (!st.temp.empty()) (void)::unlink(st.temp.c_str());
  st = Staged{};
}

int32_t KeyringBackend::still_ours() {
  FileIdentity on_disk;
  const bool exists = identity_of_path(path_.c_str(), on_disk);
  if (stream_->fd() < 0 ? !exists && errno == ENOENT : exists && on_disk == stream_->identity()) return 0;
  return refuse_commit(OWLERR_KEYDB_IOERROR, "it was changed by another program since it was read");
}

int32_t KeyringBackend::switch_over(Staged& st) {
  if (::rename(st.temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    return refuse_commit(OWLERR_KEYIO_WRITING,
                         "the new contents could not take its name (" + std::string(std::strerror(err)) + ")");
  }
  return 0;
}

void KeyringBackend::adopt(Staged& st) {
  st.ts->set_path(name_);
  (void)st.ts->record_identity();
  if (st.dropped > 0) {
    keydb_notice(context(), 0,
                 "The keyring " + name_ + " was rewritten without the " +
                     std::to_string(st.dropped) +
                     " packet(s) it held that could not be used (the first at byte " +
                     std::to_string(st.first_dropped) + "); its previous contents are in " +
                     st.numbered + ".");
  }
  if (!kept_blocks_.empty()) {
    // Where the kept blocks lie in the new file: at its end, one after another.
    int64_t at = st.size - static_cast<int64_t>(kept_.size());
    for (auto& b : kept_blocks_) {
      const int64_t n = b.second - b.first;
      b = {at, at + n};
      at += n;
    }
  }
  RingFile* old = file_;
  file_ = st.t;
  stream_ = st.ts;
  retire(old);
  drop_cache();
  dirty_ = false;
  if (flags_.trusted && !flags_.secret) {
    RingFile* t = st.t;
    walk_pool(pool(), [&](RingObject* o) {
      if (t->is_member(o)) o->flags = static_cast<uint8_t>(o->flags & ~kRingFlagTrustChanged);
    });
  }
  st = Staged{};
}

int KeyringBackend::commit() {
  retry_retired();
  Staged st;
  int32_t rc = stage(st);
  if (rc < 0 || !st.needed) return rc;
  rc = still_ours();
  if (rc == 0) rc = switch_over(st);
  if (rc < 0) {
    unstage(st);
    return rc;
  }
  // From here on the new contents are the keyring: the switch is completed in memory
  // whatever fails, so memory and disk agree.
  int32_t result = at_step(CommitStep::renamed);
  if (result == 0) result = sync_directory(path_);
  if (result == 0) result = at_step(CommitStep::directory_synced);
  adopt(st);
  if (result < 0) {
    keydb_notice(context(), result,
                 "The keyring " + name_ +
                     " was written, but the system did not confirm that the change is on disk.");
    return pool().fail(result);
  }
  return 0;
}

int KeyringBackend::revert() {
  if (!dirty_) return 0;
  ring_set_destroy(working_);
  working_ = ring_set_create(pool());
  drop_cache();
  dirty_ = false;
  if (working_ == nullptr) return pool().last_error().code;
  const int rc = working_->add_all(file_);
  return rc < 0 ? rc : 0;
}

void KeyringBackend::close_all() {
  drop_cache();
  ring_set_destroy(working_);
  working_ = nullptr;
  if (file_ != nullptr) retire(file_);
  file_ = nullptr;
  stream_ = nullptr;
  for (RingFile* f : retired_) (void)pool().close_file(f);
  retired_.clear();
}

int KeyringBackend::reload() {
  close_all();
  incomplete_ = false;
  refused_change_ = false;
  writable_ = false;
  damage_.clear();
  const int32_t rc = open();
  dirty_ = false;
  return rc;
}

}  // namespace

std::string keyring_helper_stem(std::string_view keyring_path) {
  std::string stem = path_strip_extension(keyring_path);
  const std::string_view ext = keyring_path.substr(stem.size());
  const bool helper = ext == ".bak" || ext == ".lck" || ext == ".cmt" || (ext.size() == 4 && ext.starts_with(".pg"));
  return helper ? std::string(keyring_path) : stem;
}

std::string keyring_backup_path(std::string_view keyring_path) {
  return keyring_helper_stem(keyring_path) + ".bak";
}

std::string keyring_temp_path(std::string_view keyring_path, char c) {
  std::string p = keyring_helper_stem(keyring_path) + ".pg";
  p += c;
  return p;
}

int commit_keyrings_as_one(const KeyDbContext& context, std::span<KeyDbBackend* const> rings) {
  std::vector<KeyringBackend*> members;
  for (KeyDbBackend* b : rings) members.push_back(static_cast<KeyringBackend*>(b));
  if (members.empty()) return 0;
  RingPool& pool = members.front()->pool();
  std::vector<KeyringBackend::Staged> staged(members.size());
  std::vector<size_t> to_switch;
  std::vector<std::string> temps;
  auto unstage_all = [&]() {
    for (size_t i : to_switch) members[i]->unstage(staged[i]);
  };
  for (size_t i = 0; i < members.size(); ++i) {
    members[i]->retry_retired();
    const int32_t rc = members[i]->stage(staged[i], temps);
    if (rc < 0) {
      unstage_all();
      return rc;
    }
    if (staged[i].needed) {
      to_switch.push_back(i);
      temps.push_back(staged[i].temp);
    }
  }
  if (to_switch.empty()) return 0;
  if (to_switch.size() == 1) {
    // One keyring to switch: its rename alone is the commit.
    KeyringBackend& m = *members[to_switch[0]];
    KeyringBackend::Staged& st = staged[to_switch[0]];
    int32_t rc = m.still_ours();
    if (rc == 0) rc = m.switch_over(st);
    if (rc < 0) {
      m.unstage(st);
      return rc;
    }
    int32_t result = at_step(pool, CommitStep::renamed);
    if (result == 0) result = sync_directory(m.path());
    if (result == 0) result = at_step(pool, CommitStep::directory_synced);
    m.adopt(st);
    if (result < 0) {
      keydb_notice(context, result,
                   "The keyring " + m.name() +
                       " was written, but the system did not confirm that the change is on disk.");
      return pool.fail(result);
    }
    return 0;
  }
  for (size_t i : to_switch) {
    int32_t rc = members[i]->measure(staged[i]);
    if (rc == 0) rc = members[i]->still_ours();
    if (rc < 0) {
      unstage_all();
      return rc;
    }
  }
  // The records: from the moment they are durable the commit is decided.
  std::vector<RecordEntry> entries;
  for (size_t i : to_switch) {
    entries.push_back(RecordEntry{staged[i].temp, members[i]->path(), staged[i].size, staged[i].crc});
  }
  const std::string text = format_record(entries);
  std::vector<std::string> records;
  auto remove_records = [&]() {
    for (const std::string& r : records) (void)::unlink(r.c_str());
  };
  for (const RecordEntry& e : entries) {
    const std::string r = commit_record_path(e.target);
    if (std::find(records.begin(), records.end(), r) != records.end()) continue;  // one stem
    int32_t rc = write_durably(r, text);
    if (rc == 0) records.push_back(r);
    if (rc == 0) rc = at_step(pool, CommitStep::record_written);
    if (rc < 0) {
      remove_records();
      unstage_all();
      return members.front()->refuse_commit(rc, "the commit record " + r + " could not be written (" +
                                                    describe(rc) + ")");
    }
  }
  size_t switched = 0;
  int32_t rc = 0;
  for (size_t i : to_switch) {
    rc = members[i]->switch_over(staged[i]);
    if (rc == 0) rc = at_step(pool, CommitStep::renamed);
    if (rc < 0) break;
    ++switched;
  }
  if (rc < 0) {
    // The records stand: the next opening completes the commit. This run keeps what did
    // not switch pending, so memory and the files agree until then.
    for (size_t k = 0; k < switched; ++k) members[to_switch[k]]->adopt(staged[to_switch[k]]);
    for (size_t k = switched; k < to_switch.size(); ++k) {
      KeyringBackend::Staged& st = staged[to_switch[k]];
      if (st.t != nullptr) (void)pool.close_file(st.t);
      st = KeyringBackend::Staged{};
    }
    keydb_notice(
        context, rc,
        "The keyrings were not all switched to their new contents; the next run completes it.");
    return pool.fail(rc);
  }
  int32_t result = 0;
  for (size_t i : to_switch) {
    if (result == 0) result = sync_directory(members[i]->path());
  }
  if (result == 0) result = at_step(pool, CommitStep::directory_synced);
  if (result == 0) {
    for (const std::string& r : records) {
      if (::unlink(r.c_str()) != 0 && errno != ENOENT && result == 0) result = OWLERR_NO_FILE;
      if (result == 0) result = sync_directory(r);
    }
  }
  if (result == 0) result = at_step(pool, CommitStep::record_removed);
  for (size_t i : to_switch) members[i]->adopt(staged[i]);
  if (result < 0) {
    keydb_notice(
        context, result,
        "The keyrings were written, but the system did not confirm that the change is on disk.");
    return pool.fail(result);
  }
  return 0;
}

Result<std::unique_ptr<KeyDbBackend>> open_keyring_backend(RingPool& pool, std::string_view path,
                                                           KeyringOpenFlags flags) {
  using R = Result<std::unique_ptr<KeyDbBackend>>;
  try {
    auto db = std::make_unique<KeyringBackend>(pool, std::string(path), flags);
    const int32_t rc = db->open();
    if (rc < 0) return R::failure(rc);
    return std::unique_ptr<KeyDbBackend>(std::move(db));
  } catch (const std::bad_alloc&) {
    return R::failure(pool.fail(OWLERR_NOMEM));
  }
}

}  // namespace owl

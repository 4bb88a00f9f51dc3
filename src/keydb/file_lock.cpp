#include "keydb/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "env/bounded_read.h"
#include "env/errors.h"
#include "keydb/keydb_context.h"
#include "keydb/keydb_notice.h"
#include "keydb/keyring_file.h"

namespace owl {

struct FileLock::Shared {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // Set only once flock has granted the exclusive lock.
  bool exclusive = false;
  pid_t owner = 0;  // a child made by fork shares the descriptor but not the lock's use
  std::string path;
  ~Shared() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor releases the flock
  }
};

namespace {

// Every lock this process holds, by lock file. Process-wide on purpose: flock locks are
// per open file, so two databases (or contexts) of one process that each opened and
// locked the same lock file would wait on each other for ever.
std::vector<std::weak_ptr<FileLock::Shared>>& held_locks() {
  // Weak references: the list finds a lock but never keeps it alive.
  static std::vector<std::weak_ptr<FileLock::Shared>> locks;
  return locks;
}

std::shared_ptr<FileLock::Shared> find_held(dev_t dev, ino_t ino) {
  auto& locks = held_locks();
  std::shared_ptr<FileLock::Shared> found;
  for (size_t i = 0; i < locks.size();) {
    std::shared_ptr<FileLock::Shared> s = locks[i].lock();
    if (!s) {
      // The last entry fills the gap left by an expired one, so i stays put and the moved entry is
      // looked at next.
      locks[i] = locks.back();
      locks.pop_back();
      continue;
    }
    // In a forked child the inherited records carry the parent's pid and do not match, so the
    // child opens and locks for itself.
    if (s->dev == dev && s->ino == ino && s->owner == ::getpid()) found = s;
    ++i;
  }
  return found;
}

void sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  // The remainder keeps tv_nsec below one second, as nanosleep demands: 1500 ms becomes 1 s and
  // 500000000 ns.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  ::nanosleep(&ts, nullptr);
}

int64_t now_ms() {
  // The monotonic clock keeps a change of the system time from stretching or cutting short a wait.
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes the lock on fd, waiting a bounded time: 0 or OWLERR_FILE_WRITELOCKED.
int32_t take_lock(const KeyDbContext& context, int fd, bool exclusive,
                  std::string_view keyring_path) {
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const int64_t deadline = now_ms() + (context.lock_wait_ms < 0 ? 0 : context.lock_wait_ms);
  bool told = false;
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    if (now_ms() >= deadline) break;
    if (!told) {
      keydb_notice(context, 0,
                   "Waiting for another run to finish with the keyring " +
                       std::string(keyring_path) + "...");
      told = true;
    }
    sleep_ms(50);
    // An interrupt or termination ends the wait (and the run): nothing is held yet.
    run_read_interrupt_check();
  }
  keydb_notice(
      context, OWLERR_FILE_WRITELOCKED,
      "The keyring " + std::string(keyring_path) +
          " is in use by another run; it was left as it is. Try again when that run has ended.");
  return OWLERR_FILE_WRITELOCKED;
}

}  // namespace

FileLock::~FileLock() = default;
bool FileLock::exclusive() const { return shared_->exclusive; }
const std::string& FileLock::path() const { return shared_->path; }

std::string keyring_lock_path(std::string_view keyring_path) {
  return keyring_helper_stem(keyring_path) + ".lck";
}

Result<std::shared_ptr<FileLock>> lock_keyring(const KeyDbContext& context,
                                               std::string_view keyring_path, bool exclusive) {
  using R = Result<std::shared_ptr<FileLock>>;
  try {
    std::string path = keyring_lock_path(keyring_path);
    int fd;
    do {
      // Without delay: a FIFO put in its place must not hold the open up. A reader
      // never creates the lock file: a keyring nobody has written needs no lock.
      const int create = exclusive ? O_CREAT : 0;
      fd = ::open(path.c_str(), O_RDONLY | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      if (!exclusive) return std::shared_ptr<FileLock>();  // a reader goes on unlocked
      keydb_notice(context, OWLERR_NO_FILE,
                   "Cannot create the lock file " + path + " for the keyring " +
                       std::string(keyring_path) + ": " + std::strerror(err));
      return R::failure(OWLERR_NO_FILE);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      keydb_notice(context, OWLERR_NO_FILE, "The lock file " + path + " is not a regular file.");
      return R::failure(OWLERR_NO_FILE);
    }
    std::shared_ptr<FileLock::Shared> s = find_held(st.st_dev, st.st_ino);
    if (s) {
      ::close(fd);
      if (exclusive && !s->exclusive) {
        // Another holder in this process reads only: the lock becomes exclusive.
        const int32_t rc = take_lock(context, s->fd, true, keyring_path);
        if (rc < 0) return R::failure(rc);
        s->exclusive = true;
      }
    } else {
      if (!exclusive) {
        // A reader never waits: while a writer holds the keyring it reads what was last
        // committed (a commit replaces the file by rename, so the file it has open stays
        // whole).
        int r;
        do {
          r = ::flock(fd, LOCK_SH | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
          ::close(fd);
          return std::shared_ptr<FileLock>();
        }
      }
      s = std::make_shared<FileLock::Shared>();
      s->fd = fd;
      s->dev = st.st_dev;
      s->ino = st.st_ino;
      s->path = path;
      s->owner = ::getpid();
      if (exclusive) {
        const int32_t rc = take_lock(context, fd, true, keyring_path);
        if (rc < 0) return R::failure(rc);
      }
      s->exclusive = exclusive;
      held_locks().push_back(s);
    }
    return std::shared_ptr<FileLock>(new FileLock(std::move(s)));
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
}

}  // namespace owl

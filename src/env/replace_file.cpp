/*
 * Writes new contents to a temporary file beside the target, because a rename cannot cross file
 * systems, and swaps it in only when every step before has succeeded. The overload for bytes hands
 * its write loop to the general one.
 */
#include "env/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace owl {

namespace {

void sync_directory_of(const std::string& path) {
  const std::string_view full(path);
  const size_t slash = full.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "."
                          : slash == 0                     ? "/"
                                                           : std::string(full.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

bool replace_file(const std::string& path, mode_t mode, const std::function<bool(int fd)>& write) {
  // mkostemp creates the file O_EXCL and owner-only; the mode is given once it is written.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The data is synced before the rename, so the name cannot come to stand for contents not yet on
  // disk.
  bool ok = write(fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // step.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    // A failed directory sync does not change the result, as the new file is already in place.
    sync_directory_of(path);
    return true;
  }
  (void)::unlink(temp.c_str());
  return false;
}

bool replace_file(const std::string& path, mode_t mode, std::span<const char> bytes) {
  return replace_file(path, mode, [bytes](int fd) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as a failure too, or the loop could spin without progress.
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  });
}

}  // namespace owl

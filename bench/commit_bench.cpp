// Committing a keyring: rewriting the synthetic keyring of 2,000 keys and about 4,500
// certifications through the keyring-file backend (fetch every packet back, write the
// temporary file, sync it, link the backup, rename, sync the directory), against the
// floor the file system sets: the same bytes written, synced, linked and renamed in
// one go.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_keyring.h"
#include "keydb/keydb_backend.h"

namespace {

std::string make_dir() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/owl-commit-bench-XXXXXX";
  return ::mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

bool write_all(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    // write may take fewer bytes than asked, so the loop goes on from off; zero or a negative
    // result ends it as a failure.
    const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void commit_2000_owl(benchmark::State& state) {
  const auto& ring = owl::bench::synthetic_ring_2000();
  const std::string dir = make_dir();
  const std::string path = dir + "/pubring.pkr";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !write_all(fd, ring.bytes)) {
      state.SkipWithError("cannot write the keyring");
      return;
    }
    ::close(fd);
  }
  {
    // The pool is declared before the database and so is destroyed after it. The block ends both
    // before the directory is removed.
    owl::RingPool pool;
    owl::KeyringOpenFlags flags;
    flags.trusted = true;
    flags.writable = true;
    auto db = owl::open_keyring_backend(pool, path, flags);
    // A database with changes already pending is refused, so the rounds measure only the change
    // made in the loop.
    if (!db.ok() || (*db)->is_dirty()) {
      state.SkipWithError("the keyring did not open cleanly");
      return;
    }
    owl::RingObject* key = pool.keys();
    for (auto _ : state) {
      // The key is reported as changed before each commit, so that every round has something to
      // write.
      if ((*db)->changed(key) != 0 || (*db)->commit() != 0) {
        state.SkipWithError("commit failed");
        break;
      }
    }
    state.counters["keys"] = static_cast<double>(ring.keys);
    state.counters["certifications"] = static_cast<double>(ring.certifications);
    state.counters["keyring_MB"] = static_cast<double>(ring.bytes.size()) / 1e6;
  }
  std::filesystem::remove_all(dir);
}

void commit_2000_ref(benchmark::State& state) {
  const auto& ring = owl::bench::synthetic_ring_2000();
  const std::string dir = make_dir();
  const std::string path = dir + "/pubring.pkr", temp = dir + "/pubring.pg0", bak = dir + "/pubring.bak";
  ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  for (auto _ : state) {
    // O_EXCL demands that the temporary name be free; the rename of the round before has taken it
    // away.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // The data is synced before the rename, so the final name does not come to stand for bytes
    // that are not yet on disk.
    bool ok = fd >= 0 && write_all(fd, ring.bytes) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(bak.c_str());
    // link fails on an existing name, hence the unlink before it. The backup name keeps the old
    // file reachable when rename replaces the path. In the first round that old file is the empty
    // one made above.
    ok = ok && ::link(path.c_str(), bak.c_str()) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // Syncing the directory makes the new names themselves durable, which syncing the file does
    // not.
    ok = ok && d >= 0 && ::fsync(d) == 0;
    if (d >= 0) ::close(d);
    if (!ok) {
      state.SkipWithError("file system failure");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(commit_2000_owl)->Name("commit_2000/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(commit_2000_ref)->Name("commit_2000/ref")->Unit(benchmark::kMillisecond);

}  // namespace

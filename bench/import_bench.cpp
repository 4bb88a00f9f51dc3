// Adding keys from an armored key file to an empty keyring, as owlk -a does it: the file
// read and decoded into key packets (armor, then the packets), opened as an untrusted
// database, added to the default keyrings, every new signature checked, trust computed
// and the keyrings committed. The synthetic keys' signatures are random and verify bad,
// which costs the same. The reference is the floor of the same work without a key
// database: the armor decoded by OpenSSL and the packets written, synced and renamed into
// place.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_keyring.h"
#include "env/env.h"
#include "exchange/key_import.h"
#include "keydb/key_db.h"

namespace {

std::string make_dir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal. Failure gives an empty string.
  char tmpl[] = "/tmp/owl-import-bench-XXXXXX";
  return ::mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

bool write_file(const std::string& path, std::span<const uint8_t> b) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
  // leaves off short of the size, which skips the fsync and returns false.
  while (off < b.size()) {
    const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  const bool ok = off == b.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The inputs of one benchmark run; an empty key_file means that preparation failed.
struct ImportCase {
  std::string dir, key_file;
  size_t keys = 0, certifications = 0;
};

ImportCase prepare(size_t keys) {
  ImportCase c;
  // Made without trust packets, as a key file has none.
  const owl::bench::SyntheticRing ring = owl::bench::make_synthetic_ring(keys, false);
  c.keys = ring.keys;
  c.certifications = ring.certifications;
  c.dir = make_dir();
  c.key_file = c.dir + "/keys.asc";
  const std::vector<uint8_t> text = owl::bench::armored_block(ring.bytes);
  if (text.empty() || !write_file(c.key_file, std::span(text.data(), text.size()))) {
    c.key_file.clear();
  }
  return c;
}

void import_owl(benchmark::State& state, size_t keys) {
  ImportCase c = prepare(keys);
  if (c.key_file.empty()) {
    state.SkipWithError("cannot write the key file");
    return;
  }
  owl::Env* env = owl::env_create();
  const std::string pub = c.dir + "/pubring.pkr", sec = c.dir + "/secring.skr";
  for (auto _ : state) {
    // Each pass must start with no keyrings, or the keys would already be there and new_keys would
    // fall short. The clean-up, backups included, is kept out of the measured time.
    state.PauseTiming();
    std::filesystem::remove(pub);
    std::filesystem::remove(sec);
    std::filesystem::remove(c.dir + "/pubring.bak");
    std::filesystem::remove(c.dir + "/secring.bak");
    state.ResumeTiming();
    // Declared before the database and the imported set, so it is destroyed after both.
    owl::RingPool pool;
    auto db = owl::keydb_open_default(pool, pub, sec);
    // If the keyrings did not open, their error code becomes the import result, so the one test
    // below covers both failures.
    auto imported = db.ok() ? owl::import_key_file(pool, c.key_file, env)
                            : owl::Result<owl::Ref<owl::KeySet>>::failure(db.code());
    if (!imported.ok() || (*imported)->count() != keys) {
      state.SkipWithError("the key file did not import");
      break;
    }
    owl::MergeSummary summary;
    // The steps run in this order and stop at the first failure: add, check the signatures,
    // commit. Requiring new_keys to equal keys shows that each key was added as new.
    if (owl::import_add_keys(db->get(), imported->get(), &summary) != 0 || summary.new_keys != keys ||
        (*db)->db()->check(false) != 0 || (*db)->db()->commit() != 0) {
      state.SkipWithError("adding the keys failed");
      break;
    }
  }
  state.counters["keys"] = static_cast<double>(c.keys);
  state.counters["certifications"] = static_cast<double>(c.certifications);
  // Read while the file still exists, before the directory is removed below; in units of 1,000,000
  // bytes.
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(c.key_file)) / 1e6;
  owl::env_free(env);
  std::filesystem::remove_all(c.dir);
}

void import_ref(benchmark::State& state, size_t keys) {
  ImportCase c = prepare(keys);
  if (c.key_file.empty()) {
    state.SkipWithError("cannot write the key file");
    return;
  }
  // The temporary file lies in the same directory, so rename can put it in place in one step
  // without copying across file systems.
  const std::string pub = c.dir + "/pubring.pkr", temp = c.dir + "/pubring.pg0";
  for (auto _ : state) {
    std::FILE* f = std::fopen(c.key_file.c_str(), "rb");
    std::string text;
    char buf[65536];
    for (size_t n; f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    if (f != nullptr) std::fclose(f);
    // The radix-64 text lies between the blank line that ends the armor headers and the line
    // starting with '=', which holds the checksum.
    const size_t begin = text.find("\n\n"), end = text.find("\n=", begin);
    std::string b64;
    for (size_t i = begin + 2; i < end; ++i) {
      // EVP_DecodeBlock wants one unbroken run of characters, so the line ends are taken out
      // first.
      if (text[i] != '\n') b64.push_back(text[i]);
    }
    // Four characters decode to three bytes, so a buffer as long as the text is large enough:
    // 4,000 characters need 3,000 bytes.
    std::vector<uint8_t> packets(b64.size());
    const int n = EVP_DecodeBlock(packets.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n <= 0 || !write_file(temp, std::span(packets.data(), static_cast<size_t>(n))) ||
        ::rename(temp.c_str(), pub.c_str()) != 0) {
      state.SkipWithError("decoding or writing failed");
      break;
    }
  }
  std::filesystem::remove_all(c.dir);
}

void import_2000_owl(benchmark::State& state) { import_owl(state, 2000); }
void import_2000_ref(benchmark::State& state) { import_ref(state, 2000); }
void import_20000_owl(benchmark::State& state) { import_owl(state, 20000); }
void import_20000_ref(benchmark::State& state) { import_ref(state, 20000); }

BENCHMARK(import_2000_owl)->Name("import_2000/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(import_2000_ref)->Name("import_2000/ref")->Unit(benchmark::kMillisecond);
// The pass count is fixed at two here; the other three leave it to the library.
BENCHMARK(import_20000_owl)->Name("import_20000/owl")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(import_20000_ref)->Name("import_20000/ref")->Unit(benchmark::kMillisecond);

}  // namespace

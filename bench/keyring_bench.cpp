// Reading a large public keyring: 10,000 version 4 RSA keys, each with one user ID, a
// self-signature and nine certifications by other keys of the ring (100,000 signatures).
// Reports the read throughput and what the pool keeps per object.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_keyring.h"
#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

using owl::bench::put16;
using owl::bench::put32;
using owl::bench::put_packet;

// Builds one synthetic keyring in memory and times how fast owl parses it, first from memory and
// then from a file through two kinds of byte source. make_ring lays out the packets, the_ring
// keeps the result for the whole process, and ring_file writes the same bytes to disk once. The
// benchmarks fetch the ring before their loops, so building it is not timed. Each iteration parses
// into a new pool, and a run counts only if the reader returns a file with a zero code and no
// troubles.
struct Ring {
  Bytes bytes;
  size_t keys = 0, sigs = 0;
};

// All key bodies and key IDs are made before the first packet is written, because a certification
// may name a signer that stands later in the ring. The signature values are random numbers, so the
// ring is well formed for the reader but its signatures would not verify.
Ring make_ring(size_t keys, size_t certs_per_key) {
  std::mt19937_64 rng(42);
  auto random_mpi = [&](Bytes& b, size_t bits) {
    // The length prefix counts bits, so the top bit of the first byte is set to make that count
    // exact. For 1024 bits this gives 2 + 128 bytes. bits must be a nonzero multiple of 8.
    put16(b, bits);
    const size_t start = b.size();
    for (size_t i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(rng()));
    b[start] |= 0x80;
    b.back() |= 1;
  };
  std::vector<Bytes> bodies(keys);
  std::vector<std::array<uint8_t, 8>> ids(keys);
  for (size_t i = 0; i < keys; ++i) {
    Bytes& k = bodies[i];
    k.push_back(4);
    put32(k, 0x5A000000u + static_cast<uint32_t>(i));
    k.push_back(1);
    random_mpi(k, 1024);
    // The public exponent 65537 is 0x010001, which has 17 significant bits in three bytes.
    put16(k, 17);
    k.insert(k.end(), {0x01, 0x00, 0x01});
    ids[i] = owl::bench::v4_key_id(k);
  }
  auto signature = [&](uint8_t type, size_t signer, uint32_t created) {
    Bytes s = owl::bench::v4_sig_head(type, 1, created, ids[signer]);
    // These two bytes stand where a version 4 signature carries the start of its digest. They can
    // be constant because nothing here checks the signatures.
    s.push_back(0x12);
    s.push_back(0x34);
    random_mpi(s, 1024);
    return s;
  };
  Ring ring;
  for (size_t i = 0; i < keys; ++i) {
    put_packet(ring.bytes, 6, bodies[i]);
    std::string uid = "Key Holder " + std::to_string(i) + " <holder" + std::to_string(i) + "@example.org>";
    put_packet(ring.bytes, 13, Bytes(uid.begin(), uid.end()));
    put_packet(ring.bytes, 2, signature(0x13, i, 0x5A100000u + static_cast<uint32_t>(i)));
    ++ring.sigs;
    for (size_t c = 0; c < certs_per_key; ++c) {
      put_packet(ring.bytes, 2, signature(0x10, rng() % keys, 0x5B000000u + static_cast<uint32_t>(rng() % 1000000)));
      ++ring.sigs;
    }
  }
  ring.keys = keys;
  return ring;
}

const Ring& the_ring() {
  static const Ring ring = make_ring(10000, 9);
  return ring;
}

void keyring_read_owl(benchmark::State& state) {
  const Ring& ring = the_ring();
  size_t objects = 0, structure = 0, names = 0;
  for (auto _ : state) {
    // Declared inside the loop, so each pass starts empty, and the teardown of the pool is part of
    // the measured time.
    owl::RingPool pool;
    owl::MemoryByteSource src(ring.bytes);
    int32_t rc = 0;
    owl::RingFile* f = owl::open_ring_file(pool, &src, true, &rc);
    if (f == nullptr || rc != 0 || f->troubles() != nullptr) {
      state.SkipWithError("the keyring did not read cleanly");
      return;
    }
    // The counters are read with the clock stopped. Each pass overwrites them, and the last one is
    // reported.
    state.PauseTiming();
    objects = pool.object_count();
    structure = pool.structure_bytes();
    names = f->strings().bytes_held();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ring.bytes.size()));
  state.counters["keyring_MB"] = static_cast<double>(ring.bytes.size()) / 1e6;
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["bytes_per_object"] = static_cast<double>(structure) / static_cast<double>(objects);
  state.counters["userid_cache_bytes"] = static_cast<double>(names);
}

BENCHMARK(keyring_read_owl)->Name("keyring_read/owl")->Unit(benchmark::kMillisecond);

// The same keyring read from a file: ours reads through the descriptor and a buffer of
// its own (wiped), the reference through a buffered C stream.
class StdioByteSource final : public owl::ByteSource {
 public:
  // Takes ownership of the stream and closes it in the destructor, so the caller must not close
  // it.
  explicit StdioByteSource(std::FILE* f) : f_(f) {}
  ~StdioByteSource() override { std::fclose(f_); }
  size_t read(std::span<uint8_t> out) override { return std::fread(out.data(), 1, out.size(), f_); }
  int64_t tell() override { return std::ftell(f_); }
  int32_t seek(int64_t p) override { return std::fseek(f_, static_cast<long>(p), SEEK_SET) == 0 ? 0 : -1; }
  bool error() const override { return std::ferror(f_) != 0; }
  void clear_error() override { std::clearerr(f_); }
  bool at_end() const override { return std::feof(f_) != 0; }

 private:
  std::FILE* f_;
};

const std::string& ring_file() {
  static const std::string path = [] {
    std::string p = "/tmp/owl_keyring_bench.pkr";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(the_ring().bytes.data(), 1, the_ring().bytes.size(), f);
      std::fclose(f);
    }
    return p;
  }();
  return path;
}

// The source is chosen at compile time, so the timed loop is otherwise the same for both. Opening
// and closing the file are timed too. A stream that cannot be opened leaves src null, which
// becomes a null f and ends the run with an error.
template <bool kOurs>
void keyring_read_file(benchmark::State& state) {
  const std::string& path = ring_file();
  for (auto _ : state) {
    owl::RingPool pool;
    std::unique_ptr<owl::ByteSource> src;
    if constexpr (kOurs) {
      src = owl::FileByteSource::open(path.c_str());
    } else if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      src = std::make_unique<StdioByteSource>(f);
    }
    int32_t rc = 0;
    owl::RingFile* f = src ? owl::open_ring_file(pool, src.get(), true, &rc) : nullptr;
    if (f == nullptr || rc != 0 || f->troubles() != nullptr) {
      state.SkipWithError("the keyring file did not read cleanly");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * the_ring().bytes.size()));
}

BENCHMARK(keyring_read_file<true>)->Name("keyring_read_file/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(keyring_read_file<false>)->Name("keyring_read_file/ref")->Unit(benchmark::kMillisecond);

}  // namespace

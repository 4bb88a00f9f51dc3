// Listing the synthetic keyring of 2,000 keys (each with a user ID, its self-signature and
// one or two certifications by other keys) into memory, once the keyring is open: the
// short form of owlk -l and the long form of -ll, ordered by user ID as the list command
// orders them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_keyring.h"
#include "frontend/key_report.h"
#include "keydb/key_db.h"
#include "keydb/ring_pool.h"

namespace {

namespace fs = std::filesystem;

struct OpenRing {
  owl::RingPool pool;
  owl::Ref<owl::KeySet> set;
  fs::path dir;
  int32_t code = 0;

  OpenRing() {
    const owl::bench::SyntheticRing& ring = owl::bench::synthetic_ring_2000();
    char tmpl[] = "/tmp/owl-list-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      code = -1;
      return;
    }
    dir = tmpl;
    const fs::path file = dir / "pubring.pkr";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(ring.bytes.data()), std::streamsize(ring.bytes.size()));
    auto opened = owl::keydb_open_keyrings(pool, file.string(), "", owl::KeyringsOpenFlags{});
    if (!opened.ok()) {
      code = opened.code();
      return;
    }
    set = std::move(*opened);
  }
  ~OpenRing() {
    set.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

OpenRing& open_ring() {
  static OpenRing ring;
  return ring;
}

void list_owl(benchmark::State& state, int mode) {
  OpenRing& ring = open_ring();
  if (!ring.set) {
    state.SkipWithError("the keyring could not be opened");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = owl::KeyList::create(ring.set.get(), owl::KeyOrder::user_id_ascending);
    if (!list.ok()) {
      state.SkipWithError("no key list");
      return;
    }
    std::string out;
    owl::report_keys(out, (*list)->keys(), nullptr, mode);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}

void list_2000_owl(benchmark::State& state) { list_owl(state, owl::kReportShort); }
void list_long_2000_owl(benchmark::State& state) { list_owl(state, owl::kReportLong); }

}  // namespace

BENCHMARK(list_2000_owl)->Name("list_2000/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(list_long_2000_owl)->Name("list_long_2000/owl")->Unit(benchmark::kMillisecond);

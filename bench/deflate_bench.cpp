// Compression: our Deflation and Inflation modules against zlib (raw deflate, the same
// level and the same input) in the same process. The input is 1 MiB of English text: the
// lines of the message catalogue in a shuffled order.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/deflate.h"
#include "pipeline/inflate.h"
#include "pipeline/pipe_module.h"

namespace {

constexpr size_t kMiB = 1 << 20;

const std::vector<uint8_t>& text() {
  static const std::vector<uint8_t> data = [] {
    std::ifstream in(OWL_TEST_DATA_DIR "/../../data/lang50.txt");
    std::vector<std::string> lines;
    // getline drops the line end, so it is put back to keep the text as it was.
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    // The loop below needs at least one line: with none, v would not grow and the loop would not
    // end. A file that cannot be opened also ends up here.
    if (lines.empty()) lines.push_back("no catalogue found\n");
    // The seed is fixed, but the standard leaves open how shuffle uses the generator, so the order
    // can differ between standard libraries. Both sides of a run still get the same text.
    std::mt19937 rng(1);
    std::vector<uint8_t> v;
    while (v.size() < kMiB) {
      // Each pass over the catalogue gets a new order, so the text is not one block repeated. The
      // final resize may cut the last line short.
      std::shuffle(lines.begin(), lines.end(), rng);
      for (const std::string& l : lines) v.insert(v.end(), l.begin(), l.end());
    }
    v.resize(kMiB);
    return v;
  }();
  return data;
}

// Counts what reaches the end of the chain.
class CountSink final : public owl::PipeModule {
 public:
  // Keeps a reference, so the counter must outlive the chain. The callers declare it outside their
  // loops, and it adds up over all rounds.
  explicit CountSink(size_t& total) : PipeModule(0, "count"), total_(total) {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    total_ += bytes.size();
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(owl::PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  size_t& total_;
};

std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t>& in, int level) {
  z_stream z{};
  // Window bits of -15 mean a 32 KiB window and raw deflate, with no zlib header or checksum. The
  // inflating side must pass the same value.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound comes after the init call because it depends on the stream's settings. With that
  // much room a single Z_FINISH call can complete the stream.
  std::vector<uint8_t> out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void inflate_owl(benchmark::State& state) {
  // Both inflate benchmarks unpack a stream made by zlib at level 6, so they read the same bytes.
  const auto packed = zlib_deflate(text(), 6);
  size_t total = 0;
  for (auto _ : state) {
    std::unique_ptr<owl::PipeModule> head = std::make_unique<CountSink>(total);
    owl::create_inflate(&head);
    int32_t e = 0;
    head->write(packed, e);
    // The result of sizeAdvise(0) is checked as well, since an error may show only when the input
    // is ended.
    if (e != 0 || head->sizeAdvise(0) != 0) state.SkipWithError("inflate failed");
  }
  // Total covers all rounds. The check catches output that is too short or too long although no
  // call reported an error.
  if (total != text().size() * state.iterations()) state.SkipWithError("wrong length");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void inflate_ref(benchmark::State& state) {
  const auto packed = zlib_deflate(text(), 6);
  std::vector<uint8_t> out(65536);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    int r = Z_OK;
    // Each turn overwrites the same 64 KiB; 1 MiB fills it 16 times. Z_OK means there is more to
    // do, and the stream's end or an error leaves the loop for the test below.
    while (r == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
    }
    if (r != Z_STREAM_END || z.total_out != kMiB) state.SkipWithError("zlib inflate failed");
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void deflate_owl(benchmark::State& state) {
  size_t total = 0;
  for (auto _ : state) {
    std::unique_ptr<owl::PipeModule> head = std::make_unique<CountSink>(total);
    owl::create_deflate(&head, 6);
    int32_t e = 0;
    head->write(text(), e);
    if (e != 0 || head->sizeAdvise(0) != 0) state.SkipWithError("deflate failed");
  }
  // Packed size over original size, averaged over the rounds: 0.25 would mean a quarter of the
  // input. deflate_ref works it out the same way, so the two can be compared.
  state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(state.iterations() * kMiB);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void deflate_ref(benchmark::State& state) {
  size_t total = 0;
  // The time includes allocating the output vector and setting up the stream, as zlib_deflate does
  // both on each call.
  for (auto _ : state) total += zlib_deflate(text(), 6).size();
  state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(state.iterations() * kMiB);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

}  // namespace

BENCHMARK(inflate_owl)->Name("inflate_1MiB/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(inflate_ref)->Name("inflate_1MiB/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(deflate_owl)->Name("deflate_6_1MiB/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(deflate_ref)->Name("deflate_6_1MiB/ref")->Unit(benchmark::kMillisecond);

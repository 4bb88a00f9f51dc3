// The armor writer over 1 MiB of packet data: radix-64 lines, CRC-24 and the queue to the
// tail, ending in a Dev Null. No reference runs beside it; the target is a throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/armor_writer.h"
#include "pipeline/dev_null.h"

namespace {

constexpr size_t kMiB = 1 << 20;

const std::vector<uint8_t>& packets() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kMiB);
    uint32_t x = 2440;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    v[0] = 0x99;  // a public-key packet header
    return v;
  }();
  return data;
}

void armor_1MiB(benchmark::State& state) {
  const auto& data = packets();
  // Written in the 16 KiB chunks a file reader hands on.
  constexpr size_t kChunk = 16384;
  for (auto _ : state) {
    std::unique_ptr<owl::PipeModule> head;
    owl::create_dev_null(&head);
    if (owl::create_armor_writer(&head, nullptr, 3, nullptr, nullptr, 0, owl::kArmorAuto) == nullptr) {
      state.SkipWithError("no armor writer");
      return;
    }
    for (size_t done = 0; done < data.size(); done += kChunk) {
      int32_t error = 0;
      head->write(std::span<const uint8_t>(data).subspan(done, kChunk), error);
    }
    benchmark::DoNotOptimize(head->sizeAdvise(0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(armor_1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

// The armor parser over 1 MiB of armored packet data (one literal packet, opened into a
// Dev Null), and key reading: the armor parser, message parser and annotation reader
// over an armored keyring of 2,000 keys, their key packets collected in memory. No
// reference runs beside them; the targets are a throughput and a time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_keyring.h"
#include "env/env.h"
#include "env/ui_callbacks.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/armor_writer.h"
#include "pipeline/dev_null.h"
#include "pipeline/write_memory.h"

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kChunk = 16384;  // what a file reader hands on

// Each create call puts its module in front of the chain, so the memory sink is made first and the
// writer second. The memory pointer only looks into a chain that head owns, which is why the total
// is asked for before head.reset().
std::vector<uint8_t> armor(const std::vector<uint8_t>& data) {
  // Radix-64 makes 4 characters of 3 bytes, so at the sizes used here twice the input leaves room
  // for line ends and armor lines as well.
  std::vector<uint8_t> out(data.size() * 2);
  std::unique_ptr<owl::PipeModule> head;
  owl::PipeModule* memory = owl::create_write_memory(&head, out);
  owl::create_armor_writer(&head, nullptr, 3, nullptr, nullptr, 0, owl::kArmorAuto);
  int32_t error = 0;
  owl::write_all(*head, data, error);
  (void)head->sizeAdvise(0);
  uint32_t total = 0;
  (void)owl::annotate_query_u32(*memory, nullptr, owl::ANN_MEM_TOTAL, total);
  // The sink was given this buffer, so the chain goes before the vector is cut to the bytes really
  // written.
  head.reset();
  out.resize(total);
  return out;
}

const std::vector<uint8_t>& armored_literal() {
  static const std::vector<uint8_t> text = [] {
    // 0xAE is 0x80 | 11 << 2 | 2. The bytes from 'b' on are the binary format mark, an empty file
    // name and a zero date.
    std::vector<uint8_t> packet = {0xAE, 0, 0, 0, 0, 'b', 0, 0, 0, 0, 0};  // tag 11, 4-byte length
    uint32_t body = static_cast<uint32_t>(kMiB - packet.size());
    packet[1] = static_cast<uint8_t>(body >> 24);
    packet[2] = static_cast<uint8_t>(body >> 16);
    packet[3] = static_cast<uint8_t>(body >> 8);
    packet[4] = static_cast<uint8_t>(body);
    uint32_t x = 2440;
    while (packet.size() < kMiB) {
      // A fixed seed gives the same bytes on each run. Bits 16 to 23 are taken because the low
      // bits of such a generator repeat after short periods.
      x = x * 1103515245u + 12345u;
      packet.push_back(static_cast<uint8_t>(x >> 16));
    }
    return armor(packet);
  }();
  return text;
}

void feed(owl::PipeModule& head, const std::vector<uint8_t>& text) {
  for (size_t done = 0; done < text.size(); done += kChunk) {
    int32_t error = 0;
    // The last chunk is cut to what is left, as subspan must not reach past the end.
    head.write(std::span<const uint8_t>(text).subspan(done, std::min(kChunk, text.size() - done)), error);
  }
  benchmark::DoNotOptimize(head.sizeAdvise(0));
}

void dearmor_1MiB(benchmark::State& state) {
  const auto& text = armored_literal();
  owl::EnvHandle env(owl::env_create());
  for (auto _ : state) {
    std::unique_ptr<owl::PipeModule> head;
    owl::create_dev_null(&head);
    if (owl::create_armor_parser(&head, env.get(), nullptr, nullptr, nullptr) == nullptr) {
      state.SkipWithError("no armor parser");
      return;
    }
    feed(*head, text);
  }
  // Counts the decoded 1 MiB and not the longer armored text; parse_keyfile_2000 counts its
  // armored input instead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

struct Collected {
  std::vector<uint8_t> buffer;
};

int32_t decide_open(owl::UiContext*, int32_t) { return owl::COMMIT_OPEN; }
// The buffer comes in through the context's user pointer, so the Collected object must outlive
// each chain that opens it.
int32_t open_memory(owl::UiContext* ctx, std::unique_ptr<owl::PipeModule>* slot, int32_t, const char*) {
  auto* c = static_cast<Collected*>(ctx->user);
  return owl::create_write_memory(slot, c->buffer) != nullptr ? 0 : owl::OWLERR_NOMEM;
}

void parse_keyfile_2000(benchmark::State& state) {
  static const std::vector<uint8_t> text = armor(owl::bench::synthetic_ring_2000().bytes);
  owl::EnvHandle env(owl::env_create());
  Collected collected;
  // Sized to the exact ring, since the comparison below covers length as well as content.
  collected.buffer.resize(owl::bench::synthetic_ring_2000().bytes.size());
  owl::UiContext ctx;
  ctx.user = &collected;
  owl::UiCallbacks callbacks;
  callbacks.decide = decide_open;
  callbacks.open_output = open_memory;
  {
    // One run first: the keyring's packets must come out whole.
    std::unique_ptr<owl::PipeModule> head;
    // If no reader can be made the buffer keeps its zeros, and the comparison below fails for that
    // case too.
    if (owl::create_armor_reader(&head, env.get(), nullptr, &callbacks, &ctx) != nullptr) feed(*head, text);
    if (collected.buffer != owl::bench::synthetic_ring_2000().bytes) {
      state.SkipWithError("the key packets did not come out whole");
      return;
    }
  }
  for (auto _ : state) {
    std::unique_ptr<owl::PipeModule> head;
    if (owl::create_armor_reader(&head, env.get(), nullptr, &callbacks, &ctx) == nullptr) {
      state.SkipWithError("no armor reader");
      return;
    }
    feed(*head, text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(dearmor_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(parse_keyfile_2000)->Unit(benchmark::kMillisecond);

}  // namespace

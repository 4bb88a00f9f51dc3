// Signing and verifying streams: 1 GiB of data through the stages owls and owlv run it
// through, in memory (no disk). sign_1GiB_stream: the digest and the literal packet of a
// signed message (partial body lengths) into nothing. verify_1GiB_stream: a signed
// message (one-pass signature, literal data in partial pieces, signature) through the
// message parser and the annotation reader to the digest of its signature. The /ref of
// each is OpenSSL's SHA-256 over the same data, the work that cannot be avoided.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/hash.h"
#include "crypto/sha2.h"
#include "env/env.h"
#include "env/ui_callbacks.h"
#include "pipeline/literal_packet.h"
#include "pipeline/annotation.h"
#include "pipeline/annotation_reader.h"
#include "pipeline/dev_null.h"
#include "pipeline/hash_module.h"
#include "pipeline/message_parser.h"

namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 16;

const std::vector<uint8_t>& chunk() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kChunk);
    uint32_t x = 2463534242u;
    for (auto& b : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return d;
  }();
  return data;
}

void write_all_or_fail(owl::PipeModule& m, std::span<const uint8_t> bytes, benchmark::State& state) {
  int32_t error = 0;
  owl::write_all(m, bytes, error);
  if (error != 0) state.SkipWithError("the pipeline refused the data");
}

void sign_owl(benchmark::State& state) {
  const auto& data = chunk();
  const uint8_t fields[] = {'b', 0, 0, 0, 0, 0};
  for (auto _ : state) {
    owl::HashContext digest(owl::kSha256Desc);
    std::unique_ptr<owl::PipeModule> head;
    if (owl::create_dev_null(&head) == nullptr || owl::create_literal_packet(&head, fields) == nullptr ||
        owl::create_hash_module(&head, digest) == nullptr) {
      state.SkipWithError("no pipeline");
      return;
    }
    for (size_t done = 0; done < kTotal; done += kChunk) write_all_or_fail(*head, data, state);
    if (head->sizeAdvise(0) != 0) state.SkipWithError("the pipeline failed at the end");
    head.reset();
    benchmark::DoNotOptimize(digest.final().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// A signed message's framing around the data: a one-pass signature, a literal packet whose
// body comes in partial pieces of 64 KiB (the last one with a definite length), then a
// version 4 signature over SHA-256.
struct Counts {
  int checked = 0;
};

owl::UiCallbacks reader_callbacks() {
  owl::UiCallbacks cb;
  cb.decide = [](owl::UiContext*, int32_t scope) -> int32_t {
    return scope == owl::ANN_LITERAL_BEGIN ? owl::COMMIT_OPEN : owl::COMMIT_NEST;
  };
  cb.open_output = [](owl::UiContext*, std::unique_ptr<owl::PipeModule>* slot, int32_t, const char*) -> int32_t {
    return owl::create_dev_null(slot) != nullptr ? 0 : -1;
  };
  cb.check_signature = [](owl::UiContext* ctx, const owl::PacketListEntry*, std::span<const uint8_t>) -> int32_t {
    ++static_cast<Counts*>(ctx->user)->checked;
    return 0;
  };
  return cb;
}

void verify_owl(benchmark::State& state) {
  const auto& data = chunk();
  static const uint8_t kOnePass[] = {0x90, 13, 3, 0, 8, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1};
  static const uint8_t kLiteralStart[] = {0xCB, 0xF0, 'b', 0, 0, 0, 0, 0};  // 2^16 in the first piece
  static const uint8_t kSignature[] = {0x88, 20, 4, 0, 1, 8, 0, 6, 5, 2, 0, 0, 0, 0,
                                       0, 10, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8};
  owl::EnvHandle env{owl::env_create()};
  const owl::UiCallbacks cb = reader_callbacks();
  for (auto _ : state) {
    Counts counts;
    owl::UiContext ctx;
    ctx.user = &counts;
    std::unique_ptr<owl::PipeModule> head;
    if (owl::create_annotation_reader(&head, env.get(), &cb, &ctx) == nullptr ||
        owl::create_message_parser(&head, env.get()) == nullptr) {
      state.SkipWithError("no pipeline");
      return;
    }
    write_all_or_fail(*head, kOnePass, state);
    // The literal body: its 6 field bytes, then the data, in pieces of 64 KiB announced
    // by the partial length 0xF0, and the rest as the last piece of a definite length.
    write_all_or_fail(*head, kLiteralStart, state);
    size_t body_left = kTotal + 6 - kChunk;  // after the first piece
    size_t offset = 0;                       // into the repeated chunk
    auto emit = [&](size_t n) {
      while (n > 0) {
        const size_t take = std::min(n, kChunk - offset);
        write_all_or_fail(*head, std::span<const uint8_t>(data.data() + offset, take), state);
        offset = (offset + take) % kChunk;
        n -= take;
      }
    };
    emit(kChunk - 6);
    const uint8_t partial = 0xF0;
    while (body_left > kChunk) {
      write_all_or_fail(*head, std::span<const uint8_t>(&partial, 1), state);
      emit(kChunk);
      body_left -= kChunk;
    }
    // The last piece (at most 64 KiB here): a five-byte length.
    const uint8_t last[5] = {0xFF, static_cast<uint8_t>(body_left >> 24), static_cast<uint8_t>(body_left >> 16),
                             static_cast<uint8_t>(body_left >> 8), static_cast<uint8_t>(body_left)};
    write_all_or_fail(*head, last, state);
    emit(body_left);
    write_all_or_fail(*head, kSignature, state);
    if (head->sizeAdvise(0) != 0) state.SkipWithError("the pipeline failed at the end");
    head.reset();
    if (counts.checked != 1) state.SkipWithError("the signature was not checked");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void sha256_ref(benchmark::State& state) {
  const auto& data = chunk();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (size_t done = 0; done < kTotal; done += kChunk) EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

BENCHMARK(sign_owl)->Name("sign_1GiB_stream/owl")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sha256_ref)->Name("sign_1GiB_stream/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(verify_owl)->Name("verify_1GiB_stream/owl")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sha256_ref)->Name("verify_1GiB_stream/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

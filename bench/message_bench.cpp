// Encrypted messages through the real pipeline, memory to memory: a 1 GiB stream written
// as literal data into integrity-protected AES-256 data (no compression), and the same
// message read back through the message parser and the annotation reader; against
// OpenSSL's AES-256-CFB over the same bytes (which leaves out the detection code's SHA-1).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/ui_callbacks.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_parser.h"
#include "pipeline/dev_null.h"
#include "pipeline/message_decrypt.h"
#include "pipeline/message_encrypt.h"
#include "pipeline/passphrase_list.h"
#include "pipeline/write_memory.h"

namespace {

// A whole number of chunks: 2^30 / 2^16 = 16384 writes. The loops step by full chunks, so a stream
// size that did not divide evenly would push more bytes than the throughput figure counts.
constexpr size_t kStream = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 16;
constexpr const char* kPhrase = "owlk bench";

// Built on the first call and shared afterwards. Byte i is (131 * i + 7) mod 256, giving 7, 138,
// 13 and so on; as 131 is odd, each run of 256 bytes holds every value once.
const std::vector<uint8_t>& chunk() {
  static const std::vector<uint8_t> c = [] {
    std::vector<uint8_t> v(kChunk);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return c;
}

/// Collects the message in memory.
class Collect final : public owl::PipeModule {
 public:
  // `out` is borrowed and must outlive the module; with null the bytes are accepted and dropped,
  // so encryption is timed without the cost of storing its result.
  explicit Collect(std::vector<uint8_t>* out) : PipeModule(0xBE7C0011, "Collect"), out_(out) {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (out_ != nullptr) out_->insert(out_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(owl::PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  std::vector<uint8_t>* out_;
};

/// One message of kStream bytes; into `out` when not null.
int32_t encrypt_stream(std::vector<uint8_t>* out) {
  // Declared before head, so it is destroyed after the stages built with its address.
  owl::DummyPool random;
  // The pipeline is built from its end backwards: each create call puts a stage in front of head,
  // so data enters the literal stage, then encryption, then Collect.
  std::unique_ptr<owl::PipeModule> head = std::make_unique<Collect>(out);
  owl::EncryptRequest request;
  request.passphrase = {reinterpret_cast<const uint8_t*>(kPhrase), std::char_traits<char>::length(kPhrase)};
  request.s2k_count = 65536;
  request.random = &random;
  int32_t e = 0;
  if (owl::create_encrypted_message(&head, request, &e) == nullptr) return e;
  if (owl::create_literal_stage(&head, 'b', "bench", 0, 0, &e) == nullptr) return e;
  for (size_t done = 0; done < kStream && e == 0; done += kChunk) owl::write_all(*head, chunk(), e);
  // The end of data is announced only after clean writes; an earlier error is returned instead.
  return e != 0 ? e : head->sizeAdvise(0);
}

void encrypt_owl(benchmark::State& state) {
  for (auto _ : state) {
    if (encrypt_stream(nullptr) != 0) state.SkipWithError("encryption failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void cfb_ref(benchmark::State& state, bool decrypt) {
  std::vector<uint8_t> buf = chunk();
  const std::vector<uint8_t> key(32, 0x5a), iv(16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  for (auto _ : state) {
    // Set up again for each iteration, so every pass starts from the same key and IV. CFB keeps
    // the length, which lets the updates below work in place, each pass running over the previous
    // one's output.
    EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data(), decrypt ? 0 : 1);
    for (size_t done = 0; done < kStream; done += kChunk) {
      EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    }
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

owl::SecKey* no_secret(void*, std::span<const uint8_t, 8>, uint8_t, std::array<uint8_t, 20>&) { return nullptr; }
int32_t phrases(void*, owl::PassphraseList& list) { return list.add(std::string_view(kPhrase)); }

void decrypt_owl(benchmark::State& state) {
  // Encrypted once, before the timed loop, and kept for later calls.
  static std::vector<uint8_t> message;
  if (message.empty()) {
    // Room for the data plus 1/64 of it (16 MiB) for packet framing, to spare Collect repeated
    // regrowth of a huge vector.
    message.reserve(kStream + kStream / 64);
    if (encrypt_stream(&message) != 0) {
      state.SkipWithError("encryption failed");
      return;
    }
  }
  owl::UiCallbacks cb;
  cb.decide = [](owl::UiContext*, int32_t) { return owl::COMMIT_NEST; };
  cb.open_output = [](owl::UiContext*, std::unique_ptr<owl::PipeModule>* slot, int32_t, const char*) {
    return owl::create_dev_null(slot) != nullptr ? int32_t{0} : int32_t{owl::OWLERR_NOMEM};
  };
  // `length` works both ways: on entry it holds the room in key, and the same pointer is handed on
  // for the result. Only the pass phrase can open the message, since no_secret offers no key.
  cb.decrypt_session_key = [](owl::UiContext*, const owl::PacketListEntry* list, uint8_t* key, size_t* length,
                              owl::UiTryKeyFn try_key, void* arg) -> int32_t {
    owl::SessionKeySources sources;
    sources.secret_key = no_secret;
    sources.passphrases = phrases;
    return owl::open_session_key(list, nullptr, sources, try_key, arg, std::span<uint8_t>(key, *length), length);
  };
  owl::UiContext ctx;
  owl::EnvHandle env(owl::env_create());
  for (auto _ : state) {
    std::unique_ptr<owl::PipeModule> head;
    if (owl::create_armor_reader(&head, env.get(), nullptr, &cb, &ctx) == nullptr) {
      state.SkipWithError("no reader");
      return;
    }
    int32_t e = 0;
    for (size_t pos = 0; pos < message.size() && e == 0; pos += kChunk) {
      // The message is longer than kStream by its framing, so the last piece may be short; min
      // keeps subspan within the buffer.
      owl::write_all(*head, std::span<const uint8_t>(message).subspan(pos, std::min(kChunk, message.size() - pos)), e);
    }
    if (e == 0) e = head->sizeAdvise(0);
    if (e != 0) state.SkipWithError("decryption failed");
  }
  // Counts plaintext, not the slightly longer message, so the rate compares directly with the
  // reference.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

// The initializer registers the cases during static initialization. The iteration count is fixed
// because each pass handles a whole GiB.
const int kRegistered = [] {
  benchmark::RegisterBenchmark("encrypt_1GiB_stream/owl", encrypt_owl)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("encrypt_1GiB_stream/ref", cfb_ref, false)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("decrypt_1GiB_stream/owl", decrypt_owl)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("decrypt_1GiB_stream/ref", cfb_ref, true)->Unit(benchmark::kMillisecond)->Iterations(2);
  return 0;
}();

}  // namespace

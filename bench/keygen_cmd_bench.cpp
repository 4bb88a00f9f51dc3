// owlk -g in the batch form, from the command's entry point to the committed keyrings
// (key generation, protection under a pass phrase, self-certification, binding, the
// write of both keyring files): DSS 1024 with a 2048-bit Diffie-Hellman subkey from the
// tabled groups, and RSA 2048. The random pool is filled before each run, so entropy
// collection is not timed. The reference generates the same key pairs with OpenSSL
// (DSA parameters and key, an ffdhe2048 key; RSA 2048) and writes nothing.
#include <benchmark/benchmark.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/random_pool.h"
#include "env/env.h"
#include "frontend/command_options.h"
#include "frontend/dispatch.h"
#include "frontend/global_keydb.h"
#include "frontend/keygen_cmd.h"
#include "keydb/key_db.h"
#include "keydb/ring_pool.h"

namespace {

namespace fs = std::filesystem;

struct BenchEnv {
  owl::Env* env = nullptr;
  BenchEnv() {
    env = owl::env_create();
    owl::set_global_env(env);
    (void)owl::random_add_kernel_bytes(owl::global_random_pool());
  }
};

void keygen_owl(benchmark::State& state, std::vector<std::string> args) {
  static BenchEnv setup;
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/owl-keygen-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
    }
    const fs::path dir = tmpl;
    auto pool = std::make_unique<owl::RingPool>();
    owl::KeyDbContext context;  // as the front end gives it
    context.env = setup.env;
    context.random = &owl::global_random_pool();
    pool->set_context(context);
    auto db = owl::keydb_open_default(*pool, (dir / "pubring.pkr").string(), (dir / "secring.skr").string());
    if (!db.ok()) {
      state.SkipWithError("the keyrings could not be opened");
      return;
    }
    owl::set_global_keyset(db->get());
    owl::global_random_pool().reset_estimate(owl::random_pool_capacity());
    std::vector<std::string> copy = args;  // the command wipes the pass phrase argument
    std::vector<const char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    owl::CommandOptions options;
    options.command = 'g';
    owl::CommandRequest request;
    request.options = &options;
    request.argc = static_cast<int>(argv.size());
    request.argv = argv.data();
    request.env = setup.env;
    state.ResumeTiming();

    const int32_t rc = owl::keygen_command(request);

    state.PauseTiming();
    if (rc != 0) state.SkipWithError("generation failed");
    owl::release_global_keydb();
    db->reset();
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
    if (rc != 0) return;
  }
}

EVP_PKEY* generate(const char* name, void (*setup)(EVP_PKEY_CTX*), EVP_PKEY* params) {
  EVP_PKEY_CTX* ctx = params != nullptr ? EVP_PKEY_CTX_new(params, nullptr)
                                        : EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  if (setup != nullptr) setup(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void keygen_dss_ref(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(generate("DSA", nullptr, params));
    EVP_PKEY_free(params);
    EVP_PKEY_free(generate("DH", [](EVP_PKEY_CTX* c) { EVP_PKEY_CTX_set_group_name(c, "ffdhe2048"); }, nullptr));
  }
}

void keygen_rsa_ref(benchmark::State& state) {
  for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(2048));
}

benchmark::internal::Benchmark* generation(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(9)->ReportAggregatesOnly(true);
}

const int kRegistered = [] {
  generation(benchmark::RegisterBenchmark("keygen_dsa1024_elg2048/owl", keygen_owl,
                                          std::vector<std::string>{"DSS", "2048", "Bench <bench@example.org>", "0",
                                                                   "bench pass phrase"}));
  generation(benchmark::RegisterBenchmark("keygen_dsa1024_elg2048/ref", keygen_dss_ref));
  generation(benchmark::RegisterBenchmark("keygen_rsa2048/owl", keygen_owl,
                                          std::vector<std::string>{"RSA", "2048", "Bench <bench@example.org>", "0",
                                                                   "bench pass phrase"}));
  generation(benchmark::RegisterBenchmark("keygen_rsa2048/ref", keygen_rsa_ref));
  return 0;
}();

}  // namespace

// owlk -g in the batch form, from the command's entry point to the committed keyrings
// (key generation, protection under a pass phrase, self-certification, binding, the
// write of both keyring files): DSS 2048 and 3072 (FIPS 186-4 groups searched afresh)
// with a Diffie-Hellman subkey of the same size from the tabled groups, and RSA 3072. The
// random pool is filled before each run, so entropy collection is not timed. The reference
// generates the same key pairs with OpenSSL (DSA parameters of the same sizes and a key,
// an ffdhe key of the size; RSA 3072) and writes nothing.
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

void keygen_dss_ref(benchmark::State& state, unsigned bits, unsigned q_bits, const char* group) {
  for (auto _ : state) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(bits));
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, static_cast<int>(q_bits));
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(generate("DSA", nullptr, params));
    EVP_PKEY_free(params);
    static const char* name = nullptr;
    name = group;
    EVP_PKEY_free(generate("DH", [](EVP_PKEY_CTX* c) { EVP_PKEY_CTX_set_group_name(c, name); }, nullptr));
  }
}

void keygen_rsa_ref(benchmark::State& state, int bits) {
  for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

benchmark::internal::Benchmark* generation(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(7)->ReportAggregatesOnly(true);
}

const int kRegistered = [] {
  const std::string uid = "Bench <bench@example.org>";
  const std::string phrase = "bench pass phrase";
  generation(benchmark::RegisterBenchmark("keygen_rsa3072/owl", keygen_owl,
                                          std::vector<std::string>{"RSA", "3072", uid, "0", phrase}));
  generation(benchmark::RegisterBenchmark("keygen_rsa3072/ref", keygen_rsa_ref, 3072));
  generation(benchmark::RegisterBenchmark("keygen_dsa2048/owl", keygen_owl,
                                          std::vector<std::string>{"DSS", "2048", uid, "0", phrase}));
  generation(benchmark::RegisterBenchmark("keygen_dsa2048/ref", keygen_dss_ref, 2048u, 224u, "ffdhe2048"));
  generation(benchmark::RegisterBenchmark("keygen_dsa3072/owl", keygen_owl,
                                          std::vector<std::string>{"DSS", "3072", uid, "0", phrase}));
  generation(benchmark::RegisterBenchmark("keygen_dsa3072/ref", keygen_dss_ref, 3072u, 256u, "ffdhe3072"));
  return 0;
}();

}  // namespace

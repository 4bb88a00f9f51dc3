// Public-key operations and key generation: the owl key objects against OpenSSL on the same
// keys (signing, verification) and OpenSSL's own generators (key generation). Generation
// cases run repeated and report medians, since their times vary with the primes found.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "crypto/keygen.h"
#include "crypto/mpi.h"
#include "crypto/pubkey.h"
#include "crypto/random_source.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Makes key pairs with OpenSSL, hands the same numbers to owl, and times signing and verification
// on both sides. rsa_pair and dsa_pair export the components, clear_material packs them as an
// unprotected secret key, and owl derives its secret and public objects from that. The pairs sit
// in function statics fetched before the timed loops, so making them is not measured. Key
// generation is timed separately and uses none of these pairs. The initializer of kRegistered
// registers every case before main runs.
class OpenSslRandom final : public owl::RandomSource {
 public:
  const char* name() const override { return "OpenSSL RAND_bytes"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override {
    if (!out.empty()) RAND_bytes(out.data(), static_cast<int>(out.size()));
  }
  void stir() override {}
  void wipe() override {}
};

// With a null pointer passed in, OpenSSL allocates the number, and it is freed here after the
// copy. name must be a parameter that this type of key carries.
owl::BigNum param(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes bytes(BN_num_bytes(b));
  BN_bn2bin(b, bytes.data());
  BN_free(b);
  owl::BigNum n;
  (void)n.import_be(bytes);
  return n;
}

void append_mpi(Bytes& out, const owl::BigNum& n) {
  Bytes m(owl::mpi_size(n));
  owl::write_mpi(n, m);
  out.insert(out.end(), m.begin(), m.end());
}

// Unprotected secret material from public and secret components.
Bytes clear_material(std::initializer_list<const owl::BigNum*> pub, std::initializer_list<const owl::BigNum*> sec) {
  Bytes out;
  for (const owl::BigNum* n : pub) append_mpi(out, *n);
  // The zero byte marks the secret part as stored in the clear. The checksum starts after it, so
  // start is taken only once it has been written.
  out.push_back(0);
  size_t start = out.size();
  for (const owl::BigNum* n : sec) append_mpi(out, *n);
  // The checksum is the sum of all secret bytes, length prefixes included, modulo 65536, high byte
  // first. One secret number 0x1FF is encoded as 00 09 01 FF, which adds up to 265, so 01 09
  // follows.
  unsigned sum = 0;
  for (size_t i = start; i < out.size(); ++i) sum += out[i];
  out.push_back(static_cast<uint8_t>(sum >> 8));
  out.push_back(static_cast<uint8_t>(sum));
  return out;
}

struct KeyPair {
  EVP_PKEY* ossl = nullptr;
  std::unique_ptr<owl::SecKey> sec;
  std::unique_ptr<owl::PubKey> pub;
};

KeyPair rsa_pair(unsigned bits) {
  KeyPair k;
  k.ossl = EVP_RSA_gen(bits);
  owl::BigNum n = param(k.ossl, OSSL_PKEY_PARAM_RSA_N), e = param(k.ossl, OSSL_PKEY_PARAM_RSA_E),
              d = param(k.ossl, OSSL_PKEY_PARAM_RSA_D), p = param(k.ossl, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = param(k.ossl, OSSL_PKEY_PARAM_RSA_FACTOR2), u;
  // The smaller prime has to come first, and the swap must precede the inverse because u depends
  // on which prime is which. n and d are the same in either order.
  if (p.compare(q) > 0) p.swap(q);
  (void)owl::bn_inverse(u, p, q);
  auto sec = owl::create_secret_key(owl::kPkRsa, clear_material({&n, &e}, {&d, &p, &q, &u}), 3);
  // A failure leaves sec and pub null instead of stopping here. The owl benchmarks test for that
  // and report that there is no key.
  if (sec.ok()) k.sec = std::move(sec).value();
  if (k.sec) {
    auto pub = k.sec->make_public_key();
    if (pub.ok()) k.pub = std::move(pub).value();
  }
  return k;
}

// Generates new domain parameters on each call and then one key from them, so the DSA generation
// reference pays for both. q is 160 bits whatever the size of p, which matches the 20-byte SHA-1
// digests used here. The caller owns the returned key.
EVP_PKEY* openssl_dsa(unsigned bits) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_paramgen_init(pctx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(bits));
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
  EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return key;
}

KeyPair dsa_pair(unsigned bits) {
  KeyPair k;
  k.ossl = openssl_dsa(bits);
  owl::BigNum p = param(k.ossl, OSSL_PKEY_PARAM_FFC_P), q = param(k.ossl, OSSL_PKEY_PARAM_FFC_Q),
              g = param(k.ossl, OSSL_PKEY_PARAM_FFC_G), y = param(k.ossl, OSSL_PKEY_PARAM_PUB_KEY),
              x = param(k.ossl, OSSL_PKEY_PARAM_PRIV_KEY);
  auto sec = owl::create_secret_key(owl::kPkDsa, clear_material({&p, &q, &g, &y}, {&x}), 4);
  if (sec.ok()) k.sec = std::move(sec).value();
  if (k.sec) {
    auto pub = k.sec->make_public_key();
    if (pub.ok()) k.pub = std::move(pub).value();
  }
  return k;
}

KeyPair& rsa_key(unsigned bits) {
  // The first call makes both sizes, whichever one is asked for. They live until the process ends,
  // so signing and verification share them.
  static KeyPair k1024 = rsa_pair(1024), k2048 = rsa_pair(2048);
  return bits == 1024 ? k1024 : k2048;
}

KeyPair& dsa_key() {
  static KeyPair k = dsa_pair(1024);
  return k;
}

// Returns the 20-byte SHA-1 of the text without its terminator. The callers hash before their
// loops, so only the public-key work is timed.
Bytes digest_of(const char* text) {
  Bytes d(20);
  owl::hash_bytes(owl::kSha1Desc, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), strlen(text)),
                  d.data());
  return d;
}

Bytes ref_sign(EVP_PKEY* key, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Naming the digest makes OpenSSL put the SHA-1 identifier into the PKCS #1 block for RSA. The
  // input is then taken as a finished digest and is not hashed again.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  size_t len = 0;
  // The call with a null buffer only asks for the largest possible length. The second call signs
  // and sets len to the real one, which can be smaller for DSA because its DER integers vary in
  // length, hence the resize.
  EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
  Bytes sig(len);
  EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

void sign_owl(benchmark::State& state, KeyPair* (*key)()) {
  KeyPair& k = *key();
  if (!k.sec) return state.SkipWithError("no key");
  OpenSslRandom random;
  Bytes digest = digest_of("benchmark"), sig(static_cast<size_t>(k.sec->max_signature_size()));
  for (auto _ : state) {
    size_t len = 0;
    if (k.sec->sign(owl::kSha1Desc, digest, sig, &len, random) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
}

void sign_ref(benchmark::State& state, KeyPair* (*key)()) {
  KeyPair& k = *key();
  Bytes digest = digest_of("benchmark");
  // Context setup and the length query inside ref_sign are part of the reference time.
  for (auto _ : state) benchmark::DoNotOptimize(ref_sign(k.ossl, digest));
}

void verify_owl(benchmark::State& state, KeyPair* (*key)()) {
  KeyPair& k = *key();
  // pub is only ever made from an existing sec, so this test also covers the use of sec below.
  if (!k.pub) return state.SkipWithError("no key");
  OpenSslRandom random;
  Bytes digest = digest_of("benchmark"), sig(static_cast<size_t>(k.sec->max_signature_size()));
  size_t len = 0;
  if (k.sec->sign(owl::kSha1Desc, digest, sig, &len, random) != 0) return state.SkipWithError("sign failed");
  // The buffer was sized for the longest signature. verify must see only the bytes that sign
  // produced.
  sig.resize(len);
  for (auto _ : state) {
    if (k.pub->verify(0, sig, owl::kSha1Desc, digest) != 1) state.SkipWithError("verify failed");
  }
}

void verify_ref(benchmark::State& state, KeyPair* (*key)()) {
  KeyPair& k = *key();
  Bytes digest = digest_of("benchmark");
  Bytes sig = ref_sign(k.ossl, digest);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.ossl, nullptr);
    EVP_PKEY_verify_init(ctx);
    if (EVP_PKEY_get_base_id(k.ossl) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    // OpenSSL returns 1 for a good signature, 0 for a bad one and may return a negative value for
    // an error, so only 1 passes.
    if (EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
      state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
}

// These getters are registered as function pointers, so no key is made until a benchmark that
// needs it runs.
KeyPair* rsa1024() { return &rsa_key(1024); }
KeyPair* rsa2048() { return &rsa_key(2048); }
KeyPair* dsa1024() { return &dsa_key(); }

void keygen_owl(benchmark::State& state, uint8_t algorithm, unsigned bits, bool fast) {
  OpenSslRandom random;
  for (auto _ : state) {
    auto key = owl::generate_key(algorithm, bits, fast, random, {});
    if (!key.ok()) state.SkipWithError("generation failed");
  }
}

void rsa_keygen_ref(benchmark::State& state, unsigned bits) {
  for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(bits));
}

void dsa_keygen_ref(benchmark::State& state, unsigned bits) {
  for (auto _ : state) EVP_PKEY_free(openssl_dsa(bits));
}

// The iteration count is fixed instead of being chosen by the library, since one generation is
// slow and its time varies. With 10 iterations and 9 repetitions a case makes 90 keys, and only
// the aggregates are printed.
benchmark::internal::Benchmark* generation(benchmark::internal::Benchmark* b, int iterations) {
  return b->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(9)->ReportAggregatesOnly(true);
}

const int kRegistered = [] {
  // Both sides of an operation share one key getter, which is what makes them work on the same
  // key.
  struct Op {
    const char* name;
    void (*owl)(benchmark::State&, KeyPair* (*)());
    void (*ref)(benchmark::State&, KeyPair* (*)());
    KeyPair* (*key)();
  };
  const Op ops[] = {
      {"rsa1024_sign", sign_owl, sign_ref, rsa1024},     {"rsa2048_sign", sign_owl, sign_ref, rsa2048},
      {"rsa2048_verify", verify_owl, verify_ref, rsa2048}, {"dsa1024_sign", sign_owl, sign_ref, dsa1024},
      {"dsa1024_verify", verify_owl, verify_ref, dsa1024},
  };
  for (const Op& op : ops) {
    benchmark::RegisterBenchmark((std::string(op.name) + "/owl").c_str(), op.owl, op.key)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string(op.name) + "/ref").c_str(), op.ref, op.key)->Unit(benchmark::kMicrosecond);
  }
  generation(benchmark::RegisterBenchmark("rsa1024_keygen/owl", keygen_owl, owl::kPkRsa, 1024u, false), 10);
  generation(benchmark::RegisterBenchmark("rsa1024_keygen/ref", rsa_keygen_ref, 1024u), 10);
  generation(benchmark::RegisterBenchmark("rsa2048_keygen/owl", keygen_owl, owl::kPkRsa, 2048u, false), 4);
  generation(benchmark::RegisterBenchmark("rsa2048_keygen/ref", rsa_keygen_ref, 2048u), 4);
  generation(benchmark::RegisterBenchmark("dsa1024_keygen/owl", keygen_owl, owl::kPkDsa, 1024u, false), 4);
  generation(benchmark::RegisterBenchmark("dsa1024_keygen/ref", dsa_keygen_ref, 1024u), 4);
  generation(benchmark::RegisterBenchmark("elgamal2048_fast_keygen/owl", keygen_owl, owl::kPkElgamal, 2048u, true), 10);
  // The Repetitions call that follows replaces the 9 set by generation, so this slow case makes
  // five keys in all, one per repetition.
  generation(benchmark::RegisterBenchmark("elgamal2048_keygen/owl", keygen_owl, owl::kPkElgamal, 2048u, false), 1)
      ->Repetitions(5);
  return 0;
}();

}  // namespace

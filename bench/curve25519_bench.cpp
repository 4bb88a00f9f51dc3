// Ed25519 and X25519: our curve operations against OpenSSL's EVP on the same keys. Signing
// and verification go through the EdDSA curve operations the key objects use (signature
// MPIs as numbers, a 32-byte digest as the message, as in signature packets); X25519 is
// one shared secret from a scalar and a peer's u-coordinate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/ec_curve.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "crypto/x25519.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A source that leaves the caller's buffer untouched. It fits here because Ed25519 derives its
// nonce from the secret and the message, so signing needs no random input; it must not be passed
// to an operation that draws a nonce.
class NoRandom final : public owl::RandomSource {
 public:
  const char* name() const override { return "none"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t>, unsigned) override {}
  void stir() override {}
  void wipe() override {}
};

// One key and one signature held in the forms both sides take: numbers and a prefixed point for
// our operations, EVP keys and the raw 64 bytes for OpenSSL. Both benchmarks of a pair thus work
// on the same values.
struct EdCase {
  std::array<uint8_t, 32> seed{};
  Bytes point;  // 0x40 || A
  std::array<uint8_t, 32> digest{};
  std::array<uint8_t, 64> signature{};
  owl::BigNum secret, r, s;
  EVP_PKEY* priv = nullptr;
  EVP_PKEY* pub = nullptr;
};

// OpenSSL derives the public key from a random seed and makes the signature that both verifiers
// check. The two 32-byte halves of that signature are then read big-endian into r and s, as
// signature MPIs carry them. Seed and digest differ from run to run.
EdCase* make_ed_case() {
  auto* c = new EdCase;
  RAND_bytes(c->seed.data(), 32);
  RAND_bytes(c->digest.data(), 32);
  c->priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, c->seed.data(), 32);
  std::array<uint8_t, 32> a{};
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(c->priv, a.data(), &len);
  c->pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, a.data(), 32);
  // The prefix byte marks a point in the curve's native encoding, which makes the whole point 33
  // bytes long.
  c->point.push_back(0x40);
  c->point.insert(c->point.end(), a.begin(), a.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sl = 64;
  // No digest is named because Ed25519 does its own hashing; the 32 digest bytes are signed as a
  // plain message.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, c->priv);
  EVP_DigestSign(ctx, c->signature.data(), &sl, c->digest.data(), c->digest.size());
  EVP_MD_CTX_free(ctx);
  (void)c->secret.import_be(c->seed);
  (void)c->r.import_be(std::span<const uint8_t>(c->signature.data(), 32));
  (void)c->s.import_be(std::span<const uint8_t>(c->signature.data() + 32, 32));
  return c;
}

const owl::EcCurve& ed_curve() { return owl::ec_curve(owl::EcCurveId::ed25519); }

void sign_owl(benchmark::State& state, EdCase* c) {
  NoRandom random;
  owl::BigNum r, s;
  const owl::EcCurve& curve = ed_curve();
  for (auto _ : state) {
    int32_t rc = curve.ops->sign(curve, c->secret, c->point, owl::kSha256Desc, c->digest, r, s, random);
    // Keeps the result in use, so the compiler cannot drop the call being timed.
    benchmark::DoNotOptimize(rc);
  }
}

void sign_ref(benchmark::State& state, EdCase* c) {
  std::array<uint8_t, 64> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // EVP reads the buffer size from len and writes the signature length back, so it is set again
    // on each pass.
    size_t len = out.size();
    // The context is initialised for each signature, so the reference time includes that setup.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, c->priv);
    int rc = EVP_DigestSign(ctx, out.data(), &len, c->digest.data(), c->digest.size());
    benchmark::DoNotOptimize(rc);
  }
  EVP_MD_CTX_free(ctx);
}

void verify_owl(benchmark::State& state, EdCase* c) {
  const owl::EcCurve& curve = ed_curve();
  for (auto _ : state) {
    int32_t rc = curve.ops->verify(curve, c->point, c->r, c->s, owl::kSha256Desc, c->digest);
    // 1 means a good signature; any other value marks the benchmark as failed, so a fast rejection
    // is not reported as a verification time.
    if (rc != 1) state.SkipWithError("signature not verified");
    benchmark::DoNotOptimize(rc);
  }
}

void verify_ref(benchmark::State& state, EdCase* c) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // As in sign_ref, the setup for each message is part of the measured time.
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, c->pub);
    int rc = EVP_DigestVerify(ctx, c->signature.data(), 64, c->digest.data(), c->digest.size());
    if (rc != 1) state.SkipWithError("signature not verified");
    benchmark::DoNotOptimize(rc);
  }
  EVP_MD_CTX_free(ctx);
}

// k is our secret scalar and u the peer's public coordinate, each also wrapped as an EVP key for
// the reference.
struct XCase {
  std::array<uint8_t, 32> k{}, u{};
  EVP_PKEY* priv = nullptr;
  EVP_PKEY* peer = nullptr;
};

XCase* make_x_case() {
  auto* c = new XCase;
  RAND_bytes(c->k.data(), 32);
  std::array<uint8_t, 32> other{};
  RAND_bytes(other.data(), 32);
  // The peer's coordinate is computed from a second random scalar, so it is a real public key.
  // That scalar is not kept, since one side of the exchange is enough to time.
  owl::x25519_public_key(c->u, other);
  c->priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, c->k.data(), 32);
  c->peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, c->u.data(), 32);
  return c;
}

void x25519_owl(benchmark::State& state, XCase* c) {
  // The output is overwritten on each pass; k and u stay the same, so each pass computes the same
  // shared secret.
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    bool ok = owl::x25519(out, c->k, c->u);
    benchmark::DoNotOptimize(ok);
  }
}

// The portable ladder, for processors without the vector one.
void x25519_portable_owl(benchmark::State& state, XCase* c) {
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    bool ok = owl::x25519_portable(out, c->k, c->u);
    benchmark::DoNotOptimize(ok);
  }
}

void x25519_ref(benchmark::State& state, XCase* c) {
  // Context and peer are set once before the loop, so the derivation alone is timed, unlike the
  // Ed25519 reference functions with their setup on each pass.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(c->priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, c->peer);
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    size_t len = out.size();
    int rc = EVP_PKEY_derive(ctx, out.data(), &len);
    benchmark::DoNotOptimize(rc);
  }
  EVP_PKEY_CTX_free(ctx);
}

// The initialiser runs before main, so the benchmarks are registered by the time the library looks
// for them. The registered functions hold plain pointers to the two cases, which therefore must
// not be freed here.
const int kRegistered = [] {
  EdCase* ed = make_ed_case();  // kept for the whole run
  XCase* x = make_x_case();
  benchmark::RegisterBenchmark("ed25519_sign/owl", sign_owl, ed)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ed25519_sign/ref", sign_ref, ed)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ed25519_verify/owl", verify_owl, ed)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ed25519_verify/ref", verify_ref, ed)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("x25519/owl", x25519_owl, x)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("x25519/ref", x25519_ref, x)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("x25519_portable/owl", x25519_portable_owl, x)->Unit(benchmark::kMicrosecond);
  // The same reference function as for x25519/ref, registered again so that the portable ladder
  // has a partner under its own name.
  benchmark::RegisterBenchmark("x25519_portable/ref", x25519_ref, x)->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace

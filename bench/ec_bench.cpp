// ECDSA and ECDH on the NIST and Brainpool curves: our curve operations against OpenSSL's EVP
// on the same keys and digests (signing over the digest, verification of the signature
// OpenSSL made, the shared secret with a second key of the curve).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/ec_curve.h"
#include "crypto/hash.h"
#include "crypto/random_source.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hands requests on to OpenSSL's generator. ECDSA signing needs a fresh secret nonce, so unlike
// Ed25519 it cannot run with an empty source. The other methods do nothing, as OpenSSL seeds and
// keeps its own state.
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

// One curve's key, in both forms, a digest and a signature of it made by OpenSSL.
struct EcCase {
  const owl::EcCurve* curve = nullptr;
  const owl::HashDesc* hash = nullptr;
  const EVP_MD* md = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY* peer = nullptr;  // a second key of the curve, for ECDH
  owl::BigNum d, r, s;
  // point and peer_point are encoded public points, and der is the signature in DER form, whose
  // two numbers are also held as r and s.
  Bytes point, digest, der, peer_point;
};

// Copies the number over as big-endian bytes; b still belongs to the caller.
owl::BigNum to_owl(const BIGNUM* b) {
  Bytes bytes(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  owl::BigNum n;
  (void)n.import_be(bytes);
  return n;
}

// Makes two keys on one curve, takes the first apart into the numbers and bytes our operations
// want, and signs a fixed digest with it. The hash is kept by address, so it must outlive the
// case. The EVP keys stay in the case because the reference benchmarks use them.
EcCase* make_case(owl::EcCurveId id, const char* group, const owl::HashDesc& hash, const char* md) {
  auto* c = new EcCase;
  c->curve = &owl::ec_curve(id);
  c->hash = &hash;
  c->md = EVP_get_digestbyname(md);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_keygen_init(ctx);
  // The group has to be set after the keygen init and before the first key; the same context then
  // yields both keys on that curve.
  EVP_PKEY_CTX_set_group_name(ctx, group);
  EVP_PKEY_keygen(ctx, &c->key);
  EVP_PKEY_keygen(ctx, &c->peer);
  EVP_PKEY_CTX_free(ctx);
  size_t peer_len = 0;
  // The first call, without a buffer, reports the length, and the second fills it. An uncompressed
  // P-256 point takes 1 + 32 + 32 = 65 bytes.
  EVP_PKEY_get_octet_string_param(c->peer, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &peer_len);
  c->peer_point.resize(peer_len);
  EVP_PKEY_get_octet_string_param(c->peer, OSSL_PKEY_PARAM_PUB_KEY, c->peer_point.data(), peer_len, &peer_len);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(c->key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
  c->point.resize(len);
  EVP_PKEY_get_octet_string_param(c->key, OSSL_PKEY_PARAM_PUB_KEY, c->point.data(), len, &len);
  // Starting from null makes OpenSSL allocate the number, so it is freed here once copied.
  BIGNUM* priv = nullptr;
  EVP_PKEY_get_bn_param(c->key, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
  c->d = to_owl(priv);
  BN_free(priv);
  // A constant pattern of the hash's length, 32 bytes for SHA-256; nothing is hashed in these
  // benchmarks.
  c->digest.assign(hash.digest_size, 0x5A);
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(c->key, nullptr);
  EVP_PKEY_sign_init(sctx);
  EVP_PKEY_CTX_set_signature_md(sctx, c->md);
  size_t sl = 0;
  // Without a buffer this gives the largest possible size. The real DER signature may be shorter,
  // because its integers vary in length, so the buffer is cut to the length written by the second
  // call.
  EVP_PKEY_sign(sctx, nullptr, &sl, c->digest.data(), c->digest.size());
  c->der.resize(sl);
  EVP_PKEY_sign(sctx, c->der.data(), &sl, c->digest.data(), c->digest.size());
  c->der.resize(sl);
  EVP_PKEY_CTX_free(sctx);
  // d2i_ECDSA_SIG moves the pointer it is given, hence a copy rather than the vector's own. The r
  // and s it yields belong to sig and must be copied before sig is freed.
  const unsigned char* p = c->der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(c->der.size()));
  c->r = to_owl(ECDSA_SIG_get0_r(sig));
  c->s = to_owl(ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_free(sig);
  return c;
}

void sign_owl(benchmark::State& state, EcCase* c) {
  OpenSslRandom random;
  owl::BigNum r, s;
  for (auto _ : state) {
    int32_t rc = c->curve->ops->sign(*c->curve, c->d, c->point, *c->hash, c->digest, r, s, random);
    benchmark::DoNotOptimize(rc);
  }
}

void sign_ref(benchmark::State& state, EcCase* c) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(c->key, nullptr);
  // The context is prepared once, so the loop times signing and no setup.
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, c->md);
  // Each signature has a new nonce and its DER length can differ from the stored one: for P-256
  // that one may be 70 bytes while another needs 72. The 16 extra bytes leave room for this.
  Bytes out(c->der.size() + 16);
  for (auto _ : state) {
    size_t len = out.size();
    int rc = EVP_PKEY_sign(ctx, out.data(), &len, c->digest.data(), c->digest.size());
    benchmark::DoNotOptimize(rc);
  }
  EVP_PKEY_CTX_free(ctx);
}

void verify_owl(benchmark::State& state, EcCase* c) {
  for (auto _ : state) {
    // Takes r and s as ready numbers, whereas the reference below decodes the DER form on each
    // pass.
    int32_t rc = c->curve->ops->verify(*c->curve, c->point, c->r, c->s, *c->hash, c->digest);
    if (rc != 1) state.SkipWithError("signature not verified");
    benchmark::DoNotOptimize(rc);
  }
}

void verify_ref(benchmark::State& state, EcCase* c) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(c->key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, c->md);
  for (auto _ : state) {
    int rc = EVP_PKEY_verify(ctx, c->der.data(), c->der.size(), c->digest.data(), c->digest.size());
    if (rc != 1) state.SkipWithError("signature not verified");
    benchmark::DoNotOptimize(rc);
  }
  EVP_PKEY_CTX_free(ctx);
}

// ECDH: the shared x coordinate of the key's secret and the peer's point.
void agree_owl(benchmark::State& state, EcCase* c) {
  owl::SecureBytes shared;
  for (auto _ : state) {
    int32_t rc = c->curve->ops->agree(*c->curve, c->d, c->peer_point, shared);
    // agree reports success with 0, where verify uses 1 and EVP_PKEY_derive below also uses 1.
    if (rc != 0) state.SkipWithError("no shared secret");
    benchmark::DoNotOptimize(rc);
  }
}

void agree_ref(benchmark::State& state, EcCase* c) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(c->key, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, c->peer);
  // The secret is a single coordinate, so a buffer the size of the encoded point is more than
  // enough: 65 bytes against 32 for P-256.
  Bytes out(c->peer_point.size());
  for (auto _ : state) {
    // Reset on each pass because the call overwrites it with the length of the secret.
    size_t len = out.size();
    int rc = EVP_PKEY_derive(ctx, out.data(), &len);
    if (rc != 1) state.SkipWithError("no shared secret");
    benchmark::DoNotOptimize(rc);
  }
  EVP_PKEY_CTX_free(ctx);
}

const int kRegistered = [] {
  // Names one curve and one hash twice, for our code and for OpenSSL. Both halves of a row must
  // agree, or the two sides would work on different curves or digests.
  struct Row {
    const char* name;
    owl::EcCurveId id;
    const char* group;
    const owl::HashDesc* hash;
    const char* md;
  };
  const Row rows[] = {
      {"p256", owl::EcCurveId::nist_p256, "prime256v1", &owl::kSha256Desc, "SHA256"},
      {"p384", owl::EcCurveId::nist_p384, "secp384r1", &owl::kSha384Desc, "SHA384"},
      {"p521", owl::EcCurveId::nist_p521, "secp521r1", &owl::kSha512Desc, "SHA512"},
      {"bp256", owl::EcCurveId::brainpool_p256r1, "brainpoolP256r1", &owl::kSha256Desc, "SHA256"},
      {"bp384", owl::EcCurveId::brainpool_p384r1, "brainpoolP384r1", &owl::kSha384Desc, "SHA384"},
      {"bp512", owl::EcCurveId::brainpool_p512r1, "brainpoolP512r1", &owl::kSha512Desc, "SHA512"},
  };
  // Six benchmarks a row: signing, verification and key agreement, each for both sides. The first
  // row gives ecdsa_p256_sign/owl, ecdsa_p256_verify/owl and ecdh_p256/owl with their /ref
  // partners.
  for (const Row& row : rows) {
    EcCase* c = make_case(row.id, row.group, *row.hash, row.md);  // kept for the whole run
    const std::string base = std::string("ecdsa_") + row.name;
    benchmark::RegisterBenchmark((base + "_sign/owl").c_str(), sign_owl, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "_sign/ref").c_str(), sign_ref, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "_verify/owl").c_str(), verify_owl, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "_verify/ref").c_str(), verify_ref, c)->Unit(benchmark::kMicrosecond);
    const std::string ecdh = std::string("ecdh_") + row.name;
    benchmark::RegisterBenchmark((ecdh + "/owl").c_str(), agree_owl, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((ecdh + "/ref").c_str(), agree_ref, c)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

// Opening a public keyring, checking every signature on it and computing trust: 2,000
// version 4 keys (RSA 1024 and 2048, DSA 1024 and 2048, a quarter each), each with one
// user ID, its self-certification and about 2.25 certifications by other keys (4,500),
// every signature real and over SHA-1. One key is axiomatic and the others carry owner
// trusts, so the computation propagates over several depths. The ref case verifies the
// same signatures with OpenSSL over digests computed beforehand: the floor that the
// public-key operations alone set.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pubkey.h"
#include "crypto/random_source.h"
#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"
#include "keydb/trust.h"
#include "bench_keyring.h"

namespace {

using Bytes = std::vector<uint8_t>;
using owl::bench::put16;
using owl::bench::put32;
using owl::bench::put_packet;

// Times reading a signed keyring, checking its signatures and computing trust, against OpenSSL
// verifying the same signatures alone. make_ring prepares the signers, writes the packets, signs
// each certification for real, and records in Ring::checks the digest and signature of those made
// with an owl key. The owl case consumes only the ring's bytes, while the ref case walks checks
// and finds each public key through its signer index. Both take the ring from the_ring, which
// builds it once, before the timed loops.
constexpr size_t kKeys = 2000;
// 500 keys with three certifications and 1,500 with two make 1,500 + 3,000 = 4,500. make_ring
// applies the same split with its own test on i % 4, so the two must change together.
constexpr size_t kCerts = 4500;
// Every fourth key gets three certifications, the others two.
static_assert(kKeys / 4 * 3 + kKeys * 3 / 4 * 2 == kCerts);
constexpr uint32_t kCreated = 0x5A000000u;  // 2017-11
// A fixed clock keeps the trust result independent of the day of the run. It has to lie after
// every time in the ring: the latest certification is at most 2,048,575 seconds after kCreated,
// and kNow is 33,554,432 seconds after it.
constexpr int64_t kNow = 0x5C000000;        // 2018-11

// Supplies the random bytes for owl's signing from a seeded generator, so it collects no entropy.
// It must serve nothing but these throwaway keys.
class FixedRandom final : public owl::RandomSource {
 public:
  const char* name() const override { return "bench"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override {
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng_());
  }
  void stir() override {}
  void wipe() override {}

 private:
  std::mt19937_64 rng_{7};
};

// Writes an old-format packet header: 0xB0 is binary 10110000, which means tag 12 with a one-byte
// length. Such a packet follows each key, user ID and signature in the ring.
void put_trust(Bytes& ring, uint8_t trust) {
  ring.push_back(0xB0);
  ring.push_back(1);
  ring.push_back(trust);
}
void put_mpi(Bytes& out, const owl::BigNum& n) {
  Bytes m(owl::mpi_size(n));
  owl::write_mpi(n, m);
  out.insert(out.end(), m.begin(), m.end());
}
// Leaves b with the caller, so it can also copy numbers that are only borrowed, such as r and s
// inside a DSA_SIG.
owl::BigNum from_bn(const BIGNUM* b) {
  Bytes bytes(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  owl::BigNum n;
  (void)n.import_be(bytes);
  return n;
}
owl::BigNum param(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  owl::BigNum n = from_bn(b);
  BN_free(b);
  return n;
}

// One signer: owl's secret key where owl can sign with it (RSA, DSA 1024), else OpenSSL's;
// and OpenSSL's public key for the ref case.
struct Signer {
  uint8_t alg = 0;
  Bytes material;  // public MPIs
  // Null for DSA 2048. sign_digest then signs with OpenSSL, and certify leaves the signature out
  // of the checks. The pointer is shared because all keys of one DSA size are copies of a single
  // Signer.
  std::shared_ptr<owl::SecKey> sec;
  EVP_PKEY* ossl = nullptr;  // DSA: the key pair; RSA: the public key (kept to the end)
};

Bytes clear_secret(const Bytes& pub, std::initializer_list<const owl::BigNum*> sec) {
  Bytes out = pub;
  out.push_back(0);
  const size_t start = out.size();
  for (const owl::BigNum* n : sec) put_mpi(out, *n);
  // Only the bytes after the zero marker are summed, and the sum is kept to 16 bits: 0x12345 would
  // be stored as 23 45.
  unsigned sum = 0;
  for (size_t i = start; i < out.size(); ++i) sum += out[i];
  put16(out, sum & 0xFFFF);
  return out;
}

EVP_PKEY* rsa_public_ossl(const owl::BigNum& n, const owl::BigNum& e) {
  Bytes nb(n.byte_length()), eb(e.byte_length());
  n.export_be(nb);
  e.export_be(eb);
  BIGNUM* bn = BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr);
  BIGNUM* be = BN_bin2bn(eb.data(), static_cast<int>(eb.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  // The builder refers to bn and be until this call copies them, so they may be freed only
  // afterwards. The key in turn keeps its own copy of the parameters.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return key;
}

// RSA moduli from pairs of a small pool of primes: distinct key IDs (the low bits of the
// modulus) without generating a key pair per key.
std::vector<Signer> rsa_signers(unsigned bits, size_t count) {
  std::vector<BIGNUM*> primes;
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  BN_CTX* ctx = BN_CTX_new();
  // k primes give k(k-1)/2 different pairs. For 500 signers 32 primes are too few, with 496 pairs,
  // so the loop stops at 33, with 528. The second condition guarantees at least one pair even for
  // a count of zero.
  while (primes.size() * (primes.size() - 1) / 2 < count || primes.size() < 2) {
    BIGNUM* p = BN_new();
    BIGNUM* p1 = BN_new();
    BIGNUM* g = BN_new();
    BN_generate_prime_ex(p, static_cast<int>(bits / 2), 0, nullptr, nullptr, nullptr);
    BN_sub(p1, p, BN_value_one());
    // e must share no factor with p - 1, or it would have no inverse modulo phi and there would be
    // no private exponent. Primes that fail this are dropped here, so the inverse below exists for
    // every pair.
    BN_gcd(g, p1, e, ctx);
    if (BN_is_one(g)) {
      primes.push_back(p);
    } else {
      BN_free(p);
    }
    BN_free(p1);
    BN_free(g);
  }
  std::vector<Signer> out;
  const owl::BigNum oe = from_bn(e);
  for (size_t i = 0; i < primes.size() && out.size() < count; ++i) {
    // Starting at i + 1 uses each pair once and never multiplies a prime by itself.
    for (size_t j = i + 1; j < primes.size() && out.size() < count; ++j) {
      BIGNUM *n = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *d = BN_new();
      BN_mul(n, primes[i], primes[j], ctx);
      BN_sub(p1, primes[i], BN_value_one());
      BN_sub(q1, primes[j], BN_value_one());
      BN_mul(phi, p1, q1, ctx);
      BN_mod_inverse(d, e, phi, ctx);
      owl::BigNum on = from_bn(n), od = from_bn(d), op = from_bn(primes[i]), oq = from_bn(primes[j]), u;
      // Only the copies are swapped, since the pool is still needed for later pairs. The inverse
      // comes after the swap because it depends on the order of the primes.
      if (op.compare(oq) > 0) op.swap(oq);
      (void)owl::bn_inverse(u, op, oq);
      Signer s;
      s.alg = owl::kPkRsa;
      put_mpi(s.material, on);
      put_mpi(s.material, oe);
      auto sec = owl::create_secret_key(owl::kPkRsa, clear_secret(s.material, {&od, &op, &oq, &u}), 4);
      if (sec.ok()) s.sec = std::move(sec).value();
      s.ossl = rsa_public_ossl(on, oe);
      out.push_back(std::move(s));
      BN_free(n);
      BN_free(p1);
      BN_free(q1);
      BN_free(phi);
      BN_free(d);
    }
  }
  // The primes can go only now, because each serves many moduli. The signers hold copies.
  for (BIGNUM* p : primes) BN_free(p);
  BN_free(e);
  BN_CTX_free(ctx);
  return out;
}

Signer dsa_signer(unsigned bits) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(pctx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(bits));
  // q is 160 bits for 1024-bit keys and 256 bits for larger ones, so dsa_signer(2048) gets 256.
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, bits > 1024 ? 256 : 160);
  EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  Signer s;
  s.alg = owl::kPkDsa;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &s.ossl);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  owl::BigNum p = param(s.ossl, OSSL_PKEY_PARAM_FFC_P), q = param(s.ossl, OSSL_PKEY_PARAM_FFC_Q),
              g = param(s.ossl, OSSL_PKEY_PARAM_FFC_G), y = param(s.ossl, OSSL_PKEY_PARAM_PUB_KEY),
              x = param(s.ossl, OSSL_PKEY_PARAM_PRIV_KEY);
  for (const owl::BigNum* n : {&p, &q, &g, &y}) put_mpi(s.material, *n);
  // Larger keys keep sec null, which sends their signing through OpenSSL.
  if (bits <= 1024) {
    auto sec = owl::create_secret_key(owl::kPkDsa, clear_secret(s.material, {&x}), 4);
    if (sec.ok()) s.sec = std::move(sec).value();
  }
  return s;
}

/// Signature MPIs over a SHA-1 digest.
Bytes sign_digest(Signer& s, const uint8_t* digest, FixedRandom& random) {
  Bytes out;
  // Both routes return the same form, the MPIs as they stand in a signature packet. owl writes
  // them directly, while OpenSSL returns DER that has to be taken apart. If owl fails to sign, the
  // result is empty.
  if (s.sec) {
    out.resize(static_cast<size_t>(s.sec->max_signature_size()));
    size_t n = 0;
    if (s.sec->sign(owl::kSha1Desc, std::span<const uint8_t>(digest, 20), out, &n, random) < 0) return {};
    out.resize(n);
    return out;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.ossl, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, digest, 20);
  Bytes der(len);
  EVP_PKEY_sign(ctx, der.data(), &len, digest, 20);
  EVP_PKEY_CTX_free(ctx);
  // The decoder advances the pointer it is given, so it gets a separate one.
  const uint8_t* p = der.data();
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(len));
  const BIGNUM *r = nullptr, *ss = nullptr;
  // r and ss still belong to sig, so they must be encoded before sig is freed.
  DSA_SIG_get0(sig, &r, &ss);
  put_mpi(out, from_bn(r));
  put_mpi(out, from_bn(ss));
  DSA_SIG_free(sig);
  return out;
}

struct RefSig {
  // An index into Ring::signers.
  size_t signer;
  std::array<uint8_t, 20> digest;
  Bytes material;
};

struct Ring {
  Bytes bytes;
  std::vector<Signer> signers;  // one per key
  std::vector<RefSig> checks;   // what owl can verify, for the ref case
  size_t sigs = 0;
};

// Every key body and key ID is finished before the first certification, because certify needs the
// target's body and the signer's ID for keys anywhere in the ring. The seeded generator repeats
// the owner trusts and who certifies whom from run to run, while the key numbers are new each
// time.
Ring make_ring() {
  Ring ring;
  std::vector<Signer> rsa1024 = rsa_signers(1024, kKeys / 4);
  std::vector<Signer> rsa2048 = rsa_signers(2048, kKeys / 4);
  const Signer dsa[2] = {dsa_signer(1024), dsa_signer(2048)};
  std::mt19937_64 rng(42);
  FixedRandom random;
  std::vector<Bytes> bodies(kKeys);
  std::vector<std::array<uint8_t, 8>> ids(kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    Signer s;
    switch (i % 4) {
      case 0:
        // Each prepared signer is moved out exactly once, since i / 4 runs from 0 to 499 within
        // each residue. Key 4, for example, takes rsa1024[1] and key 5 takes rsa2048[1].
        s = std::move(rsa1024[i / 4]);
        break;
      case 1:
        s = std::move(rsa2048[i / 4]);
        break;
      default:
        // The DSA keys of one size share their material; their creation times make
        // their fingerprints (and key IDs) differ.
        s = dsa[i % 4 - 2];
    }
    Bytes& k = bodies[i];
    k.push_back(4);
    put32(k, kCreated + static_cast<uint32_t>(i));
    k.push_back(s.alg);
    k.insert(k.end(), s.material.begin(), s.material.end());
    ids[i] = owl::bench::v4_key_id(k);
    ring.signers.push_back(std::move(s));
  }
  // A version 4 certification of user ID uid on key target by signer.
  auto certify = [&](uint8_t type, size_t target, const std::string& uid, size_t signer, uint32_t created) {
    Signer& s = ring.signers[signer];
    Bytes body = owl::bench::v4_sig_head(type, s.alg, created, ids[signer]);
    // The hashed part is six fixed bytes plus the hashed subpackets, whose length is in bytes 4
    // and 5. If these hold 00 06, the first 12 bytes are hashed. Whatever follows them in the head
    // is not covered by the signature.
    const size_t hashed_length = 6 + ((body[4] << 8) | body[5]);
    // The digest covers the key as 0x99, a two-byte length and its body, then the user ID as 0xB4,
    // a four-byte length and its text, then the hashed part of the signature, and last a trailer
    // of 04 FF and that part's length. A verifier rebuilds exactly this sequence, so any change in
    // order or width makes the signatures fail.
    Bytes data = {0x99};
    put16(data, bodies[target].size());
    data.insert(data.end(), bodies[target].begin(), bodies[target].end());
    data.push_back(0xB4);
    put32(data, static_cast<uint32_t>(uid.size()));
    data.insert(data.end(), uid.begin(), uid.end());
    data.insert(data.end(), body.begin(), body.begin() + static_cast<long>(hashed_length));
    data.insert(data.end(), {0x04, 0xFF});
    put32(data, static_cast<uint32_t>(hashed_length));
    RefSig ref;
    ref.signer = signer;
    SHA1(data.data(), data.size(), ref.digest.data());
    // The first two digest bytes go in front of the signature MPIs, where a reader can use them as
    // a quick test before the public-key operation.
    body.push_back(ref.digest[0]);
    body.push_back(ref.digest[1]);
    ref.material = sign_digest(s, ref.digest.data(), random);
    body.insert(body.end(), ref.material.begin(), ref.material.end());
    // The body already has its copy of the material, so ref can be moved. The ring holds 6,500
    // signatures, and 500 of them are self-certifications by DSA 2048 keys, which leaves 6,000
    // here if owl accepted all its keys.
    if (s.sec) ring.checks.push_back(std::move(ref));
    ++ring.sigs;
    return body;
  };
  // The signers of certifications: every key but the DSA 2048 ones, which owl cannot
  // verify (it reads DSA up to 1024 bits).
  std::vector<size_t> certifiers;
  for (size_t i = 0; i < kKeys; ++i)
    if (i % 4 != 3) certifiers.push_back(i);
  for (size_t i = 0; i < kKeys; ++i) {
    put_packet(ring.bytes, 6, bodies[i]);
    // Key 0 is the user's own; the others get owner trusts that let validity flow.
    static constexpr uint8_t kOwner[] = {0, 1, 2, 5, 5, 6, 6, 6};
    put_trust(ring.bytes, i == 0 ? 0x87 : kOwner[rng() % 8]);
    const std::string uid = "Key Holder " + std::to_string(i) + " <holder" + std::to_string(i) + "@example.org>";
    put_packet(ring.bytes, 13, Bytes(uid.begin(), uid.end()));
    put_trust(ring.bytes, 0);
    put_packet(ring.bytes, 2, certify(0x13, i, uid, i, kCreated + static_cast<uint32_t>(i) + 60));
    put_trust(ring.bytes, 0);
    const size_t n = i % 4 == 0 ? 3 : 2;  // 4,500 in all
    for (size_t c = 0; c < n; ++c) {
      // Starting from i forces at least one draw, and the loop repeats until another key comes up.
      // The same certifier may be drawn twice for one key.
      size_t by = i;
      while (by == i) by = certifiers[rng() % certifiers.size()];
      // The offset 0x100000 is 1,048,576 seconds, while the newest key is only 1,999 seconds after
      // kCreated, so no certification is older than its signer or its target.
      put_packet(ring.bytes, 2, certify(0x10, i, uid, by, kCreated + 0x100000u + static_cast<uint32_t>(rng() % 1000000)));
      put_trust(ring.bytes, 0);
    }
  }
  return ring;
}

const Ring& the_ring() {
  static const Ring ring = make_ring();
  return ring;
}

void check_and_compute_owl(benchmark::State& state) {
  const Ring& ring = the_ring();
  size_t objects = 0, structure = 0, good = 0, unchecked = 0;
  int undefined = 0;
  for (auto _ : state) {
    owl::RingPool pool;
    owl::MemoryByteSource src(ring.bytes);
    int32_t rc = 0;
    owl::RingFile* f = owl::open_ring_file(pool, &src, true, &rc);
    if (f == nullptr || rc != 0) {
      state.SkipWithError("the keyring did not read cleanly");
      return;
    }
    // The signatures are checked between reading and the trust computation. All three steps are
    // timed, and a failure in one ends the run.
    if (owl::check_signatures(pool, f, false) != 0) {
      state.SkipWithError("checking failed");
      return;
    }
    undefined = owl::compute_trust(pool, f, kNow);
    if (undefined < 0) {
      state.SkipWithError("the trust computation failed");
      return;
    }
    state.PauseTiming();
    objects = pool.object_count();
    structure = pool.structure_bytes();
    // The walk adds to these counts, so without the reset they would grow with every iteration. A
    // signature that was checked but found bad appears in neither.
    good = unchecked = 0;
    owl::walk_pool(pool, [&](owl::RingObject* o) {
      if (!o->is_sig()) return;
      if ((o->trust & owl::kSigTrustGood) != 0) ++good;
      if ((o->trust & owl::kSigTrustChecked) == 0) ++unchecked;
    });
    state.ResumeTiming();
  }
  state.counters["signatures"] = static_cast<double>(ring.sigs);
  state.counters["good"] = static_cast<double>(good);
  state.counters["unchecked"] = static_cast<double>(unchecked);
  state.counters["undefined_owner_trust"] = undefined;
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["bytes_per_object"] = static_cast<double>(structure) / static_cast<double>(objects);
}

void check_and_compute_ref(benchmark::State& state) {
  const Ring& ring = the_ring();
  size_t good = 0;
  for (auto _ : state) {
    good = 0;
    for (const RefSig& r : ring.checks) {
      const Signer& s = ring.signers[r.signer];
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.ossl, nullptr);
      EVP_PKEY_verify_init(ctx);
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
      int ok = 0;
      if (s.alg == owl::kPkRsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        // OpenSSL wants the signature as long as the modulus.
        Bytes full(static_cast<size_t>(EVP_PKEY_get_size(s.ossl)), 0);
        // The two length bytes are dropped and the value is right-aligned behind zeros. With a
        // 2048-bit modulus, a signature value of 255 bytes fills bytes 1 to 255 and byte 0 stays
        // zero.
        const size_t mpi_len = r.material.size() - 2;
        std::copy(r.material.begin() + 2, r.material.end(), full.end() - static_cast<long>(mpi_len));
        ok = EVP_PKEY_verify(ctx, full.data(), full.size(), r.digest.data(), 20);
      } else {
        // (r, s) as DER for OpenSSL.
        size_t lr = static_cast<size_t>(((r.material[0] << 8 | r.material[1]) + 7) / 8) + 2;
        // lr is the encoded length of r, its two-byte prefix included. For a 160-bit r it is 20 +
        // 2 = 22, so the value of s starts at offset 24.
        BIGNUM* rr = BN_bin2bn(r.material.data() + 2, static_cast<int>(lr - 2), nullptr);
        BIGNUM* ss = BN_bin2bn(r.material.data() + lr + 2, static_cast<int>(r.material.size() - lr - 2), nullptr);
        DSA_SIG* sig = DSA_SIG_new();
        // sig takes ownership of rr and ss here, so freeing sig frees them too.
        DSA_SIG_set0(sig, rr, ss);
        // A null pointer makes the encoder allocate the buffer, which is why it is released with
        // OPENSSL_free.
        unsigned char* der = nullptr;
        const int n = i2d_DSA_SIG(sig, &der);
        ok = EVP_PKEY_verify(ctx, der, static_cast<size_t>(n), r.digest.data(), 20);
        OPENSSL_free(der);
        DSA_SIG_free(sig);
      }
      EVP_PKEY_CTX_free(ctx);
      if (ok == 1) ++good;
    }
    benchmark::DoNotOptimize(good);
  }
  // Equals the number of recorded checks when every signature verifies.
  state.counters["good"] = static_cast<double>(good);
}

BENCHMARK(check_and_compute_owl)->Name("check_and_compute_2000/owl")->Unit(benchmark::kMillisecond);
BENCHMARK(check_and_compute_ref)->Name("check_and_compute_2000/ref")->Unit(benchmark::kMillisecond);

}  // namespace

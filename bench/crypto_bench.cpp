// Digests, CFB encryption and the iterated string-to-key: owlk against OpenSSL on the same
// input in the same process. OpenSSL's legacy provider supplies CAST5 (and RIPEMD-160 on
// builds that keep it there); it has no IDEA, so IDEA runs alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cfb.h"
#include "crypto/hash.h"
#include "crypto/sha2.h"
#include "crypto/string_to_key.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Filled on the first call and then shared. The benchmarks fetch it before their loops, so making
// the data is not timed.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kMiB);
    uint32_t x = 12345;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return v;
  }();
  return data;
}

void load_providers() {
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by hand stops OpenSSL from loading the default one by itself, so it has
    // to be named here once legacy is loaded.
    OSSL_PROVIDER_load(nullptr, "default");
    // True says only that the calls were made. A provider that did not load shows later, when a
    // fetch returns null.
    return true;
  }();
  (void)loaded;
}

void digest_owl(benchmark::State& state, const owl::HashDesc* desc) {
  const auto& data = input();
  for (auto _ : state) {
    // A new context in each round puts set-up and finishing into the measured time, as the
    // one-shot EVP_Digest does on the other side.
    owl::HashContext h(*desc);
    h.update(data);
    benchmark::DoNotOptimize(h.final().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void digest_ref(benchmark::State& state, const char* name) {
  load_providers();
  // Fetched once outside the loop, so the lookup by name does not count against OpenSSL.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    state.SkipWithError("OpenSSL lacks the digest");
    return;
  }
  const auto& data = input();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void cfb_owl(benchmark::State& state, const owl::CipherDesc* desc) {
  // A private copy, because encryption works in place and the shared input must stay unchanged for
  // the other benchmarks.
  std::vector<uint8_t> buf = input();
  const std::vector<uint8_t> key(desc->key_size, 0x5a);
  const std::vector<uint8_t> iv(desc->block_size, 0xa5);
  owl::CfbContext cfb(*desc);
  // Key set-up happens once, outside the timing. The loop does not start again from the IV, and
  // each round encrypts the output of the one before; cfb_ref runs the same way.
  cfb.init(key, iv);
  for (auto _ : state) {
    cfb.encrypt(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void cfb_ref(benchmark::State& state, const char* name) {
  load_providers();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) {
    state.SkipWithError("OpenSSL lacks the cipher");
    return;
  }
  std::vector<uint8_t> buf = input();
  // Key and IV lengths are asked of the cipher, so one function serves block sizes of 8 and 16
  // bytes.
  const std::vector<uint8_t> key(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)), 0x5a);
  const std::vector<uint8_t> iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)), 0xa5);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  int len = 0;
  for (auto _ : state) {
    // CFB gives out as many bytes as it takes in, so input and output can be the same buffer and
    // no final call is needed. The length parameter is an int, which 1 MiB fits.
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

constexpr uint8_t kSalt[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0xa7, 0xb8};
constexpr std::string_view kPass = "owlk test";

void s2k_owl(benchmark::State& state) {
  // The count byte 0x60 stands for (16 + 0) << (6 + 6) = 65536 bytes, the number s2k_ref feeds by
  // hand.
  const auto s2k = owl::StringToKey::iterated(nullptr, owl::kSha1Desc, kSalt, 0x60);
  // 16 bytes fit in one 20-byte SHA-1 digest, so a single hashing pass yields the whole key.
  uint8_t key[16];
  for (auto _ : state) {
    if (s2k.derive(kPass, key) != 0) state.SkipWithError("derive failed");
    benchmark::DoNotOptimize(key);
  }
}

// The straightforward loop: salt and pass phrase into SHA-1 until 65536 bytes are fed.
void s2k_ref(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    size_t left = 65536;
    while (left > 0) {
      // One turn feeds 8 salt and 9 pass phrase bytes. 65536 is 3855 * 17 + 1, so the last turn
      // feeds a single salt byte and p becomes 0. Both minimums are needed to stop at the exact
      // count.
      const size_t s = std::min<size_t>(8, left);
      EVP_DigestUpdate(ctx, kSalt, s);
      left -= s;
      const size_t p = std::min(kPass.size(), left);
      EVP_DigestUpdate(ctx, kPass.data(), p);
      left -= p;
    }
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// The constant exists for its initializer, which registers the benchmarks while static objects are
// set up, before main runs; its value means nothing.
const int kRegistered = [] {
  struct Digest {
    const char* name;
    const owl::HashDesc* desc;
    const char* openssl;
  };
  // Each entry registers a pair under one name, ending in /owl and /ref, so a filter on the name
  // runs both sides together.
  for (const Digest& d : {Digest{"sha1_1MiB", &owl::kSha1Desc, "SHA1"},
                          Digest{"md5_1MiB", &owl::kMd5Desc, "MD5"},
                          Digest{"ripemd160_1MiB", &owl::kRipemd160Desc, "RIPEMD160"},
                          Digest{"sha256_1MiB", &owl::kSha256Desc, "SHA256"},
                          Digest{"sha512_1MiB", &owl::kSha512Desc, "SHA512"}}) {
    benchmark::RegisterBenchmark((std::string(d.name) + "/owl").c_str(), digest_owl, d.desc)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string(d.name) + "/ref").c_str(), digest_ref, d.openssl)
        ->Unit(benchmark::kMicrosecond);
  }
  struct Cipher {
    const char* name;
    const owl::CipherDesc* desc;
    const char* openssl;
  };
  for (const Cipher& c : {Cipher{"cast5_cfb_1MiB", &owl::kCast5Desc, "CAST5-CFB"},
                          Cipher{"3des_cfb_1MiB", &owl::k3DesDesc, "DES-EDE3-CFB"},
                          Cipher{"idea_cfb_1MiB", &owl::kIdeaDesc, nullptr},
                          Cipher{"aes128_cfb_1MiB", &owl::kAes128Desc, "AES-128-CFB"},
                          Cipher{"aes256_cfb_1MiB", &owl::kAes256Desc, "AES-256-CFB"}}) {
    benchmark::RegisterBenchmark((std::string(c.name) + "/owl").c_str(), cfb_owl, c.desc)
        ->Unit(benchmark::kMicrosecond);
    // A null OpenSSL name means there is no counterpart, and only the /owl half is registered.
    if (c.openssl != nullptr) {
      benchmark::RegisterBenchmark((std::string(c.name) + "/ref").c_str(), cfb_ref, c.openssl)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // The portable forms on their own (the pairs above use the processor's instructions
  // where it has them).
  benchmark::RegisterBenchmark("sha256_1MiB_portable/owl", digest_owl, &owl::kSha256PortableDesc)
      ->Unit(benchmark::kMicrosecond);
  // Same function and input as the pair above with another descriptor, so the two /owl figures can
  // be compared directly.
  benchmark::RegisterBenchmark("aes128_cfb_1MiB_portable/owl", cfb_owl, &owl::kAes128PortableDesc)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("aes256_cfb_1MiB_portable/owl", cfb_owl, &owl::kAes256PortableDesc)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("s2k_iterated_65536/owl", s2k_owl)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("s2k_iterated_65536/ref", s2k_ref)->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace

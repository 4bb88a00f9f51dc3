/*
 * Looks up OpenSSL digests and ciphers by name and encrypts test data through them. Both lookups
 * search one function-local registry and fetch only on a miss, so the registry owns each pointer
 * it hands out until its destructor runs. A failed fetch is stored as null too, so the same name
 * is not fetched again.
 */
#include "crypto/openssl_ref_util.h"

#include <openssl/provider.h>

#include <string>
#include <utility>
#include <vector>

namespace owl::test {
namespace {

// Everything fetched, freed before the providers are unloaded.
struct Registry {
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* deflt = nullptr;
  std::vector<std::pair<std::string, EVP_MD*>> mds;
  std::vector<std::pair<std::string, EVP_CIPHER*>> ciphers;

  Registry() {
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
    // are loaded here, before the first fetch.
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    deflt = OSSL_PROVIDER_load(nullptr, "default");
  }
  ~Registry() {
    for (auto& [n, md] : mds) EVP_MD_free(md);
    for (auto& [n, c] : ciphers) EVP_CIPHER_free(c);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (deflt != nullptr) OSSL_PROVIDER_unload(deflt);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

const EVP_MD* openssl_md(const char* name) {
  auto& r = registry();
  for (auto& [n, md] : r.mds) {
    if (n == name) return md;
  }
  r.mds.emplace_back(name, EVP_MD_fetch(nullptr, name, nullptr));
  return r.mds.back().second;
}

const EVP_CIPHER* openssl_cipher(const char* name) {
  auto& r = registry();
  for (auto& [n, c] : r.ciphers) {
    if (n == name) return c;
  }
  r.ciphers.emplace_back(name, EVP_CIPHER_fetch(nullptr, name, nullptr));
  return r.ciphers.back().second;
}

std::vector<uint8_t> openssl_encrypt(const char* name, std::span<const uint8_t> key,
                                     std::span<const uint8_t> iv, std::span<const uint8_t> in) {
  const EVP_CIPHER* cipher = openssl_cipher(name);
  if (cipher == nullptr) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 32);
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // With padding off, a block mode needs a whole number of blocks; on a partial one the final call
  // fails and fin stays 0.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace owl::test

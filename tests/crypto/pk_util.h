// Helpers for the public-key tests: a deterministic random source, conversions between
// BigNum and OpenSSL's BIGNUM, and OpenSSL keys built from our components.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/random_source.h"

namespace owl::test {

/// A reproducible RandomSource: SHA-256 in counter mode over a seed and everything added.
/// It counts the entropy bits debited.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed = 1);
  const char* name() const override { return "deterministic test source"; }
  void add(std::span<const uint8_t> bytes) override;
  void get(std::span<uint8_t> out, unsigned entropy_bits) override;
  void stir() override;
  void wipe() override;

  uint64_t debited = 0;      // entropy bits asked for in total
  uint64_t bytes_drawn = 0;  // bytes handed out in total

 private:
  void refill();
  uint8_t key_[32] = {};
  uint8_t block_[32] = {};
  uint64_t counter_ = 0;
  size_t used_ = 32;
};

/// A source whose get returns the bytes of a script in order (then zeros).
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> script) : script_(std::move(script)) {}
  const char* name() const override { return "scripted test source"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override;
  void stir() override {}
  void wipe() override {}

 private:
  std::vector<uint8_t> script_;
  size_t pos_ = 0;
};

/// BigNum from hexadecimal text (test setup; aborts the test on failure).
BigNum bn_from_hex(const std::string& hex);
std::string bn_to_hex(const BigNum& n);
/// OpenSSL BIGNUM copy of a BigNum (caller frees).
BIGNUM* to_openssl(const BigNum& n);
BigNum from_openssl(const BIGNUM* n);

/// OpenSSL key objects from our components (caller frees with EVP_PKEY_free).
EVP_PKEY* openssl_rsa_public(const BigNum& n, const BigNum& e);
EVP_PKEY* openssl_rsa_private(const BigNum& n, const BigNum& e, const BigNum& d, const BigNum& p, const BigNum& q);
EVP_PKEY* openssl_dsa_public(const BigNum& p, const BigNum& q, const BigNum& g, const BigNum& y);
EVP_PKEY* openssl_dsa_private(const BigNum& p, const BigNum& q, const BigNum& g, const BigNum& y, const BigNum& x);

/// Reads a whole file.
std::vector<uint8_t> read_file(const std::string& path);

/// Wire MPI of a BigNum.
std::vector<uint8_t> mpi_bytes(const BigNum& n);

/// Unprotected secret material: the public MPIs, protection byte 0, the secret MPIs and
/// their checksum.
std::vector<uint8_t> clear_secret_material(std::initializer_list<const BigNum*> pub,
                                           std::initializer_list<const BigNum*> sec);

/// A BIGNUM parameter of an OpenSSL key as a BigNum.
BigNum openssl_param(const EVP_PKEY* key, const char* name);

/// The RSA key components n, e, d, p, q, u (p < q, u = p^-1 mod q) of an OpenSSL key.
struct RsaParts {
  BigNum n, e, d, p, q, u;
};
RsaParts rsa_parts(const EVP_PKEY* key);

/// Signs a ready digest with OpenSSL (RSA: PKCS #1 v1.5 over `md`'s DigestInfo; DSA: DER of
/// r and s).
std::vector<uint8_t> openssl_sign_digest(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> digest);
/// Checks a signature over a ready digest with OpenSSL.
bool openssl_verify_digest(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> digest,
                           std::span<const uint8_t> signature);
/// DER DSA signature <-> our material (MPI r, MPI s).
std::vector<uint8_t> dsa_der_from_material(std::span<const uint8_t> material);
std::vector<uint8_t> dsa_material_from_der(std::span<const uint8_t> der);

}  // namespace owl::test

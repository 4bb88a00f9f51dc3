/*
 * Gives the crypto tests repeatable random sources and OpenSSL as an independent counterpart.
 * Numbers cross between BigNum and OpenSSL as big-endian bytes, and the key builders, the key
 * readers and the DSA signature converters rest on that crossing. DSA signatures change form
 * between DER and two consecutive MPIs, r before s. Several helpers check their steps with EXPECT,
 * so a failure is recorded against the running test while the helper carries on.
 */
#include "pk_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/dsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "crypto/mpi.h"

namespace owl::test {

// Sets only the first 8 key bytes, least significant seed byte first: seed 0x0102 gives 02, 01 and
// six zeros.
DeterministicRandom::DeterministicRandom(uint64_t seed) {
  for (int i = 0; i < 8; ++i) key_[i] = static_cast<uint8_t>(seed >> (8 * i));
}

// Each block is SHA-256 over the key and the counter, so blocks keep changing while the key stays
// the same.
void DeterministicRandom::refill() {
  uint8_t in[40];
  std::memcpy(in, key_, 32);
  for (int i = 0; i < 8; ++i) in[32 + i] = static_cast<uint8_t>(counter_ >> (8 * i));
  ++counter_;
  SHA256(in, sizeof in, block_);
  used_ = 0;
}

// The new key is the hash of the old key followed by the input, so both the order and the content
// of earlier calls shape the later output.
void DeterministicRandom::add(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> in(key_, key_ + 32);
  in.insert(in.end(), bytes.begin(), bytes.end());
  SHA256(in.data(), in.size(), key_);
  // 32 marks the block as used up; without it, get would go on handing out bytes made from the old
  // key.
  used_ = 32;
}

// The entropy figure is only added up for tests to inspect and has no effect on the bytes.
// Leftover block bytes serve the next call, so two requests of 20 bytes yield the same stream as
// one of 40.
void DeterministicRandom::get(std::span<uint8_t> out, unsigned entropy_bits) {
  debited += entropy_bits;
  bytes_drawn += out.size();
  for (uint8_t& b : out) {
    if (used_ == 32) refill();
    b = block_[used_++];
  }
}

void DeterministicRandom::stir() {
  uint8_t zero = 0;
  add(std::span<const uint8_t>(&zero, 1));
}

// The counter is not reset, so later output does not restart from block 0 of the zero key.
void DeterministicRandom::wipe() {
  std::memset(key_, 0, sizeof key_);
  used_ = 32;
}

// Past the end of the script come endless zeros, so a caller that redraws until a byte is non-zero
// needs that byte in the script.
void ScriptedRandom::get(std::span<uint8_t> out, unsigned) {
  for (uint8_t& b : out) b = pos_ < script_.size() ? script_[pos_++] : 0;
}

BigNum bn_from_hex(const std::string& hex) {
  // An odd digit count gets a leading zero so that pairs line up: "ABC" becomes 0A, BC.
  std::string h = hex.size() % 2 ? "0" + hex : hex;
  std::vector<uint8_t> bytes(h.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  BigNum n;
  EXPECT_EQ(n.import_be(bytes), 0);
  return n;
}

// Writes two uppercase digits per byte, so 5 gives "05", while a number without bytes gives "0".
std::string bn_to_hex(const BigNum& n) {
  std::vector<uint8_t> bytes(n.byte_length());
  n.export_be(bytes);
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s.empty() ? "0" : s;
}

// The caller owns the result and must free it or hand it on to an object that does.
BIGNUM* to_openssl(const BigNum& n) {
  std::vector<uint8_t> bytes(n.byte_length());
  n.export_be(bytes);
  return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

BigNum from_openssl(const BIGNUM* n) {
  std::vector<uint8_t> bytes(BN_num_bytes(n));
  BN_bn2bin(n, bytes.data());
  BigNum r;
  EXPECT_EQ(r.import_be(bytes), 0);
  return r;
}

namespace {

EVP_PKEY* build(const char* type, int selection, std::initializer_list<std::pair<const char*, const BigNum*>> params) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> owned;
  for (auto& [name, value] : params) {
    owned.push_back(to_openssl(*value));
    OSSL_PARAM_BLD_push_BN(bld, name, owned.back());
  }
  OSSL_PARAM* ps = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, selection, ps);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(ps);
  OSSL_PARAM_BLD_free(bld);
  // The builder keeps only pointers to these numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must outlive that call.
  for (BIGNUM* b : owned) BN_free(b);
  return key;
}

}  // namespace

EVP_PKEY* openssl_rsa_public(const BigNum& n, const BigNum& e) {
  return build("RSA", EVP_PKEY_PUBLIC_KEY, {{OSSL_PKEY_PARAM_RSA_N, &n}, {OSSL_PKEY_PARAM_RSA_E, &e}});
}

EVP_PKEY* openssl_rsa_private(const BigNum& n, const BigNum& e, const BigNum& d, const BigNum& p, const BigNum& q) {
  return build("RSA", EVP_PKEY_KEYPAIR,
               {{OSSL_PKEY_PARAM_RSA_N, &n},
                {OSSL_PKEY_PARAM_RSA_E, &e},
                {OSSL_PKEY_PARAM_RSA_D, &d},
                {OSSL_PKEY_PARAM_RSA_FACTOR1, &p},
                {OSSL_PKEY_PARAM_RSA_FACTOR2, &q}});
}

EVP_PKEY* openssl_dsa_public(const BigNum& p, const BigNum& q, const BigNum& g, const BigNum& y) {
  return build("DSA", EVP_PKEY_PUBLIC_KEY,
               {{OSSL_PKEY_PARAM_FFC_P, &p}, {OSSL_PKEY_PARAM_FFC_Q, &q}, {OSSL_PKEY_PARAM_FFC_G, &g},
                {OSSL_PKEY_PARAM_PUB_KEY, &y}});
}

EVP_PKEY* openssl_dsa_private(const BigNum& p, const BigNum& q, const BigNum& g, const BigNum& y, const BigNum& x) {
  return build("DSA", EVP_PKEY_KEYPAIR,
               {{OSSL_PKEY_PARAM_FFC_P, &p},
                {OSSL_PKEY_PARAM_FFC_Q, &q},
                {OSSL_PKEY_PARAM_FFC_G, &g},
                {OSSL_PKEY_PARAM_PUB_KEY, &y},
                {OSSL_PKEY_PARAM_PRIV_KEY, &x}});
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> mpi_bytes(const BigNum& n) {
  std::vector<uint8_t> out(mpi_size(n));
  write_mpi(n, out);
  return out;
}

// Lays out the public MPIs, a zero byte, the secret MPIs and a two-byte checksum, high byte first.
// The sum covers the secret MPIs with their length prefixes and keeps 16 bits: a lone secret 0x1FF
// is 00 09 01 FF, giving 01 09.
std::vector<uint8_t> clear_secret_material(std::initializer_list<const BigNum*> pub,
                                           std::initializer_list<const BigNum*> sec) {
  std::vector<uint8_t> out;
  for (const BigNum* n : pub) {
    auto m = mpi_bytes(*n);
    out.insert(out.end(), m.begin(), m.end());
  }
  out.push_back(0);
  unsigned sum = 0;
  for (const BigNum* n : sec) {
    auto m = mpi_bytes(*n);
    for (uint8_t b : m) sum += b;
    out.insert(out.end(), m.begin(), m.end());
  }
  out.push_back(static_cast<uint8_t>(sum >> 8));
  out.push_back(static_cast<uint8_t>(sum));
  return out;
}

BigNum openssl_param(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, hence the BN_free below.
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1) << name;
  BigNum r = from_openssl(b);
  BN_free(b);
  return r;
}

RsaParts rsa_parts(const EVP_PKEY* key) {
  RsaParts r;
  r.n = openssl_param(key, OSSL_PKEY_PARAM_RSA_N);
  r.e = openssl_param(key, OSSL_PKEY_PARAM_RSA_E);
  r.d = openssl_param(key, OSSL_PKEY_PARAM_RSA_D);
  r.p = openssl_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  r.q = openssl_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  // Orders the primes so that p is the smaller, which must happen before u is derived from them.
  if (r.p.compare(r.q) > 0) r.p.swap(r.q);
  EXPECT_EQ(bn_inverse(r.u, r.p, r.q), 0);
  return r;
}

// Signs the digest as given, without hashing it again. For a DSA key the result is DER.
std::vector<uint8_t> openssl_sign_digest(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
  // The first call only asks for the largest possible size; the second sets the real one, which
  // can be shorter for DSA, hence the resize.
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()), 1);
  std::vector<uint8_t> sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

bool openssl_verify_digest(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> digest,
                           std::span<const uint8_t> signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
  int rc = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  // A mismatch (0) and an error (negative) both come back as false, so tests can expect a refusal.
  return rc == 1;
}

std::vector<uint8_t> dsa_der_from_material(std::span<const uint8_t> material) {
  BigNum r, s;
  int32_t lr = read_mpi(r, material);
  EXPECT_GT(lr, 0);
  // The length consumed by r is where s begins.
  EXPECT_GT(read_mpi(s, material.subspan(static_cast<size_t>(lr))), 0);
  DSA_SIG* sig = DSA_SIG_new();
  // The signature object takes over both numbers, so DSA_SIG_free releases them too.
  DSA_SIG_set0(sig, to_openssl(r), to_openssl(s));
  unsigned char* der = nullptr;
  int len = i2d_DSA_SIG(sig, &der);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  DSA_SIG_free(sig);
  return out;
}

std::vector<uint8_t> dsa_material_from_der(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to sig, so they are copied out before it is freed.
  DSA_SIG_get0(sig, &r, &s);
  std::vector<uint8_t> out = mpi_bytes(from_openssl(r));
  std::vector<uint8_t> sb = mpi_bytes(from_openssl(s));
  out.insert(out.end(), sb.begin(), sb.end());
  DSA_SIG_free(sig);
  return out;
}

}  // namespace owl::test

// X25519 against RFC 7748's vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/vector_file_util.h"
#include "crypto/x25519.h"

namespace owl {
namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;
using B32 = std::array<uint8_t, 32>;

// Runs two X25519 implementations through the same tests, passed in as function pointers. They are
// held to published vectors, a thousand-step iteration, inputs that must be refused, and OpenSSL's
// answers for generated keys. The fixed-base public key function is checked alongside, wherever
// the expected result is known.
B32 b32(const Bytes& b) {
  B32 out{};
  // Copies 32 bytes without checking the size, so the vector must hold at least that many.
  std::memcpy(out.data(), b.data(), 32);
  return out;
}

// Both ladders: the one x25519 chooses for this processor and the portable one.
using X25519Fn = bool (*)(std::span<uint8_t, 32>, std::span<const uint8_t, 32>, std::span<const uint8_t, 32>);
class X25519Ladders : public ::testing::TestWithParam<X25519Fn> {};
INSTANTIATE_TEST_SUITE_P(ChosenAndPortable, X25519Ladders, ::testing::Values(&x25519, &x25519_portable));

TEST_P(X25519Ladders, Rfc7748Vectors) {
  const X25519Fn f = GetParam();
  auto records = read_vector_file(test_data_path("crypto/x25519.txt"));
  // An empty record list would let the loop below pass without testing anything.
  ASSERT_FALSE(records.empty());
  const B32 nine = b32(from_hex("0900000000000000000000000000000000000000000000000000000000000000"));
  for (const auto& r : records) {
    ASSERT_EQ(r.size(), 3u);
    // Fields are scalar, u-coordinate and expected output, in hex.
    B32 k = b32(from_hex(r[0])), u = b32(from_hex(r[1])), out;
    EXPECT_TRUE(f(out, k, u));
    EXPECT_EQ(to_hex(out), r[2]);
    // Public keys use the base point u = 9, so such a record's expected output holds for the
    // fixed-base function too.
    if (u == nine) {
      x25519_public_key(out, k);
      EXPECT_EQ(to_hex(out), r[2]) << "fixed-base";
    }
  }
}

TEST_P(X25519Ladders, IteratedVector) {
  // RFC 7748 section 5.2: k = u = 9, then k, u = X25519(k, u), k.
  const X25519Fn f = GetParam();
  B32 k{}, u{}, r;
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(f(r, k, u));
    // The old scalar must move to u before k is overwritten by the result.
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST_P(X25519Ladders, SmallOrderPointsGiveZero) {
  const X25519Fn f = GetParam();
  // In little-endian order these are 0, 1 and p - 1, where p = 2^255 - 19.
  for (const char* hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    B32 out;
    // The output starts uninitialised, so the zero comparison below shows that a refused call
    // still writes it.
    EXPECT_FALSE(f(out, b32(test_bytes(32, 3)), b32(from_hex(hex)))) << hex;
    EXPECT_EQ(out, B32{}) << hex;
  }
}

B32 openssl_x25519(const B32& k, const B32& u) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  B32 out{};
  size_t len = 32;
  // Fatal assertions need a void function, so these are non-fatal and the frees below still run.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  return out;
}

TEST_P(X25519Ladders, AgreesWithOpenSsl) {
  const X25519Fn f = GetParam();
  for (uint32_t seed = 1; seed <= 80; ++seed) {
    // The offset of 1000 keeps the seeds for u apart from those for k, which stop at 80.
    B32 k = b32(test_bytes(32, seed)), u = b32(test_bytes(32, seed + 1000));
    if (seed % 4 == 0) u[31] |= 0x80;         // the top bit is ignored
    if (seed % 8 == 1) {
      u.fill(0xff);  // u >= p (not reduced) is taken mod p
      // With the top bit ignored this is 2^255 - 16, or p + 3, so it must act like u = 3.
      u[0] = 0xf0;
    }
    B32 ours;
    ASSERT_TRUE(f(ours, k, u));
    EXPECT_EQ(to_hex(ours), to_hex(openssl_x25519(k, u))) << seed;
    // Public keys: fixed-base against OpenSSL's.
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32);
    B32 theirs{};
    // The length goes in as the buffer's capacity and is updated by the call.
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(priv, theirs.data(), &len), 1);
    EVP_PKEY_free(priv);
    B32 pub;
    x25519_public_key(pub, k);
    EXPECT_EQ(to_hex(pub), to_hex(theirs)) << seed;
  }
}

}  // namespace
}  // namespace owl

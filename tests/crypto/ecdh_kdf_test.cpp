// The pieces of ECDH encryption: AES key wrap against RFC 3394's vectors and OpenSSL, and
// the whole receiving side of a session key a current peer encrypted to a P-256 ECDH
// subkey (its secret unlocked here, the shared point and the KDF made here, the wrapped key
// opened by OpenSSL's unwrap with our key-encryption key).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/ec_curve.h"
#include "crypto/ec_key.h"
#include "crypto/ecdh_kdf.h"
#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pubkey.h"
#include "crypto/vector_file_util.h"
#include "env/errors.h"
#include "keydb/key_packet.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes from_hex(const char* hex) { return test::from_hex(std::string(hex)); }
using test::to_hex;

// RFC 3394 section 4.
TEST(AesKeyWrap, Rfc3394Vectors) {
  struct Vector {
    const char* kek;
    const char* plain;
    const char* wrapped;
  };
  const Vector vectors[] = {
      {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
       "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
       "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
       "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF0001020304050607",
       "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF0001020304050607",
       "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
       "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
  };
  for (const Vector& v : vectors) {
    const Bytes kek = from_hex(v.kek), plain = from_hex(v.plain);
    Bytes out(plain.size() + 8);
    ASSERT_EQ(aes_key_wrap(kek, plain, out), 0);
    EXPECT_EQ(to_hex(out), to_hex(from_hex(v.wrapped))) << v.kek << " " << v.plain;
    // Unwrapped again; one bit changed anywhere fails the integrity check.
    Bytes back(plain.size());
    ASSERT_EQ(aes_key_unwrap(kek, out, back), 0);
    EXPECT_EQ(back, plain);
    for (size_t at : {size_t{0}, out.size() / 2, out.size() - 1}) {
      Bytes bad = out;
      bad[at] ^= 0x10;
      EXPECT_EQ(aes_key_unwrap(kek, bad, back), OWLERR_ESK_CHECKSUM) << v.kek << " at " << at;
      EXPECT_EQ(back, Bytes(back.size(), 0));
    }
  }
}

TEST(AesKeyWrap, RefusesWhatItCannotWrap) {
  const Bytes kek(16, 1);
  Bytes out(32);
  EXPECT_EQ(aes_key_wrap(kek, Bytes(8, 0), std::span<uint8_t>(out).first(16)), OWLERR_BADPARAM);   // one block
  EXPECT_EQ(aes_key_wrap(kek, Bytes(20, 0), std::span<uint8_t>(out).first(28)), OWLERR_BADPARAM);  // not 8n
  EXPECT_EQ(aes_key_wrap(Bytes(20, 1), Bytes(16, 0), std::span<uint8_t>(out).first(24)), OWLERR_BADPARAM);
  EXPECT_EQ(aes_key_wrap(kek, Bytes(16, 0), out), OWLERR_BADPARAM);  // output of the wrong size
}

// OpenSSL's wrap (or unwrap) of `in` under `kek`; empty when it refuses.
Bytes openssl_wrap(bool wrap, const Bytes& kek, const Bytes& in) {
  const char* name = kek.size() == 16 ? "id-aes128-wrap" : kek.size() == 24 ? "id-aes192-wrap" : "id-aes256-wrap";
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(in.size() + 16);
  int len = 0, fin = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, kek.data(), nullptr, wrap ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok || len <= 0) return {};
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

TEST(AesKeyWrap, AgreesWithOpenSsl) {
  for (size_t kek_size : {16u, 24u, 32u}) {
    for (size_t blocks : {2u, 3u, 5u, 8u}) {
      const Bytes kek = test::test_bytes(kek_size, static_cast<uint32_t>(kek_size));
      const Bytes plain = test::test_bytes(8 * blocks, static_cast<uint32_t>(blocks));
      Bytes ours(plain.size() + 8);
      ASSERT_EQ(aes_key_wrap(kek, plain, ours), 0);
      EXPECT_EQ(to_hex(ours), to_hex(openssl_wrap(true, kek, plain))) << kek_size << " " << blocks;
      // What OpenSSL wraps, our unwrap opens.
      const Bytes theirs = openssl_wrap(true, test::test_bytes(kek_size, 99), plain);
      Bytes back(plain.size());
      ASSERT_EQ(aes_key_unwrap(test::test_bytes(kek_size, 99), theirs, back), 0);
      EXPECT_EQ(back, plain) << kek_size << " " << blocks;
    }
  }
}

// A current peer encrypted random.bin to Nia's P-256 ECDH subkey 2433A47452209EBF; its
// public-key session key packet: 3, key ID, 18, the ephemeral point MPI, the wrapped key.
TEST(EcdhReceiving, SessionKeyOfACurrentPeerOpensWithOurKdf) {
  const std::vector<test::RawPacket> secret = test::split_packets(test::read_keydb_file("nia-secret.skr"));
  const Bytes sub = test::nth_body(secret, 7);
  ASSERT_GT(sub.size(), 6u);
  ASSERT_EQ(sub[5], kPkEcdh);
  auto made = create_secret_key(kPkEcdh, Bytes(sub.begin() + 6, sub.end()), 4);
  ASSERT_TRUE(made.ok()) << made.code();
  std::unique_ptr<SecKey> key = std::move(made).value();
  ASSERT_TRUE(key->is_locked());
  const std::string pass = "owlk test";
  const std::span<const uint8_t> phrase(reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
  EXPECT_EQ(key->unlock(nullptr, std::span<const uint8_t>(phrase).first(4)), 0);  // wrong pass phrase
  ASSERT_EQ(key->unlock(nullptr, phrase), 1);
  const EcPublicFields* fields = ec_public_fields(*key);
  ASSERT_NE(fields, nullptr);
  ASSERT_EQ(fields->curve, &ec_curve(EcCurveId::nist_p256));
  ASSERT_EQ(to_hex(fields->kdf), "010807");  // SHA-256, AES-128

  const std::vector<test::RawPacket> message =
      test::split_packets(test::read_file_bytes(test::test_data_path("crypto/to-nia-session-key.pkt")));
  const Bytes pkesk = test::nth_body(message, 1);
  ASSERT_EQ(to_hex(std::span<const uint8_t>(pkesk).subspan(1, 8)), "2433a47452209ebf");
  BigNum v;
  const int32_t used = read_mpi(v, std::span<const uint8_t>(pkesk).subspan(10));
  ASSERT_GT(used, 0);
  Bytes ephemeral(v.byte_length());
  v.export_be(ephemeral);
  const size_t at = 10 + static_cast<size_t>(used);
  const Bytes wrapped(pkesk.begin() + static_cast<std::ptrdiff_t>(at + 1), pkesk.end());
  ASSERT_EQ(wrapped.size(), pkesk[at]);

  SecureBytes shared;
  ASSERT_EQ(fields->curve->ops->agree(*fields->curve, key->components()[0], ephemeral, shared), 0);
  std::array<uint8_t, 20> fp{};
  ASSERT_EQ(fingerprint20(sub, true, fp), 20);
  const Bytes param = ecdh_kdf_param(*fields, fp);
  Bytes kek(16);
  ASSERT_EQ(ecdh_kdf(kSha256Desc, shared, param, kek), 0);
  const Bytes opened = openssl_wrap(false, kek, wrapped);
  ASSERT_FALSE(opened.empty()) << "the key-encryption key does not open the wrapped key";
  Bytes unwrapped(wrapped.size() - 8);
  ASSERT_EQ(aes_key_unwrap(kek, wrapped, unwrapped), 0);
  EXPECT_EQ(unwrapped, opened);
  // Cipher byte, key, two-byte checksum of the key, then padding of PKCS #5 to 8n bytes.
  const size_t pad = opened.back();
  ASSERT_LE(pad, 8u);
  const size_t key_bytes = opened.size() - pad - 3;
  // An AES key of the size its cipher byte says (7, 8, 9: AES-128, -192, -256).
  ASSERT_TRUE(opened[0] >= 7 && opened[0] <= 9) << int(opened[0]);
  EXPECT_EQ(key_bytes, 16u + 8u * (opened[0] - 7u));
  unsigned sum = 0;
  for (size_t i = 1; i <= key_bytes; ++i) sum += opened[i];
  EXPECT_EQ((sum & 0xFFFF), (unsigned{opened[1 + key_bytes]} << 8 | opened[2 + key_bytes]));

  // Another fingerprint in the parameters gives another key-encryption key.
  fp[0] ^= 1;
  Bytes other(16);
  ASSERT_EQ(ecdh_kdf(kSha256Desc, shared, ecdh_kdf_param(*fields, fp), other), 0);
  EXPECT_TRUE(openssl_wrap(false, other, wrapped).empty());
}

}  // namespace
}  // namespace owl

// ECDSA and the ECDH scalar multiplication on the NIST and Brainpool curves: RFC 6979's
// known answers, refusals of malformed signatures and points, and OpenSSL as the oracle
// (signatures made here checked there and back, shared secrets of both sides equal).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/ec_curve.h"
#include "crypto/ec_field.h"
#include "crypto/ec_internal.h"
#include "crypto/ec_nist_base.h"
#include "crypto/ec_window_base.h"
#include "crypto/ec_weierstrass.h"
#include "crypto/ec_key.h"
#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pubkey.h"
#include "crypto/vector_file_util.h"
#include "env/errors.h"
#include "pk_util.h"

namespace owl {
namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;

// One row ties a curve here to its OpenSSL name and to one digest known to both libraries. The
// hash and openssl_md fields must mean the same digest, because a signature made over the one is
// checked by OpenSSL under the other.
struct CurveCase {
  EcCurveId id;
  const char* openssl_name;
  const HashDesc* hash;
  const char* openssl_md;
};

// These rows feed both the OpenSSL comparison, once per row, and the loop over the key objects.
// The OpenSSL name also becomes the suffix of the test's name, so it must be unique and made only
// of characters that GoogleTest accepts there.
const CurveCase kCases[] = {
    {EcCurveId::nist_p256, "prime256v1", &kSha256Desc, "SHA256"},
    {EcCurveId::nist_p384, "secp384r1", &kSha384Desc, "SHA384"},
    {EcCurveId::nist_p521, "secp521r1", &kSha512Desc, "SHA512"},
    {EcCurveId::brainpool_p256r1, "brainpoolP256r1", &kSha256Desc, "SHA256"},
    {EcCurveId::brainpool_p384r1, "brainpoolP384r1", &kSha384Desc, "SHA384"},
    {EcCurveId::brainpool_p512r1, "brainpoolP512r1", &kSha512Desc, "SHA512"},
};

// The buffer is sized from the descriptor first, since hash_bytes gets only a bare pointer to
// write through and no length.
Bytes digest_of(const HashDesc& hash, std::string_view text) {
  Bytes d(hash.digest_size);
  hash_bytes(hash, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), d.data());
  return d;
}

// An import failure is recorded with EXPECT, because the ASSERT macros return without a value and
// can't be used in a function that returns one. The number is handed back either way.
BigNum bn_of(const Bytes& be) {
  BigNum n;
  EXPECT_EQ(n.import_be(be), 0);
  return n;
}

const EcOps& ops_of(EcCurveId id) {
  const EcCurve& c = ec_curve(id);
  EXPECT_NE(c.ops, nullptr);
  return *c.ops;
}

// The group order, as OpenSSL gives it.
BigNum order_of(const char* openssl_name) {
  // The order is read as a parameter of a key, so a throwaway key is generated on the named group
  // just to ask it. Both the key and the context are freed here; the returned number doesn't
  // depend on them.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx, openssl_name), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  BigNum n = openssl_param(key, OSSL_PKEY_PARAM_EC_ORDER);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return n;
}

TEST(EcdsaKnownAnswers, Rfc6979SignaturesAreReproducedAndVerified) {
  // The lookup below uses at(), which throws for a name not in this map, so a record for another
  // curve fails the test instead of being skipped.
  const std::map<std::string, EcCurveId> curves = {
      {"P-256", EcCurveId::nist_p256}, {"P-384", EcCurveId::nist_p384}, {"P-521", EcCurveId::nist_p521}};
  const auto records = read_vector_file(test_data_path("crypto/ecdsa_rfc6979.txt"));
  // With no records the loop would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(records.empty());
  DeterministicRandom random(7);
  for (const auto& f : records) {
    // The fields used are 0 the curve, 1 the hash, 2 the secret, 3 the public point, 4 the
    // message, 6 r and 7 s. Field 5 isn't read here.
    ASSERT_EQ(f.size(), 8u);
    SCOPED_TRACE(f[0] + " " + f[1] + " " + f[4]);
    const EcCurve& curve = ec_curve(curves.at(f[0]));
    const HashDesc* hash = hash_by_name(f[1]);
    ASSERT_NE(hash, nullptr);
    const BigNum x = bn_of(from_hex(f[2]));
    const Bytes point = from_hex(f[3]);
    const Bytes digest = digest_of(*hash, f[4]);
    BigNum r, s;
    // No random source is passed: the nonce follows from the secret and the digest alone, which is
    // why r and s can be compared with fixed answers.
    ASSERT_EQ(ecdsa_sign_deterministic(curve, x, point, *hash, digest, r, s), 0);
    // The expected value goes through the same import and printing as the computed one, so a
    // difference in leading zeros or letter case in the file can't cause a mismatch.
    EXPECT_EQ(bn_to_hex(r), bn_to_hex(bn_of(from_hex(f[6]))));
    EXPECT_EQ(bn_to_hex(s), bn_to_hex(bn_of(from_hex(f[7]))));
    EXPECT_EQ(curve.ops->verify(curve, point, r, s, *hash, digest), 1);
    // The signing of the key objects hedges its nonce: another signature of the same
    // digest each time, each of them valid.
    BigNum hr, hs, hr2, hs2;
    ASSERT_EQ(curve.ops->sign(curve, x, point, *hash, digest, hr, hs, random), 0);
    ASSERT_EQ(curve.ops->sign(curve, x, point, *hash, digest, hr2, hs2, random), 0);
    // In ECDSA r comes from the nonce alone, as the x coordinate of k G reduced by the order.
    // Different values of r therefore prove different nonces: the first check shows that random
    // input reached the nonce, the second that two calls don't repeat it.
    EXPECT_NE(bn_to_hex(hr), bn_to_hex(r));
    EXPECT_NE(bn_to_hex(hr), bn_to_hex(hr2));
    EXPECT_EQ(curve.ops->verify(curve, point, hr, hs, *hash, digest), 1);
    EXPECT_EQ(curve.ops->verify(curve, point, hr2, hs2, *hash, digest), 1);
    Bytes other = digest;
    // The change is made in the first byte because ECDSA keeps the leftmost bits of a digest
    // longer than the order. With a 512-bit digest on P-256 a change in the last byte would be cut
    // off and the signature would still verify.
    other.front() ^= 1;
    EXPECT_EQ(curve.ops->verify(curve, point, r, s, *hash, other), 0);
    EXPECT_EQ(curve.ops->check_secret(curve, x, point), 1);
    // The secret plus one belongs to the point P + G, not to P, so the same public point must now
    // be refused.
    BigNum x1;
    ASSERT_EQ(x1.copy(x), 0);
    ASSERT_EQ(x1.add_small(1), 0);
    EXPECT_EQ(curve.ops->check_secret(curve, x1, point), 0);
  }
}

// The first P-256 vector: what is refused around a good signature.
TEST(EcdsaRefuses, OutOfRangeScalarsAndPointsOffTheCurve) {
  const auto records = read_vector_file(test_data_path("crypto/ecdsa_rfc6979.txt"));
  const auto& f = records.front();
  // The constants below, such as the 33-byte compressed length and the prime, fit P-256 alone, so
  // the first record has to be of that curve.
  ASSERT_EQ(f[0], "P-256");
  const EcCurve& curve = ec_curve(EcCurveId::nist_p256);
  const HashDesc& hash = *hash_by_name(f[1]);
  const Bytes point = from_hex(f[3]);
  const Bytes digest = digest_of(hash, f[4]);
  const BigNum r = bn_of(from_hex(f[6])), s = bn_of(from_hex(f[7]));
  // The order is taken from OpenSSL, so the range checks are tested against a value that doesn't
  // come from the curve table under test.
  const BigNum n = order_of("prime256v1");
  BigNum zero, r_plus_n, s_plus_n;
  ASSERT_EQ(r_plus_n.copy(r), 0);
  // r + n equals r modulo the order, so a verifier that merely reduced its input would accept it.
  // The sum has to be refused by a range check on the number as given; the same holds for s + n
  // below.
  ASSERT_EQ(r_plus_n.add(n), 0);
  ASSERT_EQ(s_plus_n.copy(s), 0);
  ASSERT_EQ(s_plus_n.add(n), 0);
  // The unchanged signature must pass first; otherwise the refusals below could have some cause
  // other than the one change each of them makes.
  ASSERT_EQ(curve.ops->verify(curve, point, r, s, hash, digest), 1);
  // The members are references, so a row copies no big number. They bind to locals of the test,
  // which outlive the loop.
  struct Pair {
    const char* what;
    const BigNum& r;
    const BigNum& s;
  };
  for (const Pair& p : {Pair{"r = 0", zero, s}, Pair{"s = 0", r, zero}, Pair{"r = n", n, s}, Pair{"s = n", r, n},
                        Pair{"r + n", r_plus_n, s}, Pair{"s + n", r, s_plus_n}}) {
    EXPECT_EQ(curve.ops->verify(curve, point, p.r, p.s, hash, digest), 0) << p.what;
  }
  Bytes off = point;
  off.back() ^= 1;  // y + 1 or y - 1: not on the curve
  // This is a correct short form of the same point: one prefix byte and the 32 bytes of x. The
  // prefix is 02 for an even y and 03 for an odd one, read from the low bit of the last byte. It
  // is refused all the same, as verify takes the uncompressed form here.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = static_cast<uint8_t>(0x02 | (point.back() & 1));
  Bytes big_x = point;  // x = p
  const Bytes p_bytes = from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // Writing starts one byte in, to leave the prefix alone. A coordinate equal to p would be 0
  // after reduction, but field elements must be given below p.
  std::copy(p_bytes.begin(), p_bytes.end(), big_x.begin() + 1);
  Bytes wrong_prefix = point;
  // Both coordinates stay those of the good point, so only the first byte can be the reason for
  // the refusal.
  wrong_prefix[0] = 0x06;
  for (const Bytes& bad : {off, compressed, big_x, wrong_prefix, Bytes(point.begin(), point.end() - 1), Bytes{}}) {
    EXPECT_EQ(curve.ops->verify(curve, bad, r, s, hash, digest), 0) << to_hex(bad);
    // The secret is the right one for the unchanged point, so a 0 here is due to the encoding of
    // the point and not to a wrong secret.
    EXPECT_EQ(curve.ops->check_secret(curve, bn_of(from_hex(f[2])), bad), 0);
  }
  // Secrets of 0 and n are no secrets.
  EXPECT_EQ(curve.ops->check_secret(curve, zero, point), 0);
  EXPECT_EQ(curve.ops->check_secret(curve, n, point), 0);
  // MD5 is no digest for these signatures.
  EXPECT_EQ(curve.ops->verify(curve, point, r, s, kMd5Desc, Bytes(digest.begin(), digest.begin() + 16)), 0);
}

// An OpenSSL key of the curve from our secret and point.
EVP_PKEY* openssl_ec_key(const char* group, const Bytes& point, const BigNum* secret) {
  // With a null secret the result is a public key, otherwise a key pair. The caller owns the
  // returned key and frees it with EVP_PKEY_free.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder keeps a pointer to a pushed BIGNUM and reads it only in OSSL_PARAM_BLD_to_param,
  // so d must live until then. It is freed at the end; BN_free accepts the null of the public-only
  // case.
  BIGNUM* d = secret != nullptr ? to_openssl(*secret) : nullptr;
  if (d != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // The selection has to match what was pushed: asking for a key pair needs the private value
  // among the parameters, and asking for the public key uses just the group and the point.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, secret != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(d);
  return key;
}

// A fresh OpenSSL key of the curve; its point and secret.
EVP_PKEY* openssl_fresh_key(const char* group, Bytes& point, BigNum& secret) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx, group), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  EVP_PKEY_CTX_free(ctx);
  size_t len = 0;
  // The first call, with no buffer, only reports the length of the point; the second fills the
  // buffer resized to it. The caller owns the key that is returned.
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len), 1);
  point.resize(len);
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), len, &len), 1);
  secret = openssl_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
  return key;
}

// The two numbers are written one after the other as MPIs, each carrying its own length. That is
// the form the DER conversion takes, and the one read back below by two calls of read_mpi.
Bytes signature_material(const BigNum& r, const BigNum& s) {
  Bytes out = mpi_bytes(r);
  const Bytes sb = mpi_bytes(s);
  out.insert(out.end(), sb.begin(), sb.end());
  return out;
}

// The fixture has no state of its own; it just carries one row of the curve table into the test
// body.
class EcdsaOpenSsl : public ::testing::TestWithParam<CurveCase> {};

TEST_P(EcdsaOpenSsl, SignedHereVerifiedThereAndBack) {
  const CurveCase& cc = GetParam();
  const EcCurve& curve = ec_curve(cc.id);
  const EcOps& ops = ops_of(cc.id);
  const EVP_MD* md = EVP_get_digestbyname(cc.openssl_md);
  // The seed comes from the curve's id, so each curve draws its own sequence and a failing round
  // can be repeated exactly.
  DeterministicRandom random(static_cast<uint64_t>(cc.id) + 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(std::string(curve.name) + " round " + std::to_string(round));
    // Ours: a key made here, a signature made here, checked by OpenSSL.
    BigNum d;
    Bytes point;
    ASSERT_EQ(ops.generate(curve, d, point, random), 0);
    EXPECT_EQ(ops.check_secret(curve, d, point), 1);
    // The secret is passed along with the point because this key has two jobs: it verifies the
    // signature made here, and then makes the OpenSSL signature checked here.
    EVP_PKEY* theirs_of_ours = openssl_ec_key(cc.openssl_name, point, &d);
    ASSERT_NE(theirs_of_ours, nullptr);
    const Bytes digest = digest_of(*cc.hash, "message " + std::to_string(round));
    BigNum r, s;
    ASSERT_EQ(ops.sign(curve, d, point, *cc.hash, digest, r, s, random), 0);
    // OpenSSL takes a signature as a DER sequence of two integers, so r and s have to be repacked
    // before the check there.
    const Bytes der = dsa_der_from_material(signature_material(r, s));
    EXPECT_TRUE(openssl_verify_digest(theirs_of_ours, md, digest, der));
    // Theirs: OpenSSL's signature by the same key checked here; changed, refused.
    const Bytes their_sig = dsa_material_from_der(openssl_sign_digest(theirs_of_ours, md, digest));
    BigNum tr, ts;
    const int32_t lr = read_mpi(tr, their_sig);
    // The return value is the number of bytes read, and so the offset at which s begins. It must
    // be positive before the cast below, since a negative error code would turn into a huge
    // size_t.
    ASSERT_GT(lr, 0);
    ASSERT_GT(read_mpi(ts, std::span<const uint8_t>(their_sig).subspan(static_cast<size_t>(lr))), 0);
    EXPECT_EQ(ops.verify(curve, point, tr, ts, *cc.hash, digest), 1);
    Bytes changed = digest;
    // Rounds 0, 1 and 2 change the top bit of bytes 0, 1 and 2. These lie at the front of the
    // digest, which enters the verification on every curve of the table.
    changed[round] ^= 0x80;
    EXPECT_EQ(ops.verify(curve, point, tr, ts, *cc.hash, changed), 0);
    EVP_PKEY_free(theirs_of_ours);

    // A key of OpenSSL's: its secret belongs to its point here too; ECDH both ways.
    BigNum their_d;
    Bytes their_point;
    EVP_PKEY* their_key = openssl_fresh_key(cc.openssl_name, their_point, their_d);
    EXPECT_EQ(ops.check_secret(curve, their_d, their_point), 1);
    SecureBytes shared;
    // Each side multiplies the other's point by its own secret: d times their point here, their
    // secret times our point in OpenSSL. Both give the same point, whose x coordinate is the
    // shared secret.
    ASSERT_EQ(ops.agree(curve, d, their_point, shared), 0);
    // OpenSSL gets only the public half of our key; the secret half on its side is that of
    // their_key.
    EVP_PKEY* our_public = openssl_ec_key(cc.openssl_name, point, nullptr);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(their_key, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(dctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx, our_public), 1);
    size_t len = 0;
    // A null buffer asks for the length only, and the next call then writes the secret.
    ASSERT_EQ(EVP_PKEY_derive(dctx, nullptr, &len), 1);
    Bytes expected(len);
    ASSERT_EQ(EVP_PKEY_derive(dctx, expected.data(), &len), 1);
    // The comparison is of bytes and not of numbers, so agree must keep leading zero bytes and
    // give the same fixed width as OpenSSL.
    EXPECT_EQ(to_hex(shared), to_hex(expected));
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(our_public);
    EVP_PKEY_free(their_key);
    Bytes off = their_point;
    // The middle byte is the last byte of x: in a 65-byte P-256 point, index 32 ends the x that
    // starts at index 1. With y unchanged the point leaves the curve, and agree has to report an
    // error for it instead of a secret.
    off[off.size() / 2] ^= 1;
    EXPECT_EQ(ops.agree(curve, d, off, shared), OWLERR_KEY_MPI);
  }
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaOpenSsl, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.openssl_name); });

// Key objects of algorithms 19 and 18: material read, signed with, written back unchanged.
TEST(EcKeyObjects, MaterialRoundTripsAndSignsThroughTheKeyObjects) {
  DeterministicRandom random(3);
  for (const CurveCase& cc : kCases) {
    const EcCurve& curve = ec_curve(cc.id);
    SCOPED_TRACE(curve.name);
    // The empty braces stand for no KDF parameters, which the ECDH key further down does carry.
    auto made = generate_ec_key(kPkEcdsa, curve, {}, random);
    ASSERT_TRUE(made.ok()) << made.code();
    std::unique_ptr<SecKey> sk = std::move(made).value();
    // The encoded material is read again as a key of its own.
    auto again = create_secret_key(kPkEcdsa, Bytes(sk->encoded().begin(), sk->encoded().end()), 4);
    ASSERT_TRUE(again.ok()) << again.code();
    ASSERT_FALSE(again.value()->is_locked());
    auto pub = again.value()->make_public_key();
    ASSERT_TRUE(pub.ok());
    Bytes material(pub.value()->material_size());
    // The buffer has exactly the size the key announced, and the return value must equal it: fewer
    // bytes would leave a tail of zeros in the material that is parsed next.
    ASSERT_EQ(pub.value()->write_material(material), material.size());
    auto read = create_public_key(kPkEcdsa, material);
    ASSERT_TRUE(read.ok()) << read.code();
    // The length is worked out from the bytes alone, as a reader must do when it has no other
    // record of where the key material ends.
    EXPECT_EQ(public_material_length(kPkEcdsa, material), static_cast<int32_t>(material.size()));
    const Bytes digest = digest_of(*cc.hash, "key objects");
    Bytes sig(static_cast<size_t>(again.value()->max_signature_size()));
    size_t len = 0;
    // The signer is the key read back from its encoding, and the verifier below was read from
    // written public material. A number lost or changed in either round trip would therefore make
    // the verification fail.
    ASSERT_EQ(again.value()->sign(*cc.hash, digest, sig, &len, random), 0);
    // The buffer was made for the largest signature, while the numbers in an actual one can be
    // shorter. The unused tail is cut off before verifying.
    sig.resize(len);
    EXPECT_EQ(read.value()->verify(0x10, sig, *cc.hash, digest), 1);
    sig.back() ^= 1;
    EXPECT_EQ(read.value()->verify(0x10, sig, *cc.hash, digest), 0);
    // An ECDH key of the curve keeps its KDF parameters.
    auto ecdh = generate_ec_key(kPkEcdh, curve, ec_default_kdf(curve), random);
    ASSERT_TRUE(ecdh.ok()) << ecdh.code();
    auto ecdh_pub = ecdh.value()->make_public_key();
    ASSERT_TRUE(ecdh_pub.ok());
    // The fields are seen through a pointer, so ecdh_pub is kept in a local variable while they
    // are read.
    const EcPublicFields* fields = ec_public_fields(*ecdh_pub.value());
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(to_hex(fields->kdf), to_hex(ec_default_kdf(curve)));
  }
}

// The products in assembly (4 words; the P-256 prime has its own reduction and square)
// against the same products in C, over values near the edges and pseudo-random ones.
TEST(EcField, AssemblyProductsAgreeWithTheWordProducts) {
  using ec_detail::Limbs;
  using ec_detail::ModField;
  for (const char* modulus : {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",   // P-256 p
                              "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",   // P-256 n
                              "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377"}) {  // brainpool
    SCOPED_TRACE(modulus);
    const ModField<4> f(ec_detail::limbs_from_hex<4>(modulus));
    std::vector<Limbs<4>> values;
    Limbs<4> one{}, two{};
    one[0] = 1;
    two[0] = 2;
    Limbs<4> m1{}, m2{}, top{};
    // m - 1 and m - 2 are the largest inputs allowed, as the products expect values below the
    // modulus.
    ec_detail::sub_words(m1, f.m, one);
    ec_detail::sub_words(m2, f.m, two);
    top[3] = uint64_t{1} << 63;
    for (const Limbs<4>& v : {Limbs<4>{}, one, two, m1, m2, Limbs<4>{~0ull, ~0ull, 0, 0}, Limbs<4>{0, 0, ~0ull, 0}}) {
      values.push_back(v);
    }
    // The value 2^255 is a fit input only if it lies below the modulus. That is so for all three
    // here, whose top bytes are ff and a9 against its 80.
    if (f.reduced_mask(top) != 0) values.push_back(top);
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
      const Bytes b = test_bytes(32, seed);
      Limbs<4> v = ec_detail::limbs_from_be<4>(b);
      // All three moduli exceed 2^255, so any 256-bit value is less than twice the modulus and one
      // subtraction brings it below. The check that follows lets only reduced values through.
      if (f.reduced_mask(v) == 0) ec_detail::sub_words(v, v, f.m);
      if (f.reduced_mask(v) != 0) values.push_back(v);
    }
    // Disagreements are counted and reported once per modulus, so a broken product gives one
    // failure and not thousands.
    size_t mismatches = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      const Limbs<4>& a = values[i];
      // The second operand is taken from elsewhere in the same list by a stride of 7: index 0 is
      // paired with 3, so zero meets m - 1, and index 1 is paired with 10. Edge values are thus
      // mixed with pseudo-random ones without running all pairs.
      const Limbs<4>& b = values[(i * 7 + 3) % values.size()];
      // The inputs needn't be meaningful Montgomery forms. Both routines compute the same function
      // of the words, so any reduced values can be used to compare them.
      if (f.mul(a, b) != f.mul_words(a, b)) ++mismatches;
      if (f.sqr(a) != f.sqr_words(a)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The 8-word products of brainpoolP512r1's field and order (the big numbers' Montgomery
// product in assembly) against the products in C, at the edges and over pseudo-random values.
TEST(EcField, EightWordAssemblyProductsAgreeWithTheWordProducts) {
  using ec_detail::Limbs;
  using ec_detail::ModField;
  for (const char* modulus : {"aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e6"
                              "2881ff2f2d82c68528aa6056583a48f3",
                              "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac1047"
                              "1db1d381085ddaddb58796829ca90069"}) {
    SCOPED_TRACE(modulus);
    const ModField<8> f(ec_detail::limbs_from_hex<8>(modulus));
    Limbs<8> one{}, m1{};
    one[0] = 1;
    ec_detail::sub_words(m1, f.m, one);
    std::vector<Limbs<8>> values = {Limbs<8>{}, one, m1, f.one, f.r2};
    for (uint32_t seed = 1; seed <= 1000; ++seed) {
      Limbs<8> v = ec_detail::limbs_from_be<8>(test_bytes(64, seed));
      // With equal top words the comparison with the modulus is decided by the lower words. Values
      // that come out at or above the modulus are dropped on the next line, not reduced.
      if (seed % 3 == 0) v[7] = f.m[7];  // near the modulus
      if (f.reduced_mask(v) != 0) values.push_back(v);
    }
    size_t mismatches = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      const Limbs<8>& a = values[i];
      const Limbs<8>& b = values[(i * 7 + 3) % values.size()];
      if (f.mul(a, b) != f.mul_words(a, b)) ++mismatches;
      if (f.sqr(a) != f.sqr_words(a)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The field operations of the 4-word moduli (the sum and difference in assembly, the
// products, the inverse by its chain for the P-256 prime and by sliding windows for the
// others) against OpenSSL's BN_mod_* on values at the edges and pseudo-random ones.
TEST(EcField, OperationsAgreeWithOpenSsl) {
  using ec_detail::Limbs;
  using ec_detail::ModField;
  BN_CTX* ctx = BN_CTX_new();
  // The words are stored lowest first, while OpenSSL reads big-endian bytes, hence the detour
  // through a byte array. Each call allocates a BIGNUM that the caller must free.
  auto to_bn = [](const Limbs<4>& v) {
    uint8_t be[32];
    ec_detail::limbs_to_be(v, std::span<uint8_t>(be));
    return BN_bin2bn(be, 32, nullptr);
  };
  auto hex_of = [](const BIGNUM* b) {
    uint8_t be[32];
    // Padding to 32 bytes keeps the leading zeros, so the text has the same width as that of
    // hex_limbs and the two can be compared as strings.
    BN_bn2binpad(b, be, 32);
    return to_hex(std::span<const uint8_t>(be, 32));
  };
  auto hex_limbs = [](const Limbs<4>& v) {
    uint8_t be[32];
    ec_detail::limbs_to_be(v, std::span<uint8_t>(be));
    return to_hex(std::span<const uint8_t>(be, 32));
  };
  for (const char* modulus : {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",   // P-256 p
                              "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",   // P-256 n
                              "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377"}) {  // brainpool
    SCOPED_TRACE(modulus);
    const ModField<4> f(ec_detail::limbs_from_hex<4>(modulus));
    BIGNUM* m = to_bn(f.m);
    std::vector<Limbs<4>> values;
    Limbs<4> one{}, two{}, m1{}, m2{}, half{};
    one[0] = 1;
    two[0] = 2;
    ec_detail::sub_words(m1, f.m, one);
    ec_detail::sub_words(m2, f.m, two);
    // The modulus is shifted right by one bit across the words: the low bit of each higher word
    // becomes bit 63 of the word below, and the top word gets a zero. As m is odd, the bit that
    // falls out makes this (m - 1) / 2; a modulus of 7 would give 3.
    for (size_t i = 0; i < 4; ++i) half[i] = (f.m[i] >> 1) | (i < 3 ? f.m[i + 1] << 63 : 0);  // (m - 1) / 2
    for (const Limbs<4>& v : {Limbs<4>{}, one, two, m1, m2, half, Limbs<4>{~0ull, ~0ull, ~0ull, 0}}) values.push_back(v);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
      Limbs<4> v = ec_detail::limbs_from_be<4>(test_bytes(32, seed));
      if (seed % 3 == 0) v[3] = f.m[3];  // near the modulus
      if (f.reduced_mask(v) != 0) values.push_back(v);
    }
    BIGNUM* want = BN_new();
    BIGNUM* r_inv = BN_new();
    // A new BIGNUM is zero, so setting bit 256 makes it R = 2^256, which is then inverted in
    // place. The field's products return a b R^-1, and this factor brings OpenSSL's plain products
    // to the same form.
    BN_set_bit(r_inv, 256);
    BN_mod_inverse(r_inv, r_inv, m, ctx);  // R^-1
    for (size_t i = 0; i < values.size(); ++i) {
      const Limbs<4>& a = values[i];
      const Limbs<4>& b = values[(i * 7 + 3) % values.size()];
      BIGNUM* ba = to_bn(a);
      BIGNUM* bb = to_bn(b);
      SCOPED_TRACE(hex_limbs(a) + " " + hex_limbs(b));
      // Sums and differences need no factor: they are the same modular operation whether or not
      // the operands carry R.
      BN_mod_add(want, ba, bb, m, ctx);
      EXPECT_EQ(hex_limbs(f.add(a, b)), hex_of(want));
      BN_mod_sub(want, ba, bb, m, ctx);
      EXPECT_EQ(hex_limbs(f.sub(a, b)), hex_of(want));
      BN_mod_mul(want, ba, bb, m, ctx);  // a b R^-1
      BN_mod_mul(want, want, r_inv, m, ctx);
      EXPECT_EQ(hex_limbs(f.mul(a, b)), hex_of(want));
      BN_mod_sqr(want, ba, m, ctx);
      BN_mod_mul(want, want, r_inv, m, ctx);
      EXPECT_EQ(hex_limbs(f.sqr(a)), hex_of(want));
      // Every fourth value is inverted, beginning with index 0, which is zero, and index 4, which
      // is m - 2. That makes the zero case below certain to be reached.
      if (i % 4 == 0) {  // the inverse of the element a R is a^-1 R
        const Limbs<4> inv = f.from_mont(f.inv(f.to_mont(a)));
        // Zero has no inverse and BN_mod_inverse would fail on it, so the field's own convention
        // is checked instead: the inverse of zero is zero.
        if (BN_is_zero(ba)) {
          EXPECT_EQ(hex_limbs(inv), hex_limbs(Limbs<4>{}));
        } else {
          ASSERT_NE(BN_mod_inverse(want, ba, m, ctx), nullptr);
          EXPECT_EQ(hex_limbs(inv), hex_of(want));
        }
      }
      BN_free(ba);
      BN_free(bb);
    }
    BN_free(want);
    BN_free(r_inv);
    BN_free(m);
  }
  BN_CTX_free(ctx);
}

// Inversion by division steps for the wider fields (6, 8 and 9 words): a a^-1 = 1 for
// values at the edges and pseudo-random ones.
template <size_t N>
void check_inverses(const char* modulus) {
  using ec_detail::Limbs;
  SCOPED_TRACE(modulus);
  const ec_detail::ModField<N> f(ec_detail::limbs_from_hex<N>(modulus));
  Limbs<N> one{}, two{}, m1{};
  one[0] = 1;
  two[0] = 2;
  ec_detail::sub_words(m1, f.m, one);
  std::vector<Limbs<N>> values = {one, two, m1};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Limbs<N> v = ec_detail::limbs_from_be<N>(test_bytes(8 * N, seed));
    // Without the mask nearly all values for P-521 would be too large: nine words hold 576 bits,
    // and its top word 1ff leaves just 9 bits of the last one. For a modulus whose top word is all
    // ones the mask changes nothing.
    v[N - 1] &= f.m[N - 1];  // below 2^bits
    // Zero is left out because the product with its inverse can't be 1; it has a check of its own
    // after the loop.
    if (f.reduced_mask(v) != 0 && ec_detail::is_zero_mask(v) == 0) values.push_back(v);
  }
  for (const Limbs<N>& v : values) {
    const Limbs<N> a = f.to_mont(v);
    // The product of a R and a^-1 R in Montgomery form is R, and from_mont turns that into a plain
    // 1. With R = 1 the same line holds unchanged.
    EXPECT_EQ(f.from_mont(f.mul(a, f.inv(a))), one);
  }
  EXPECT_EQ(f.inv(Limbs<N>{}), Limbs<N>{});
}

// For six and nine words both the field prime and the group order are tried: turning a point into
// affine form inverts modulo the prime, and signing inverts the nonce modulo the order.
TEST(EcField, InversesOfTheWiderFields) {
  check_inverses<6>("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff");
  check_inverses<6>("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973");
  check_inverses<8>("aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c6"
                    "8528aa6056583a48f3");
  check_inverses<9>("1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                    "fffffffffffffffffffffffffffffffffff");
  check_inverses<9>("1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a"
                    "5d03bb5c9b8899c47aebb6fb71e91386409");
}

// The P-256 group as the signing code builds it, with its table of base multiples.
constexpr ec_detail::Curve<4> kTestP256{
    ec_detail::make_curve<4>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                             "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
                             "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                             "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                             "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
                             "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
    ec_detail::kP256SignedWindowMultiples, ec_detail::kP256OddBaseMultiples};

// The P-384 group with its table.
constexpr ec_detail::Curve<6> kTestP384{
    ec_detail::make_curve<6>(
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
        "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
        "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
        "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"),
    ec_detail::kP384SignedWindowMultiples, ec_detail::kP384OddBaseMultiples};

// The P-521 group (its field keeps elements as they are, R = 1) with its table.
constexpr ec_detail::Curve<9> kTestP521{
    ec_detail::make_curve<9>(
        "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "fffffffffffffffffffffffffffffffffff",
        "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffc",
        "51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf"
        "073573df883d2c34f1ef451fd46b503f00",
        "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8"
        "de3348b3c1856a429bf97e7e31c2e5bd66",
        "11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0"
        "761353c7086a272c24088be94769fd16650",
        "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a"
        "5d03bb5c9b8899c47aebb6fb71e91386409"),
    ec_detail::kP521SignedWindowMultiples, ec_detail::kP521OddBaseMultiples};

// brainpoolP256r1 (a is not -3) with its table.
constexpr ec_detail::Curve<4> kTestBp256{
    ec_detail::make_curve<4>("a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
                             "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
                             "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
                             "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
                             "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
                             "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7"),
    ec_detail::kBp256SignedWindowMultiples};

// A point has many Jacobian forms, one for each nonzero Z, so two results can't be compared word
// by word. They are compared by their affine encoding: 65 bytes for a 4-word curve, 133 for P-521.
// Infinity has no such encoding and is recognised by Z = 0 beforehand.
template <size_t N>
std::string encoded_on(const ec_detail::Curve<N>& c, const ec_detail::Jacobian<N>& p) {
  if (ec_detail::is_zero_mask(p.z) != 0) return "infinity";
  Bytes out(1 + 2 * c.params().field_bytes);
  c.encode(p, out);
  return to_hex(out);
}

// The scalars where signed digits of 5 or 6 bits carry, change sign or run out (1, 31 .. 33,
// 64^i - 1, 64^i, n - 1, ...), and n - 2 j (j = 1 .. 16), where the last window of the
// variable-base multiplication adds a point to itself; then pseudo-random ones below n.
template <size_t N>
std::vector<ec_detail::Limbs<N>> edge_scalars(const ec_detail::Curve<N>& c) {
  using ec_detail::Limbs;
  const Limbs<N> n = c.fn().m;
  const size_t bits = c.params().order_bits;
  Limbs<N> one{};
  one[0] = 1;
  std::vector<Limbs<N>> scalars;
  // The last two span two windows of 6 bits: 0x7FF is 31 * 64 + 63, and 0x820 is 32 * 64 + 32,
  // with the top bit of both windows set.
  for (uint64_t v : {1ull, 2ull, 3ull, 31ull, 32ull, 33ull, 63ull, 64ull, 65ull, 0x7FFull, 0x820ull}) {
    Limbs<N> k{};
    k[0] = v;
    scalars.push_back(k);
  }
  // B (windows - 1) - 1: the bit that carries into the top window's digit.
  const size_t carry_top5 = 5 * ((bits + 5) / 5 - 1) - 1, carry_top6 = 6 * ((bits + 6) / 6 - 1) - 1;
  for (size_t bit : {size_t{5}, size_t{6}, size_t{60}, size_t{64}, size_t{126}, size_t{128}, bits - 10, carry_top5,
                     carry_top6, bits - 4, bits - 1}) {
    Limbs<N> p{}, p1{};
    p[bit / 64] = uint64_t{1} << (bit % 64);
    // Each bit gives two scalars, 2^bit and 2^bit - 1. The second is an unbroken run of ones,
    // which makes a carry travel through all the windows below that bit; at bit 64 it is also a
    // full lowest word with nothing above it.
    ec_detail::sub_words(p1, p, one);
    scalars.push_back(p);
    scalars.push_back(p1);
  }
  // The even distances from 2 to 32 are the 2 j for j = 1 .. 16; 1, 33 and 64 add the scalar just
  // below the order and two beyond that range.
  for (uint64_t back : {1ull, 2ull, 4ull, 6ull, 8ull, 10ull, 12ull, 14ull, 16ull, 18ull, 20ull, 22ull, 24ull, 26ull,
                        28ull, 30ull, 32ull, 33ull, 64ull}) {
    Limbs<N> k{}, b{};
    b[0] = back;
    ec_detail::sub_words(k, n, b);
    scalars.push_back(k);
  }
  for (size_t width : {size_t{5}, size_t{6}}) {
    Limbs<N> pattern{};  // the top bit of every window set: negative digits and carries all along
    // Width 5 sets bits 4, 9, 14 and so on. The loop stops short of bit bits - 1, so the pattern
    // stays below 2^(bits - 1) and with that below the order.
    for (size_t bit = width - 1; bit < bits - 1; bit += width) pattern[bit / 64] |= uint64_t{1} << (bit % 64);
    scalars.push_back(pattern);
  }
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    Limbs<N> k = ec_detail::limbs_from_be<N>(test_bytes(8 * N, seed));
    // A scalar must be below the order, so larger ones are left out.
    if (c.fn().reduced_mask(k) != 0) scalars.push_back(k);
  }
  return scalars;
}

// k G from the table of signed windows against the generic ladder.
template <size_t N>
void check_fixed_base(const ec_detail::Curve<N>& c) {
  using ec_detail::Limbs;
  const Limbs<N> n = c.fn().m;
  Limbs<N> one{};
  one[0] = 1;
  for (const Limbs<N>& k : edge_scalars(c)) {
    EXPECT_EQ(encoded_on(c, c.mul_base_ct(k)), encoded_on(c, c.mul_ct(c.base(), k)))
        << std::hex << k[N - 1] << " " << k[N - 2] << " .. " << k[0];
  }
  Limbs<N> n1{};
  // (n - 1) G must be -G, as n G is infinity. This gives a known answer, where the loop above
  // shows only that the two multiplications agree with each other.
  ec_detail::sub_words(n1, n, one);
  EXPECT_EQ(encoded_on(c, c.mul_base_ct(n1)), encoded_on(c, c.negate(c.base())));
}

TEST(EcNistPoints, FixedBaseTablesAgreeWithTheLadder) {
  // Together the four cover 4, 6 and 9 words, fields with R other than 1 and with R = 1, and both
  // kinds of the coefficient a, -3 and otherwise.
  check_fixed_base(kTestP256);
  check_fixed_base(kTestP384);
  check_fixed_base(kTestP521);
  check_fixed_base(kTestBp256);
}

// k P by signed windows (ECDH's multiplication) against the generic ladder, for a point P
// whose Z is not 1.
template <size_t N>
void check_variable_base(const ec_detail::Curve<N>& c) {
  ec_detail::Limbs<N> m{};
  m[0] = 0x123456789ull;
  // P is a multiple of the base point and so has the same order n. The scalars n - 2 j therefore
  // lead to the same coincidences of points for P as they do for G.
  const ec_detail::Jacobian<N> p = c.mul_ct(c.base(), m);
  for (const ec_detail::Limbs<N>& k : edge_scalars(c)) {
    EXPECT_EQ(encoded_on(c, c.mul_signed_ct(p, k)), encoded_on(c, c.mul_ct(p, k)))
        << std::hex << k[N - 1] << " " << k[N - 2] << " .. " << k[0];
  }
}

TEST(EcNistPoints, SignedWindowsOfAPointAgreeWithTheLadder) {
  check_variable_base(kTestP256);
  check_variable_base(kTestP384);
  check_variable_base(kTestP521);
  check_variable_base(kTestBp256);
}

// The constant-time reads of a table (by AVX2, SSE2 or words) give the entry of each index
// and zeros for index 0.
TEST(EcNistPoints, TableScansGiveTheEntryOfTheIndex) {
  uint64_t table[5][8];
  for (size_t j = 0; j < 5; ++j) {
    // All words of the table differ and none is zero, so a read from a wrong row or column shows,
    // and so does a nonzero result for index 0. For example table[1][3] is 0x0202020202020205.
    for (size_t i = 0; i < 8; ++i) table[j][i] = 0x0101010101010101ull * (j + 1) + i;
  }
  using Scan = void (*)(const uint64_t (*)[8], size_t, uint64_t, uint64_t*);
  std::vector<std::pair<const char*, Scan>> scans = {{"words", ec_detail::scan_table_words<8>}};
#if defined(__x86_64__)
  scans.emplace_back("sse2", ec_detail::scan_table_sse2<8>);
  // SSE2 belongs to every x86-64 processor, while AVX2 doesn't, so this variant runs only where
  // kHaveAvx2 allows it.
  if (ec_detail::kHaveAvx2) scans.emplace_back("avx2", ec_detail::scan_table_avx2<8>);
#endif
  for (const auto& [name, scan] : scans) {
    // Indices count from 1, so 5 is the last of the five rows and has to be included. Index 0
    // names no row, which fits a window digit of zero that adds nothing.
    for (uint64_t index = 0; index <= 5; ++index) {
      uint64_t out[8];
      scan(table, 5, index, out);
      for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], index == 0 ? 0 : table[index - 1][i]) << name << " " << index;
    }
  }
}

std::string encoded(const ec_detail::Jacobian<4>& p) { return encoded_on(kTestP256, p); }

// The special cases of the sums: infinity on either side, a point and its opposite, a
// point added to itself (the doubling through the addition), in Jacobian and affine form;
// and the double multiplication of verification against two ladders.
TEST(EcNistPoints, SumsAtInfinityAndOfEqualPoints) {
  using ec_detail::Jacobian;
  using ec_detail::Limbs;
  const auto& c = kTestP256;
  const Jacobian<4> g = c.base();
  const Jacobian<4> p = c.mul_ct(g, Limbs<4>{12345, 0, 0, 0});  // Z is not 1
  // All words are zero, and Z = 0 is what marks infinity.
  const Jacobian<4> inf{};
  EXPECT_EQ(encoded(c.dbl(inf)), "infinity");
  // The general addition formula breaks down for equal points, where both coordinate differences
  // are zero. The sum has to notice this and double; for opposite points only the x difference is
  // zero and the result is infinity.
  EXPECT_EQ(encoded(c.add_vt(p, p)), encoded(c.dbl(p)));
  EXPECT_EQ(encoded(c.add_vt(p, c.negate(p))), "infinity");
  EXPECT_EQ(encoded(c.add_vt(inf, p)), encoded(p));
  EXPECT_EQ(encoded(c.add_vt(p, inf)), encoded(p));
  EXPECT_EQ(encoded(c.add_distinct_ct(inf, p)), encoded(p));
  EXPECT_EQ(encoded(c.add_distinct_ct(p, inf)), encoded(p));
  // 12345 G + G is 12346 G. This routine is tried with infinity and with different points only,
  // unlike add_ct below, which also has to cope with equal and opposite ones.
  EXPECT_EQ(encoded(c.add_distinct_ct(p, g)), encoded(c.mul_ct(g, Limbs<4>{12346, 0, 0, 0})));
  for (const auto& [sum, want] : std::vector<std::pair<Jacobian<4>, Jacobian<4>>>{
           {c.add_ct(p, p), c.dbl(p)}, {c.add_ct(p, c.negate(p)), inf}, {c.add_ct(inf, p), p},
           {c.add_ct(p, inf), p}, {c.add_ct(inf, inf), inf}, {c.add_ct(p, g), c.add_vt(p, g)}}) {
    EXPECT_EQ(encoded(sum), encoded(want));
  }
  // The X and Y of the base point are passed as affine coordinates, which is right only as long as
  // base() returns it with Z = 1.
  EXPECT_EQ(encoded(c.add_affine_vt(inf, g.x, g.y)), encoded(g));
  EXPECT_EQ(encoded(c.add_affine_vt(g, g.x, g.y)), encoded(c.dbl(g)));
  EXPECT_EQ(encoded(c.add_affine_vt(g, g.x, c.fp().neg(g.y))), "infinity");
  EXPECT_EQ(encoded(c.add_affine_ct(inf, g.x, g.y, 0)), encoded(g));
  // The last argument is a mask: all ones leaves the first point as it was, though valid
  // coordinates are passed, and 0 carries out the addition.
  EXPECT_EQ(encoded(c.add_affine_ct(p, g.x, g.y, ~0ull)), encoded(p));
  Limbs<4> n1{};
  ec_detail::sub_words(n1, c.fn().m, Limbs<4>{1, 0, 0, 0});
  EXPECT_EQ(encoded(c.mul_ct(p, n1)), encoded(c.negate(p)));
  // u1 G + u2 Q, with either scalar 0, n - 1 or a pseudo-random one.
  const Limbs<4> some = ec_detail::limbs_from_be<4>(test_bytes(32, 9));
  for (const auto& [u1, u2] : std::vector<std::pair<Limbs<4>, Limbs<4>>>{
           {Limbs<4>{}, some}, {some, Limbs<4>{}}, {n1, n1}, {some, n1}, {Limbs<4>{1, 0, 0, 0}, Limbs<4>{1, 0, 0, 0}}}) {
    // The reference is put together from two separate ladders and one sum that handles infinity.
    // With u1 = 0 it is just u2 times p, and with n - 1 twice it is -G - p.
    Jacobian<4> want = c.add_vt(c.mul_ct(g, u1), c.mul_ct(p, u2));
    EXPECT_EQ(encoded(c.mul2_vt(u1, p, u2)), encoded(want));
  }
  // G + G through the double multiplication: the sum meets equal points.
  EXPECT_EQ(encoded(c.mul2_vt(Limbs<4>{1, 0, 0, 0}, g, Limbs<4>{1, 0, 0, 0})), encoded(c.dbl(g)));
}

TEST(EcCurveTable, OidsLookUpTheirCurves) {
  for (const EcCurve& c : ec_curves()) {
    // The addresses are compared, not the contents: a lookup must return the table's own entry.
    // Two curves sharing an OID would fail here, as the lookup can return just one of them.
    EXPECT_EQ(ec_curve_by_oid(c.oid), &c) << c.name;
    EXPECT_EQ(&ec_curve(c.id), &c);
  }
  // The OID of P-256 is 8 bytes long, so the 7-byte value tried below is truly shorter than a
  // stored one, and a lookup that compared only the bytes it was given would wrongly accept it.
  EXPECT_EQ(ec_curve(EcCurveId::nist_p256).oid.size(), 8u);
  EXPECT_EQ(ec_curve_by_oid(from_hex("2A8648CE3D030108")), nullptr);  // one arc off P-256
  EXPECT_EQ(ec_curve_by_oid(from_hex("2A8648CE3D0301")), nullptr);    // a prefix of it
  EXPECT_EQ(ec_curve_by_oid({}), nullptr);
}

}  // namespace
}  // namespace owl

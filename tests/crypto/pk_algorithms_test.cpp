// RSA, ElGamal and DSA key objects, cross-checked against OpenSSL.
#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "crypto/keygen.h"
#include "crypto/mpi.h"
#include "crypto/pk_internal.h"
#include "crypto/pkcs1.h"
#include "crypto/pubkey.h"
#include "env/errors.h"
#include "crypto/vector_file_util.h"
#include "pk_util.h"

namespace owl {
namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;

// Joins encoded numbers without any separator. That is enough for key and signature material,
// because each MPI starts with its own bit count.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes sha1(std::string_view text) {
  Bytes d(20);
  hash_bytes(kSha1Desc, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), d.data());
  return d;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed creation is
// recorded and gives null, which the caller can stop on with ASSERT_TRUE.
std::unique_ptr<PubKey> public_key(uint8_t alg, const Bytes& material) {
  auto key = create_public_key(alg, material);
  EXPECT_TRUE(key.ok()) << key.code();
  return key.ok() ? std::move(key).value() : nullptr;
}

std::unique_ptr<SecKey> secret_key(uint8_t alg, const Bytes& material, uint8_t version = 4) {
  auto key = create_secret_key(alg, material, version);
  EXPECT_TRUE(key.ok()) << key.code();
  return key.ok() ? std::move(key).value() : nullptr;
}

// ---------------------------------------------------------------------------------------
// RSA

class Rsa : public ::testing::Test {
 protected:
  // One key serves the whole suite, so a test must leave ossl_ and parts_ unchanged; those that
  // need a different component copy it first and alter the copy. parts_ holds the same numbers as
  // ossl_, which is what lets results be compared in both directions.
  static void SetUpTestSuite() {
    ossl_ = EVP_RSA_gen(1024);
    ASSERT_NE(ossl_, nullptr);
    parts_ = new RsaParts(rsa_parts(ossl_));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(ossl_);
    delete parts_;
  }
  Bytes public_material() const { return cat({mpi_bytes(parts_->n), mpi_bytes(parts_->e)}); }
  // The public numbers come first and the secret ones after them, in the order d, p, q, u. The
  // calls to installed() below list RSA components in the same order.
  Bytes secret_material() const {
    const RsaParts& r = *parts_;
    return clear_secret_material({&r.n, &r.e}, {&r.d, &r.p, &r.q, &r.u});
  }
  static EVP_PKEY* ossl_;
  static RsaParts* parts_;
};
EVP_PKEY* Rsa::ossl_ = nullptr;
RsaParts* Rsa::parts_ = nullptr;

TEST_F(Rsa, PublicMaterialChecks) {
  struct Case {
    Bytes material;
    int32_t error;
  };
  // Each number is a two-byte big-endian bit count followed by its value bytes. 0x0009 announces
  // nine bits, hence two bytes with the top bit at the lowest place of the first, which 0x40
  // contradicts. C1 02 is an even modulus, and a count of 0 is an empty number. In the sixth case
  // the exponent announces nine bits but brings one byte, so the material is short rather than
  // malformed.
  const Case cases[] = {
      {{0x00, 0x08, 0xC1}, OWLERR_KEY_SHORT},
      {{0x00, 0x00, 0x00, 0x02, 0x03}, OWLERR_KEY_MODMPI},
      {{0x00, 0x09, 0x40, 0x01, 0x00, 0x02, 0x03}, OWLERR_KEY_MODMPI},  // top bit misplaced
      {{0x00, 0x10, 0xC1, 0x02, 0x00, 0x02, 0x03}, OWLERR_KEY_MODEVEN},
      {{0x00, 0x10, 0xC1, 0x03, 0x00, 0x00, 0x03}, OWLERR_KEY_EXPMPI},
      {{0x00, 0x10, 0xC1, 0x03, 0x00, 0x09, 0x01}, OWLERR_KEY_SHORT},
      {{0x00, 0x10, 0xC1}, OWLERR_KEY_SHORT},
  };
  for (const Case& c : cases) {
    auto key = create_public_key(kPkRsa, c.material);
    EXPECT_EQ(key.code(), c.error);
  }
  // The trailing 0xEE is not part of the key: the modulus takes 2 + 2 bytes and the exponent 2 +
  // 1, so material_size() is 7 and the extra byte is tolerated.
  auto ok = create_public_key(kPkRsaSignOnly, Bytes{0x00, 0x10, 0xC1, 0x03, 0x00, 0x02, 0x03, 0xEE});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->algorithm(), kPkRsaSignOnly);
  EXPECT_EQ(ok.value()->material_size(), 7u);
  // Creating a key with an unknown algorithm is an error, but asking for the length of its
  // material gives 0, so a caller of public_material_length must treat 0 as "not known".
  EXPECT_EQ(create_public_key(5, public_material()).code(), OWLERR_KEY_PKALG);
  EXPECT_EQ(public_material_length(kPkRsa, public_material()), static_cast<int32_t>(public_material().size()));
  EXPECT_EQ(public_material_length(9, public_material()), 0);
}

TEST_F(Rsa, SignaturesInteroperateWithOpenSsl) {
  auto sec = secret_key(kPkRsa, secret_material(), 3);
  ASSERT_TRUE(sec);
  ASSERT_FALSE(sec->is_locked());
  auto pub = public_key(kPkRsa, public_material());
  Bytes digest = sha1("owlk signs this");
  Bytes sig(static_cast<size_t>(sec->max_signature_size()));
  size_t len = 0;
  DeterministicRandom random;
  ASSERT_EQ(sec->sign(kSha1Desc, digest, sig, &len, random), 0);
  sig.resize(len);
  // Ours verifies with OpenSSL (the MPI's value bytes are the signature, left-padded to k).
  Bytes raw(parts_->n.byte_length(), 0);
  // An MPI drops leading zero bytes, so the value is copied against the end of the block. With a
  // 128-byte modulus, 127 value bytes leave raw[0] at 0; copied from the front they would be
  // shifted by one byte, and now and then the test would fail on a good signature.
  std::copy(sig.begin() + 2, sig.end(), raw.end() - static_cast<std::ptrdiff_t>(len - 2));
  EXPECT_TRUE(openssl_verify_digest(ossl_, EVP_sha1(), digest, raw));
  EXPECT_EQ(pub->verify(0x10, sig, kSha1Desc, digest), 1);
  // The block inside the signature names its hash, so the right digest bytes under another
  // descriptor are not valid. RIPEMD-160 is the sharper case: its digest is also 20 bytes, so the
  // length cannot give the mismatch away.
  EXPECT_EQ(pub->verify(0x10, sig, kMd5Desc, digest), 0);
  EXPECT_EQ(pub->verify(0x10, sig, kRipemd160Desc, digest), 0);

  // OpenSSL's verifies here.
  Bytes theirs = openssl_sign_digest(ossl_, EVP_sha1(), digest);
  BigNum s;
  ASSERT_EQ(s.import_be(theirs), 0);
  EXPECT_EQ(pub->verify(0x10, mpi_bytes(s), kSha1Desc, digest), 1);
  Bytes other = sha1("something else");
  EXPECT_EQ(pub->verify(0x10, mpi_bytes(s), kSha1Desc, other), 0);
  // PKCS #1 version 1.5 signatures are deterministic: the blinded private operation gives
  // OpenSSL's bytes exactly.
  EXPECT_EQ(raw, theirs);
  // s + n reduces to the same block but is not a signature representative (RFC 2313
  // section 10.2.1): not valid.
  BigNum s_plus_n;
  ASSERT_EQ(s_plus_n.copy(s), 0);
  ASSERT_EQ(s_plus_n.add(parts_->n), 0);
  EXPECT_EQ(pub->verify(0x10, mpi_bytes(s_plus_n), kSha1Desc, digest), 0);
}

TEST_F(Rsa, BlindedPrivateOperationChangesNoResult) {
  const RsaParts& r = *parts_;
  // These inputs sit at the edges of the CRT: n - 1 is the largest residue, p and q are each 0
  // modulo one prime, and n * p is above n and 0 modulo both.
  BigNum n_minus_1, big;
  ASSERT_EQ(n_minus_1.copy(r.n), 0);
  ASSERT_EQ(n_minus_1.subtract_small(1), 0);
  ASSERT_EQ(bn_multiply(big, r.n, r.p), 0);  // not below n
  std::vector<const BigNum*> inputs = {&n_minus_1, &r.p, &r.q, &big};
  std::vector<BigNum> values(8);
  DeterministicRandom random(7);
  for (size_t i = 0; i < values.size(); ++i) {
    // The first value has no bytes and so is 0, the second has one byte, and the others are one
    // byte shorter than n and therefore below it.
    Bytes bytes(i < 2 ? i : r.n.byte_length() - 1);
    random.get(bytes, 0);
    ASSERT_EQ(values[i].import_be(bytes), 0);
    // The pointers stay valid because values got its full size before the loop and is not resized
    // afterwards.
    inputs.push_back(&values[i]);
  }
  // One pair made on the first input and squared for each later one; one fresh pair each time;
  // the derived values of a key kept for all inputs, their scratch overwritten after each.
  pk_detail::RsaBlinding kept;
  pk_detail::RsaPrivate derived;
  ASSERT_EQ(derived.init(r.n, r.e, r.d, r.p, r.q, r.u), 0);
  for (const BigNum* c : inputs) {
    // The plain exponentiation modulo n is the reference. The CRT operation, the two blinded ones
    // and the one with derived values must all match it, so a blinding factor that was not removed
    // exactly shows up as a wrong result.
    BigNum want, plain, blinded, fresh, with_derived;
    ASSERT_EQ(bn_mod_exp(want, *c, r.d, r.n), 0);
    ASSERT_EQ(pk_detail::rsa_private_op(plain, *c, r.d, r.p, r.q, r.u), 0);
    ASSERT_EQ(pk_detail::rsa_private_blinded(blinded, *c, r.n, r.e, r.d, r.p, r.q, r.u, kept), 0);
    pk_detail::RsaBlinding once;
    ASSERT_EQ(pk_detail::rsa_private_blinded(fresh, *c, r.n, r.e, r.d, r.p, r.q, r.u, once), 0);
    ASSERT_EQ(pk_detail::rsa_private_blinded(with_derived, *c, derived), 0);
    EXPECT_EQ(plain.compare(want), 0) << bn_to_hex(*c);
    EXPECT_EQ(blinded.compare(want), 0) << bn_to_hex(*c);
    EXPECT_EQ(fresh.compare(want), 0) << bn_to_hex(*c);
    EXPECT_EQ(with_derived.compare(want), 0) << bn_to_hex(*c);
    for (const BigNum* v : {&derived.x, &derived.t, &derived.m1, &derived.m2}) EXPECT_TRUE(v->is_zero());
  }
}

// A key object whose components are installed as given, unchecked (as key generation
// installs them): the way to make the private operation go wrong on purpose.
std::unique_ptr<SecKey> installed(uint8_t alg, std::initializer_list<const BigNum*> parts) {
  auto made = make_seckey_object(alg, 4);
  EXPECT_TRUE(made.ok());
  std::vector<BigNum> c(parts.size());
  size_t i = 0;
  // The order of parts is the component order of the algorithm: n, e, d, p, q, u for RSA and p, q,
  // g, y, x for DSA. Nothing here checks it. install() gets copies, so the caller's numbers can
  // serve for another key.
  for (const BigNum* p : parts) EXPECT_EQ(c[i++].copy(*p), 0);
  std::unique_ptr<SecKey> key = std::move(made).value();
  key->install(c);
  return key;
}

// A signature whose computation went wrong is refused and nothing is written: for RSA a
// CRT half that is off would give away a factor of n, for DSA a faulty s gives away x.
void expect_signing_fails_cleanly(SecKey& key) {
  Bytes digest = sha1("fault");
  // The 0xAA fill and the odd length are markers. If signing wrote even part of a bad signature,
  // or set the length before its own check, one of the comparisons at the end would differ.
  Bytes sig(static_cast<size_t>(key.max_signature_size()), 0xAA);
  size_t len = 12345;
  DeterministicRandom random(5);
  EXPECT_EQ(key.sign(kSha1Desc, digest, sig, &len, random), OWLERR_SIG_ERROR);
  EXPECT_EQ(len, 12345u);
  EXPECT_EQ(sig, Bytes(sig.size(), 0xAA));
}

TEST_F(Rsa, FaultyCrtHalfFailsTheSigning) {
  const RsaParts& r = *parts_;
  // The recombination with a wrong u gives an s that is right modulo p only.
  BigNum bad_u;
  ASSERT_EQ(bad_u.copy(r.u), 0);
  ASSERT_EQ(bad_u.add_small(1), 0);
  auto key = installed(kPkRsa, {&r.n, &r.e, &r.d, &r.p, &r.q, &bad_u});
  expect_signing_fails_cleanly(*key);
  // The same components with the right u sign, also installed into the same object (what
  // it derived from the wrong u is not used again).
  auto good = installed(kPkRsa, {&r.n, &r.e, &r.d, &r.p, &r.q, &r.u});
  Bytes sig(static_cast<size_t>(good->max_signature_size()));
  size_t len = 0;
  DeterministicRandom random;
  EXPECT_EQ(good->sign(kSha1Desc, sha1("fault"), sig, &len, random), 0);
  std::vector<BigNum> parts(6);
  const BigNum* right[] = {&r.n, &r.e, &r.d, &r.p, &r.q, &r.u};
  for (size_t i = 0; i < parts.size(); ++i) ASSERT_EQ(parts[i].copy(*right[i]), 0);
  // This is the object that has just refused to sign with bad_u. If install() left anything
  // derived from the old components in place, the next signing would fail again although all six
  // numbers are now right.
  key->install(parts);
  EXPECT_EQ(key->sign(kSha1Desc, sha1("fault"), sig, &len, random), 0);
}

// Keys whose primes differ in length by words, and with p above q (u = p^-1 mod q still):
// the reductions modulo each prime and of the first half modulo q take their other paths.
// The private operation gives c^d mod n, and the key object signs what its public key
// verifies.
TEST(RsaPrimes, UnevenAndSwappedPrimesGiveTheSameResults) {
  // The fixed seed makes the primes the same on each run with the same GMP, so a failure can be
  // repeated.
  gmp_randstate_t state;
  gmp_randinit_default(state);
  gmp_randseed_ui(state, 11);
  auto to_bn = [](const mpz_t x) {
    // mpz_sizeinbase counts digits only; the two extra bytes are for a possible sign and the
    // terminating null that mpz_get_str writes.
    std::vector<char> buf(mpz_sizeinbase(x, 16) + 2);
    mpz_get_str(buf.data(), 16, x);
    return bn_from_hex(buf.data());
  };
  // The pairs each add up to 1024 bits, so the modulus stays about the same size while the halves
  // change. 200 and 824 put p far below q, 824 and 200 the other way round, and 576 and 448 differ
  // by two 64-bit words.
  for (auto [pbits, qbits] : {std::pair<unsigned, unsigned>{200, 824}, {824, 200}, {512, 512}, {576, 448}}) {
    mpz_t p, q, n, e, d, u, lcm, t;
    for (mpz_ptr x : {p, q, n, e, d, u, lcm, t}) mpz_init(x);
    mpz_set_ui(e, 65537);
    for (auto [x, bits] : {std::pair<mpz_ptr, unsigned>{p, pbits}, {q, qbits}}) {
      // Setting the top bit fixes the length before the search for the next prime. A prime is
      // drawn again while x - 1 shares a factor with e, because e would then have no inverse and
      // the computation of d below would fail.
      do {
        mpz_urandomb(x, state, bits);
        mpz_setbit(x, bits - 1);
        mpz_nextprime(x, x);
        mpz_sub_ui(t, x, 1);
        mpz_gcd(t, t, e);
      } while (mpz_cmp_ui(t, 1) != 0);
    }
    // For equal lengths the draw alone decides which prime is larger, so they are swapped when
    // needed. In the other pairs the lengths settle the order, and 200 with 824 is the one that
    // keeps p below q.
    if (pbits == qbits && mpz_cmp(p, q) < 0) mpz_swap(p, q);  // p above q
    mpz_mul(n, p, q);
    mpz_sub_ui(t, p, 1);
    mpz_sub_ui(lcm, q, 1);
    mpz_lcm(lcm, lcm, t);
    // d is the inverse of e modulo the least common multiple of p - 1 and q - 1, which is enough
    // for c^(e*d) to give c back modulo both primes.
    ASSERT_NE(mpz_invert(d, e, lcm), 0);
    ASSERT_NE(mpz_invert(u, p, q), 0);
    const BigNum bn = to_bn(n), be = to_bn(e), bd = to_bn(d), bp = to_bn(p), bq = to_bn(q), bu = to_bn(u);
    pk_detail::RsaPrivate derived;
    ASSERT_EQ(derived.init(bn, be, bd, bp, bq, bu), 0);
    DeterministicRandom random(pbits);
    // The lengths run from c = 0, through 127 bytes, which is below any n made here, to 200 bytes,
    // or 1600 bits, where c has to be reduced first. 64 bytes is longer than a 200-bit prime but
    // shorter than an 824-bit one, so one half reduces and the other does not.
    for (size_t len : {0u, 1u, 64u, 127u, 128u, 200u}) {
      Bytes bytes(len);
      random.get(bytes, 0);
      BigNum c, want, plain, blinded;
      ASSERT_EQ(c.import_be(bytes), 0);
      ASSERT_EQ(bn_mod_exp(want, c, bd, bn), 0);
      ASSERT_EQ(pk_detail::rsa_private_op(plain, c, bd, bp, bq, bu), 0);
      ASSERT_EQ(pk_detail::rsa_private_blinded(blinded, c, derived), 0);
      EXPECT_EQ(plain.compare(want), 0) << pbits << " " << qbits << " " << len;
      EXPECT_EQ(blinded.compare(want), 0) << pbits << " " << qbits << " " << len;
    }
    auto key = installed(kPkRsa, {&bn, &be, &bd, &bp, &bq, &bu});
    Bytes digest = sha1("uneven"), sig(static_cast<size_t>(key->max_signature_size()));
    size_t len = 0;
    ASSERT_EQ(key->sign(kSha1Desc, digest, sig, &len, random), 0) << pbits << " " << qbits;
    sig.resize(len);
    auto pub = key->make_public_key();
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(pub.value()->verify(0x10, sig, kSha1Desc, digest), 1);
    for (mpz_ptr x : {p, q, n, e, d, u, lcm, t}) mpz_clear(x);
  }
  gmp_randclear(state);
}

// The private operation works through d mod (p - 1) and d mod (q - 1) by the constant-time
// exponentiation: two exponents of the same lengths cost the same Montgomery products.
TEST_F(Rsa, PrivateOperationWorkDoesNotFollowTheExponent) {
  const RsaParts& r = *parts_;
  BigNum other_d, c = bn_from_hex("1234567890ABCDEF1234567890ABCDEF");
  ASSERT_EQ(other_d.copy(r.d), 0);
  // Only bits below 400 are set, so the length of d does not change. The result is no longer the
  // inverse of e, which does not matter here: the work is compared, not the value.
  for (size_t bit = 0; bit < 400; bit += 3) ASSERT_EQ(other_d.set_bit(bit), 0);  // denser halves
  // bn_montgomery_products() is a running count, so the cost of one operation is the difference
  // around the call. Nothing else that multiplies may run between the two readings.
  auto products = [&](const BigNum& d) {
    BigNum out;
    const uint64_t before = bn_montgomery_products();
    EXPECT_EQ(pk_detail::rsa_private_op(out, c, d, r.p, r.q, r.u), 0);
    return bn_montgomery_products() - before;
  };
  EXPECT_EQ(products(r.d), products(other_d));
}

TEST_F(Rsa, BadSignaturesAreZeroAndBadMaterialAnError) {
  auto pub = public_key(kPkRsa, public_material());
  Bytes digest = sha1("x");
  // Well-formed MPIs that do not decode as a type 1 block: not valid, not an error.
  BigNum junk = bn_from_hex("123456789ABCDEF0123456789");
  EXPECT_EQ(pub->verify(0, mpi_bytes(junk), kSha1Desc, digest), 0);
  Bytes sig = openssl_sign_digest(ossl_, EVP_sha1(), digest);
  BigNum s;
  ASSERT_EQ(s.import_be(sig), 0);
  Bytes wire = mpi_bytes(s);
  // Index 10 lies in the value, past the two count bytes, so the MPI stays well formed and only
  // the number changes. The second XOR with 1 puts the byte back for the framing checks that
  // follow.
  wire[10] ^= 1;
  EXPECT_EQ(pub->verify(0, wire, kSha1Desc, digest), 0);
  wire[10] ^= 1;
  Bytes longer = wire;
  // The count in the MPI has to use up the material exactly. A byte left over is TOOLONG and a
  // byte short is TOOSHORT, as is a single byte that cannot even hold the count. These are errors,
  // unlike the 0 of a signature that is merely wrong.
  longer.push_back(0);
  EXPECT_EQ(pub->verify(0, longer, kSha1Desc, digest), OWLERR_SIG_TOOLONG);
  EXPECT_EQ(pub->verify(0, Bytes(wire.begin(), wire.end() - 1), kSha1Desc, digest), OWLERR_SIG_TOOSHORT);
  EXPECT_EQ(pub->verify(0, Bytes{0x04}, kSha1Desc, digest), OWLERR_SIG_TOOSHORT);
}

TEST_F(Rsa, SessionKeysRoundTripAndOpenSslReadsThem) {
  auto pub = public_key(kPkRsa, public_material());
  auto sec = secret_key(kPkRsa, secret_material(), 3);
  Bytes block = {3};  // CAST5 and a 16-byte key
  for (int i = 0; i < 16; ++i) block.push_back(static_cast<uint8_t>(0xF0 + i));
  DeterministicRandom random(3);
  Bytes esk(static_cast<size_t>(pub->max_encrypted_size()));
  size_t len = 0;
  ASSERT_EQ(pub->encrypt(block, esk, &len, random), 0);
  esk.resize(len);

  // The decrypted result must equal block without the checksum, so decrypt() has to verify the two
  // checksum bytes and take them off. OpenSSL below knows nothing of them and hands them back with
  // the data.
  Bytes out(static_cast<size_t>(sec->max_decrypted_size()));
  size_t got = 0;
  ASSERT_EQ(sec->decrypt(nullptr, esk, out, &got, {}), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)), block);

  // OpenSSL undoes the padding and finds block + checksum.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl_, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes plain(256);
  size_t plen = plain.size();
  // The offset of 2 skips the bit count of the MPI, since OpenSSL takes the bare number.
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plen, esk.data() + 2, esk.size() - 2), 1);
  EVP_PKEY_CTX_free(ctx);
  plain.resize(plen);
  unsigned sum = 0;
  // The sum starts at index 1, leaving out the cipher byte. The key bytes 0xF0 to 0xFF add up to
  // 3960, or 0x0F78, so 0F 78 is expected after the key, high byte first.
  for (size_t i = 1; i < block.size(); ++i) sum += block[i];
  Bytes expect = block;
  expect.push_back(static_cast<uint8_t>(sum >> 8));
  expect.push_back(static_cast<uint8_t>(sum));
  EXPECT_EQ(plain, expect);

  // The caller's capacity bounds the output.
  Bytes small(block.size() - 1);
  // The block has 17 bytes and the buffer 16, so this asks for the capacity error one byte below
  // the exact fit.
  EXPECT_EQ(sec->decrypt(nullptr, esk, small, &got, {}), OWLERR_KEYDB_BUFFERTOOSHORT);

  // Material framing.
  Bytes longer = esk;
  longer.push_back(0);
  EXPECT_EQ(sec->decrypt(nullptr, longer, out, &got, {}), OWLERR_ESK_TOOLONG);
  EXPECT_EQ(sec->decrypt(nullptr, Bytes(esk.begin(), esk.end() - 1), out, &got, {}), OWLERR_ESK_TOOSHORT);
  EXPECT_EQ(sec->decrypt(nullptr, Bytes{0x01}, out, &got, {}), OWLERR_ESK_TOOSHORT);
}

TEST_F(Rsa, ChecksumOffByOneIsCorrupt) {
  auto sec = secret_key(kPkRsa, secret_material(), 3);
  // The key bytes 1 to 16 add up to 136, and the checksum field holds 137. Everything else about
  // the block is right, so a refusal can only come from the checksum.
  Bytes data = {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x00, 136 + 1};
  Bytes block(parts_->n.byte_length());
  DeterministicRandom random;
  ASSERT_EQ(pkcs1_encode(block, data, 2, &random), 0);
  // Encrypt with OpenSSL's raw RSA.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl_, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  // Without padding OpenSSL wants an input exactly as long as the modulus, which pkcs1_encode has
  // already filled; any other padding mode would wrap the block a second time.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes c(block.size());
  size_t clen = c.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, c.data(), &clen, block.data(), block.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  BigNum cn;
  ASSERT_EQ(cn.import_be(c), 0);
  Bytes out(200);
  size_t got = 0;
  EXPECT_EQ(sec->decrypt(nullptr, mpi_bytes(cn), out, &got, {}), OWLERR_RSA_CORRUPT);
}

// The 17 bytes grow to 19 with the checksum. A 168-bit modulus has 21 bytes and leaves two for the
// framing of the block, which is refused; 176 bits give 22 bytes and leave three, which is the
// smallest size accepted.
TEST(RsaSmall, ModulusMustHoldTheBlock) {
  // Moduli of 168 and 176 bits for a 17-byte block (cipher byte and 16-byte key).
  for (auto [bits, expect] : {std::pair<int, int32_t>{168, OWLERR_PUBKEY_TOOSMALL}, std::pair<int, int32_t>{176, 0}}) {
    BIGNUM* p = BN_new();
    BIGNUM* q = BN_new();
    BIGNUM* n = BN_new();
    BN_CTX* bctx = BN_CTX_new();
    // Drawn again until n has exactly the wanted number of bits, because the outcome turns on a
    // single byte of modulus length.
    do {
      BN_generate_prime_ex(p, bits / 2, 0, nullptr, nullptr, nullptr);
      BN_generate_prime_ex(q, bits / 2, 0, nullptr, nullptr, nullptr);
      BN_mul(n, p, q, bctx);
    } while (BN_num_bits(n) != bits);
    BigNum on = from_openssl(n), e;
    // The key only encrypts here, so e needs no inverse, and it does not matter whether 17 divides
    // p - 1 or q - 1.
    ASSERT_EQ(e.set_small(17), 0);
    auto pub = public_key(kPkRsa, cat({mpi_bytes(on), mpi_bytes(e)}));
    Bytes block(17, 0x21);
    Bytes out(static_cast<size_t>(pub->max_encrypted_size()));
    size_t len = 0;
    DeterministicRandom random;
    EXPECT_EQ(pub->encrypt(block, out, &len, random), expect) << bits;
    BN_free(p);
    BN_free(q);
    BN_free(n);
    BN_CTX_free(bctx);
  }
}

// ---------------------------------------------------------------------------------------
// ElGamal

struct ElgamalKey {
  BigNum p, g, y, x;
  Bytes public_material() const { return cat({mpi_bytes(p), mpi_bytes(g), mpi_bytes(y)}); }
  Bytes secret_material() const { return clear_secret_material({&p, &g, &y}, {&x}); }
};

// Builds a key pair with no randomness: the prime comes from the built-in group table, g is 2, x
// is a fixed number of about 200 bits, and y is computed as g^x mod p so that the two halves
// belong together. EXPECT records a failure but still returns the key.
ElgamalKey elgamal_1536() {
  ElgamalKey k;
  const ElgamalGroup* group = fast_elgamal_group(1536);
  EXPECT_NE(group, nullptr);
  EXPECT_EQ(k.p.import_be(group->prime), 0);
  EXPECT_EQ(k.g.set_small(2), 0);
  k.x = bn_from_hex("1D2C3B4A59687786950A1B2C3D4E5F60718293A4B5C6D7E8F9");
  EXPECT_EQ(bn_mod_exp(k.y, k.g, k.x, k.p), 0);
  return k;
}

TEST(Elgamal, SessionKeysRoundTrip) {
  ElgamalKey k = elgamal_1536();
  auto pub = public_key(kPkElgamal, k.public_material());
  auto sec = secret_key(kPkElgamal, k.secret_material());
  ASSERT_TRUE(pub && sec);
  // A 1536-bit prime takes 192 bytes. The encrypted form is two such numbers, each with a two-byte
  // count, which makes 388 at most; the decrypted bound is 192 less the three fixed bytes of the
  // block.
  EXPECT_EQ(pub->max_encrypted_size(), 2 * 192 + 4);
  EXPECT_EQ(sec->max_decrypted_size(), 189);
  EXPECT_EQ(sec->max_signature_size(), OWLERR_PUBKEY_UNIMP);
  EXPECT_EQ(pub->verify(0, Bytes{0, 1, 1}, kSha1Desc, sha1("x")), OWLERR_PUBKEY_UNIMP);
  Bytes block = {9};
  for (int i = 0; i < 32; ++i) block.push_back(static_cast<uint8_t>(i * 7));
  DeterministicRandom random(11);
  Bytes esk(static_cast<size_t>(pub->max_encrypted_size()));
  size_t len = 0;
  ASSERT_EQ(pub->encrypt(block, esk, &len, random), 0);
  // k has floor(3 E / 2) = 297 bits of entropy.
  EXPECT_GE(random.debited, 297u);
  Bytes out(200);
  size_t got = 0;
  // esk keeps its largest size, and only the first len bytes were written. They have to be cut
  // out, because decrypt() treats anything after the second number as TOOLONG, as the check below
  // with one added zero shows.
  ASSERT_EQ(sec->decrypt(nullptr, Bytes(esk.begin(), esk.begin() + static_cast<std::ptrdiff_t>(len)), out, &got, {}), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)), block);
  Bytes trailing(esk.begin(), esk.begin() + static_cast<std::ptrdiff_t>(len));
  trailing.push_back(0);
  EXPECT_EQ(sec->decrypt(nullptr, trailing, out, &got, {}), OWLERR_ESK_TOOLONG);
  // Fifty bytes end in the middle of the first number, whose count announces far more.
  EXPECT_EQ(sec->decrypt(nullptr, Bytes(esk.begin(), esk.begin() + 50), out, &got, {}), OWLERR_ESK_TOOSHORT);
}

// The two numbers of an encrypted session key are taken modulo p; an a that is 0 modulo p
// has no inverse and no shared secret, and is refused as corrupt.
TEST(Elgamal, SessionKeyNumbersTakenModuloP) {
  ElgamalKey k = elgamal_1536();
  auto pub = public_key(kPkElgamal, k.public_material());
  auto sec = secret_key(kPkElgamal, k.secret_material());
  ASSERT_TRUE(pub && sec);
  const Bytes block = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  DeterministicRandom random(12);
  Bytes esk(static_cast<size_t>(pub->max_encrypted_size()));
  size_t len = 0;
  ASSERT_EQ(pub->encrypt(block, esk, &len, random), 0);
  BigNum a, b;
  // read_mpi returns the bytes it consumed, count included, so the second number starts at offset
  // la.
  const int32_t la = read_mpi(a, esk);
  ASSERT_GT(la, 0);
  ASSERT_GT(read_mpi(b, std::span<const uint8_t>(esk).subspan(static_cast<size_t>(la))), 0);
  // zero keeps its initial value, and p_itself is 0 only after reduction. Having both shows that
  // the test for zero is made on the reduced number; a test on the raw value would let p through.
  BigNum a_up, b_up, zero, p_itself;
  ASSERT_EQ(a_up.copy(a), 0);
  ASSERT_EQ(a_up.add(k.p), 0);
  ASSERT_EQ(b_up.copy(b), 0);
  ASSERT_EQ(b_up.add(k.p), 0);
  ASSERT_EQ(p_itself.copy(k.p), 0);
  struct Case {
    const BigNum* a;
    const BigNum* b;
    int32_t want;
  } cases[] = {{&a_up, &b, 0}, {&a, &b_up, 0}, {&a_up, &b_up, 0}, {&zero, &b, OWLERR_PK_CORRUPT},
               {&p_itself, &b, OWLERR_PK_CORRUPT}};
  for (const Case& c : cases) {
    Bytes out(200);
    size_t got = 0;
    EXPECT_EQ(sec->decrypt(nullptr, cat({mpi_bytes(*c.a), mpi_bytes(*c.b)}), out, &got, {}), c.want);
    if (c.want == 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)), block);
    }
  }
}

TEST(Elgamal, ChecksumOffByOneIsCorrupt) {
  ElgamalKey k = elgamal_1536();
  auto sec = secret_key(kPkElgamal, k.secret_material());
  // The key bytes 1, 2 and 3 add up to 6, and the checksum field holds 7.
  Bytes data = {3, 1, 2, 3, 0x00, 6 + 1};
  Bytes block(192);
  DeterministicRandom random;
  ASSERT_EQ(pkcs1_encode(block, data, 2, &random), 0);
  BigNum m, r, a, t, b;
  ASSERT_EQ(m.import_be(block), 0);
  r = bn_from_hex("0123456789ABCDEF0123456789ABCDEF");
  // Encrypts by hand so that the wrong checksum can be put in: a = g^r and b = m * y^r, both
  // modulo p. The padding is valid and decryption gets m back exactly, which leaves the checksum
  // as the only reason for OWLERR_PK_CORRUPT.
  ASSERT_EQ(bn_mod_exp(a, k.g, r, k.p), 0);
  ASSERT_EQ(bn_mod_exp(t, k.y, r, k.p), 0);
  ASSERT_EQ(bn_multiply(b, t, m), 0);
  ASSERT_EQ(bn_remainder(b, b, k.p), 0);
  Bytes out(200);
  size_t got = 0;
  EXPECT_EQ(sec->decrypt(nullptr, cat({mpi_bytes(a), mpi_bytes(b)}), out, &got, {}), OWLERR_PK_CORRUPT);
}

TEST(Elgamal, PublicMaterialChecks) {
  EXPECT_EQ(create_public_key(kPkElgamal, Bytes{0x00, 0x08, 0xC2, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01}).code(),
            OWLERR_KEY_MPI);  // even p
  // The prime 0xC3 is odd and g is there, but y is absent, so the material runs out at the third
  // number.
  EXPECT_EQ(create_public_key(kPkElgamal, Bytes{0x00, 0x08, 0xC3, 0x00, 0x01, 0x01}).code(), OWLERR_KEY_SHORT);
}

// ---------------------------------------------------------------------------------------
// DSA

class Dsa : public ::testing::Test {
 protected:
  // OpenSSL makes a key in two steps: first the group with a 1024-bit p and a 160-bit q, then a
  // key pair inside it. The group object can be freed at the end because the key does not depend
  // on it. ossl_ starts as null, which tells EVP_PKEY_keygen to allocate the key.
  static void SetUpTestSuite() {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
    ASSERT_EQ(EVP_PKEY_paramgen(pctx, &params), 1);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &ossl_), 1);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
  }
  static void TearDownTestSuite() { EVP_PKEY_free(ossl_); }
  static BigNum param(const char* name) { return openssl_param(ossl_, name); }
  Bytes public_material() const {
    return cat({mpi_bytes(param(OSSL_PKEY_PARAM_FFC_P)), mpi_bytes(param(OSSL_PKEY_PARAM_FFC_Q)),
                mpi_bytes(param(OSSL_PKEY_PARAM_FFC_G)), mpi_bytes(param(OSSL_PKEY_PARAM_PUB_KEY))});
  }
  Bytes secret_material() const {
    BigNum p = param(OSSL_PKEY_PARAM_FFC_P), q = param(OSSL_PKEY_PARAM_FFC_Q), g = param(OSSL_PKEY_PARAM_FFC_G),
           y = param(OSSL_PKEY_PARAM_PUB_KEY), x = param(OSSL_PKEY_PARAM_PRIV_KEY);
    return clear_secret_material({&p, &q, &g, &y}, {&x});
  }
  static EVP_PKEY* ossl_;
};
EVP_PKEY* Dsa::ossl_ = nullptr;

TEST_F(Dsa, OpenSslSignaturesVerifyHere) {
  auto pub = public_key(kPkDsa, public_material());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->max_encrypted_size(), OWLERR_PUBKEY_UNIMP);
  Bytes digest = sha1("signed by the reference");
  // OpenSSL gives a DSA signature as a DER sequence of r and s, while verify() takes two MPIs, so
  // it is converted first.
  Bytes material = dsa_material_from_der(openssl_sign_digest(ossl_, EVP_sha1(), digest));
  EXPECT_EQ(pub->verify(0x13, material, kSha1Desc, digest), 1);
  EXPECT_EQ(pub->verify(0x13, material, kMd5Desc, digest), 0);
  EXPECT_EQ(pub->verify(0x13, material, kSha1Desc, sha1("another text")), 0);
  Bytes longer = material;
  longer.push_back(1);
  EXPECT_EQ(pub->verify(0x13, longer, kSha1Desc, digest), OWLERR_SIG_TOOLONG);
  EXPECT_EQ(pub->verify(0x13, Bytes(material.begin(), material.end() - 1), kSha1Desc, digest), OWLERR_SIG_TOOSHORT);

  // s = 0, and r >= q, are not valid.
  BigNum q = param(OSSL_PKEY_PARAM_FFC_Q), one, zero;
  ASSERT_EQ(one.set_small(1), 0);
  // The bytes 00 00 are a complete MPI of zero bits. The framing is therefore correct, and the
  // answer has to be 0, not an error code.
  Bytes s_zero = cat({mpi_bytes(one), Bytes{0x00, 0x00}});
  EXPECT_EQ(pub->verify(0, s_zero, kSha1Desc, digest), 0);
  // r = q is the smallest value past the allowed range, so a check that let equality through would
  // be caught.
  EXPECT_EQ(pub->verify(0, cat({mpi_bytes(q), mpi_bytes(one)}), kSha1Desc, digest), 0);
}

// A valid (r, s) with q added to either value, or either value zero, is refused: each
// would verify if the range checks were left to the reductions mod q, and signatures
// would become malleable.
TEST_F(Dsa, ValuesOutsideTheOrderAreRefused) {
  auto pub = public_key(kPkDsa, public_material());
  ASSERT_TRUE(pub);
  Bytes digest = sha1("malleable?");
  Bytes material = dsa_material_from_der(openssl_sign_digest(ossl_, EVP_sha1(), digest));
  BigNum r, s, zero;
  int32_t lr = read_mpi(r, material);
  ASSERT_GT(lr, 0);
  ASSERT_GT(read_mpi(s, std::span<const uint8_t>(material).subspan(static_cast<size_t>(lr))), 0);
  // Confirms that r and s, read and encoded again, still verify. Without this a mistake in the
  // encoding would make the refusals below pass for the wrong reason.
  ASSERT_EQ(pub->verify(0, cat({mpi_bytes(r), mpi_bytes(s)}), kSha1Desc, digest), 1);
  const BigNum q = param(OSSL_PKEY_PARAM_FFC_Q);
  BigNum r_q, s_q;
  ASSERT_EQ(r_q.copy(r), 0);
  ASSERT_EQ(r_q.add(q), 0);
  ASSERT_EQ(s_q.copy(s), 0);
  ASSERT_EQ(s_q.add(q), 0);
  // The cases hold references, so the numbers they name have to outlive the loop; they are locals
  // of the test.
  const struct {
    const char* name;
    const BigNum& r;
    const BigNum& s;
  } cases[] = {{"r + q", r_q, s}, {"s + q", r, s_q}, {"r = 0", zero, s}, {"s = 0", r, zero}};
  for (const auto& c : cases) {
    EXPECT_EQ(pub->verify(0, cat({mpi_bytes(c.r), mpi_bytes(c.s)}), kSha1Desc, digest), 0) << c.name;
  }
}

TEST_F(Dsa, SignaturesMadeHereVerifyWithOpenSsl) {
  auto sec = secret_key(kPkDsa, secret_material());
  ASSERT_TRUE(sec);
  auto pub = sec->make_public_key();
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(sec->max_signature_size(), 44);
  DeterministicRandom random(17);
  for (int i = 0; i < 4; ++i) {
    Bytes digest = sha1("message " + std::to_string(i));
    // 44 bytes is the largest case, two 20-byte values each with a two-byte count. r or s can come
    // out shorter, so the buffer is cut to len before it is verified.
    Bytes sig(44);
    size_t len = 0;
    ASSERT_EQ(sec->sign(kSha1Desc, digest, sig, &len, random), 0);
    sig.resize(len);
    EXPECT_TRUE(openssl_verify_digest(ossl_, EVP_sha1(), digest, dsa_der_from_material(sig)));
    EXPECT_EQ(pub.value()->verify(0, sig, kSha1Desc, digest), 1);
  }
  // Locking takes the secret away from an object that has just signed four times, so the refusal
  // shows that signing looks at the present state of the key.
  sec->lock();
  Bytes sig(44);
  size_t len = 0;
  EXPECT_EQ(sec->sign(kSha1Desc, sha1("x"), sig, &len, random), OWLERR_KEY_ISLOCKED);
}

TEST_F(Dsa, SignatureThatDoesNotVerifyIsNotWritten) {
  BigNum p = param(OSSL_PKEY_PARAM_FFC_P), q = param(OSSL_PKEY_PARAM_FFC_Q), g = param(OSSL_PKEY_PARAM_FFC_G),
         y = param(OSSL_PKEY_PARAM_PUB_KEY), x = param(OSSL_PKEY_PARAM_PRIV_KEY), other_y;
  // A y of the group that is not g^x: every signature x makes fails against it.
  ASSERT_EQ(bn_multiply(other_y, y, g), 0);
  ASSERT_EQ(bn_remainder(other_y, other_y, p), 0);
  // other_y is g^(x+1) mod p, a proper member of the group, so no range or group check would
  // object to it. Signing can notice only by verifying its own result against the public key.
  expect_signing_fails_cleanly(*installed(kPkDsa, {&p, &q, &g, &other_y, &x}));
}

TEST(DsaLimits, GroupSizeAbove1024IsUnsupported) {
  for (auto [bits, expect] : {std::pair<unsigned, int32_t>{1056u, OWLERR_KEY_UNSUPP}, std::pair<unsigned, int32_t>{1024u, 0}}) {
    BigNum p, q, g, y;
    // p becomes 2^(bits-1) + 1, an odd number of exactly the wanted length, and q likewise has 160
    // bits. Neither has to be prime, since the 1024-bit case is accepted with these values and the
    // size alone decides the other one.
    ASSERT_EQ(p.set_bit(bits - 1), 0);
    ASSERT_EQ(p.add_small(1), 0);
    ASSERT_EQ(q.set_bit(159), 0);
    ASSERT_EQ(q.add_small(1), 0);
    ASSERT_EQ(g.set_small(4), 0);
    ASSERT_EQ(y.set_small(5), 0);
    auto key = create_public_key(kPkDsa, cat({mpi_bytes(p), mpi_bytes(q), mpi_bytes(g), mpi_bytes(y)}));
    EXPECT_EQ(key.code(), expect) << bits;
  }
  // A secret key of a group far beyond the limit is refused as unsupported, before its
  // group is checked.
  BigNum p, q, g, y, x;
  // q has 65533 bits and p = 4q + 1 has 65535, the largest length a two-byte bit count can
  // express. x is 2^65531 and below q, so the numbers look plausible. If the size were not checked
  // first, the test would spend its time on exponentiations of that length.
  ASSERT_EQ(q.set_bit(65532), 0);
  ASSERT_EQ(q.add_small(1), 0);
  ASSERT_EQ(bn_multiply_small(p, q, 4), 0);  // q divides p - 1: only the exponentiations remain
  ASSERT_EQ(p.add_small(1), 0);
  ASSERT_EQ(g.set_small(4), 0);
  ASSERT_EQ(y.set_small(5), 0);
  ASSERT_EQ(x.set_bit(65531), 0);
  EXPECT_EQ(create_secret_key(kPkDsa, clear_secret_material({&p, &q, &g, &y}, {&x}), 4).code(), OWLERR_KEY_UNSUPP);
}

// The larger groups of FIPS 186-3 (keys made by OpenSSL): signatures over every SHA-2
// digest verify, the digest cut to q's length; a digest shorter than q, or MD5, does not.
TEST(DsaLargerGroups, OpenSslSignaturesOverSha2VerifyHere) {
  for (const char* file : {"dsa-2048-224.pem", "dsa-2048-256.pem", "dsa-3072-256.pem"}) {
    SCOPED_TRACE(file);
    BIO* bio = BIO_new_file(test_data_path(std::string("crypto/keys/") + file).c_str(), "r");
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* ossl = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ossl, nullptr);
    const BigNum q = openssl_param(ossl, OSSL_PKEY_PARAM_FFC_Q);
    auto pub = public_key(kPkDsa, cat({mpi_bytes(openssl_param(ossl, OSSL_PKEY_PARAM_FFC_P)), mpi_bytes(q),
                                       mpi_bytes(openssl_param(ossl, OSSL_PKEY_PARAM_FFC_G)),
                                       mpi_bytes(openssl_param(ossl, OSSL_PKEY_PARAM_PUB_KEY))}));
    ASSERT_TRUE(pub);
    const std::string text = "signed over a long digest";
    const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (const HashDesc* d : {&kSha1Desc, &kSha224Desc, &kSha256Desc, &kSha384Desc, &kSha512Desc}) {
      SCOPED_TRACE(d->name);
      Bytes digest(d->digest_size);
      hash_bytes(*d, message, digest.data());
      Bytes material = dsa_material_from_der(openssl_sign_digest(ossl, EVP_get_digestbyname(d->name), digest));
      // SHA-1 gives 160 bits, below both lengths of q, so its signatures are refused even though
      // OpenSSL makes them. SHA-224 passes with a 224-bit q and fails with a 256-bit one; the
      // longer digests pass with both.
      const int32_t expect = 8 * d->digest_size >= q.bit_length() ? 1 : 0;
      EXPECT_EQ(pub->verify(0x13, material, *d, digest), expect);
      // For SHA-512 and a 256-bit q the last byte is among those cut off, so the signature still
      // verifies. For SHA-256 and the same q it is the last byte used, and the signature fails.
      digest.back() ^= 1;
      // Past q's length a changed byte is cut off; within it, the signature fails.
      EXPECT_EQ(pub->verify(0x13, material, *d, digest), d->digest_size * 8 > q.bit_length() ? expect : 0);
      digest.back() ^= 1;
      // The first byte is part of what is kept for each digest and each q, so changing it has to
      // break the signature in all combinations.
      digest.front() ^= 1;
      EXPECT_EQ(pub->verify(0x13, material, *d, digest), 0);
      if (d == &kSha256Desc) {
        EXPECT_EQ(pub->verify(0x13, material, kMd5Desc, digest), 0);
      }
    }
    EVP_PKEY_free(ossl);
  }
}

// ---------------------------------------------------------------------------------------
// Self-signatures written by another implementation verify here.

struct Packet {
  unsigned tag;
  Bytes body;
};

// Splits a key file into packets with old-format headers: the two top bits are 10, the next four
// are the tag, and the low two give the size of the length field. The header 0x99 means tag 6 and
// a two-byte length. The data is taken to be complete, as pos is compared with the end only
// between packets.
std::vector<Packet> read_packets(const std::string& file) {
  Bytes data = read_file(std::string(OWL_TEST_DATA_DIR) + "/crypto/keys/" + file);
  std::vector<Packet> out;
  size_t pos = 0;
  while (pos < data.size()) {
    uint8_t ctb = data[pos];
    EXPECT_EQ(ctb & 0xC0, 0x80);
    // The low bits 0, 1 and 2 stand for one, two and four length bytes, high byte first.
    size_t n = size_t{1} << (ctb & 3), len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | data[pos + 1 + i];
    out.push_back({static_cast<unsigned>((ctb >> 2) & 15), Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos + 1 + n),
                                                                 data.begin() + static_cast<std::ptrdiff_t>(pos + 1 + n + len))});
    pos += 1 + n + len;
  }
  return out;
}

// The version 4 signature over `prefix` (key and user ID or subkey, already framed): its
// digest, and its material after the two digest bytes.
int32_t check_v4(const PubKey& signer, const Bytes& prefix, const Bytes& sig) {
  // The first six bytes are the version, type, two algorithm numbers and the two-byte size of the
  // hashed subpackets. hashed is thus the length of everything the signature covers in its own
  // packet, and also the offset of the unhashed size.
  size_t hashed = 6 + ((sig[4] << 8) | sig[5]);
  size_t unhashed = (sig[hashed] << 8) | sig[hashed + 1];
  HashContext ctx(kSha1Desc);
  ctx.update(prefix);
  ctx.update(sig.data(), hashed);
  // A version 4 digest ends with 04 FF and the hashed length as four bytes, high byte first. The
  // length leaves out the trailer itself.
  const uint8_t trailer[6] = {0x04, 0xFF, 0, 0, static_cast<uint8_t>(hashed >> 8), static_cast<uint8_t>(hashed)};
  ctx.update(trailer, 6);
  auto digest = ctx.final();
  // Skips the unhashed size, the unhashed subpackets and the two clear digest bytes. With 10 bytes
  // in each subpacket area, hashed is 16 and the material starts at 16 + 2 + 10 + 2 = 30.
  size_t material = hashed + 2 + unhashed + 2;
  return const_cast<PubKey&>(signer).verify(sig[1], Bytes(sig.begin() + static_cast<std::ptrdiff_t>(material), sig.end()),
                                            kSha1Desc, digest);
}

// Writes the form in which keys and user IDs are hashed, which need not equal their packet header
// in the file. The length goes high byte first: 300 bytes with length_bytes 2 give 01 2C.
Bytes framed(uint8_t tag, const Bytes& body, int length_bytes) {
  Bytes out = {tag};
  for (int i = length_bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(PeerSignatures, SelfCertificationsAndBindingsVerify) {
  for (const char* file : {"dave-rsa1024.pkr", "alice-dsa1024-elg2048.pkr", "erin-rsa2048.pkr"}) {
    std::vector<Packet> packets = read_packets(file);
    ASSERT_GE(packets.size(), 3u);
    const Bytes& key = packets[0].body;
    ASSERT_EQ(key[0], 4);
    // A version 4 key body is the version, four bytes of creation time, the algorithm at index 5,
    // and the material from index 6.
    auto pub = public_key(key[5], Bytes(key.begin() + 6, key.end()));
    ASSERT_TRUE(pub) << file;
    Bytes uid_prefix;
    int checked = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
      // A signature belongs to the nearest user ID or subkey before it, so uid_prefix is replaced
      // at each of these and kept for all the signatures that follow. User IDs are framed with
      // four length bytes and subkeys, like the primary key, with two.
      if (packets[i].tag == 13) uid_prefix = framed(0xB4, packets[i].body, 4);
      if (packets[i].tag == 14) uid_prefix = framed(0x99, packets[i].body, 2);
      if (packets[i].tag != 2) continue;
      Bytes prefix = framed(0x99, key, 2);
      prefix.insert(prefix.end(), uid_prefix.begin(), uid_prefix.end());
      EXPECT_EQ(check_v4(*pub, prefix, packets[i].body), 1) << file << " packet " << i;
      // Changes the last byte of the signed data, which shows that the user ID or subkey really
      // enters the digest.
      prefix.back() ^= 1;
      EXPECT_EQ(check_v4(*pub, prefix, packets[i].body), 0) << file << " packet " << i;
      ++checked;
    }
    // Keeps the test from passing on a file in which the loop met no signature at all.
    EXPECT_GE(checked, 1) << file;
  }
}

TEST(PeerSignatures, Version3CertificationOverMd5Verifies) {
  std::vector<Packet> packets = read_packets("oscar-v3-rsa1024.pkr");
  ASSERT_GE(packets.size(), 3u);
  const Bytes& key = packets[0].body;
  ASSERT_EQ(key[0], 3);
  // Version 3 keys have a two-byte validity period after the creation time, which moves the
  // algorithm to index 7 and the material to index 8.
  auto pub = public_key(key[7], Bytes(key.begin() + 8, key.end()));
  ASSERT_TRUE(pub);
  const Bytes& uid = packets[1].body;
  const Bytes& sig = packets[2].body;
  ASSERT_EQ(sig[0], 3);
  // The fields of a version 3 signature sit at fixed places: the type at 2, the time at 3 to 6,
  // the hash algorithm at 16, two digest bytes at 17 and the material from 19.
  ASSERT_EQ(sig[16], kHashMd5);
  HashContext ctx(kMd5Desc);
  ctx.update(framed(0x99, key, 2));
  // In version 3 the user ID is hashed bare, without the 0xB4 and length that version 4 puts in
  // front. After it come only the type and the four time bytes, with no trailer; anything more
  // would change the digest.
  ctx.update(uid);
  ctx.update(sig.data() + 2, 5);
  auto digest = ctx.final();
  // The packet carries the start of its digest in clear. A mismatch here points to the hashed
  // bytes, whereas a failure only in verify() points to the key or the number.
  EXPECT_EQ(sig[17], digest[0]);
  Bytes material(sig.begin() + 19, sig.end());
  EXPECT_EQ(pub->verify(sig[2], material, kMd5Desc, digest), 1);
  EXPECT_EQ(pub->verify(sig[2], material, kSha1Desc, digest), 0);
}

}  // namespace
}  // namespace owl

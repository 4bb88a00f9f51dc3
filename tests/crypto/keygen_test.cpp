// Probable primes, prime searches and key generation, checked against GMP and OpenSSL.
#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/dsa_group.h"
#include "crypto/hash.h"
#include "crypto/keygen.h"
#include "crypto/prime.h"
#include "crypto/pubkey.h"
#include "env/errors.h"
#include "pk_util.h"

namespace owl {
namespace {

using namespace test;

// Records the progress characters.
struct Recorder {
  std::string seen;
  int stop_after = -1;  // stop (return -7) after this many characters
  // The character is stored before the stop check, so the one that triggers the stop is in seen
  // too. With stop_after = 3 the first three characters return 0 and the fourth returns -7; the
  // default -1 lets the search run to its end.
  static int report(void* user, int ch) {
    auto* self = static_cast<Recorder*>(user);
    self->seen.push_back(static_cast<char>(ch));
    if (self->stop_after >= 0 && static_cast<int>(self->seen.size()) > self->stop_after) return -7;
    return 0;
  }
  // Hands out a bare pointer to this object, so the Recorder must stay alive and in place until
  // the call that takes the Progress has returned.
  Progress progress() { return Progress{report, this}; }
};

// Owns one GMP integer for the length of a scope. Pass it by reference, as from_mpz does: an
// implicit copy would share the limbs and both destructors would clear them.
class Mpz {
 public:
  Mpz() { mpz_init(v_); }
  // Delegates to the default constructor first, because mpz_set_str needs an initialised target.
  // Hexadecimal text is the bridge between the two number types, here and in from_mpz.
  explicit Mpz(const BigNum& n) : Mpz() { mpz_set_str(v_, bn_to_hex(n).c_str(), 16); }
  ~Mpz() { mpz_clear(v_); }
  mpz_ptr get() { return v_; }

 private:
  mpz_t v_;
};

bool gmp_prime(const BigNum& n) {
  Mpz m(n);
  // GMP answers 2 for certainly prime, 1 for probably prime and 0 for composite, so anything but 0
  // counts as prime.
  return mpz_probab_prime_p(m.get(), 30) != 0;
}

BigNum from_mpz(Mpz& m) {
  // With a null buffer GMP allocates the string through its own current allocator. It must go back
  // through the matching free function, which also wants the allocated size: the length plus the
  // terminating zero.
  char* s = mpz_get_str(nullptr, 16, m.get());
  BigNum n = bn_from_hex(s);
  void (*freefunc)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &freefunc);
  freefunc(s, strlen(s) + 1);
  return n;
}

TEST(ProbablePrime, KnownValuesAndProgress) {
  struct Case {
    const char* hex;
    bool prime;
    const char* stars;
  };
  const Case cases[] = {
      {"231", false, ""},                                  // 561, a Carmichael number
      {"7FF", false, "*"},                                 // 2047 passes base 2, fails base 3
      {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true, "*******"},  // 2^127 - 1
      {"10001", true, "********"},                         // 65537 = 1 mod 8, 2^16384 = 1
  };
  for (const Case& c : cases) {
    Recorder rec;
    // The test returns 0 for a prime. A star marks a base that was passed, so the expected string
    // also pins how far a composite gets: 2047 earns one star before it is rejected, 561 none.
    int rc = probable_prime_test(bn_from_hex(c.hex), rec.progress());
    EXPECT_EQ(rc == 0, c.prime) << c.hex;
    EXPECT_EQ(rec.seen, c.stars) << c.hex;
  }
  // The callback can stop the test.
  Recorder stopper;
  // Zero stops at the very first character, which a prime such as 65537 is sure to produce; the
  // callback's own -7 must then come back unchanged as the result.
  stopper.stop_after = 0;
  EXPECT_EQ(probable_prime_test(bn_from_hex("10001"), stopper.progress()), -7);
}

// Tested as a secret, a prime costs the same work as every prime of its length and low
// bits: the all-ones Mersenne prime 2^521 - 1 and a random 521-bit prime, both 7 mod 8,
// make the same number of Montgomery products.
TEST(ProbablePrime, WorkDoesNotFollowThePrimesBits) {
  // 2^521 is a single set bit; taking 1 away leaves 521 one bits, the extreme case for an
  // exponentiation whose cost would depend on the exponent's bits.
  BigNum mersenne;
  ASSERT_EQ(mersenne.set_bit(521), 0);
  ASSERT_EQ(mersenne.subtract_small(1), 0);
  const BigNum random = bn_from_hex(
      "19D4DE895D7C2EE8021B09587790319486F08E01F474FAE0F32F1579342CF3CF88C8903E6F405C14FE91AD2804790171CA0AE76739739B154988019C2170F791A3F");
  ASSERT_EQ(random.bit_length(), 521u);
  uint64_t work[2];
  const BigNum* primes[2] = {&mersenne, &random};
  for (int i = 0; i < 2; ++i) {
    // The product counter keeps running across calls, so the work of one test is the difference
    // between two readings.
    const uint64_t before = bn_montgomery_products();
    ASSERT_EQ(probable_prime_test(*primes[i], {}, true), 0);
    work[i] = bn_montgomery_products() - before;
  }
  // A floor of 521 * 6 = 3126 products, so that the equality below cannot hold merely because
  // nothing was counted.
  EXPECT_GT(work[0], 521u * 6);
  EXPECT_EQ(work[0], work[1]);
}

TEST(ProbablePrime, AgreesWithGmp) {
  DeterministicRandom random(99);
  int primes = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes(12);
    random.get(bytes, 0);
    // Setting the lowest and highest bit makes each candidate odd and exactly 96 bits long.
    bytes.back() |= 1;
    bytes.front() |= 0x80;
    BigNum n;
    ASSERT_EQ(n.import_be(bytes), 0);
    bool ours = probable_prime_test(n, {}) == 0;
    ASSERT_EQ(ours, gmp_prime(n)) << bn_to_hex(n);
    // The secret mode takes another route through the arithmetic but has to reach the same
    // verdict, for composites as well as primes.
    ASSERT_EQ(probable_prime_test(n, {}, true) == 0, ours) << bn_to_hex(n);
    primes += ours;
  }
  // About one odd 96-bit number in 33 is prime, so some 90 of the 3000 are expected. The check
  // guards against a run that compared nothing but composites.
  EXPECT_GT(primes, 10);
}

TEST(NextPrime, MatchesGmpAndHonoursModuli) {
  DeterministicRandom random(5);
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> bytes(32);
    random.get(bytes, 0);
    BigNum n;
    ASSERT_EQ(n.import_be(bytes), 0);
    Mpz start(n), want;
    // mpz_nextprime looks strictly above its argument, while next_prime may return its starting
    // value. Starting GMP one lower makes them agree: for 7, GMP is asked from 6 and gives 7,
    // where from 7 it would give 11.
    mpz_sub_ui(start.get(), start.get(), 1);
    mpz_nextprime(want.get(), start.get());
    Recorder rec;
    ASSERT_GE(next_prime(n, nullptr, rec.progress()), 0);
    EXPECT_EQ(bn_to_hex(n), bn_to_hex(from_mpz(want)));
    // One "." per rejected survivor, seven "*" at least for the prime found.
    EXPECT_GE(rec.seen.size(), 7u);

    // The search starts again from the prime just found, now refusing primes that are 1 modulo 17
    // or 3. For example 103 = 6 * 17 + 1 would be passed over: 102 is a multiple of 17, so 17
    // would have no inverse modulo 102.
    const uint32_t moduli[] = {17, 3};
    ASSERT_GE(next_prime(n, nullptr, {}, moduli), 0);
    EXPECT_NE(n.remainder_small(17), 1u);
    EXPECT_NE(n.remainder_small(3), 1u);
    EXPECT_TRUE(gmp_prime(n));
  }
}

TEST(NextPrime, RandomOrderFindsAPrimeInTheWindow) {
  DeterministicRandom random(6);
  // Returns an index from 0 to count - 1 and needs a nonzero count. Two bytes form a number that
  // is reduced: 0x01, 0x2C is 300, and 300 % 7 gives index 6.
  RandomIndex pick{[](void* user, unsigned count) {
                     auto* r = static_cast<DeterministicRandom*>(user);
                     uint8_t b[2];
                     r->get(b, 0);
                     return ((b[0] << 8) | b[1]) % count;
                   },
                   &random};
  std::vector<uint8_t> bytes(64);
  random.get(bytes, 0);
  BigNum n, start;
  ASSERT_EQ(n.import_be(bytes), 0);
  // next_prime overwrites n with its result, so the start is kept aside to measure the distance.
  ASSERT_EQ(start.copy(n), 0);
  ASSERT_GE(next_prime(n, &pick, {}), 0);
  EXPECT_TRUE(gmp_prime(n));
  BigNum diff;
  ASSERT_EQ(diff.copy(n), 0);
  ASSERT_EQ(diff.subtract(start), 0);
  // At most 15 bits means the prime lies less than 32768 above the start. In random order it need
  // not be the nearest prime, so it is not compared with GMP's next one.
  EXPECT_LT(diff.bit_length(), 16u);
}

TEST(NextPrime, Progression) {
  BigNum step = bn_from_hex("F123456789ABCDEF0123456789ABCDEF01234567");  // odd, so 2 * step is even
  ASSERT_EQ(step.shift_left(1), 0);
  BigNum n = bn_from_hex("C000000000000000000000000000000000000000000000000000000000000001");
  BigNum start;
  ASSERT_EQ(start.copy(n), 0);
  ASSERT_GE(next_prime_in_progression(n, step, {}), 0);
  EXPECT_TRUE(gmp_prime(n));
  BigNum a, b;
  // Equal remainders modulo the step show that the search moved by whole steps and did not leave
  // the progression.
  ASSERT_EQ(bn_remainder(a, n, step), 0);
  ASSERT_EQ(bn_remainder(b, start, step), 0);
  EXPECT_EQ(a.compare(b), 0);
}

TEST(NextPrime, ExhaustedWindowMovesOnAndTheCallbackStops) {
  // Every candidate 3 X + k 6 Y is a multiple of 3, which the sieve cannot strike (3
  // divides the step): each survivor of the window is tested and rejected, then "/".
  BigNum n = bn_from_hex("3F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F3");
  BigNum step = bn_from_hex("6A5B4C3D2E1F00F1E2D3C4B5A697887965A4B3C2D1E0F0E1D2C3B4A59687786");
  ASSERT_EQ(n.remainder_small(3), 0u);
  ASSERT_EQ(step.remainder_small(6), 0u);
  // The number of survivors is not known beforehand, so this callback stops on a character and not
  // on a count. Stars are left out because a composite may still pass a first base.
  struct Count {
    std::string seen;
    static int report(void* user, int ch) {
      auto* self = static_cast<Count*>(user);
      if (ch != '*') self->seen.push_back(static_cast<char>(ch));
      return ch == '/' ? -9 : 0;
    }
  } count;
  EXPECT_EQ(next_prime_in_progression(n, step, Progress{Count::report, &count}), -9);
  // Shows that the window really had many survivors, and keeps size() - 1 below from wrapping on
  // an empty string.
  ASSERT_GT(count.seen.size(), 100u);
  EXPECT_EQ(count.seen, std::string(count.seen.size() - 1, '.') + "/");
}

TEST(KeyGeneration, RandomBitsNeeded) {
  EXPECT_EQ(random_bits_needed(kPkRsa, 1024), 1088u);
  EXPECT_EQ(random_bits_needed(kPkElgamal, 1024), 445u);
  EXPECT_EQ(random_bits_needed(kPkElgamal, 2048), 529u);
  // 672 is 3 * 160 + 192; 768 and 1024 bits agree because both use a 160-bit q.
  EXPECT_EQ(random_bits_needed(kPkDsa, 1024), 672u);
  EXPECT_EQ(random_bits_needed(kPkDsa, 768), 672u);
  EXPECT_EQ(random_bits_needed(kPkDsa, 2048), 3 * 225u + 192);
  EXPECT_EQ(random_bits_needed(9, 1024), 0u);
}

TEST(KeyGeneration, RefusedRequests) {
  DeterministicRandom random;
  for (uint8_t alg : {uint8_t{2}, uint8_t{3}, uint8_t{5}}) {
    EXPECT_EQ(generate_key(alg, 1024, false, random, {}).code(), OWLERR_KEY_PKALG);
  }
  // 1056 is neither below 1024 nor one of the FIPS sizes, while 4096 is past the largest one, and
  // the two refusals have different codes.
  EXPECT_EQ(generate_key(kPkDsa, 1056, false, random, {}).code(), OWLERR_BADPARAM);
  EXPECT_EQ(generate_key(kPkDsa, 4096, false, random, {}).code(), OWLERR_PUBKEY_TOOBIG);
  Recorder stopper;
  // The fourth progress character stops the search. The caller of generate_key sees OWLERR_NOMEM
  // here, not the callback's -7.
  stopper.stop_after = 3;
  EXPECT_EQ(generate_key(kPkRsa, 512, false, random, stopper.progress()).code(), OWLERR_NOMEM);
}

class RsaGeneration : public ::testing::TestWithParam<unsigned> {};

TEST_P(RsaGeneration, KeySatisfiesItsAlgebra) {
  const unsigned bits = GetParam();
  DeterministicRandom random(bits);
  Recorder rec;
  auto made = generate_key(kPkRsa, bits, false, random, rec.progress());
  ASSERT_TRUE(made.ok()) << made.code();
  // The key stays owned by made; this is just a reference into it.
  SecKey& key = *made.value();
  EXPECT_EQ(key.algorithm(), kPkRsa);
  EXPECT_FALSE(key.is_locked());
  auto c = key.components();
  const BigNum &n = c[0], &e = c[1], &d = c[2], &p = c[3], &q = c[4], &u = c[5];
  EXPECT_EQ(n.bit_length(), bits);
  EXPECT_EQ(e.compare_small(17), 0);
  // The order of the primes matters because u is the inverse of the smaller one, p, modulo q, as
  // checked further down. With p = 5 and q = 11, u is 9, since 45 = 4 * 11 + 1.
  EXPECT_LT(p.compare(q), 0);
  EXPECT_TRUE(gmp_prime(p) && gmp_prime(q));
  // If p - 1 or q - 1 were a multiple of e = 17, no private exponent would exist.
  EXPECT_NE(p.remainder_small(17), 1u);
  EXPECT_NE(q.remainder_small(17), 1u);
  BigNum t, pm1, qm1, g, lcm, r;
  ASSERT_EQ(bn_multiply(t, p, q), 0);
  EXPECT_EQ(t.compare(n), 0);
  ASSERT_EQ(pm1.copy(p), 0);
  ASSERT_EQ(pm1.subtract_small(1), 0);
  ASSERT_EQ(qm1.copy(q), 0);
  ASSERT_EQ(qm1.subtract_small(1), 0);
  // The private exponent is checked against lcm(p - 1, q - 1), computed as the product divided by
  // the gcd. With p = 5 and q = 11 that is 4 * 10 / 2 = 20.
  ASSERT_EQ(bn_gcd(g, pm1, qm1), 0);
  ASSERT_EQ(bn_multiply(t, pm1, qm1), 0);
  ASSERT_EQ(bn_divide(lcm, r, t, g), 0);
  ASSERT_EQ(bn_multiply(t, d, e), 0);
  ASSERT_EQ(bn_remainder(r, t, lcm), 0);
  EXPECT_EQ(r.compare_small(1), 0);
  // The congruence alone does not fix d. In the example with lcm 20, both 13 and 33 invert 17 (221
  // and 561 are 1 modulo 20), but 33 fails this bound.
  EXPECT_LT(d.compare(lcm), 0);
  ASSERT_EQ(bn_multiply(t, p, u), 0);
  ASSERT_EQ(bn_remainder(r, t, q), 0);
  EXPECT_EQ(r.compare_small(1), 0);
  // Two primes, each followed by a blank; every prime found shows seven or eight stars.
  EXPECT_EQ(std::count(rec.seen.begin(), rec.seen.end(), ' '), 2);
  // The floor is two primes times seven stars; composites that pass a first base, as 2047 does
  // above, may add more.
  EXPECT_GE(std::count(rec.seen.begin(), rec.seen.end(), '*'), 14);

  // The unprotected material reads back as an unlocked key with the same components.
  auto again = create_secret_key(kPkRsa, key.encoded(), 3);
  ASSERT_TRUE(again.ok()) << again.code();
  EXPECT_FALSE(again.value()->is_locked());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(again.value()->components()[i].compare(c[i]), 0);
}

// 767 is there as an odd size, where the modulus cannot be made of two primes of equal length and
// still has to come out at exactly the bits asked for.
INSTANTIATE_TEST_SUITE_P(Bits, RsaGeneration, ::testing::Values(512u, 767u, 1024u));

struct DsaSize {
  unsigned bits, q_bits;
};

class DsaGeneration : public ::testing::TestWithParam<DsaSize> {};

// Below 1024 bits the older search; 1024, 2048 and 3072 bits the FIPS 186-4 groups.
TEST_P(DsaGeneration, GroupAndKeySatisfyTheirAlgebra) {
  const DsaSize size = GetParam();
  DeterministicRandom random(size.bits);
  Recorder rec;
  auto made = generate_key(kPkDsa, size.bits, false, random, rec.progress());
  ASSERT_TRUE(made.ok()) << made.code();
  auto c = made.value()->components();
  const BigNum &p = c[0], &q = c[1], &g = c[2], &y = c[3], &x = c[4];
  EXPECT_EQ(p.bit_length(), size.bits);
  EXPECT_EQ(q.bit_length(), size.q_bits);
  EXPECT_TRUE(gmp_prime(p) && gmp_prime(q));
  BigNum pm1, r, t;
  ASSERT_EQ(pm1.copy(p), 0);
  ASSERT_EQ(pm1.subtract_small(1), 0);
  // q must divide p - 1, or the group has no subgroup of order q.
  ASSERT_EQ(bn_remainder(r, pm1, q), 0);
  EXPECT_TRUE(r.is_zero());
  // As q is prime, g^q = 1 together with g > 1 proves that g has order exactly q. A small case is
  // p = 23, q = 11, g = 2: 2^11 = 2048 = 89 * 23 + 1. The value 1 would pass the power check too,
  // hence the separate comparison.
  ASSERT_EQ(bn_mod_exp(t, g, q, p), 0);
  EXPECT_EQ(t.compare_small(1), 0);
  EXPECT_GT(g.compare_small(1), 0);
  EXPECT_FALSE(x.is_zero());
  EXPECT_LT(x.compare(q), 0);
  // The public y is g^x mod p; in the small group above, x = 5 gives 32 mod 23 = 9.
  ASSERT_EQ(bn_mod_exp(t, g, x, p), 0);
  EXPECT_EQ(t.compare(y), 0);
  EXPECT_EQ(std::count(rec.seen.begin(), rec.seen.end(), ' '), 3);
  // The key signs and its signature checks.
  auto pub = made.value()->make_public_key();
  ASSERT_TRUE(pub.ok());
  const HashDesc* sha256 = hash_by_number(kHashSha256);
  std::vector<uint8_t> digest(32, 0x5A);
  // The buffer has the largest possible size; sign reports the bytes it used in len, and verify
  // must be given that many and no more.
  std::vector<uint8_t> sig(static_cast<size_t>(made.value()->max_signature_size()));
  size_t len = 0;
  ASSERT_EQ(made.value()->sign(*sha256, digest, sig, &len, random), 0);
  EXPECT_EQ(pub.value()->verify(0x10, std::span<const uint8_t>(sig.data(), len), *sha256, digest), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DsaGeneration,
                         ::testing::Values(DsaSize{768, 160}, DsaSize{1024, 160}, DsaSize{2048, 224},
                                           DsaSize{3072, 256}));

// Keys of the sizes owlk makes sign SHA-256 digests that OpenSSL's raw primitives accept
// (RSA PKCS #1 v1.5, DSA cut to q); a changed digest is refused there too.
TEST(GeneratedKeys, SignaturesCheckWithOpenSsl) {
  const struct {
    uint8_t algorithm;
    unsigned bits;
  } cases[] = {{kPkRsa, 3072}, {kPkDsa, 2048}, {kPkDsa, 3072}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    DeterministicRandom random(c.bits + c.algorithm);
    auto made = generate_key(c.algorithm, c.bits, false, random, {});
    ASSERT_TRUE(made.ok()) << made.code();
    SecKey& key = *made.value();
    auto k = key.components();
    // OpenSSL gets the public components alone: n and e for RSA, or p, q, g and y for DSA.
    EVP_PKEY* ossl = c.algorithm == kPkRsa ? openssl_rsa_public(k[0], k[1]) : openssl_dsa_public(k[0], k[1], k[2], k[3]);
    ASSERT_NE(ossl, nullptr);
    std::vector<uint8_t> digest(32);
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7 + c.bits);
    std::vector<uint8_t> sig(static_cast<size_t>(key.max_signature_size()));
    size_t len = 0;
    ASSERT_EQ(key.sign(*hash_by_number(kHashSha256), digest, sig, &len, random), 0);
    sig.resize(len);
    std::vector<uint8_t> theirs;
    if (c.algorithm == kPkRsa) {
      // The first two bytes of the material are the MPI's bit count, and its value has no leading
      // zeros. OpenSSL wants exactly k bytes: for 3072 bits k is 384, so a 383-byte value (len
      // 385) gets one zero in front.
      theirs.assign((c.bits + 7) / 8 - (len - 2), 0);  // the MPI's value, left-padded to k bytes
      theirs.insert(theirs.end(), sig.begin() + 2, sig.end());
    } else {
      theirs = dsa_der_from_material(sig);
    }
    EXPECT_TRUE(openssl_verify_digest(ossl, EVP_sha256(), digest, theirs));
    // The changed byte must lie in the part DSA keeps. A 224-bit q uses the first 28 bytes of the
    // digest, so a change in byte 30 would go unnoticed there.
    digest[5] ^= 1;
    EXPECT_FALSE(openssl_verify_digest(ossl, EVP_sha256(), digest, theirs));
    EVP_PKEY_free(ossl);
  }
}

// The search is the one of FIPS 186-4 appendix A.1.1.2 with SHA-256: OpenSSL repeats it
// from the seed and counter (A.1.1.3) and finds the same p and q; another counter or a
// changed seed does not give them.
TEST(DsaGroup, OpenSslRepeatsTheSearchFromItsSeed) {
  for (unsigned l : {1024u, 2048u, 3072u}) {
    SCOPED_TRACE(l);
    DeterministicRandom random(l + 1);
    BigNum p, q, g;
    DsaGroupSeed record;
    ASSERT_EQ(dsa_generate_group(p, q, g, l, dsa_q_bits(l), random, {}, &record), 0);
    EXPECT_EQ(record.seed.size(), dsa_q_bits(l) / 8);
    // Rebuilds the group as OpenSSL domain parameters with the given seed and counter. Returns 1
    // if OpenSSL accepts them; p, q and g are captured by reference and stay the same in each
    // call.
    auto validate = [&](const std::vector<uint8_t>& seed, int counter) {
      BIGNUM* bp = to_openssl(p);
      BIGNUM* bq = to_openssl(q);
      BIGNUM* bg = to_openssl(g);
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, bq);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_FFC_SEED, seed.data(), seed.size());
      OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_FFC_PCOUNTER, counter);
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_FFC_DIGEST, "SHA256", 0);
      // The builder keeps pointers to the numbers and the seed until this call copies them out, so
      // they must not be freed earlier.
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
      EVP_PKEY* key = nullptr;
      // Stays -1 if the parameters cannot even be imported. Refusals may thus be 0 or negative,
      // which is why the callers compare with 1.
      int result = -1;
      if (EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEY_PARAMETERS, params) == 1) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        result = EVP_PKEY_param_check(check);
        EVP_PKEY_CTX_free(check);
      }
      EVP_PKEY_free(key);
      EVP_PKEY_CTX_free(ctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
      BN_free(bp);
      BN_free(bq);
      BN_free(bg);
      return result;
    };
    EXPECT_EQ(validate(record.seed, static_cast<int>(record.counter)), 1);
    EXPECT_NE(validate(record.seed, static_cast<int>(record.counter) + 1), 1);
    std::vector<uint8_t> other = record.seed;
    other.back() ^= 1;
    EXPECT_NE(validate(other, static_cast<int>(record.counter)), 1);
  }
  // Only the FIPS 186-4 pairs.
  DeterministicRandom random;
  BigNum p, q, g;
  // Each size goes with one length of q: 2048 takes 224 bits, so 256 is refused, and 1536 is not
  // an accepted size at all.
  EXPECT_EQ(dsa_generate_group(p, q, g, 2048, 256, random, {}), OWLERR_BADPARAM);
  EXPECT_EQ(dsa_generate_group(p, q, g, 1536, 160, random, {}), OWLERR_BADPARAM);
}

// Miller-Rabin with random bases: primes pass, composites (Carmichael numbers, a strong
// pseudoprime to the bases 2 to 17 of the quick test) fail.
TEST(DsaGroup, MillerRabinRounds) {
  DeterministicRandom random;
  const struct {
    const char* hex;
    int expected;
  } cases[] = {
      {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0},  // 2^127 - 1
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61", 0},  // 2^128 - 159
      {"231", 1},                               // 561
      {"351591274F9AF9FB", 1},                  // 3825123056546413051, strong pseudoprime to 2..23
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1},  // even
  };
  for (const auto& c : cases) {
    // The result is 0 for a prime and 1 for a composite. A composite survives one random base with
    // probability at most 1/4, so 40 rounds leave at most 2^-80.
    EXPECT_EQ(miller_rabin(bn_from_hex(c.hex), 40, random), c.expected) << c.hex;
  }
}

TEST(ElgamalGeneration, FastGroupsAreTheTabledPrimes) {
  // The order must match that of the table, since both are walked with the same index. Called with
  // null, each function allocates a number that the loop has to free.
  BIGNUM* (*reference[])(BIGNUM*) = {BN_get_rfc3526_prime_1536, BN_get_rfc3526_prime_2048,
                                     BN_get_rfc3526_prime_3072, BN_get_rfc3526_prime_4096};
  auto groups = fast_elgamal_groups();
  ASSERT_EQ(groups.size(), 4u);
  for (size_t i = 0; i < groups.size(); ++i) {
    BIGNUM* ref = reference[i](nullptr);
    BigNum p;
    ASSERT_EQ(p.import_be(groups[i].prime), 0);
    EXPECT_EQ(p.compare(from_openssl(ref)), 0) << groups[i].bits;
    EXPECT_EQ(p.bit_length(), groups[i].bits);
    EXPECT_EQ(groups[i].generator, 2);
    BN_free(ref);
  }
  // The lookup wants an exact size and does not round 2000 up to 2048.
  EXPECT_EQ(fast_elgamal_group(2000), nullptr);

  DeterministicRandom random(2048);
  auto made = generate_key(kPkElgamal, 2048, true, random, {});
  ASSERT_TRUE(made.ok()) << made.code();
  auto c = made.value()->components();
  BigNum want, t;
  ASSERT_EQ(want.import_be(fast_elgamal_group(2048)->prime), 0);
  EXPECT_EQ(c[0].compare(want), 0);
  EXPECT_EQ(c[1].compare_small(2), 0);
  // The secret x is deliberately short: 3 * 225 / 2 is 337 in integer division, far below the 2048
  // bits of p.
  EXPECT_EQ(c[3].bit_length() <= 3 * 225 / 2, true);
  ASSERT_EQ(bn_mod_exp(t, c[1], c[3], c[0]), 0);
  EXPECT_EQ(t.compare(c[2]), 0);
}

// The search for p climbs in steps of 2q, which is only a few bits short of p: it must
// never hand out a prime longer than asked for.
TEST(ElgamalGeneration, NewGroupPrimeHasExactlyTheBitsAskedFor) {
  // How far the search climbs depends on its random start, so a single seed could miss an overlong
  // prime.
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    DeterministicRandom random(seed);
    auto made = generate_key(kPkElgamal, 768, false, random, {});
    ASSERT_TRUE(made.ok()) << made.code();
    EXPECT_EQ(made.value()->components()[0].bit_length(), 768u) << "seed " << seed;
  }
}

TEST(ElgamalGeneration, NewGroupHasALargePrimeFactor) {
  DeterministicRandom random(512);
  Recorder rec;
  auto made = generate_key(kPkElgamal, 512, false, random, rec.progress());
  ASSERT_TRUE(made.ok()) << made.code();
  auto c = made.value()->components();
  const BigNum &p = c[0], &g = c[1];
  EXPECT_EQ(p.bit_length(), 512u);
  EXPECT_TRUE(gmp_prime(p));
  EXPECT_EQ(g.compare_small(2), 0);
  // 512 has 10 significant bits: q has 512 - 15 bits and divides p - 1.
  Mpz pm1(p);
  mpz_sub_ui(pm1.get(), pm1.get(), 1);
  // Strip small factors; what is left is the prime q.
  for (unsigned f = 2; f < 1u << 16; ++f) {
    while (mpz_divisible_ui_p(pm1.get(), f)) mpz_divexact_ui(pm1.get(), pm1.get(), f);
  }
  // A 512-bit p - 1 divided by a 497-bit q leaves a cofactor below 2^16, so trial division up to
  // that limit removes it completely. What remains must have exactly q's length and be prime.
  EXPECT_EQ(mpz_sizeinbase(pm1.get(), 2), 512u - 15);
  EXPECT_NE(mpz_probab_prime_p(pm1.get(), 30), 0);
}

}  // namespace
}  // namespace owl

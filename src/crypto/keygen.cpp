#include "crypto/keygen.h"

#include <array>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/dsa_group.h"
#include "crypto/random_number.h"
#include "crypto/random_pool.h"
#include "crypto/random_source.h"
#include "crypto/x917.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

using KeyResult = Result<std::unique_ptr<SecKey>>;

constexpr unsigned kMaxDsaBits = 1024;       // below 1024: the older groups, q of 160 bits
constexpr unsigned kMaxFipsDsaBits = 3072;
constexpr unsigned kDsaQBits = 160;
constexpr uint32_t kRsaExponent = 17;

// Uniform index below n from the random source, for testing survivors in random order.
unsigned pick_below(void* user, unsigned n) { return random_below(*static_cast<RandomSource*>(user), n); }

bool ok(int rc) { return rc >= 0; }

// p = p - (p mod 2q) + 1, the first candidate of the progression 1 mod 2q at or below p.
bool align_to_progression(BigNum& p, const BigNum& two_q) {
  BigNum r;
  return bn_remainder(r, p, two_q) == 0 && p.subtract(r) >= 0 && p.add_small(1) == 0;
}

// Seeds a detached generator with 8 bytes of the random source.
std::unique_ptr<X917Generator> seeded_detached_generator(RandomSource& random) {
  std::unique_ptr<X917Generator> gen = create_detached_generator();
  if (!gen) return gen;
  SecureArray<uint8_t, 8> seed;
  random.get_accounted(seed.span());
  gen->add(seed.span());
  return gen;
}

KeyResult finish(uint8_t algorithm, uint8_t packet_version, std::span<BigNum> components) {
  auto made = make_seckey_object(algorithm, packet_version);
  if (!made.ok()) return made;
  std::unique_ptr<SecKey> key = std::move(made).value();
  key->install(components);
  if (key->reencode(nullptr, nullptr, {}) != 0) return KeyResult::failure(OWLERR_NOMEM);
  return key;
}

KeyResult generate_rsa(unsigned bits, RandomSource& random, const Progress& progress) {
  // n, e, d, p, q, u
  std::array<BigNum, 6> c;
  BigNum &n = c[0], &e = c[1], &d = c[2], &p = c[3], &q = c[4], &u = c[5];
  const unsigned pbits = bits / 2, qbits = (bits + 1) / 2;
  const std::array<uint32_t, 1> moduli = {kRsaExponent};
  RandomIndex pick{pick_below, &random};
  if (e.set_small(kRsaExponent) != 0) return KeyResult::failure(OWLERR_NOMEM);
  if (!ok(random_number(p, random, pbits, 0xC0, 1, pbits > 3 ? pbits - 3 : 0))) return KeyResult::failure(OWLERR_NOMEM);
  if (!ok(next_prime(p, &pick, progress, moduli))) return KeyResult::failure(OWLERR_NOMEM);
  progress.send(' ');
  BigNum diff;
  unsigned entropy = qbits > 3 ? qbits - 3 : 0;
  for (;;) {
    if (!ok(random_number(q, random, qbits, 0xC0, 1, entropy))) return KeyResult::failure(OWLERR_NOMEM);
    entropy = 0;
    if (diff.copy(q) != 0 || diff.subtract(p) < 0) return KeyResult::failure(OWLERR_NOMEM);
    if (diff.bit_length() + 5 >= pbits) break;  // |q - p| has at least pbits - 5 bits
  }
  if (!ok(next_prime(q, &pick, progress, moduli))) return KeyResult::failure(OWLERR_NOMEM);
  progress.send(' ');
  random.stir();
  if (p.compare(q) > 0) p.swap(q);
  // d = e^-1 mod lcm(p - 1, q - 1), the lcm as (q - 1) ((p - 1) / gcd(p - 1, q - 1))
  BigNum pm1, qm1, g, t, r, lcm;
  bool fine = pm1.copy(p) == 0 && pm1.subtract_small(1) >= 0 && qm1.copy(q) == 0 && qm1.subtract_small(1) >= 0 &&
              bn_gcd(g, pm1, qm1) == 0 && bn_divide(t, r, pm1, g) == 0 && bn_multiply(lcm, qm1, t) == 0 &&
              bn_inverse(d, e, lcm) == 0 && bn_inverse(u, p, q) == 0 && bn_multiply(n, p, q) == 0;
  if (!fine) return KeyResult::failure(OWLERR_NOMEM);
  return finish(kPkRsa, 3, c);
}

// The sizes of FIPS 186-4 (1024, 2048, 3072 bits): its groups, the secret x by appendix
// B.1.1 (N + 64 random bits reduced into [1, q - 1]).
KeyResult generate_fips_dsa(unsigned bits, RandomSource& random, const Progress& progress) {
  const unsigned qbits = dsa_q_bits(bits);
  // p, q, g, y, x
  std::array<BigNum, 5> c;
  BigNum &p = c[0], &q = c[1], &g = c[2], &y = c[3], &x = c[4];
  if (!ok(dsa_generate_group(p, q, g, bits, qbits, random, progress))) return KeyResult::failure(OWLERR_NOMEM);
  BigNum qm1;
  if (!ok(random_number(x, random, qbits + 64, 0, 0, qbits)) || qm1.copy(q) != 0 || qm1.subtract_small(1) < 0 ||
      bn_remainder(x, x, qm1) != 0 || x.add_small(1) != 0 || bn_mod_exp_secret(y, g, x, p) != 0) {
    return KeyResult::failure(OWLERR_NOMEM);
  }
  return finish(kPkDsa, 4, c);
}

KeyResult generate_dsa(unsigned bits, RandomSource& random, const Progress& progress) {
  if (dsa_q_bits(bits) != 0) return generate_fips_dsa(bits, random, progress);
  if (bits > kMaxDsaBits) return KeyResult::failure(bits > kMaxFipsDsaBits ? OWLERR_PUBKEY_TOOBIG : OWLERR_BADPARAM);
  std::unique_ptr<X917Generator> made = seeded_detached_generator(random);
  if (!made) return KeyResult::failure(OWLERR_NOMEM);
  RandomSource& gen = *made;
  // p, q, g, y, x
  std::array<BigNum, 5> c;
  BigNum &p = c[0], &q = c[1], &g = c[2], &y = c[3], &x = c[4];
  BigNum two_q, cofactor, r, h;
  if (!ok(random_number(q, gen, kDsaQBits, 0xFF, 1, 0)) || !ok(next_prime(q, nullptr, progress))) {
    return KeyResult::failure(OWLERR_NOMEM);
  }
  progress.send(' ');
  if (!ok(random_number(p, gen, bits, 0xC0, 1, 0)) || two_q.copy(q) != 0 || two_q.shift_left(1) != 0 ||
      !align_to_progression(p, two_q) || !ok(next_prime_in_progression(p, two_q, progress))) {
    return KeyResult::failure(OWLERR_NOMEM);
  }
  progress.send(' ');
  // g = h^((p - 1) / q) mod p for the first h from 2 that does not give 1
  if (bn_divide(cofactor, r, p, q) != 0) return KeyResult::failure(OWLERR_NOMEM);
  progress.send('.');
  uint32_t hv = 2;
  if (bn_two_exp(g, cofactor, p) != 0) return KeyResult::failure(OWLERR_NOMEM);
  while (g.compare_small(1) == 0) {
    progress.send('.');
    ++hv;
    if (h.set_small(hv) != 0 || bn_mod_exp(g, h, cofactor, p) != 0) return KeyResult::failure(OWLERR_NOMEM);
  }
  progress.send(' ');
  if (!ok(random_number(x, random, kDsaQBits + 8, 0, 0, kDsaQBits)) || bn_remainder(x, x, q) != 0 ||
      bn_mod_exp_secret(y, g, x, p) != 0) {
    return KeyResult::failure(OWLERR_NOMEM);
  }
  return finish(kPkDsa, 4, c);
}

KeyResult generate_elgamal(unsigned bits, bool fast, RandomSource& random, const Progress& progress) {
  // p, g, y, x
  std::array<BigNum, 4> c;
  BigNum &p = c[0], &g = c[1], &y = c[2], &x = c[3];
  const ElgamalGroup* group = fast ? fast_elgamal_group(bits) : nullptr;
  if (group != nullptr) {
    progress.send(' ');
    if (p.import_be(group->prime) != 0) return KeyResult::failure(OWLERR_NOMEM);
    progress.send(' ');
    if (g.set_small(group->generator) != 0) return KeyResult::failure(OWLERR_NOMEM);
  } else {
    std::unique_ptr<X917Generator> made = seeded_detached_generator(random);
    if (!made) return KeyResult::failure(OWLERR_NOMEM);
    RandomSource& gen = *made;
    // The subgroup order q has b - c bits, c the number of significant bits of b raised by
    // half (1024 -> 17, 2048 -> 18).
    unsigned cbits = 0;
    for (unsigned v = bits; v != 0; v >>= 1) ++cbits;
    cbits += (cbits + 1) / 2;
    if (bits <= cbits + 8) return KeyResult::failure(OWLERR_NOMEM);
    BigNum q, two_q, w, r;
    if (!ok(random_number(q, gen, bits - cbits, 0x80, 1, 0)) || !ok(next_prime(q, nullptr, progress))) {
      return KeyResult::failure(OWLERR_NOMEM);
    }
    progress.send(' ');
    if (two_q.copy(q) != 0 || two_q.shift_left(1) != 0) return KeyResult::failure(OWLERR_NOMEM);
    // The step 2q is only cbits short of p, so the progression from a start in the top
    // quarter can climb past b bits: such a prime is not taken, a new start is drawn.
    auto draw_start = [&] { return ok(random_number(p, gen, bits, 0xC0, 1, 0)) && align_to_progression(p, two_q); };
    if (!draw_start()) return KeyResult::failure(OWLERR_NOMEM);
    for (;;) {
      if (!ok(next_prime_in_progression(p, two_q, progress))) return KeyResult::failure(OWLERR_NOMEM);
      progress.send(' ');
      if (p.bit_length() > bits) {
        if (!draw_start()) return KeyResult::failure(OWLERR_NOMEM);
        continue;
      }
      // w = 2 floor(p / 2q) = (p - 1) / q; 2 generates a group of order divisible by q
      // when 2^w is not 1.
      if (bn_divide(w, r, p, two_q) != 0 || w.shift_left(1) != 0 || bn_two_exp(r, w, p) != 0) {
        return KeyResult::failure(OWLERR_NOMEM);
      }
      if (r.compare_small(1) != 0) break;
      progress.send(' ');
      if (p.add(two_q) != 0) return KeyResult::failure(OWLERR_NOMEM);
    }
    if (g.set_small(2) != 0) return KeyResult::failure(OWLERR_NOMEM);
  }
  unsigned xbits = 3 * subgroup_exponent_bits(bits) / 2;
  if (!ok(random_number(x, random, xbits, 0, 0, xbits)) || bn_mod_exp_secret(y, g, x, p) != 0) {
    return KeyResult::failure(OWLERR_NOMEM);
  }
  return finish(kPkElgamal, 4, c);
}

}  // namespace

unsigned random_bits_needed(uint8_t algorithm, unsigned bits) {
  if (is_rsa_algorithm(algorithm)) return bits + 64;
  if (algorithm == kPkElgamal) return 3 * subgroup_exponent_bits(bits) / 2 + 192;
  if (algorithm == kPkDsa) return bits <= 1024 ? 672 : 3 * subgroup_exponent_bits(bits) + 192;
  // The secret's bytes (bits: the curve's size), then the salt and IV of its protection.
  if (is_ec_algorithm(algorithm)) return 8 * ((bits + 7) / 8) + 192;
  return 0;
}

Result<std::unique_ptr<SecKey>> generate_key(uint8_t algorithm, unsigned bits, bool fast, RandomSource& random,
                                             const Progress& progress) {
  if (algorithm == kPkRsa) return generate_rsa(bits, random, progress);
  if (algorithm == kPkDsa) return generate_dsa(bits, random, progress);
  if (algorithm == kPkElgamal) return generate_elgamal(bits, fast, random, progress);
  return KeyResult::failure(OWLERR_KEY_PKALG);
}

}  // namespace owl

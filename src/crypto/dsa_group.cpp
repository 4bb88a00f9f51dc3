#include "crypto/dsa_group.h"

#include <algorithm>
#include <array>

#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "crypto/random_number.h"
#include "crypto/random_source.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr unsigned kTrialLimit = 4096;  // trial division by the odd primes below this
constexpr unsigned kOutBits = 256;      // SHA-256

// The odd primes below kTrialLimit packed into products below 2^32, so that one
// remainder of the candidate serves several primes.
struct TrialGroup {
  uint32_t product;
  uint16_t first;  // index into small_odd_primes()
  uint16_t count;
};

std::vector<TrialGroup> make_trial_groups() {
  std::vector<TrialGroup> groups;
  const std::span<const uint16_t> primes = small_odd_primes();
  uint64_t product = 1;
  TrialGroup g{1, 0, 0};
  for (size_t i = 0; i < primes.size() && primes[i] < kTrialLimit; ++i) {
    if (product * primes[i] > UINT32_MAX) {
      g.product = static_cast<uint32_t>(product);
      groups.push_back(g);
      product = 1;
      g = TrialGroup{1, static_cast<uint16_t>(i), 0};
    }
    product *= primes[i];
    ++g.count;
  }
  if (g.count != 0) {
    g.product = static_cast<uint32_t>(product);
    groups.push_back(g);
  }
  return groups;
}

// True when an odd prime below kTrialLimit divides n (n larger than all of them).
bool has_small_factor(const BigNum& n) {
  static const std::vector<TrialGroup> groups = make_trial_groups();
  const std::span<const uint16_t> primes = small_odd_primes();
  for (const TrialGroup& g : groups) {
    const uint32_t r = n.remainder_small(g.product);
    for (unsigned i = 0; i < g.count; ++i) {
      if (r % primes[g.first + i] == 0) return true;
    }
  }
  return false;
}

// SHA-256 of the seedlen-bit big-endian value seed + add (mod 2^seedlen).
void hash_seed_plus(std::span<const uint8_t> seed, uint64_t add, std::span<uint8_t> out) {
  std::vector<uint8_t> v(seed.begin(), seed.end());
  for (size_t i = v.size(); i-- > 0 && add != 0;) {
    const uint64_t sum = uint64_t{v[i]} + (add & 0xFF);
    v[i] = static_cast<uint8_t>(sum);
    add = (add >> 8) + (sum >> 8);
  }
  HashContext h(*hash_by_number(kHashSha256));
  h.update(v);
  const std::span<const uint8_t> d = h.final();
  std::copy(d.begin(), d.end(), out.begin());
}

// A probable prime by the rounds of table C.1: trial division, the fixed-base test as
// a quick filter, then the random-base rounds.
int fips_prime(const BigNum& n, RandomSource& random, const Progress& progress) {
  if (has_small_factor(n)) return 1;
  const int quick = probable_prime_test(n, {});
  if (quick != 0) return quick;
  return miller_rabin(n, dsa_prime_rounds(static_cast<unsigned>(n.bit_length())), random, progress);
}

}  // namespace

unsigned dsa_q_bits(unsigned p_bits) {
  switch (p_bits) {
    case 1024:
      return 160;
    case 2048:
      return 224;
    case 3072:
      return 256;
    default:
      return 0;
  }
}

bool dsa_group_supported(unsigned p_bits, unsigned q_bits) {
  if (p_bits <= 1024) return true;
  return (p_bits == 2048 && (q_bits == 224 || q_bits == 256)) || (p_bits == 3072 && q_bits == 256);
}

unsigned dsa_prime_rounds(unsigned bits) {
  if (bits <= 160) return 40;
  if (bits <= 224) return 56;
  if (bits <= 256) return 64;
  if (bits <= 1024) return 40;
  if (bits <= 2048) return 56;
  return 64;
}

int miller_rabin(const BigNum& n, unsigned rounds, RandomSource& random, const Progress& progress) {
  if (!n.is_odd() || n.compare_small(5) < 0) return 1;
  if (n.bit_length() > 16 && has_small_factor(n)) return 1;
  BigNum nm1, nm3, d, a, x;
  if (nm1.copy(n) != 0 || nm1.subtract_small(1) < 0 || d.copy(nm1) != 0 || nm3.copy(n) != 0 ||
      nm3.subtract_small(3) < 0) {
    return OWLERR_NOMEM;
  }
  const size_t s = d.make_odd();
  const unsigned bits = static_cast<unsigned>(n.bit_length());
  BnMont mont;
  if (mont.init(n) != 0) return OWLERR_NOMEM;
  for (unsigned round = 0; round < rounds; ++round) {
    // a uniform in [2, n - 2]: 64 extra bits make the bias of the reduction negligible.
    if (random_number(a, random, bits + 64, 0, 0, 0) != 0 || bn_remainder(a, a, nm3) != 0 || a.add_small(2) != 0) {
      return OWLERR_NOMEM;
    }
    if (int stop = progress.send('*'); stop < 0) return stop;
    if (bn_mont_exp(x, a, d, mont) != 0) return OWLERR_NOMEM;
    if (x.compare_small(1) == 0 || x.compare(nm1) == 0) continue;
    bool passed = false;
    for (size_t i = 1; i < s && !passed; ++i) {
      if (bn_square(a, x) != 0 || bn_remainder(x, a, n) != 0) return OWLERR_NOMEM;
      if (x.compare(nm1) == 0) passed = true;
      if (x.compare_small(1) == 0) return 1;
    }
    if (!passed) return 1;
  }
  return 0;
}

int dsa_generate_group(BigNum& p, BigNum& q, BigNum& g, unsigned l, unsigned n, RandomSource& random,
                       const Progress& progress, DsaGroupSeed* record) {
  if (n == 0 || dsa_q_bits(l) != n) return OWLERR_BADPARAM;
  const unsigned blocks = (l + kOutBits - 1) / kOutBits - 1;  // n of A.1.1.2 step 3
  const unsigned top_bits = l - 1 - blocks * kOutBits;        // b of step 4
  std::vector<uint8_t> seed(n / 8);
  std::vector<uint8_t> w((blocks + 1) * (kOutBits / 8));
  std::array<uint8_t, kOutBits / 8> u{};
  BigNum two_q, c;
  for (;;) {
    // Steps 5 to 9: q from the hash of a fresh seed.
    random.get(seed, 0);
    hash_seed_plus(seed, 0, u);
    if (q.import_be(std::span<const uint8_t>(u).last(n / 8)) != 0) return OWLERR_NOMEM;
    q.clear_bit(n - 1);  // U = Hash mod 2^(N-1)
    if (q.set_bit(n - 1) != 0 || q.set_bit(0) != 0) return OWLERR_NOMEM;
    const int q_prime = fips_prime(q, random, {});
    if (q_prime < 0) return q_prime;
    if (q_prime != 0) continue;
    if (int stop = progress.send(' '); stop < 0) return stop;
    if (two_q.copy(q) != 0 || two_q.shift_left(1) != 0) return OWLERR_NOMEM;
    // Steps 10 and 11: candidates p = X - (X mod 2q - 1), X from the hashes of the seed
    // plus consecutive offsets with its top bit set.
    uint64_t offset = 1;
    for (unsigned counter = 0; counter < 4 * l; ++counter, offset += blocks + 1) {
      // W = V_0 + V_1 2^outlen + ... + (V_n mod 2^b) 2^(n outlen), V_j as big-endian blocks
      // filled from the low end of w.
      for (unsigned j = 0; j <= blocks; ++j) {
        hash_seed_plus(seed, offset + j, std::span<uint8_t>(w).subspan((blocks - j) * (kOutBits / 8), kOutBits / 8));
      }
      if (p.set_small(0) != 0 || p.import_be(w) != 0) return OWLERR_NOMEM;
      for (size_t bit = blocks * kOutBits + top_bits; bit < (blocks + 1) * kOutBits; ++bit) p.clear_bit(bit);
      if (p.set_bit(l - 1) != 0 || bn_remainder(c, p, two_q) != 0) return OWLERR_NOMEM;
      // p = X - (c - 1): c is odd or even; c = 0 gives X + 1.
      if (c.is_zero()) {
        if (p.add_small(1) != 0) return OWLERR_NOMEM;
      } else if (c.subtract_small(1) < 0 || p.subtract(c) < 0) {
        return OWLERR_NOMEM;
      }
      if (p.bit_length() < l) continue;  // p < 2^(L-1)
      const int p_prime = fips_prime(p, random, progress);
      if (p_prime < 0) return p_prime;
      if (p_prime == 0) {
        if (int stop = progress.send(' '); stop < 0) return stop;
        if (record != nullptr) {
          record->seed = seed;
          record->counter = counter;
        }
        // A.2.1: g = h^((p - 1) / q) mod p for h = 2, 3, ... until g != 1.
        BigNum e, r, h;
        if (bn_divide(e, r, p, q) != 0) return OWLERR_NOMEM;  // p = e q + 1
        for (uint32_t hv = 2;; ++hv) {
          if (h.set_small(hv) != 0 || bn_mod_exp(g, h, e, p) != 0) return OWLERR_NOMEM;
          if (g.compare_small(1) != 0) break;
          if (int stop = progress.send('.'); stop < 0) return stop;
        }
        const int stop = progress.send(' ');
        return stop < 0 ? stop : 0;
      }
      if (int stop = progress.send('.'); stop < 0) return stop;
    }
  }
}

}  // namespace owl

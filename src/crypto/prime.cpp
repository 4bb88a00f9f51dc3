#include "crypto/prime.h"

#include <array>
#include <vector>

#include "crypto/bignum.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr unsigned kWindow = 16384;       // candidates per window
constexpr size_t kSieveBytes = kWindow / 8;
constexpr unsigned kPoolSize = 256;       // survivors kept for random-order testing
constexpr std::array<uint32_t, 7> kBases = {2, 3, 5, 7, 11, 13, 17};

std::vector<uint16_t> make_small_primes() {
  // Bit i of the 4096-byte map stands for 2i + 1; the multiples of every odd prime below
  // 256 are struck from its square on, which leaves exactly the odd primes below 65536.
  std::vector<uint8_t> composite(4096, 0);
  composite[0] |= 1;  // 1 is not prime
  for (unsigned p = 3; p < 256; p += 2) {
    if (composite[p / 16] & (1u << ((p / 2) % 8))) continue;
    for (unsigned m = p * p; m < 65536; m += 2 * p) composite[m / 16] |= static_cast<uint8_t>(1u << ((m / 2) % 8));
  }
  std::vector<uint16_t> primes;
  for (unsigned i = 1; i < 32768; ++i) {
    if (!(composite[i / 8] & (1u << (i % 8)))) primes.push_back(static_cast<uint16_t>(2 * i + 1));
  }
  return primes;
}

inline void strike(SecureBytes& sieve, uint32_t k) { sieve[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8))); }
inline bool alive(const SecureBytes& sieve, uint32_t k) { return (sieve[k / 8] >> (k % 8)) & 1; }

// a^-1 mod m for coprime small a, m (m odd > 1).
uint32_t small_inverse(uint32_t a, uint32_t m) {
  int64_t t = 0, newt = 1, r = m, newr = a % m;
  while (newr != 0) {
    int64_t q = r / newr;
    int64_t tmp = t - q * newt;
    t = newt;
    newt = tmp;
    tmp = r - q * newr;
    r = newr;
    newr = tmp;
  }
  if (t < 0) t += m;
  return static_cast<uint32_t>(t);
}

// The next surviving index at or after k, or kWindow.
uint32_t next_alive(const SecureBytes& sieve, uint32_t k) {
  while (k < kWindow && !alive(sieve, k)) ++k;
  return k;
}

// Sieve of the window base + 2k (step 2), or base + k step (with a step number).
void build_sieve(SecureBytes& sieve, const BigNum& base, const BigNum* step, std::span<const uint32_t> moduli) {
  std::fill(sieve.begin(), sieve.end(), uint8_t{0xFF});
  for (uint16_t r16 : small_odd_primes()) {
    uint32_t r = r16;
    uint32_t nm = base.remainder_small(r);
    uint32_t inv;
    if (step == nullptr) {
      inv = (r + 1) / 2;  // 2^-1 mod r
    } else {
      uint32_t sm = step->remainder_small(r);
      if (sm == 0) continue;
      inv = small_inverse(sm, r);
    }
    uint64_t k = static_cast<uint64_t>((r - nm) % r) * inv % r;
    for (; k < kWindow; k += r) strike(sieve, static_cast<uint32_t>(k));
  }
  for (uint32_t e : moduli) {
    if (e < 3 || (e & 1) == 0) continue;
    uint32_t nm = base.remainder_small(e);
    uint64_t k = static_cast<uint64_t>((1 + e - nm) % e) * ((e + 1) / 2) % e;
    for (; k < kWindow; k += e) strike(sieve, static_cast<uint32_t>(k));
  }
}

// Moves n to base + k * step (step null: 2).
int move_to(BigNum& n, const BigNum& base, const BigNum* step, uint32_t k) {
  if (step == nullptr) {
    if (n.copy(base) != 0 || n.add_small(2 * k) != 0) return -1;
    return 0;
  }
  BigNum t;
  if (bn_multiply_small(t, *step, k) != 0 || t.add(base) != 0) return -1;
  n.swap(t);
  return 0;
}

// Advances base to the start of the next window.
int next_window(BigNum& base, const BigNum* step) {
  if (step == nullptr) return base.add_small(2 * kWindow) != 0 ? -1 : 0;
  BigNum t;
  if (bn_multiply_small(t, *step, kWindow) != 0 || base.add(t) != 0) return -1;
  return 0;
}

int search(BigNum& n, const BigNum* step, const RandomIndex* pick, const Progress& progress,
           std::span<const uint32_t> moduli) {
  if (step == nullptr && !n.is_odd() && n.add_small(1) != 0) return -1;
  BigNum base;
  if (base.copy(n) != 0) return -1;
  SecureBytes sieve(kSieveBytes);
  for (;;) {
    build_sieve(sieve, base, step, moduli);
    // Survivor order: increasing k, or random picks from a pool of 256 refilled in order.
    // The survivor offsets locate secret primes within the window: kept in wiping memory.
    SecureVector<uint32_t> pool;
    uint32_t cursor = 0;
    if (pick != nullptr && pick->pick != nullptr) {
      pool.reserve(kPoolSize);
      while (pool.size() < kPoolSize && (cursor = next_alive(sieve, cursor)) < kWindow) pool.push_back(cursor++);
    }
    for (;;) {
      uint32_t k;
      if (pick != nullptr && pick->pick != nullptr) {
        if (pool.empty()) break;
        unsigned i = pick->pick(pick->user, static_cast<unsigned>(pool.size()));
        if (i >= pool.size()) i = static_cast<unsigned>(pool.size() - 1);
        k = pool[i];
        cursor = next_alive(sieve, cursor);
        if (cursor < kWindow) {
          pool[i] = cursor++;
        } else {
          pool[i] = pool.back();
          pool.pop_back();
        }
      } else {
        cursor = next_alive(sieve, cursor);
        if (cursor >= kWindow) break;
        k = cursor++;
      }
      if (move_to(n, base, step, k) != 0) return -1;
      int rc = probable_prime_test(n, progress, pick != nullptr);
      if (rc == 0) return 0;
      if (rc < 0) return rc;
      int stop = progress.send('.');
      if (stop < 0) return stop;
    }
    if (next_window(base, step) != 0) return -1;
    int stop = progress.send('/');
    if (stop < 0) return stop;
  }
}

}  // namespace

std::span<const uint16_t> small_odd_primes() {
  static const std::vector<uint16_t> primes = make_small_primes();
  return primes;
}

int probable_prime_test(const BigNum& n, const Progress& progress, bool secret) {
  // A number that may become a secret prime has its exponentiations done in constant time,
  // worked through n's bit length; the squarings that follow are Montgomery products (no
  // division) for every number. For a prime, the work then depends on its length and on
  // the low bits of n - 1, not on the rest of its bits.
  BnMont mont;
  if (mont.init(n) != 0) return -1;
  const size_t bits = n.bit_length();
  BigNum nm1, t, x, b, one_m, minus_one_m, xm;
  if (nm1.copy(n) != 0 || nm1.subtract_small(1) < 0) return -1;
  // 1 and n - 1 in Montgomery form: R mod n and n - R mod n.
  if (b.set_small(1) != 0 || bn_mont_to(one_m, b, mont) != 0) return -1;
  if (minus_one_m.copy(n) != 0 || minus_one_m.subtract(one_m) < 0) return -1;
  // x = base^e mod n.
  auto power = [&](uint32_t base, const BigNum& e) {
    if (!secret && base == 2) return bn_two_exp(x, e, n);
    if (b.set_small(base) != 0) return -1;
    return secret ? bn_mont_exp_secret_bits(x, b, e, mont, bits) : bn_mont_exp(x, b, e, mont);
  };
  unsigned s;
  bool base2_done = true;
  uint32_t low = n.low_word() & 7;
  if (t.copy(nm1) != 0) return -1;
  if (low == 7 || low == 3) {
    t.shift_right(1);
    if (power(2, t) != 0) return -1;
    if (low == 7 ? x.compare_small(1) != 0 : x.compare(nm1) != 0) return 1;
    s = 1;
  } else if (low == 5) {
    t.shift_right(1);
    if (power(2, t) != 0) return -1;
    if (x.compare(nm1) != 0) return 1;
    t.shift_right(1);
    s = 2;
  } else if (low == 1) {
    t.shift_right(2);
    if (power(2, t) != 0) return -1;
    if (x.compare_small(1) == 0) {
      base2_done = false;
    } else if (x.compare(nm1) != 0) {
      return 1;
    }
    if (t.copy(nm1) != 0) return -1;
    s = static_cast<unsigned>(t.make_odd());
  } else {
    return 1;  // even
  }

  for (uint32_t base : kBases) {
    if (base == 2 && base2_done) continue;
    int stop = progress.send('*');
    if (stop < 0) return stop;
    if (power(base, t) != 0 || bn_mont_to(xm, x, mont) != 0) return -1;
    if (xm.compare(one_m) == 0) continue;
    bool passed = false;
    for (unsigned i = 1; i <= s; ++i) {
      if (xm.compare(minus_one_m) == 0) {
        passed = true;
        break;
      }
      if (i == s) return 1;
      // x^2 in Montgomery form: (x R)(x R) / R.
      if (bn_mont_product(xm, xm, xm, mont) != 0) return -1;
      if (xm.compare(one_m) == 0) return 1;
    }
    if (!passed) return 1;
  }
  int stop = progress.send('*');
  if (stop < 0) return stop;
  return 0;
}

int next_prime(BigNum& n, const RandomIndex* pick, const Progress& progress, std::span<const uint32_t> moduli) {
  return search(n, nullptr, pick, progress, moduli);
}

int next_prime_in_progression(BigNum& n, const BigNum& step, const Progress& progress) {
  return search(n, &step, nullptr, progress, {});
}

}  // namespace owl

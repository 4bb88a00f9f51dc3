// Probable primes for key generation: a sieve over windows of 16384 candidates by every
// odd prime below 65536, then strong-probable-prime tests to the bases 2, 3, 5, 7, 11, 13
// and 17 (base 2 by Euler's criterion).
#pragma once

#include <cstdint>
#include <span>

namespace owl {

class BigNum;

/// Progress of a search. `report` gets one character: "." for a rejected candidate, "*"
/// before each base and once more for a passed candidate, "/" when the search moves to the
/// next window, " " between stages of a key generation. A negative result for ".", "*" or
/// "/" stops the search with that value.
struct Progress {
  int (*report)(void* user, int ch) = nullptr;
  void* user = nullptr;
  int send(int ch) const { return report != nullptr ? report(user, ch) : 0; }
};

/// Picks a uniform index below `count` (count >= 1); used to test the survivors of a window
/// in random order.
struct RandomIndex {
  unsigned (*pick)(void* user, unsigned count) = nullptr;
  void* user = nullptr;
};

/// The odd primes below 65536 (3 .. 65521), from a sieve of Eratosthenes over the odd
/// numbers (bit i standing for 2i + 1).
std::span<const uint16_t> small_odd_primes();

/// Tests an odd n > 17. Returns 0 when n passed every base, a positive value when it is
/// composite, a negative code on failure (memory, or a stop from the progress callback).
/// With secret (n may become a secret prime) the exponentiations are the constant-time
/// ones, so that the work for a prime does not follow its bits.
[[nodiscard]] int probable_prime_test(const BigNum& n, const Progress& progress, bool secret = false);

/// Moves n to a probable prime at or above it. Candidates p with p mod e = 1 for any odd
/// modulus e of `moduli` are skipped. With `pick` (the search of a secret prime), the
/// survivors of a window are tested in random order (a pool of 256) and as secrets
/// (probable_prime_test). Returns >= 0, or a negative code (memory: -1; a stop from
/// the progress callback: its value).
[[nodiscard]] int next_prime(BigNum& n, const RandomIndex* pick, const Progress& progress,
                             std::span<const uint32_t> moduli = {});

/// Moves n to a probable prime of the form n + k * step (k >= 0), testing k in increasing
/// order. Returns as next_prime.
[[nodiscard]] int next_prime_in_progression(BigNum& n, const BigNum& step, const Progress& progress);

}  // namespace owl

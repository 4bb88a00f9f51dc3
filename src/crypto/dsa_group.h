// DSA domain parameters as FIPS 186-4 makes them: p and q by the hash-based search of
// appendix A.1.1.2 (with SHA-256), g of order q by appendix A.2.1, for the sizes of
// section 4.2: (1024, 160), (2048, 224), (3072, 256).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/prime.h"

namespace owl {

class BigNum;
class RandomSource;

/// The q size FIPS 186-4 pairs with a p of `p_bits` (1024 -> 160, 2048 -> 224,
/// 3072 -> 256), or 0 for other sizes.
unsigned dsa_q_bits(unsigned p_bits);

/// The DSA groups this system uses: p up to 1024 bits with any q, and the larger pairs of
/// FIPS 186-3 (2048/224, 2048/256, 3072/256).
bool dsa_group_supported(unsigned p_bits, unsigned q_bits);

/// Miller-Rabin rounds FIPS 186-4 table C.1 asks of a prime of `bits` bits when the test
/// is used alone (40 up to 1024 bits and for q of 160, 56 for 2048 and q of 224, 64 above).
unsigned dsa_prime_rounds(unsigned bits);

/// The record of a search, from which anyone can repeat it (FIPS 186-4 A.1.1.3).
struct DsaGroupSeed {
  std::vector<uint8_t> seed;  // domain_parameter_seed, N bits
  unsigned counter = 0;
};

/// Makes p of `l` bits and q of `n` bits, (l, n) one of the pairs above (else
/// OWLERR_BADPARAM), with q | p - 1, both passing the rounds above, and g = h^((p-1)/q)
/// mod p for the first h from 2 with g != 1. Seeds come from `random`, as do the bases of
/// the rounds. Progress: "." per rejected candidate of p, "*" per round on a survivor, " "
/// after q, after p and after g. Returns 0, OWLERR_NOMEM, or the stop value of the
/// progress callback.
[[nodiscard]] int dsa_generate_group(BigNum& p, BigNum& q, BigNum& g, unsigned l, unsigned n,
                                     RandomSource& random, const Progress& progress,
                                     DsaGroupSeed* record = nullptr);

/// Miller-Rabin with `rounds` random bases in [2, n - 2] drawn from `random`, after
/// trial division by the odd primes below 4096: 0 probably prime, 1 composite,
/// OWLERR_NOMEM. n is public (the exponentiations are not the constant-time ones).
[[nodiscard]] int miller_rabin(const BigNum& n, unsigned rounds, RandomSource& random,
                               const Progress& progress = {});

}  // namespace owl

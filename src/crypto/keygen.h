// Generation of RSA, ElGamal and DSA key pairs. The result is an unlocked SecKey whose
// material is encoded without protection; the caller protects it with the user's pass
// phrase (SecKey::reencode) and builds the key packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/prime.h"
#include "crypto/pubkey.h"
#include "env/result.h"

namespace owl {

class RandomSource;

/// Random bits a generation of a `bits`-bit key consumes: b + 64 (RSA), floor(3 E(b) / 2)
/// + 192 (ElGamal), 672 up to 1024 bits else 3 E(b) + 192 (DSA), 0 for other algorithms.
unsigned random_bits_needed(uint8_t algorithm, unsigned bits);

/// A fixed ElGamal group: a safe prime p = 2q + 1 of exactly `bits` bits (RFC 3526) with
/// generator 2.
struct ElgamalGroup {
  unsigned bits;
  std::span<const uint8_t> prime;  // big-endian
  uint8_t generator;
};

/// The tabled group of exactly `bits` bits (1536, 2048, 3072, 4096), or null.
const ElgamalGroup* fast_elgamal_group(unsigned bits);
/// All tabled groups in increasing size.
std::span<const ElgamalGroup> fast_elgamal_groups();

/// Generates a key: algorithm 1 (RSA, e = 17), 16 (ElGamal; with `fast`, a tabled group of
/// exactly `bits` bits when there is one) or 17 (DSA: 1024, 2048 and 3072 bits as FIPS 186-4
/// groups with q of 160, 224 and 256 bits, dsa_group.h; below 1024 bits the older search
/// with a 160-bit q). Other numbers (2 and 3 included) give OWLERR_KEY_PKALG; DSA of
/// another size up to 3072 bits OWLERR_BADPARAM, above OWLERR_PUBKEY_TOOBIG; every failure
/// inside a generation (memory, a stop from the progress callback) OWLERR_NOMEM. Prime
/// candidates of ElGamal and of the older DSA groups come from an X9.17 generator seeded
/// with 8 bytes of `random`; FIPS 186-4 seeds, and every secret value, from `random`.
Result<std::unique_ptr<SecKey>> generate_key(uint8_t algorithm, unsigned bits, bool fast, RandomSource& random,
                                             const Progress& progress);

}  // namespace owl

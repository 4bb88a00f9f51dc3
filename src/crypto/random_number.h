// Random numbers of a given bit length with forced top and low bits, for key generation,
// ElGamal and DSA exponents.
#pragma once

#include <cstdint>

namespace owl {

class BigNum;
class RandomSource;

/// Sets `number` to a random value of at most `bits` bits: (bits + 7) / 8 bytes are drawn
/// from `random`, most significant first, in chunks of at most 64 bytes, of which only the
/// first chunk debits `entropy_bits`. The top byte is cut to bits mod 8 bits, `top` is
/// OR-ed in so that its most significant bit lands on bit bits - 1, and `low` is OR-ed into
/// the least significant byte. Returns 0 or OWLERR_NOMEM.
[[nodiscard]] int32_t random_number(BigNum& number, RandomSource& random, unsigned bits, uint8_t top,
                                    uint8_t low, unsigned entropy_bits);

}  // namespace owl

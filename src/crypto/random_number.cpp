#include "crypto/random_number.h"

#include <algorithm>

#include "crypto/bignum.h"
#include "crypto/random_source.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

int32_t random_number(BigNum& number, RandomSource& random, unsigned bits, uint8_t top, uint8_t low,
                      unsigned entropy_bits) {
  constexpr size_t kChunk = 64;
  size_t nbytes = (bits + 7) / 8;
  if (number.set_small(0) != 0) return OWLERR_NOMEM;
  if (nbytes == 0) return 0;
  SecureBytes value;
  value.resize(nbytes);  // most significant byte first
  for (size_t off = 0; off < nbytes; off += kChunk) {
    size_t n = std::min(kChunk, nbytes - off);
    random.get(std::span<uint8_t>(value.data() + off, n), off == 0 ? entropy_bits : 0);
  }
  unsigned partial = bits % 8;
  if (partial != 0) value[0] &= static_cast<uint8_t>((1u << partial) - 1);
  // The top pattern's most significant bit goes on bit bits - 1; what does not fit in the
  // top byte continues in the next lower one.
  unsigned shift = (8 - partial) % 8;
  value[0] |= static_cast<uint8_t>(top >> shift);
  if (shift != 0 && nbytes > 1) value[1] |= static_cast<uint8_t>(top << partial);
  value[nbytes - 1] |= low;
  if (number.import_be(value) != 0) return OWLERR_NOMEM;
  return 0;
}

}  // namespace owl

/*
 * Converts between BigNum values and their length-prefixed wire form. The bit count in the prefix
 * gives the value's length, so readers check it against the bytes at hand before slicing. Reading
 * a signature chains two reads by consumed length, while scanning only validates and locates
 * values without building numbers.
 */
#include "crypto/mpi.h"

#include "crypto/bignum.h"
#include "env/errors.h"

namespace owl {

namespace {

inline unsigned bit_count(std::span<const uint8_t> bytes) {
  return (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
}

}  // namespace

bool mpi_well_formed(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return false;
  unsigned bits = bit_count(bytes);
  if (bits == 0 || bytes.size() < 3) return true;
  // The shift leaves only the bits from the claimed top bit upward, so the result is 1 only if
  // that bit is the highest set. For 9 bits the shift is 0 and the byte must be 0x01.
  return (bytes[2] >> ((bits - 1) % 8)) == 1;
}

int32_t read_mpi(BigNum& number, std::span<const uint8_t> bytes) {
  // Success consumes at least 2 bytes, so 0 is free to mean truncated input.
  if (bytes.size() < 2) return 0;
  size_t n = mpi_value_bytes(bit_count(bytes));
  if (n > bytes.size() - 2) return 0;
  if (number.set_small(0) != 0 || number.import_be(bytes.subspan(2, n)) != 0) return OWLERR_NOMEM;
  return static_cast<int32_t>(2 + n);
}

int32_t read_signature_mpis(std::span<const uint8_t> material, BigNum& r, BigNum& s) {
  int32_t lr = read_mpi(r, material);
  if (lr < 0) return lr;
  if (lr == 0) return OWLERR_SIG_TOOSHORT;
  int32_t ls = read_mpi(s, material.subspan(static_cast<size_t>(lr)));
  if (ls < 0) return ls;
  if (ls == 0) return OWLERR_SIG_TOOSHORT;
  if (static_cast<size_t>(lr + ls) != material.size()) return OWLERR_SIG_TOOLONG;
  return 0;
}

size_t mpi_size(const BigNum& number) { return 2 + number.byte_length(); }

size_t write_mpi(const BigNum& number, std::span<uint8_t> out) {
  size_t bits = number.bit_length();
  size_t n = number.byte_length();
  out[0] = static_cast<uint8_t>(bits >> 8);
  out[1] = static_cast<uint8_t>(bits);
  number.export_be(out.subspan(2, n));
  return 2 + n;
}

int32_t scan_mpis(std::span<const uint8_t> bytes, unsigned count, size_t* offsets) {
  if (bytes.size() < 2 * static_cast<size_t>(count)) return OWLERR_KEY_SHORT;
  size_t pos = 0;
  for (unsigned i = 0; i < count; ++i) {
    // Room for this bit count and the ones still to come is guaranteed here.
    std::span<const uint8_t> rest = bytes.subspan(pos);
    unsigned bits = bit_count(rest);
    if (bits == 0 || !mpi_well_formed(rest)) return OWLERR_KEY_MPI;
    size_t len = 2 + mpi_value_bytes(bits);
    size_t after = 2 * static_cast<size_t>(count - 1 - i);
    // Testing len first keeps the unsigned subtraction from wrapping.
    if (len > rest.size() || rest.size() - len < after) return OWLERR_KEY_SHORT;
    if (offsets != nullptr) offsets[i] = pos;
    pos += len;
  }
  return static_cast<int32_t>(pos);
}

}  // namespace owl

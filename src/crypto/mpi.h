// Multi-precision integers on the wire (RFC 2440 section 3.2): two bytes big-endian bit
// count, then (bits + 7) / 8 value bytes, most significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace owl {

class BigNum;

/// Value bytes of an MPI with the given bit count.
constexpr size_t mpi_value_bytes(unsigned bits) { return (bits + 7) / 8; }

/// True when the MPI's first value byte agrees with its bit count: the count is 0, or the
/// first byte is not in `bytes`, or its top set bit sits where the count says.
bool mpi_well_formed(std::span<const uint8_t> bytes);

/// Reads one MPI into `number`. Returns the bytes consumed (2 + value bytes), 0 when fewer
/// than 2 bytes are given or the value does not fit, or OWLERR_NOMEM.
[[nodiscard]] int32_t read_mpi(BigNum& number, std::span<const uint8_t> bytes);

/// Reads the two MPIs r and s of a DSA or ECDSA signature, which must fill `material`:
/// 0; OWLERR_SIG_TOOSHORT when one is missing or cut short, OWLERR_SIG_TOOLONG when bytes
/// remain after s, OWLERR_NOMEM.
[[nodiscard]] int32_t read_signature_mpis(std::span<const uint8_t> material, BigNum& r, BigNum& s);

/// Bytes that write_mpi needs for `number`.
size_t mpi_size(const BigNum& number);

/// Writes `number` as an MPI at the start of `out` (which must hold mpi_size bytes) and
/// returns the bytes written.
size_t write_mpi(const BigNum& number, std::span<uint8_t> out);

/// Scans `count` MPIs at the start of `bytes`. Returns their total length and, when
/// `offsets` is given (count entries), the offset of each; OWLERR_KEY_SHORT when the input
/// is shorter than 2 * count or an MPI leaves no room for the bit counts still to come,
/// OWLERR_KEY_MPI when an MPI has a zero bit count or is not well formed. Trailing bytes are
/// allowed.
[[nodiscard]] int32_t scan_mpis(std::span<const uint8_t> bytes, unsigned count, size_t* offsets = nullptr);

}  // namespace owl

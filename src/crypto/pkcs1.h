// PKCS #1 version 1.5 blocks (RFC 2313 section 8.1): the padding that turns a session-key
// block (type 2) or a digest-info (type 1) into a number below an RSA or ElGamal modulus.
//
// The block is held as k bytes, most significant first, where k is the byte length of the
// modulus. "Position" i below counts from the least significant byte, so position i is
// block[k - 1 - i].
#pragma once

#include <cstdint>
#include <span>

namespace owl {

class RandomSource;

/// Writes the k-byte block 00, type, filler, 00, data into `block` (k = block.size()).
/// Type 1 fills with 0xFF; type 2 with non-zero bytes drawn from `random` (8 bits debited per
/// byte; `random` may be null for type 1). Returns 0, or OWLERR_PUBKEY_TOOSMALL when
/// k < data.size() + 3 (the block is then left all zero).
[[nodiscard]] int32_t pkcs1_encode(std::span<uint8_t> block, std::span<const uint8_t> data,
                                   int type, RandomSource* random);

/// Decodes a k-byte block of the expected type (1 or 2), also accepting the two older
/// layouts that carry the block type in the least significant byte. The most significant
/// min(out.size(), length) data bytes are copied to `out`; the result is the full data length
/// (which may exceed out.size()), or OWLERR_PK_CORRUPT. Every position a layout looks at is
/// checked against k first: a block too short for a layout is corrupt, never read outside.
[[nodiscard]] int32_t pkcs1_decode(std::span<const uint8_t> block, int type, std::span<uint8_t> out);

/// The session key of a k-byte type 2 block in the layout of RFC 4880 section 5.1 and
/// PKCS #1 (00 02, at least 8 non-zero filler bytes, 00, cipher byte, key, a checksum of
/// the key bytes), checked without branches or memory accesses that depend on the block:
/// 0 and the cipher byte and key in out[0 .. *length), or OWLERR_PK_CORRUPT for any fault of
/// layout or checksum alike (out wiped). `out` must hold k - 11 bytes (OWLERR_BADPARAM).
[[nodiscard]] int32_t pkcs1_session_block(std::span<const uint8_t> block, std::span<uint8_t> out, size_t* length);

}  // namespace owl

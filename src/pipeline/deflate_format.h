// Constants of the deflate format (RFC 1951 section 3.2) shared by the deflater and the
// inflater: the length and distance symbol tables, the order of the code-length code
// lengths and the fixed Huffman code lengths.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace owl::deflate_format {

inline constexpr int kMinMatch = 3;
inline constexpr int kMaxMatch = 258;
inline constexpr int kMaxBits = 15;       // longest literal/length or distance code
inline constexpr int kMaxCodeLenBits = 7;  // longest code-length code
inline constexpr int kEndOfBlock = 256;
inline constexpr int kNumLitLen = 286;  // literal/length symbols that may occur (0..285)
inline constexpr int kNumDist = 30;     // distance symbols that may occur (0..29)
inline constexpr int kNumCodeLen = 19;
inline constexpr int kFixedLitLen = 288;  // the fixed code also assigns 286 and 287
inline constexpr int kFixedDist = 32;     // and distance symbols 30 and 31

// Block types (the BTYPE field).
inline constexpr int kBlockStored = 0;
inline constexpr int kBlockFixed = 1;
inline constexpr int kBlockDynamic = 2;

// Length symbols 257..285: base length and extra bits.
inline constexpr std::array<uint16_t, 29> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<uint8_t, 29> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance symbols 0..29: base distance and extra bits.
inline constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<uint8_t, 30> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which a dynamic block header lists the code-length code lengths.
inline constexpr std::array<uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

/// Length of the fixed literal/length code for `symbol` (0..287), RFC 1951 section 3.2.6.
constexpr uint8_t fixed_litlen_length(int symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
/// Every fixed distance code is 5 bits long.
inline constexpr uint8_t kFixedDistLength = 5;

/// `code` (of `length` bits, most significant first) with its bits reversed: Huffman codes
/// are sent starting with their most significant bit, everything else least significant
/// bit first.
constexpr uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

/// The 8 bytes at p as a little-endian number (bit streams are read and matched by words).
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace owl::deflate_format

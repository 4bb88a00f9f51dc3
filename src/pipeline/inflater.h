// The inflater: a streaming decoder of raw deflate data (RFC 1951, no header and no
// checksum around it).
//
// Input is offered in pieces of any size; the decoded bytes collect in a 32768-byte
// circular window, from which the caller takes them (pending(), then deliver()) without
// a copy. The inflater stops when the input is used or when the window holds too little
// free room for the next symbol; the caller delivers and offers the rest again.
//
// Every check RFC 1951 implies is made, and each failure is invalid data: a stored length
// that disagrees with its complement, block type 3, more than 286 literal/length or 30
// distance codes announced, a code-length repeat with no previous length or past the
// announced counts, an over-subscribed or incomplete code (except a distance code of one
// symbol of length 1, or of none at all, which RFC 1951 section 3.2.7 allows), a block
// with no end-of-block code, literal/length symbols 286 and 287, distance symbols 30 and
// 31, a distance that reaches before the first byte produced, and non-zero padding bits
// after the final block. Input bytes after the final block are an error of their own,
// unless the caller said that a trailer follows (the RFC 1950 framing): then the inflater
// stops there and hands back, in leftover(), the bytes it had loaded ahead.
// The first error stops the inflater for good.
//
// Memory is fixed: the window and the tables of the current block, whatever the input
// announces. The window starts zeroed and is wiped at destruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "env/errors.h"

namespace owl {

// Error values of the inflater.
inline constexpr int32_t kInflateBadData = -2;    // invalid compressed data
inline constexpr int32_t kInflateTruncated = -3;  // the data end before the final block
inline constexpr int32_t kInflateTrailing = -4;   // bytes after the final block

/// Decoding tables of one Huffman code: a direct table for codes up to kFastBits long and
/// the canonical counts and sorted symbols for the longer ones.
struct HuffmanTable {
  static constexpr int kFastBits = 10;
  // Entry: symbol << 8 | code length; 0 sends the decoder the long way (a longer code,
  // or bits that no code of an incomplete code uses).
  std::array<uint32_t, 1u << kFastBits> fast;
  int max_length;
  std::array<uint16_t, 16> count;   // codes of each length
  std::array<uint16_t, 288> sorted;  // symbols in canonical order
};

class Inflater {
 public:
  static constexpr size_t kWindowSize = 32768;

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// Decodes from `in` until it is used, the window is full or an error occurs. Returns
  /// the count of bytes consumed (bits of a consumed byte may still wait in the inflater).
  size_t inflate(std::span<const uint8_t> in);

  /// The longest contiguous run of decoded bytes not yet delivered (empty when none).
  std::span<const uint8_t> pending() const;
  /// Marks the first n bytes of pending() as delivered.
  void deliver(size_t n);

  /// 0, or the error that stopped the inflater.
  int32_t error() const { return error_; }
  /// True once the final block has ended (and nothing wrong followed).
  bool finished() const { return state_ == State::kDone; }
  /// The status at the end of the input: the error, kInflateTruncated before the final
  /// block has ended, otherwise 0.
  int32_t end_status() const;

  /// Total bytes decoded so far.
  uint64_t total_out() const { return total_out_; }

  /// Bytes after the final block belong to the caller (a trailer of the framing around
  /// the deflate data): inflate() consumes nothing after it, and leftover() holds the
  /// bytes that were loaded ahead of the end. Set before the first inflate().
  void set_trailer_follows() { trailer_follows_ = true; }
  /// With a trailer following, once finished(): the input bytes after the final block
  /// that inflate() had already consumed (at most 7).
  std::span<const uint8_t> leftover() const { return {leftover_.data(), leftover_count_}; }

 private:
  enum class State {
    kHeader = 0,        // block header
    kStoredLength = 1,  // LEN and NLEN of a stored block
    kStoredCopy = 2,    // the bytes of a stored block
    kDynCounts = 3,     // HLIT, HDIST, HCLEN
    kCodeLenCodes = 4,  // the code-length code lengths
    kCodeLengths = 5,   // literal/length and distance code lengths
    kDecode = 6,        // compressed data of a fixed or dynamic block
    kDone = 7,          // after the final block
    kError = 8,
  };
  enum class Step { kMore, kStop };

  Step run_header();
  Step run_stored_length();
  Step run_stored_copy();
  Step run_dyn_counts();
  Step run_code_len_codes();
  Step run_code_lengths();
  Step run_decode();
  template <bool kFast>
  bool decode_symbols(Step& step);
  Step end_block();
  Step fail(int32_t code);

  void fill();
  uint32_t bits(int n) const { return static_cast<uint32_t>(bit_buf_ & ((uint64_t{1} << n) - 1)); }
  void drop(int n) {
    bit_buf_ >>= n;
    bit_count_ -= n;
  }
  size_t room() const { return kWindowSize - static_cast<size_t>(total_out_ - delivered_); }
  void put(uint8_t b) { window_[total_out_++ & (kWindowSize - 1)] = b; }
  void copy_match(uint32_t distance, uint32_t length);

  State state_ = State::kHeader;
  int32_t error_ = 0;
  bool final_block_ = false;
  bool trailer_follows_ = false;
  std::array<uint8_t, 8> leftover_{};
  size_t leftover_count_ = 0;

  const uint8_t* in_ = nullptr;
  const uint8_t* in_end_ = nullptr;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;

  uint32_t stored_left_ = 0;
  int hlit_ = 0, hdist_ = 0, hclen_ = 0;
  int lens_done_ = 0;
  std::array<uint8_t, 19> code_len_lens_{};
  std::array<uint8_t, 286 + 30> lens_{};

  const HuffmanTable* litlen_ = nullptr;
  const HuffmanTable* dist_ = nullptr;
  HuffmanTable code_len_table_;
  HuffmanTable litlen_table_;
  HuffmanTable dist_table_;

  uint64_t total_out_ = 0;
  uint64_t delivered_ = 0;
  std::array<uint8_t, kWindowSize> window_{};
};

}  // namespace owl

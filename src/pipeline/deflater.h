// The deflater: compresses a byte stream into a raw deflate stream (RFC 1951).
//
// LZ77 over a sliding window of 8192 bytes held in a 16384-byte buffer: hash chains over
// 3-byte strings (a 15-bit hash, 32768 chain heads, 8192 previous-position links), match
// lengths 3 to 258 reaching back at most 8192 - 262 = 7930 bytes, lazy evaluation tuned
// by the level. Symbols collect in a block buffer; each block goes out stored, with the
// fixed code or with its own dynamic code, whichever is shortest.
//
// All memory is taken at construction and wiped at destruction (the window and the block
// buffers hold the plaintext).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pipeline/fifo.h"

namespace owl {

/// The tuning of one compression level.
struct DeflateLevel {
  uint16_t good_length;  // a previous match this long cuts the chain search to a quarter
  uint16_t lazy_limit;   // a match is deferred only while the previous one is shorter
  uint16_t nice_length;  // a match this long ends the search
  uint16_t chain_limit;  // chain entries examined per search
};

/// Levels 1 to 9; nullptr for any other value.
const DeflateLevel* deflate_level(int level);

class Deflater {
 public:
  static constexpr size_t kWindowSize = 8192;
  static constexpr size_t kBufferSize = 2 * kWindowSize;
  static constexpr size_t kMinLookahead = 258 + 3 + 1;
  static constexpr size_t kMaxDistance = kWindowSize - kMinLookahead;  // 7930
  static constexpr size_t kHashSize = 1u << 15;
  static constexpr size_t kBlockSymbols = 16384;

  /// Compressed bytes go to `out`, which must outlive the deflater.
  Deflater(const DeflateLevel& level, Fifo& out);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  /// Compresses `in` (all of it is taken; output follows as blocks complete).
  void compress(std::span<const uint8_t> in);
  /// Compresses what is left, ends the stream with a final block and sends every bit.
  void finish();

  /// 0, or OWLERR_NOMEM once the fifo failed to store output.
  int32_t error() const { return error_; }

 private:
  void process(bool at_end);
  uint32_t insert_string(size_t pos);
  size_t longest_match(uint32_t candidate, size_t lookahead);
  void slide();
  void record_literal(uint8_t c);
  void record_match(size_t distance, size_t length);
  void flush_block(bool final);

  void put_bits(uint64_t value, int n);
  void align_to_byte();
  void emit_bytes(std::span<const uint8_t> bytes);
  void flush_output();

  DeflateLevel level_;
  Fifo& out_;
  int32_t error_ = 0;

  // Positions are offsets into window_; 0 in head_ and prev_ means "no entry" (position 0
  // is never a match candidate).
  size_t strstart_ = 0;     // the string being matched
  size_t fill_ = 0;         // end of the data in window_
  size_t block_start_ = 0;  // first input byte of the current block
  size_t covered_ = 0;      // input up to here is in the block's symbols
  size_t match_length_ = 2;
  size_t match_start_ = 0;
  size_t prev_length_ = 2;
  size_t prev_match_ = 0;
  bool match_available_ = false;

  // Block: literal or length-3 per symbol, with distance (0 for a literal).
  size_t symbols_ = 0;
  std::array<uint32_t, 286> litlen_freq_{};
  std::array<uint32_t, 30> dist_freq_{};

  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  size_t out_len_ = 0;

  std::array<uint8_t, kBufferSize + 8> window_{};
  std::array<uint16_t, kHashSize> head_{};
  std::array<uint16_t, kWindowSize> prev_{};
  std::array<uint8_t, kBlockSymbols> sym_lc_{};
  std::array<uint16_t, kBlockSymbols> sym_dist_{};
  std::array<uint8_t, 4096> out_buf_{};
};

}  // namespace owl

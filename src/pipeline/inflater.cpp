#include "pipeline/inflater.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "env/secure_mem.h"
#include "pipeline/deflate_format.h"

namespace owl {

namespace df = deflate_format;

namespace {

constexpr uint32_t kFastMask = (1u << HuffmanTable::kFastBits) - 1;
constexpr int32_t kNeedMore = -1;  // the input ended inside the symbol
constexpr int32_t kInvalid = -2;   // no code has these bits
constexpr size_t kWindowMask = Inflater::kWindowSize - 1;
// Room a symbol may need in the window: the longest match.
constexpr size_t kMaxSymbolOutput = df::kMaxMatch;

// Which incomplete codes a table may be built from.
enum class Sparse { kRefuse, kAllowSingle };

/// Builds the decoding tables for the code lengths `lens`. Refuses over-subscribed codes,
/// and incomplete ones unless `sparse` allows a code of no symbols or of one symbol of
/// length 1 (RFC 1951 section 3.2.7, for the distance code).
bool build_table(HuffmanTable& t, std::span<const uint8_t> lens, Sparse sparse) {
  t.count.fill(0);
  for (uint8_t l : lens) ++t.count[l];
  t.count[0] = 0;
  t.max_length = 0;
  for (int len = 1; len <= df::kMaxBits; ++len)
    if (t.count[len] != 0) t.max_length = len;
  int left = 1;
  for (int len = 1; len <= df::kMaxBits; ++len) {
    left = (left << 1) - t.count[len];
    if (left < 0) return false;  // over-subscribed
  }
  if (left > 0) {
    int used = static_cast<int>(lens.size()) - std::count(lens.begin(), lens.end(), uint8_t{0});
    bool single = used == 0 || (used == 1 && t.count[1] == 1);
    if (sparse == Sparse::kRefuse || !single) return false;  // incomplete
  }

  std::array<uint16_t, 16> offset{};
  std::array<uint32_t, 16> next_code{};
  uint32_t code = 0;
  for (int len = 1; len <= df::kMaxBits; ++len) {
    offset[len] = static_cast<uint16_t>(len == 1 ? 0 : offset[len - 1] + t.count[len - 1]);
    code = (code + (len == 1 ? 0 : t.count[len - 1])) << 1;
    next_code[len] = code;
  }
  t.fast.fill(0);  // 0: decode the long way (a longer code, or no code at all)
  for (size_t sym = 0; sym < lens.size(); ++sym) {
    int len = lens[sym];
    if (len == 0) continue;
    t.sorted[offset[len]++] = static_cast<uint16_t>(sym);
    uint32_t c = next_code[len]++;
    if (len > HuffmanTable::kFastBits) continue;
    uint32_t entry = static_cast<uint32_t>(sym) << 8 | static_cast<uint32_t>(len);
    for (uint32_t i = df::reverse_bits(c, len); i <= kFastMask; i += 1u << len) t.fast[i] = entry;
  }
  return true;
}

/// Canonical decoding bit by bit, for codes longer than the direct table covers.
int32_t decode_slow(const HuffmanTable& t, uint64_t buf, int avail) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= t.max_length; ++len) {
    if (len > avail) return kNeedMore;
    code |= static_cast<int>((buf >> (len - 1)) & 1);
    int count = t.count[len];
    if (code - first < count) return static_cast<int32_t>(t.sorted[index + code - first]) << 8 | len;
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return kInvalid;
}

/// Decodes one symbol from the low bits of `buf`, of which `avail` are valid. Returns
/// symbol << 8 | code length, kNeedMore or kInvalid.
inline int32_t decode_symbol(const HuffmanTable& t, uint64_t buf, int avail) {
  uint32_t e = t.fast[buf & kFastMask];
  int len = static_cast<int>(e & 0xFF);
  if (len == 0) return decode_slow(t, buf, avail);
  return len > avail ? kNeedMore : static_cast<int32_t>(e);
}

struct FixedTables {
  HuffmanTable litlen;
  HuffmanTable dist;
  FixedTables() {
    std::array<uint8_t, df::kFixedLitLen> ll{};
    for (int s = 0; s < df::kFixedLitLen; ++s) ll[s] = df::fixed_litlen_length(s);
    std::array<uint8_t, df::kFixedDist> d{};
    d.fill(df::kFixedDistLength);
    (void)build_table(litlen, ll, Sparse::kRefuse);
    (void)build_table(dist, d, Sparse::kRefuse);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

}  // namespace

Inflater::Inflater() = default;

Inflater::~Inflater() {
  secure_wipe(window_.data(), window_.size());
  secure_wipe(lens_.data(), lens_.size());
  secure_wipe(leftover_.data(), leftover_.size());
  bit_buf_ = 0;
}

int32_t Inflater::end_status() const {
  if (error_ != 0) return error_;
  return state_ == State::kDone ? 0 : kInflateTruncated;
}

std::span<const uint8_t> Inflater::pending() const {
  size_t start = static_cast<size_t>(delivered_ & kWindowMask);
  size_t n = static_cast<size_t>(total_out_ - delivered_);
  return {window_.data() + start, std::min(n, kWindowSize - start)};
}

void Inflater::deliver(size_t n) { delivered_ += std::min<uint64_t>(n, total_out_ - delivered_); }

Inflater::Step Inflater::fail(int32_t code) {
  if (error_ == 0) error_ = code;
  state_ = State::kError;
  return Step::kStop;
}

// Loads input bytes while the bit buffer has room for one: afterwards it holds at least
// 56 bits (at most 63), or the input is used up.
void Inflater::fill() {
  while (bit_count_ < 56 && in_ != in_end_) {
    bit_buf_ |= uint64_t{*in_++} << bit_count_;
    bit_count_ += 8;
  }
}

size_t Inflater::inflate(std::span<const uint8_t> in) {
  in_ = in.data();
  in_end_ = in.data() + in.size();
  for (Step step = Step::kMore; step == Step::kMore;) {
    switch (state_) {
      case State::kHeader: step = run_header(); break;
      case State::kStoredLength: step = run_stored_length(); break;
      case State::kStoredCopy: step = run_stored_copy(); break;
      case State::kDynCounts: step = run_dyn_counts(); break;
      case State::kCodeLenCodes: step = run_code_len_codes(); break;
      case State::kCodeLengths: step = run_code_lengths(); break;
      case State::kDecode: step = run_decode(); break;
      case State::kDone: step = in_ != in_end_ && !trailer_follows_ ? fail(kInflateTrailing) : Step::kStop; break;
      case State::kError: step = Step::kStop; break;
    }
  }
  size_t consumed = static_cast<size_t>(in_ - in.data());
  in_ = in_end_ = nullptr;
  return consumed;
}

Inflater::Step Inflater::run_header() {
  fill();
  if (bit_count_ < 3) return Step::kStop;
  final_block_ = bits(1) != 0;
  int type = static_cast<int>(bits(3) >> 1);
  drop(3);
  switch (type) {
    case df::kBlockStored:
      drop(bit_count_ & 7);  // LEN starts at the next byte boundary
      state_ = State::kStoredLength;
      return Step::kMore;
    case df::kBlockFixed:
      litlen_ = &fixed_tables().litlen;
      dist_ = &fixed_tables().dist;
      state_ = State::kDecode;
      return Step::kMore;
    case df::kBlockDynamic:
      state_ = State::kDynCounts;
      return Step::kMore;
    default:
      return fail(kInflateBadData);
  }
}

Inflater::Step Inflater::run_stored_length() {
  fill();
  if (bit_count_ < 32) return Step::kStop;
  uint32_t len = bits(16);
  uint32_t nlen = bits(32) >> 16;
  drop(32);
  if (len != (~nlen & 0xFFFF)) return fail(kInflateBadData);
  stored_left_ = len;
  state_ = State::kStoredCopy;
  return Step::kMore;
}

Inflater::Step Inflater::run_stored_copy() {
  while (stored_left_ > 0) {
    if (room() == 0) return Step::kStop;
    if (bit_count_ >= 8) {  // whole bytes loaded ahead into the bit buffer come first
      put(static_cast<uint8_t>(bits(8)));
      drop(8);
      --stored_left_;
      continue;
    }
    size_t avail = static_cast<size_t>(in_end_ - in_);
    if (avail == 0) return Step::kStop;
    size_t at = static_cast<size_t>(total_out_ & kWindowMask);
    size_t n = std::min({size_t{stored_left_}, room(), avail, kWindowSize - at});
    std::memcpy(window_.data() + at, in_, n);
    in_ += n;
    total_out_ += n;
    stored_left_ -= static_cast<uint32_t>(n);
  }
  return end_block();
}

Inflater::Step Inflater::run_dyn_counts() {
  fill();
  if (bit_count_ < 14) return Step::kStop;
  hlit_ = static_cast<int>(bits(5)) + 257;
  hdist_ = static_cast<int>(bits(10) >> 5) + 1;
  hclen_ = static_cast<int>(bits(14) >> 10) + 4;
  drop(14);
  if (hlit_ > df::kNumLitLen || hdist_ > df::kNumDist) return fail(kInflateBadData);
  code_len_lens_.fill(0);
  lens_done_ = 0;
  state_ = State::kCodeLenCodes;
  return Step::kMore;
}

Inflater::Step Inflater::run_code_len_codes() {
  while (lens_done_ < hclen_) {
    fill();
    if (bit_count_ < 3) return Step::kStop;
    code_len_lens_[df::kCodeLenOrder[lens_done_++]] = static_cast<uint8_t>(bits(3));
    drop(3);
  }
  if (!build_table(code_len_table_, code_len_lens_, Sparse::kRefuse)) return fail(kInflateBadData);
  lens_done_ = 0;
  state_ = State::kCodeLengths;
  return Step::kMore;
}

Inflater::Step Inflater::run_code_lengths() {
  const int total = hlit_ + hdist_;
  while (lens_done_ < total) {
    fill();
    int32_t e = decode_symbol(code_len_table_, bit_buf_, bit_count_);
    if (e == kNeedMore) return Step::kStop;
    if (e == kInvalid) return fail(kInflateBadData);
    int len = e & 0xFF;
    int sym = e >> 8;
    if (sym < 16) {
      drop(len);
      lens_[lens_done_++] = static_cast<uint8_t>(sym);
      continue;
    }
    // 16: repeat the previous length 3-6 times; 17: 3-10 zeros; 18: 11-138 zeros.
    int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    int base = sym == 18 ? 11 : 3;
    if (len + extra > bit_count_) return Step::kStop;
    int repeat = base + static_cast<int>((bit_buf_ >> len) & ((1u << extra) - 1));
    drop(len + extra);
    if (sym == 16 && lens_done_ == 0) return fail(kInflateBadData);  // nothing to repeat
    if (lens_done_ + repeat > total) return fail(kInflateBadData);   // past HLIT + HDIST
    uint8_t value = sym == 16 ? lens_[lens_done_ - 1] : 0;
    std::fill_n(lens_.begin() + lens_done_, repeat, value);
    lens_done_ += repeat;
  }
  std::span<const uint8_t> all(lens_.data(), static_cast<size_t>(total));
  if (all[df::kEndOfBlock] == 0) return fail(kInflateBadData);  // the block could never end
  if (!build_table(litlen_table_, all.first(static_cast<size_t>(hlit_)), Sparse::kRefuse) ||
      !build_table(dist_table_, all.subspan(static_cast<size_t>(hlit_)), Sparse::kAllowSingle))
    return fail(kInflateBadData);
  litlen_ = &litlen_table_;
  dist_ = &dist_table_;
  state_ = State::kDecode;
  return Step::kMore;
}

Inflater::Step Inflater::end_block() {
  if (!final_block_) {
    state_ = State::kHeader;
    return Step::kMore;
  }
  state_ = State::kDone;
  // The bit buffer holds the rest of the last byte (its padding bits must be zero), and
  // any bytes after the stream that were loaded ahead.
  if (bits(bit_count_ & 7) != 0) return fail(kInflateBadData);
  if (trailer_follows_) {
    drop(bit_count_ & 7);
    while (bit_count_ >= 8) {
      leftover_[leftover_count_++] = static_cast<uint8_t>(bits(8));
      drop(8);
    }
    return Step::kStop;
  }
  if (bit_count_ >= 8) return fail(kInflateTrailing);
  return Step::kMore;
}

void Inflater::copy_match(uint32_t distance, uint32_t length) {
  size_t at = static_cast<size_t>(total_out_ & kWindowMask);
  size_t from = (at - distance) & kWindowMask;
  uint8_t* w = window_.data();
  if (at + length <= kWindowSize && from + length <= kWindowSize) {
    if (distance >= length && length > 16) {
      std::memmove(w + at, w + from, length);
    } else {
      // Overlapping copies repeat what they have just written; forward order does that.
      for (uint32_t i = 0; i < length; ++i) w[at + i] = w[from + i];
    }
  } else {
    for (uint32_t i = 0; i < length; ++i) w[(at + i) & kWindowMask] = w[(from + i) & kWindowMask];
  }
  total_out_ += length;
}

// Decodes literal/length and distance symbols until the block ends, the window lacks room
// for a longest match, or the input runs out. The fast variant runs while at least 8
// input bytes remain and loads them a word at a time; the bit buffer then always holds the
// 48 bits a length with its distance may take. Returns false when the fast variant stops
// for lack of input or room (the slow one takes over), true with `step` set otherwise.
template <bool kFast>
bool Inflater::decode_symbols(Step& step) {
  const HuffmanTable& lt = *litlen_;
  const HuffmanTable& dt = *dist_;
  for (;;) {
    if (room() < kMaxSymbolOutput) {
      step = Step::kStop;
      return true;
    }
    if constexpr (kFast) {
      if (in_end_ - in_ < 8) return false;
      bit_buf_ |= df::load_le64(in_) << bit_count_;
      int n = (63 - bit_count_) >> 3;
      in_ += n;
      bit_count_ += n * 8;
    } else {
      fill();
    }
    const uint64_t buf = bit_buf_;
    const int avail = bit_count_;
    int32_t e = decode_symbol(lt, buf, avail);
    if (e < 0) {
      step = e == kNeedMore ? Step::kStop : fail(kInflateBadData);
      return true;
    }
    int used = e & 0xFF;
    int sym = e >> 8;
    if (sym < df::kEndOfBlock) {
      drop(used);
      put(static_cast<uint8_t>(sym));
      continue;
    }
    if (sym == df::kEndOfBlock) {
      drop(used);
      step = end_block();
      return true;
    }
    if (sym >= 257 + 29) {  // 286 and 287 exist only in the fixed code and mean nothing
      step = fail(kInflateBadData);
      return true;
    }
    sym -= 257;
    int extra = df::kLengthExtra[sym];
    if (used + extra > avail) {
      step = Step::kStop;
      return true;
    }
    uint32_t length = df::kLengthBase[sym] + static_cast<uint32_t>((buf >> used) & ((1u << extra) - 1));
    used += extra;
    int32_t d = decode_symbol(dt, buf >> used, avail - used);
    if (d < 0) {
      step = d == kNeedMore ? Step::kStop : fail(kInflateBadData);
      return true;
    }
    used += d & 0xFF;
    int dsym = d >> 8;
    if (dsym >= df::kNumDist) {  // 30 and 31 exist only in the fixed code
      step = fail(kInflateBadData);
      return true;
    }
    extra = df::kDistExtra[dsym];
    if (used + extra > avail) {
      step = Step::kStop;
      return true;
    }
    uint32_t distance = df::kDistBase[dsym] + static_cast<uint32_t>((buf >> used) & ((1u << extra) - 1));
    used += extra;
    if (distance > total_out_) {  // before the first byte of the stream
      step = fail(kInflateBadData);
      return true;
    }
    drop(used);
    copy_match(distance, length);
  }
}

Inflater::Step Inflater::run_decode() {
  Step step = Step::kStop;
  bool done = decode_symbols<true>(step);
  // The word loads leave copies of bytes not yet consumed above the valid bits.
  bit_buf_ &= (uint64_t{1} << bit_count_) - 1;
  if (done) return step;
  (void)decode_symbols<false>(step);
  return step;
}

}  // namespace owl

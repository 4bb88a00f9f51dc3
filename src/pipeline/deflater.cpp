#include "pipeline/deflater.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "env/errors.h"
#include "env/secure_mem.h"
#include "pipeline/deflate_format.h"

namespace owl {

namespace df = deflate_format;

namespace {

constexpr std::array<DeflateLevel, 9> kLevels = {{
    {4, 4, 8, 4},           // 1
    {4, 5, 16, 8},          // 2
    {4, 6, 32, 32},         // 3
    {4, 4, 16, 16},         // 4
    {8, 64, 258, 128},      // 5
    {8, 16, 128, 128},      // 6
    {8, 32, 128, 256},      // 7
    {32, 128, 258, 1024},   // 8
    {32, 258, 258, 4096},   // 9
}};

// A 3-byte match further back than this costs more than its literals save.
constexpr size_t kTooFar = 4096;
constexpr size_t kWindowMask = Deflater::kWindowSize - 1;
// Compression stops kMinLookahead short of the end of the data, so a full buffer means
// the string being matched is at least kWindowSize + kMaxDistance in: after sliding by
// kWindowSize everything a match may reach is still there.
static_assert(Deflater::kBufferSize - Deflater::kMinLookahead >= Deflater::kWindowSize + Deflater::kMaxDistance);

struct SymbolCodes {
  // Length - 3 -> length symbol - 257.
  std::array<uint8_t, 256> length_code{};
  // Distance - 1 -> distance symbol, for distances up to 256; above, (distance - 1) >> 7.
  std::array<uint8_t, 256> dist_small{};
  std::array<uint8_t, 256> dist_large{};
  constexpr SymbolCodes() {
    for (int c = 0; c < 28; ++c)
      for (int l = df::kLengthBase[c]; l < df::kLengthBase[c] + (1 << df::kLengthExtra[c]); ++l)
        length_code[l - 3] = static_cast<uint8_t>(c);
    length_code[255] = 28;  // 258 has a symbol of its own
    for (int c = 0; c < 30; ++c)
      for (int d = df::kDistBase[c]; d < df::kDistBase[c] + (1 << df::kDistExtra[c]); ++d) {
        if (d <= 256) dist_small[d - 1] = static_cast<uint8_t>(c);
        else dist_large[(d - 1) >> 7] = static_cast<uint8_t>(c);
      }
  }
};
constexpr SymbolCodes kCodes;

constexpr int dist_code(size_t distance) {
  return distance <= 256 ? kCodes.dist_small[distance - 1] : kCodes.dist_large[(distance - 1) >> 7];
}

/// A Huffman code: per symbol its length and its bits, reversed for sending.
template <size_t N>
struct Code {
  std::array<uint8_t, N> length{};
  std::array<uint16_t, N> bits{};
};

/// Assigns canonical codes (RFC 1951 section 3.2.2) to the lengths in `code`.
template <size_t N>
void assign_codes(Code<N>& code) {
  std::array<uint16_t, 16> count{};
  for (uint8_t l : code.length) ++count[l];
  count[0] = 0;
  std::array<uint32_t, 16> next{};
  uint32_t c = 0;
  for (int len = 1; len <= df::kMaxBits; ++len) {
    c = (c + count[len - 1]) << 1;
    next[len] = c;
  }
  for (size_t s = 0; s < N; ++s) {
    int len = code.length[s];
    if (len != 0) code.bits[s] = static_cast<uint16_t>(df::reverse_bits(next[len]++, len));
  }
}

/// Code lengths of at most `limit` bits for the frequencies `freq`, complete (the Kraft
/// sum is exactly 1) and with at least two symbols, so that every decoder accepts them.
template <size_t N>
void build_lengths(std::span<const uint32_t> freq, int limit, Code<N>& code) {
  code.length.fill(0);
  std::array<uint16_t, N> sym{};
  size_t m = 0;
  for (size_t s = 0; s < freq.size(); ++s)
    if (freq[s] != 0) sym[m++] = static_cast<uint16_t>(s);
  if (m < 2) {  // one symbol or none: two codes of one bit
    size_t a = m == 1 ? sym[0] : 0;
    code.length[a] = 1;
    code.length[a == 0 ? 1 : 0] = 1;
    return;
  }
  std::stable_sort(sym.begin(), sym.begin() + static_cast<std::ptrdiff_t>(m),
                   [&](uint16_t x, uint16_t y) { return freq[x] < freq[y]; });

  // Huffman's construction with two queues: the sorted leaves and the internal nodes,
  // which are made in ascending order of weight.
  std::array<uint64_t, N> weight{};
  std::array<uint16_t, N> leaf_parent{};
  std::array<uint16_t, N> node_parent{};
  size_t leaf = 0, node = 0;
  for (size_t k = 0; k + 1 < m; ++k) {
    uint64_t w = 0;
    for (int pick = 0; pick < 2; ++pick) {
      if (leaf < m && (node >= k || freq[sym[leaf]] <= weight[node])) {
        w += freq[sym[leaf]];
        leaf_parent[leaf++] = static_cast<uint16_t>(k);
      } else {
        w += weight[node];
        node_parent[node++] = static_cast<uint16_t>(k);
      }
    }
    weight[k] = w;
  }
  // The root is node m - 2; parents come after their children.
  std::array<uint8_t, N> node_depth{};
  node_depth[m - 2] = 0;
  for (size_t k = m - 2; k-- > 0;) node_depth[k] = static_cast<uint8_t>(std::min(node_depth[node_parent[k]] + 1, 255));
  std::array<int, N> len{};
  int longest = 0;
  for (size_t i = 0; i < m; ++i) {
    len[i] = node_depth[leaf_parent[i]] + 1;
    longest = std::max(longest, len[i]);
  }

  if (longest > limit) {
    // Cut to the limit, then restore the Kraft sum: lengthen the rarest codes while the
    // code is over-subscribed, shorten the commonest while room is left.
    const int64_t capacity = int64_t{1} << limit;
    int64_t kraft = 0;
    for (size_t i = 0; i < m; ++i) {
      len[i] = std::min(len[i], limit);
      kraft += int64_t{1} << (limit - len[i]);
    }
    while (kraft > capacity) {
      for (size_t i = 0; i < m && kraft > capacity; ++i) {
        if (len[i] < limit) {
          ++len[i];
          kraft -= int64_t{1} << (limit - len[i]);
        }
      }
    }
    while (kraft < capacity) {
      for (size_t i = m; i-- > 0 && kraft < capacity;) {
        int64_t gain = int64_t{1} << (limit - len[i]);
        if (len[i] > 1 && gain <= capacity - kraft) {
          --len[i];
          kraft += gain;
        }
      }
    }
  }
  for (size_t i = 0; i < m; ++i) code.length[sym[i]] = static_cast<uint8_t>(len[i]);
}

struct FixedCodes {
  Code<df::kFixedLitLen> litlen;
  Code<df::kFixedDist> dist;
  FixedCodes() {
    for (int s = 0; s < df::kFixedLitLen; ++s) litlen.length[s] = df::fixed_litlen_length(s);
    dist.length.fill(df::kFixedDistLength);
    assign_codes(litlen);
    assign_codes(dist);
  }
};

const FixedCodes& fixed_codes() {
  static const FixedCodes codes;
  return codes;
}

/// The code lengths of a dynamic block header, run-length coded with symbols 16 to 18
/// (RFC 1951 section 3.2.7).
struct LengthRuns {
  std::array<uint8_t, df::kNumLitLen + df::kNumDist> sym{};
  std::array<uint8_t, df::kNumLitLen + df::kNumDist> extra{};
  size_t n = 0;
  std::array<uint32_t, df::kNumCodeLen> freq{};

  void add(int s, int x) {
    sym[n] = static_cast<uint8_t>(s);
    extra[n++] = static_cast<uint8_t>(x);
    ++freq[s];
  }

  explicit LengthRuns(std::span<const uint8_t> lens) {
    for (size_t i = 0; i < lens.size();) {
      uint8_t v = lens[i];
      size_t run = 1;
      while (i + run < lens.size() && lens[i + run] == v) ++run;
      i += run;
      if (v == 0) {
        for (; run >= 11; run -= std::min<size_t>(run, 138)) add(18, static_cast<int>(std::min<size_t>(run, 138) - 11));
        if (run >= 3) {
          add(17, static_cast<int>(run - 3));
          run = 0;
        }
      } else {
        add(v, 0);
        --run;
        for (; run >= 3; run -= std::min<size_t>(run, 6)) add(16, static_cast<int>(std::min<size_t>(run, 6) - 3));
      }
      for (; run > 0; --run) add(v, 0);
    }
  }
};

constexpr int run_extra_bits(int sym) { return sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0; }

}  // namespace

const DeflateLevel* deflate_level(int level) {
  return level >= 1 && level <= 9 ? &kLevels[static_cast<size_t>(level - 1)] : nullptr;
}

Deflater::Deflater(const DeflateLevel& level, Fifo& out) : level_(level), out_(out) {}

Deflater::~Deflater() {
  secure_wipe(window_.data(), window_.size());
  secure_wipe(sym_lc_.data(), sym_lc_.size());
  secure_wipe(sym_dist_.data(), sizeof sym_dist_);
  secure_wipe(head_.data(), sizeof head_);
  secure_wipe(prev_.data(), sizeof prev_);
  secure_wipe(out_buf_.data(), out_buf_.size());
  bit_buf_ = 0;
}

void Deflater::compress(std::span<const uint8_t> in) {
  while (!in.empty()) {
    if (kBufferSize - fill_ < 2) slide();
    size_t n = std::min(in.size(), kBufferSize - fill_);
    std::memcpy(window_.data() + fill_, in.data(), n);
    fill_ += n;
    in = in.subspan(n);
    process(false);
  }
}

void Deflater::finish() {
  process(true);
  flush_block(true);
  align_to_byte();
  flush_output();
}

// Moves the upper half of the buffer down. Matches reach back at most kMaxDistance, so
// nothing that a later match may use is lost; the current block is sent first when its
// bytes would be (a stored block needs them).
void Deflater::slide() {
  if (block_start_ < kWindowSize) flush_block(false);
  std::memmove(window_.data(), window_.data() + kWindowSize, fill_ - kWindowSize);
  std::memset(window_.data() + fill_ - kWindowSize, 0, kBufferSize - (fill_ - kWindowSize));
  strstart_ -= kWindowSize;
  fill_ -= kWindowSize;
  block_start_ -= kWindowSize;
  covered_ -= kWindowSize;
  match_start_ = match_start_ >= kWindowSize ? match_start_ - kWindowSize : 0;
  auto down = [](uint16_t& p) { p = static_cast<uint16_t>(p >= kWindowSize ? p - kWindowSize : 0); };
  std::for_each(head_.begin(), head_.end(), down);
  std::for_each(prev_.begin(), prev_.end(), down);
}

uint32_t Deflater::insert_string(size_t pos) {
  const uint8_t* p = window_.data() + pos;
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  uint32_t h = (v * 0x9E3779B1u) >> (32 - 15);
  uint32_t old = head_[h];
  prev_[pos & kWindowMask] = static_cast<uint16_t>(old);
  head_[h] = static_cast<uint16_t>(pos);
  return old;
}

// Follows the hash chain from `candidate` for a match longer than the previous one.
// Returns the best length (prev_length_ when nothing longer was found, match_start_ then
// unchanged); never more than `lookahead`.
size_t Deflater::longest_match(uint32_t candidate, size_t lookahead) {
  const size_t max_len = std::min<size_t>(df::kMaxMatch, lookahead);
  size_t best = prev_length_;
  if (best >= max_len) return best;
  uint32_t chain = level_.chain_limit;
  if (prev_length_ >= level_.good_length) chain >>= 2;
  const size_t nice = std::min<size_t>(level_.nice_length, max_len);
  const size_t limit = strstart_ > kMaxDistance ? strstart_ - kMaxDistance : 0;
  const uint8_t* scan = window_.data() + strstart_;
  do {
    const uint8_t* match = window_.data() + candidate;
    if (match[best] != scan[best] || match[best - 1] != scan[best - 1] || match[0] != scan[0] ||
        match[1] != scan[1])
      continue;
    size_t len = 2;
    for (;;) {
      if (len + 8 <= max_len) {
        uint64_t x = df::load_le64(scan + len) ^ df::load_le64(match + len);
        if (x == 0) {
          len += 8;
          continue;
        }
        len += static_cast<size_t>(std::countr_zero(x) >> 3);
        break;
      }
      while (len < max_len && scan[len] == match[len]) ++len;
      break;
    }
    if (len > best) {
      match_start_ = candidate;
      best = len;
      if (len >= nice) break;
    }
  } while ((candidate = prev_[candidate & kWindowMask]) > limit && --chain != 0);
  return best;
}

// Lazy matching: a match found at one position is held back while the next position is
// tried; the longer of the two wins. Runs while enough lookahead is buffered for a
// longest match, or to the end of the data when `at_end`.
void Deflater::process(bool at_end) {
  for (;;) {
    const size_t lookahead = fill_ - strstart_;
    if (lookahead < kMinLookahead && (!at_end || lookahead == 0)) break;
    uint32_t head = lookahead >= df::kMinMatch ? insert_string(strstart_) : 0;
    prev_length_ = match_length_;
    prev_match_ = match_start_;
    match_length_ = df::kMinMatch - 1;
    if (head != 0 && prev_length_ < level_.lazy_limit && strstart_ - head <= kMaxDistance) {
      match_length_ = longest_match(head, lookahead);
      if (match_length_ == df::kMinMatch && strstart_ - match_start_ > kTooFar)
        match_length_ = df::kMinMatch - 1;
    }
    if (prev_length_ >= df::kMinMatch && match_length_ <= prev_length_) {
      // The held match wins; its strings (the first two are in already) go into the hash.
      const size_t end = strstart_ - 1 + prev_length_;
      record_match(strstart_ - 1 - prev_match_, prev_length_);
      for (size_t p = strstart_ + 1; p < end && p + df::kMinMatch <= fill_; ++p) insert_string(p);
      strstart_ = end;
      covered_ = end;
      match_available_ = false;
      match_length_ = df::kMinMatch - 1;
    } else if (match_available_) {
      record_literal(window_[strstart_ - 1]);
      covered_ = strstart_;
      ++strstart_;
    } else {
      match_available_ = true;
      ++strstart_;
    }
    if (symbols_ == kBlockSymbols) flush_block(false);
  }
  if (at_end && match_available_) {
    record_literal(window_[strstart_ - 1]);
    covered_ = strstart_;
    match_available_ = false;
  }
}

void Deflater::record_literal(uint8_t c) {
  sym_lc_[symbols_] = c;
  sym_dist_[symbols_++] = 0;
  ++litlen_freq_[c];
}

void Deflater::record_match(size_t distance, size_t length) {
  sym_lc_[symbols_] = static_cast<uint8_t>(length - df::kMinMatch);
  sym_dist_[symbols_++] = static_cast<uint16_t>(distance);
  ++litlen_freq_[257 + kCodes.length_code[length - df::kMinMatch]];
  ++dist_freq_[static_cast<size_t>(dist_code(distance))];
}

void Deflater::flush_block(bool final) {
  litlen_freq_[df::kEndOfBlock] = 1;
  Code<df::kNumLitLen> litlen;
  Code<df::kNumDist> dist;
  build_lengths(std::span<const uint32_t>(litlen_freq_), df::kMaxBits, litlen);
  build_lengths(std::span<const uint32_t>(dist_freq_), df::kMaxBits, dist);

  // Bits of the symbols with a given code, beside the extra bits that every code sends.
  uint64_t extra_bits = 0;
  for (int c = 0; c < 29; ++c) extra_bits += uint64_t{litlen_freq_[257 + c]} * df::kLengthExtra[c];
  for (int c = 0; c < df::kNumDist; ++c) extra_bits += uint64_t{dist_freq_[c]} * df::kDistExtra[c];
  auto data_bits = [&](auto& ll, auto& dd) {
    uint64_t bits = extra_bits;
    for (int s = 0; s < df::kNumLitLen; ++s) bits += uint64_t{litlen_freq_[s]} * ll.length[s];
    for (int s = 0; s < df::kNumDist; ++s) bits += uint64_t{dist_freq_[s]} * dd.length[s];
    return bits;
  };

  size_t hlit = df::kNumLitLen;
  while (hlit > 257 && litlen.length[hlit - 1] == 0) --hlit;
  size_t hdist = df::kNumDist;
  while (hdist > 1 && dist.length[hdist - 1] == 0) --hdist;
  std::array<uint8_t, df::kNumLitLen + df::kNumDist> all{};
  std::copy_n(litlen.length.begin(), hlit, all.begin());
  std::copy_n(dist.length.begin(), hdist, all.begin() + static_cast<std::ptrdiff_t>(hlit));
  LengthRuns runs(std::span<const uint8_t>(all.data(), hlit + hdist));
  Code<df::kNumCodeLen> cl;
  build_lengths(std::span<const uint32_t>(runs.freq), df::kMaxCodeLenBits, cl);
  size_t hclen = df::kNumCodeLen;
  while (hclen > 4 && cl.length[df::kCodeLenOrder[hclen - 1]] == 0) --hclen;

  uint64_t dynamic_bits = 3 + 14 + 3 * hclen + data_bits(litlen, dist);
  for (size_t i = 0; i < runs.n; ++i) dynamic_bits += cl.length[runs.sym[i]] + run_extra_bits(runs.sym[i]);
  const FixedCodes& fixed = fixed_codes();
  uint64_t fixed_bits = 3 + data_bits(fixed.litlen, fixed.dist);
  const size_t raw = covered_ - block_start_;
  uint64_t stored_bits = 3 + static_cast<uint64_t>((8 - (bit_count_ + 3) % 8) % 8) + 32 + 8 * uint64_t{raw};

  const int last = final ? 1 : 0;
  if (stored_bits <= fixed_bits && stored_bits <= dynamic_bits) {
    put_bits(static_cast<uint64_t>(last | df::kBlockStored << 1), 3);
    align_to_byte();
    put_bits(raw, 16);
    put_bits(~raw & 0xFFFF, 16);
    emit_bytes(std::span<const uint8_t>(window_.data() + block_start_, raw));
  } else {
    const bool use_fixed = fixed_bits <= dynamic_bits;
    put_bits(static_cast<uint64_t>(last | (use_fixed ? df::kBlockFixed : df::kBlockDynamic) << 1), 3);
    if (!use_fixed) {
      assign_codes(cl);
      put_bits(hlit - 257, 5);
      put_bits(hdist - 1, 5);
      put_bits(hclen - 4, 4);
      for (size_t i = 0; i < hclen; ++i) put_bits(cl.length[df::kCodeLenOrder[i]], 3);
      for (size_t i = 0; i < runs.n; ++i) {
        int s = runs.sym[i];
        put_bits(cl.bits[s] | uint64_t{runs.extra[i]} << cl.length[s], cl.length[s] + run_extra_bits(s));
      }
      assign_codes(litlen);
      assign_codes(dist);
    }
    auto send = [&](auto& ll, auto& dd) {
      for (size_t i = 0; i < symbols_; ++i) {
        const uint32_t lc = sym_lc_[i];
        const uint32_t d = sym_dist_[i];
        if (d == 0) {
          put_bits(ll.bits[lc], ll.length[lc]);
          continue;
        }
        const int c = kCodes.length_code[lc];
        const int ls = 257 + c;
        put_bits(ll.bits[ls] | uint64_t{lc + 3 - df::kLengthBase[c]} << ll.length[ls], ll.length[ls] + df::kLengthExtra[c]);
        const int dc = dist_code(d);
        put_bits(dd.bits[dc] | uint64_t{d - df::kDistBase[dc]} << dd.length[dc], dd.length[dc] + df::kDistExtra[dc]);
      }
      put_bits(ll.bits[df::kEndOfBlock], ll.length[df::kEndOfBlock]);
    };
    if (use_fixed) send(fixed.litlen, fixed.dist);
    else send(litlen, dist);
  }

  symbols_ = 0;
  litlen_freq_.fill(0);
  dist_freq_.fill(0);
  block_start_ = covered_;
}

// Bits go out least significant first; whole 32-bit words leave the bit buffer as soon
// as they are complete. n is at most 32.
void Deflater::put_bits(uint64_t value, int n) {
  bit_buf_ |= value << bit_count_;
  bit_count_ += n;
  if (bit_count_ >= 32) {
    if (out_len_ + 4 > out_buf_.size()) flush_output();
    for (int i = 0; i < 4; ++i) out_buf_[out_len_++] = static_cast<uint8_t>(bit_buf_ >> (8 * i));
    bit_buf_ >>= 32;
    bit_count_ -= 32;
  }
}

// Pads with zero bits to the next byte boundary and moves the whole bytes out.
void Deflater::align_to_byte() {
  bit_count_ = (bit_count_ + 7) & ~7;
  while (bit_count_ > 0) {
    if (out_len_ == out_buf_.size()) flush_output();
    out_buf_[out_len_++] = static_cast<uint8_t>(bit_buf_);
    bit_buf_ >>= 8;
    bit_count_ -= 8;
  }
}

void Deflater::emit_bytes(std::span<const uint8_t> bytes) {
  flush_output();
  if (out_.write(bytes) != bytes.size()) error_ = OWLERR_NOMEM;
}

void Deflater::flush_output() {
  if (out_len_ == 0) return;
  if (out_.write(std::span<const uint8_t>(out_buf_.data(), out_len_)) != out_len_) error_ = OWLERR_NOMEM;
  secure_wipe(out_buf_.data(), out_len_);
  out_len_ = 0;
}

}  // namespace owl

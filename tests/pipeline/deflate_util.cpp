/*
 * Makes seeded test data, passes it through zlib or the modules under test, and measures how far
 * back the matches in a raw deflate stream reach. The module runs put a module in front of a Sink,
 * write the input in pieces, signal the end with sizeAdvise(0), tear the chain down and then take
 * the bytes from the sink's log. A packed stream can go to zlib_inflate for its content and to
 * max_distance for its structure, where SymbolWalker decodes the symbols without rebuilding the
 * data. Failures come back as an empty vector, nullopt or a status in InflateRun, so the calling
 * test has to check them.
 */
#include "pipeline/deflate_util.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>

#include "pipeline/deflate.h"
#include "pipeline/inflate.h"
#include "pipeline/pipeline_util.h"

namespace owl::test {

std::vector<uint8_t> random_corpus(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(length);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> text_corpus(size_t length, uint32_t seed) {
  static const char* const kWords[] = {
      "the",   "key",     "ring",   "of",        "and",    "signature", "trust",  "a",
      "to",    "public",  "secret", "message",   "is",     "in",        "user",   "for",
      "with",  "that",    "pass",   "phrase",    "file",   "block",     "data",   "by",
      "armor", "encrypt", "which",  "certified", "valid",  "owner",     "new",    "when",
      "not",   "it",      "each",   "compress",  "window", "stream",    "output", "packet"};
  std::mt19937 rng(seed);
  // Low indices are drawn far more often, the first word in about 12% of draws, which gives the
  // skewed frequencies that make the text compressible. The modulo folds the unbounded tail of the
  // distribution back into the table.
  std::geometric_distribution<int> pick(0.12);
  std::string s;
  // The last round starts at length - 1 at most and adds up to 11 characters (a nine-letter word,
  // punctuation, separator), so 16 spare bytes avoid a reallocation; resize then cuts the excess.
  s.reserve(length + 16);
  size_t line = 0;
  while (s.size() < length) {
    const char* w = kWords[static_cast<size_t>(pick(rng)) % std::size(kWords)];
    s += w;
    line += std::char_traits<char>::length(w) + 1;
    if (rng() % 11 == 0) s += rng() % 2 ? "," : ".";
    if (line > 60) {
      s += '\n';
      line = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(length);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> repetitive_corpus(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(length);
  while (v.size() < length) {
    // Capped by what is left, so the vector ends at exactly length.
    size_t n = std::min<size_t>(length - v.size(), 1 + rng() % 3000);
    switch (rng() % 4) {
      case 0:  // a run of one byte
        v.insert(v.end(), n, static_cast<uint8_t>(rng()));
        break;
      case 1: {  // a short pattern, repeated
        size_t period = 1 + rng() % 9;
        for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>('a' + (i % period)));
        break;
      }
      default:  // a copy from anywhere before, near or far
        // With nothing written yet the modulo below would divide by zero, so a single random byte
        // seeds the data first.
        if (v.size() < 2) {
          v.push_back(static_cast<uint8_t>(rng()));
          break;
        }
        size_t from = rng() % v.size();
        // The source may run into bytes pushed by this same loop: starting 3 bytes before the end
        // with n = 10 repeats those 3 bytes, like an overlapping deflate match. Since from lies
        // below the old size, from + i is always already written.
        for (size_t i = 0; i < n; ++i) v.push_back(v[from + i]);
    }
  }
  return v;
}

std::vector<uint8_t> zlib_deflate(std::span<const uint8_t> data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The bound depends on the settings given to deflateInit2, so it is asked for afterwards. With
  // that much room one Z_FINISH call can complete the stream; any other result is turned into an
  // empty vector.
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  out.resize(r == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

std::optional<std::vector<uint8_t>> zlib_inflate(std::span<const uint8_t> data) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  std::array<uint8_t, 65536> buf;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int r = Z_OK;
  // Each round drains up to 64 KiB and appends it before the status is looked at, so the last
  // chunk is kept. Truncated input ends the loop with Z_BUF_ERROR once a call makes no progress.
  while (r == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = buf.size();
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    if (r == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  // Bytes left over after the final block count as a refusal too.
  bool ok = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// The default arguments belong to this overload alone, so short calls are unambiguous and get the
// raw deflate module.
InflateRun run_inflate(std::span<const uint8_t> data, size_t piece, size_t tail_max) {
  return run_inflate(data, piece, tail_max, false);
}

InflateRun run_inflate(std::span<const uint8_t> data, size_t piece, size_t tail_max, bool zlib) {
  InflateRun run;
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  sink.script->max_per_write = tail_max;
  if ((zlib ? create_zlib_inflate(&head) : create_inflate(&head)) == nullptr) {
    run.write_error = OWLERR_NOMEM;
    return run;
  }
  size_t done = 0;
  int idle = 0;
  // A module may take fewer bytes than offered, so the rest is offered again. After 1000 writes in
  // a row that take nothing the loop gives up, which keeps a stalled module from hanging the test.
  while (done < data.size() && idle < 1000) {
    int32_t e = 0;
    size_t n = head->write(data.subspan(done, std::min(piece, data.size() - done)), e);
    done += n;
    idle = n == 0 ? idle + 1 : 0;
    if (e != 0) {
      run.write_error = e;
      break;
    }
  }
  if (run.write_error == 0) run.end_status = head->sizeAdvise(0);
  head.reset();
  run.out = sink.log->bytes;
  return run;
}

// Gives an empty vector on any failure, including a refused level or another Deflation Module
// still alive. Empty input still yields a stream, written on sizeAdvise(0). The piece size must
// not be zero, or the loop would never advance.
std::vector<uint8_t> run_deflate(std::span<const uint8_t> data, int level, size_t piece) {
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  if (create_deflate(&head, level) == nullptr) return {};
  for (size_t done = 0; done < data.size();) {
    int32_t e = 0;
    size_t n = std::min(piece, data.size() - done);
    if (head->write(data.subspan(done, n), e) != n || e != 0) return {};
    done += n;
  }
  if (head->sizeAdvise(0) != 0) return {};
  head.reset();
  return sink.log->bytes;
}

namespace {

// A plain decoder in the manner of RFC 1951 section 3.2: codes read bit by bit against
// the canonical counts, no tables.
class SymbolWalker {
 public:
  explicit SymbolWalker(std::span<const uint8_t> in) : in_(in) {}

  std::optional<size_t> walk() {
    int final_block = 0;
    do {
      final_block = bits(1);
      int type = bits(2);
      if (type == 0) {
        // Stored blocks start on a byte boundary: bit 3 moves up to 8, while bit 8 stays put.
        bit_ = (bit_ + 7) & ~size_t{7};
        int len = bits(16), nlen = bits(16);
        if (len != (~nlen & 0xFFFF)) return std::nullopt;
        // The stored bytes are skipped unread; a length that runs past the input is caught by the
        // overrun check after the block.
        bit_ += 8 * static_cast<size_t>(len);
        out_ += static_cast<size_t>(len);
      } else if (type == 1) {
        // Symbols 286 and 287 never validly occur, but their lengths are needed for the canonical
        // code to come out right.
        std::vector<int> ll(288), d(30, 5);
        for (int s = 0; s < 288; ++s) ll[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        if (!codes(ll, d)) return std::nullopt;
      } else if (type == 2) {
        int hlit = bits(5) + 257, hdist = bits(5) + 1, hclen = bits(4) + 4;
        static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<int> cl_lens(19);
        for (int i = 0; i < hclen; ++i) cl_lens[kOrder[i]] = bits(3);
        Canon cl(cl_lens);
        std::vector<int> lens;
        // Literal and distance lengths form one sequence, so a repeat may cross from one set into
        // the other. A repeat that overshoots the total is rejected below.
        while (static_cast<int>(lens.size()) < hlit + hdist && !overrun()) {
          int sym = decode(cl);
          if (sym < 0) return std::nullopt;
          if (sym < 16) {
            lens.push_back(sym);
          } else {
            if (sym == 16 && lens.empty()) return std::nullopt;
            int v = sym == 16 ? lens.back() : 0;
            int n = sym == 16 ? 3 + bits(2) : sym == 17 ? 3 + bits(3) : 11 + bits(7);
            lens.insert(lens.end(), static_cast<size_t>(n), v);
          }
        }
        if (static_cast<int>(lens.size()) != hlit + hdist) return std::nullopt;
        std::vector<int> ll(lens.begin(), lens.begin() + hlit), d(lens.begin() + hlit, lens.end());
        if (!codes(ll, d)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      if (overrun()) return std::nullopt;
    } while (!final_block);
    return max_dist_;
  }

 private:
  // Ending exactly on the last bit is fine; only reading beyond it counts.
  bool overrun() const { return bit_ > 8 * in_.size(); }
  // Takes the least significant bit first. Past the end it supplies zeros but still advances bit_,
  // which is how overrun() notices.
  int bits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++bit_)
      if (bit_ < 8 * in_.size()) v |= ((in_[bit_ / 8] >> (bit_ % 8)) & 1) << i;
    return v;
  }
  // Canonical code: counts per length and the symbols in code order.
  struct Canon {
    std::array<int, 16> count{};
    std::vector<int> sorted;
    explicit Canon(const std::vector<int>& lens) {
      for (int l : lens) ++count[static_cast<size_t>(l)];
      // Length 0 marks an unused symbol, which must not take up a code.
      count[0] = 0;
      for (int len = 1; len <= 15; ++len)
        for (size_t s = 0; s < lens.size(); ++s)
          if (lens[s] == len) sorted.push_back(static_cast<int>(s));
    }
  };
  // Lengths {2, 1, 0, 2} give sorted {1, 0, 3}. Reading bits 1, 1: at length 1, code 1 is not
  // below count 1, so index becomes 1 and first 2; at length 2, code 3 - first 2 = 1 is below
  // count 2, giving sorted[2] = 3. Returns -1 if 15 bits match no code.
  int decode(const Canon& c) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= bits(1);
      int count = c.count[static_cast<size_t>(len)];
      if (code - first < count) return c.sorted[static_cast<size_t>(index + code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

  bool codes(const std::vector<int>& ll_lens, const std::vector<int>& d_lens) {
    Canon ll(ll_lens), d(d_lens);
    static const int kLenBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int kDistBase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
    for (;;) {
      // Zeros supplied past the end could decode as literals forever, so this check is what ends
      // the loop on truncated input.
      if (overrun()) return false;
      int sym = decode(ll);
      if (sym < 0 || sym > 285) return false;
      if (sym < 256) {
        ++out_;
      } else if (sym == 256) {
        return true;
      } else {
        int len = kLenBase[sym - 257] + bits(kLenExtra[sym - 257]);
        int ds = decode(d);
        if (ds < 0 || ds >= 30) return false;
        // Distance symbol 10 has base 33 and (10 - 2) / 2 = 4 extra bits, so it covers 33 to 48.
        size_t dist = static_cast<size_t>(kDistBase[ds] + bits(ds < 4 ? 0 : (ds - 2) / 2));
        // out_ counts over all blocks, so a match may reach into earlier blocks but not before the
        // start of the output.
        if (dist > out_) return false;
        max_dist_ = std::max(max_dist_, dist);
        out_ += static_cast<size_t>(len);
      }
    }
  }

  std::span<const uint8_t> in_;
  size_t bit_ = 0;
  size_t out_ = 0;
  size_t max_dist_ = 0;
};

}  // namespace

std::optional<size_t> max_distance(std::span<const uint8_t> stream) { return SymbolWalker(stream).walk(); }

}  // namespace owl::test

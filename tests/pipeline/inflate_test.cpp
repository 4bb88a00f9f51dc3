// Inflation Module: reads zlib's raw deflate at every level, whatever the pieces the input
// comes in and the tail takes; refuses, with its error values, every stream RFC 1951 does
// not allow (one hand-made stream per check).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "pipeline/annotation.h"
#include "pipeline/deflate_util.h"
#include "pipeline/inflate.h"
#include "pipeline/inflater.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::Sink;

TEST(Inflate, ReadsZlibAtEveryLevel) {
  const std::pair<const char*, std::vector<uint8_t>> corpora[] = {
      {"random", test::random_corpus(100000, 1)},
      {"text", test::text_corpus(300000, 2)},
      {"repetitive", test::repetitive_corpus(300000, 3)},
      {"empty", {}},
      {"one byte", {'x'}},
  };
  for (const auto& [name, data] : corpora) {
    for (int level = 0; level <= 9; ++level) {
      auto packed = test::zlib_deflate(data, level);
      ASSERT_FALSE(packed.empty());
      auto run = test::run_inflate(packed);
      EXPECT_EQ(run.write_error, 0) << name << " level " << level;
      EXPECT_EQ(run.end_status, 0) << name << " level " << level;
      EXPECT_TRUE(run.out == data) << name << " level " << level;
    }
  }
}

TEST(Inflate, ReadsMegabytesFromAnySplitOfInputAndOutput) {
  auto text = test::text_corpus(3 << 20, 4);
  auto packed = test::zlib_deflate(text, 9);
  EXPECT_TRUE(test::run_inflate(packed, 65536).out == text);
  // Pieces of a few bytes and a tail that takes little run the resumable paths: every
  // symbol, header field and stored length may be cut anywhere.
  auto mixed = test::repetitive_corpus(60000, 5);
  auto rnd = test::random_corpus(40000, 6);
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());  // zlib stores these blocks
  for (int level : {0, 1, 9}) {
    auto p = test::zlib_deflate(mixed, level);
    for (auto [piece, tail] : {std::pair<size_t, size_t>{1, SIZE_MAX}, {3, 7}, {7, 1}, {1000, 300}, {SIZE_MAX, 1}}) {
      auto run = test::run_inflate(p, piece, tail);
      EXPECT_EQ(run.end_status, 0) << level << " " << piece << " " << tail;
      EXPECT_TRUE(run.out == mixed) << level << " " << piece << " " << tail;
    }
  }
}

// Deflate bits, least significant first; Huffman codes most significant bit first.
struct Bits {
  std::vector<uint8_t> bytes;
  int used = 8;
  Bits& put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << used++);
    }
    return *this;
  }
  Bits& code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
    return *this;
  }
  Bits& fixed_lit(int sym) {  // RFC 1951 section 3.2.6
    if (sym < 144) return code(0x30 + sym, 8);
    if (sym < 256) return code(0x190 + sym - 144, 9);
    if (sym < 280) return code(sym - 256, 7);
    return code(0xC0 + sym - 280, 8);
  }
  Bits& fixed_dist(int sym) { return code(static_cast<uint32_t>(sym), 5); }
};

// Canonical codes for a list of lengths.
std::vector<uint32_t> canonical(const std::vector<int>& lens) {
  std::array<int, 16> count{};
  for (int l : lens) ++count[static_cast<size_t>(l)];
  count[0] = 0;
  std::array<uint32_t, 16> next{};
  uint32_t c = 0;
  for (int len = 1; len < 16; ++len) next[len] = c = (c + count[len - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s] != 0) codes[s] = next[static_cast<size_t>(lens[s])]++;
  return codes;
}

// A complete code-length code over all 19 symbols: 0..12 of 4 bits, 13..18 of 5.
std::vector<int> all_cl_lengths() {
  std::vector<int> cl(19, 4);
  for (int s = 13; s < 19; ++s) cl[s] = 5;
  return cl;
}

using Ops = std::vector<std::pair<int, int>>;  // code-length symbol, value of its extra bits

// The lengths as code-length symbols: zeros in runs of 17/18, everything else literally.
Ops as_ops(const std::vector<int>& lens) {
  Ops ops;
  for (size_t i = 0; i < lens.size();) {
    size_t run = 1;
    while (lens[i] == 0 && i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
    if (lens[i] == 0 && run >= 11) ops.push_back({18, static_cast<int>(run - 11)});
    else if (lens[i] == 0 && run >= 3) ops.push_back({17, static_cast<int>(run - 3)});
    else ops.push_back({lens[i], 0}), run = 1;
    i += run;
  }
  return ops;
}

// A dynamic block header: HLIT, HDIST, all 19 code-length code lengths, then the ops.
void dynamic_header(Bits& b, bool final, int hlit, int hdist, const std::vector<int>& cl, const Ops& ops) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  b.put(final, 1).put(2, 2).put(static_cast<uint32_t>(hlit - 257), 5).put(static_cast<uint32_t>(hdist - 1), 5).put(15, 4);
  for (int s : kOrder) b.put(static_cast<uint32_t>(cl[static_cast<size_t>(s)]), 3);
  auto codes = canonical(cl);
  for (auto [sym, extra] : ops) {
    b.code(codes[static_cast<size_t>(sym)], cl[static_cast<size_t>(sym)]);
    if (sym >= 16) b.put(static_cast<uint32_t>(extra), sym == 16 ? 2 : sym == 17 ? 3 : 7);
  }
}

// A final dynamic block with the given literal/length and distance lengths; `body`
// writes the data with the literal/length and distance codes.
std::vector<uint8_t> dynamic_block(std::vector<int> ll, std::vector<int> dist,
                                   const std::function<void(Bits&, const std::vector<uint32_t>&,
                                                            const std::vector<uint32_t>&)>& body) {
  Bits b;
  std::vector<int> all = ll;
  all.insert(all.end(), dist.begin(), dist.end());
  dynamic_header(b, true, static_cast<int>(ll.size()), static_cast<int>(dist.size()), all_cl_lengths(), as_ops(all));
  if (body) body(b, canonical(ll), canonical(dist));
  return b.bytes;
}

// Literal/length lengths (257 or more, up to the highest symbol listed) giving the
// listed symbols their lengths.
std::vector<int> lit_lengths(std::initializer_list<std::pair<int, int>> set) {
  std::vector<int> ll(257, 0);
  for (auto [sym, len] : set) {
    if (static_cast<size_t>(sym) >= ll.size()) ll.resize(static_cast<size_t>(sym) + 1);
    ll[static_cast<size_t>(sym)] = len;
  }
  return ll;
}

// Codes 'a' (0), 256 (10), 257 (11): two literals "aa", a match of 3 at distance 1, end.
void write_aa_match(Bits& b, const std::vector<uint32_t>& ll, const std::vector<uint32_t>& d, int dist_len) {
  b.code(ll['a'], 1).code(ll['a'], 1).code(ll[257], 2);
  if (dist_len > 0) b.code(d[0], dist_len);
  b.code(ll[256], 2);
}

struct BadStream {
  const char* what;
  std::vector<uint8_t> data;
  int32_t expected;  // the error of a write, or of the end of the stream
};

std::vector<BadStream> bad_streams() {
  std::vector<BadStream> t;
  const std::vector<int> cl = all_cl_lengths();
  const auto ll_ok = lit_lengths({{'a', 1}, {256, 2}, {257, 2}});
  auto header_only = [&](int hlit, int hdist, const std::vector<int>& cl_lens, const Ops& ops) {
    Bits b;
    dynamic_header(b, true, hlit, hdist, cl_lens, ops);
    return b.bytes;
  };

  t.push_back({"stored length and complement disagree", Bits().put(1, 1).put(0, 2).put(0, 5).put(5, 16).put(0xFFFB, 16).bytes,
               kInflateBadData});
  t.push_back({"block type 3", Bits().put(1, 1).put(3, 2).put(0, 5).bytes, kInflateBadData});
  t.push_back({"287 literal/length codes announced", Bits().put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4).put(0, 8).bytes,
               kInflateBadData});
  t.push_back({"31 distance codes announced", Bits().put(1, 1).put(2, 2).put(0, 5).put(30, 5).put(0, 4).put(0, 8).bytes,
               kInflateBadData});
  {
    std::vector<int> over = cl;
    over[0] = over[1] = over[2] = 1;
    t.push_back({"over-subscribed code-length code", header_only(257, 1, over, {}), kInflateBadData});
    std::vector<int> partial(19, 0);
    partial[1] = partial[18] = 2;
    t.push_back({"incomplete code-length code", header_only(257, 1, partial, {}), kInflateBadData});
  }
  t.push_back({"repeat with no previous length", header_only(257, 1, cl, {{16, 0}}), kInflateBadData});
  {
    // Lengths that would make a good block if the last repeat stopped at the count.
    auto ll = lit_lengths({{'a', 1}, {256, 1}});
    Ops zeros = as_ops(ll);
    zeros.push_back({17, 0});  // 3 zero distance lengths where HDIST announces 1
    t.push_back({"zeros repeated past the announced counts", header_only(257, 1, cl, zeros), kInflateBadData});
    Ops repeat = as_ops(ll_ok);
    repeat.push_back({1, 0});
    repeat.push_back({16, 0});  // 3 more lengths of 1 where HDIST announces 2
    t.push_back({"a length repeated past the announced counts", header_only(258, 2, cl, repeat), kInflateBadData});
  }
  t.push_back({"over-subscribed literal/length code",
               dynamic_block(lit_lengths({{'a', 1}, {'b', 1}, {256, 1}}), {1}, nullptr), kInflateBadData});
  t.push_back({"incomplete literal/length code", dynamic_block(lit_lengths({{'a', 1}, {256, 2}}), {1}, nullptr),
               kInflateBadData});
  t.push_back({"no end-of-block code", dynamic_block(lit_lengths({{'a', 1}, {'b', 1}}), {1}, nullptr), kInflateBadData});
  t.push_back({"incomplete distance code of two symbols", dynamic_block(ll_ok, {1, 2}, nullptr), kInflateBadData});
  t.push_back({"over-subscribed distance code", dynamic_block(ll_ok, {1, 1, 1}, nullptr), kInflateBadData});
  t.push_back({"unused bit pattern of a one-symbol distance code",
               dynamic_block(ll_ok, {0, 1}, [](Bits& b, auto& ll, auto&) {
                 b.code(ll['a'], 1).code(ll['a'], 1).code(ll[257], 2).code(0, 1);  // code 0: distance 2
                 b.code(ll[257], 2).code(1, 1);                                    // code 1: no symbol
               }),
               kInflateBadData});
  t.push_back({"a distance in a block with no distance code",
               dynamic_block(ll_ok, {0}, [](Bits& b, auto& ll, auto&) { b.code(ll['a'], 1).code(ll[257], 2).put(0, 8); }),
               kInflateBadData});
  t.push_back({"literal/length symbol 286", Bits().put(1, 1).put(1, 2).fixed_lit(286).bytes, kInflateBadData});
  t.push_back({"literal/length symbol 287", Bits().put(1, 1).put(1, 2).fixed_lit(287).bytes, kInflateBadData});
  t.push_back({"distance symbol 30",
               Bits().put(1, 1).put(1, 2).fixed_lit('a').fixed_lit(257).fixed_dist(30).fixed_lit(256).bytes, kInflateBadData});
  t.push_back({"distance symbol 31",
               Bits().put(1, 1).put(1, 2).fixed_lit('a').fixed_lit(257).fixed_dist(31).fixed_lit(256).bytes, kInflateBadData});
  t.push_back({"distance at the very start", Bits().put(1, 1).put(1, 2).fixed_lit(257).fixed_dist(0).fixed_lit(256).bytes,
               kInflateBadData});
  t.push_back({"distance one byte before the start",
               Bits().put(1, 1).put(1, 2).fixed_lit('a').fixed_lit(257).fixed_dist(1).fixed_lit(256).bytes, kInflateBadData});
  t.push_back({"distance before the start, across blocks",  // 4 bytes out, distance 5
               Bits().put(0, 1).put(0, 2).put(0, 5).put(4, 16).put(0xFFFB, 16).put(0x64636261, 32)
                   .put(1, 1).put(1, 2).fixed_lit(257).fixed_dist(4).put(0, 1).fixed_lit(256).bytes,
               kInflateBadData});
  t.push_back({"non-zero padding after the final block", Bits().put(1, 1).put(1, 2).fixed_lit(256).put(1, 5).bytes,
               kInflateBadData});
  t.push_back({"a byte after the final block", Bits().put(1, 1).put(1, 2).fixed_lit(256).put(0, 5).put(0, 8).bytes,
               kInflateTrailing});
  t.push_back({"ends after a non-final block", Bits().put(0, 1).put(1, 2).fixed_lit('a').fixed_lit(256).bytes,
               kInflateTruncated});
  t.push_back({"ends inside a stored block", Bits().put(1, 1).put(0, 2).put(0, 5).put(5, 16).put(0xFFFA, 16).put(0, 8).bytes,
               kInflateTruncated});
  t.push_back({"ends inside the code lengths", header_only(257, 1, cl, {{18, 127}}), kInflateTruncated});
  return t;
}

TEST(Inflate, RefusesWhatRfc1951DoesNotAllow) {
  for (const BadStream& s : bad_streams()) {
    for (size_t piece : {SIZE_MAX, size_t{1}}) {
      auto run = test::run_inflate(s.data, piece);
      int32_t got = run.write_error != 0 ? run.write_error : run.end_status;
      EXPECT_EQ(got, s.expected) << s.what << (piece == 1 ? ", byte by byte" : "");
    }
  }
}

TEST(Inflate, AcceptsTheSparseCodesRfc1951Allows) {
  const auto ll = lit_lengths({{'a', 1}, {256, 2}, {257, 2}});
  // One distance code of one bit: "aa", then 3 copies at distance 1.
  auto one = dynamic_block(ll, {1}, [](Bits& b, auto& l, auto& d) { write_aa_match(b, l, d, 1); });
  auto run = test::run_inflate(one);
  EXPECT_EQ(run.end_status, 0);
  EXPECT_EQ(std::string(run.out.begin(), run.out.end()), "aaaaa");
  // No distance code at all: literals only.
  auto none = dynamic_block(lit_lengths({{'a', 1}, {256, 1}}), {0},
                            [](Bits& b, auto& l, auto&) { b.code(l['a'], 1).code(l['a'], 1).code(l[256], 1); });
  run = test::run_inflate(none);
  EXPECT_EQ(run.end_status, 0);
  EXPECT_EQ(std::string(run.out.begin(), run.out.end()), "aa");
  // A distance reaching exactly the first byte, and a stored block of length 0.
  auto edge = Bits().put(0, 1).put(0, 2).put(0, 5).put(0, 16).put(0xFFFF, 16)
                  .put(1, 1).put(1, 2).fixed_lit('x').fixed_lit('y').fixed_lit(257).fixed_dist(1).fixed_lit(256).bytes;
  run = test::run_inflate(edge, 1);
  EXPECT_EQ(run.end_status, 0);
  EXPECT_EQ(std::string(run.out.begin(), run.out.end()), "xyxyx");
}

TEST(InflateModule, ErrorsStopTheModuleAfterTheGoodOutput) {
  // "abc" in a fixed block, then a block of type 3.
  auto data = Bits().put(0, 1).put(1, 2).fixed_lit('a').fixed_lit('b').fixed_lit('c').fixed_lit(256).put(1, 1).put(3, 2).bytes;
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  ASSERT_NE(create_inflate(&head), nullptr);
  EXPECT_EQ(head->magic(), 0x01258AEFu);
  EXPECT_STREQ(head->name(), "Inflation Module");
  int32_t e = 0;
  head->write(data, e);
  EXPECT_EQ(e, kInflateBadData);
  EXPECT_EQ(sink.log->text(), "abc");
  uint8_t more[4] = {};
  head->write(more, e);
  EXPECT_EQ(e, kInflateBadData);
  // Flushes and annotations still pass: the bad data are reported by writes and the end.
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(head->annotate(head.get(), ANN_COMPRESSED_END, {}), 0);
  EXPECT_EQ(sink.log->events_with("ann"), std::vector<std::string>{"ann 0x0501"});
  EXPECT_EQ(head->sizeAdvise(0), kInflateBadData);
  EXPECT_TRUE(sink.log->events_with("advise").empty());
}

TEST(InflateModule, AdviceAnnotationsAndTheEndOfTheStream) {
  auto text = test::text_corpus(100000, 9);
  auto packed = test::zlib_deflate(text, 6);
  std::unique_ptr<PipeModule> head;
  Sink sink;
  sink.install(&head);
  sink.script->max_per_write = 1000;
  ASSERT_NE(create_inflate(&head), nullptr);
  // A size in compressed bytes says nothing about the output: it is not passed on.
  EXPECT_EQ(head->sizeAdvise(packed.size()), 0);
  size_t half = packed.size() / 2;
  int32_t e = 0;
  size_t done = 0;
  while (done < half) done += head->write(std::span(packed).subspan(done, half - done), e);
  ASSERT_EQ(e, 0);
  ASSERT_EQ(head->annotate(head.get(), ANN_LITERAL_BEGIN, {}), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);  // inside a scope: passed on, the stream goes on
  EXPECT_EQ(head->annotate(head.get(), ANN_LITERAL_END, {}), 0);
  EXPECT_EQ(head->sizeAdvise(0), kInflateTruncated);
  while (done < packed.size()) done += head->write(std::span(packed).subspan(done), e);
  ASSERT_EQ(e, 0);
  ASSERT_EQ(head->flush(), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_TRUE(sink.log->bytes == text);
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 0", "advise 0"}));
  EXPECT_EQ(sink.log->events_with("ann"), (std::vector<std::string>{"ann 0x0300", "ann 0x0301"}));
  EXPECT_EQ(sink.log->events_with("flush").size(), 1u);
}

}  // namespace
}  // namespace owl

#include <zlib.h>

namespace owl {
namespace {

std::vector<uint8_t> zlib_framed(std::span<const uint8_t> data, int level) {
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())));
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(size);
  return out;
}

// The RFC 1950 framing: zlib's own output at every level, in any pieces; a header, an
// Adler-32 or a trailer that is wrong is refused after the good output.
TEST(ZlibInflate, ReadsZlibStreamsAndChecksTheirFraming) {
  const auto text = test::text_corpus(200000, 7);
  for (int level : {0, 1, 6, 9}) {
    const auto packed = zlib_framed(text, level);
    for (auto [piece, tail] : {std::pair<size_t, size_t>{SIZE_MAX, SIZE_MAX}, {1, SIZE_MAX}, {3, 7}, {1000, 1}}) {
      auto run = test::run_inflate(packed, piece, tail, true);
      EXPECT_EQ(run.write_error, 0) << level << " " << piece;
      EXPECT_EQ(run.end_status, 0) << level << " " << piece;
      EXPECT_TRUE(run.out == text) << level << " " << piece;
    }
  }
  const uint8_t empty[] = {'x'};
  auto small = zlib_framed(std::span<const uint8_t>(empty, 0), 9);
  EXPECT_EQ(test::run_inflate(small, 1, SIZE_MAX, true).end_status, 0);

  const auto good = zlib_framed(text, 9);
  auto with = [&](size_t at, uint8_t x) {
    auto v = good;
    v[at] ^= x;
    return v;
  };
  auto plus = good;
  plus.push_back(0);
  auto preset = good;
  preset[1] = static_cast<uint8_t>((preset[1] | 0x20) & 0xE0);
  preset[1] = static_cast<uint8_t>(preset[1] + (31 - (preset[0] * 256 + preset[1]) % 31) % 31);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    int32_t expected;
  } bad[] = {
      {"method other than 8", with(0, 0x01), kInflateBadData},
      {"header check bits", with(1, 0x01), kInflateBadData},
      {"a preset dictionary", preset, kInflateBadData},
      {"Adler-32 of other data", with(good.size() - 1, 0x01), kInflateBadData},
      {"no trailer", std::vector<uint8_t>(good.begin(), good.end() - 4), kInflateTruncated},
      {"half a trailer", std::vector<uint8_t>(good.begin(), good.end() - 2), kInflateTruncated},
      {"a byte after the trailer", plus, kInflateTrailing},
      // The trailer's fault comes first, however the input is cut.
      {"a wrong Adler-32, then a byte after it", [&] {
         auto v = with(good.size() - 1, 0x01);
         v.push_back(0);
         return v;
       }(), kInflateBadData},
  };
  for (const auto& b : bad) {
    for (size_t piece : {SIZE_MAX, size_t{1}}) {
      auto run = test::run_inflate(b.data, piece, SIZE_MAX, true);
      EXPECT_EQ(run.write_error != 0 ? run.write_error : run.end_status, b.expected) << b.what << " " << piece;
    }
  }
}

// A literal/length code of one symbol (the end-of-block code alone, one bit long) is
// refused, although zlib's inflate takes it: RFC 1951 section 3.2.7 allows a code of one
// symbol for distances only, and no deflater writes such a literal/length code.
TEST(Inflate, RefusesALiteralLengthCodeOfOneSymbol) {
  auto one = dynamic_block(lit_lengths({{256, 1}}), {1}, [](Bits& b, auto&, auto&) { b.code(0, 1); });
  // zlib, raw deflate: the stream ends cleanly with nothing out.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(16);
  z.next_in = one.data();
  z.avail_in = static_cast<uInt>(one.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.total_out, 0u);
  inflateEnd(&z);
  auto run = test::run_inflate(one);
  EXPECT_EQ(run.write_error != 0 ? run.write_error : run.end_status, kInflateBadData);
}

}  // namespace
}  // namespace owl

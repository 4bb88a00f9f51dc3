/*
 * Checks a pipeline module that wraps a byte stream in an OpenPGP packet header, comparing the
 * output byte for byte and parsing it back with read_packet. A recording sink is installed first
 * and the header module is then put in front of it, so data goes in at head and the result is read
 * from the sink's log. Level 3 asks for the older header format, which needs the total length up
 * front or at the end; level 4 asks for the newer one, which can send partial pieces. sizeAdvise
 * with a nonzero size is a promise, and with zero it ends the data.
 */
#include "pipeline/add_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/annotation.h"
#include "pipeline/packet_read_util.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::pattern;
using test::read_packet;
using test::Sink;

struct Wrapped {
  std::vector<uint8_t> bytes;
  std::vector<std::string> advice;
};

// Wraps first + data (written in pieces, to a tail taking `per_write` at a time) and ends
// the data; `promise` advises the size of `data` first.
Wrapped wrap(int level, uint8_t type, int length_type, const std::vector<uint8_t>& first,
             const std::vector<uint8_t>& data, bool promise = false, size_t piece = 1000,
             size_t per_write = SIZE_MAX) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  // The same slot is passed again, so head now refers to the header module with the sink behind
  // it.
  EXPECT_NE(create_add_header(&head, level, nullptr, type, length_type, first), nullptr);
  sink.script->max_per_write = per_write;
  // An empty promise must be skipped because sizeAdvise(0) would end the data instead of
  // announcing a size. The promise counts only the bytes still to come, not those handed over in
  // first.
  if (promise && !data.empty()) {
    EXPECT_EQ(head->sizeAdvise(data.size()), 0);
  }
  for (size_t done = 0; done < data.size();) {
    int32_t error = 0;
    // A write may take less than it was offered, so done advances by the returned count.
    done += head->write(std::span(data).subspan(done, std::min(piece, data.size() - done)), error);
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(head->sizeAdvise(0), 0);
  return {sink.log->bytes, sink.log->events_with("advise")};
}

TEST(AddHeader, OlderFormatLengthGrowsWithTheTotal) {
  struct Case {
    uint8_t type;
    int length_type;
    size_t total;
    std::vector<uint8_t> header;
  };
  // The older tag byte is 0x80, plus the type shifted left by two, plus the length code. Type 9
  // with 300 bytes gives 0xA4 + 1 = 0xA5, then 0x012C. The requested length type is a minimum: 10
  // bytes with code 1 keep a two-byte length, while 70000 overflows two bytes and moves to code 2,
  // 0xA6.
  for (const Case& c : std::vector<Case>{{9, 0, 300, {0xA5, 0x01, 0x2C}},
                                         {11, 0, 10, {0xAC, 0x0A}},
                                         {11, 0, 255, {0xAC, 0xFF}},
                                         {11, 0, 256, {0xAD, 0x01, 0x00}},
                                         {11, 1, 10, {0xAD, 0x00, 0x0A}},
                                         {11, 2, 10, {0xAE, 0x00, 0x00, 0x00, 0x0A}},
                                         {9, 1, 70000, {0xA6, 0x00, 0x01, 0x11, 0x70}},
                                         {11, 0, 0, {0xAC, 0x00}}}) {
    std::vector<uint8_t> all = pattern(c.total);
    std::vector<uint8_t> first(all.begin(), all.begin() + std::min<size_t>(10, c.total));
    std::vector<uint8_t> rest(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
    for (bool promise : {false, true}) {
      // The tail takes 50 bytes at a time against pieces of 77, so the module has to cope with
      // partial writes.
      Wrapped w = wrap(3, c.type, c.length_type, first, rest, promise, 77, 50);
      ASSERT_GE(w.bytes.size(), c.header.size());
      EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(c.header.size())),
                c.header)
          << c.total;
      auto p = read_packet(w.bytes);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->body, all);
      EXPECT_EQ(p->size, w.bytes.size());
      // The tail hears the whole packet size once, then the end.
      std::vector<std::string> advice = {"advise " + std::to_string(w.bytes.size()), "advise 0"};
      EXPECT_EQ(w.advice, advice) << c.total << " promise " << promise;
    }
  }
}

TEST(AddHeader, OlderFormatWithoutLengthStreamsAtOnce) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  uint8_t algorithm = 1;
  ASSERT_NE(create_add_header(&head, 3, nullptr, 8, 3, {&algorithm, 1}), nullptr);
  int32_t error = 0;
  EXPECT_EQ(head->write(pattern(5), error), 5u);
  // Length code 3 means no length is written: 0x80 + (8 << 2) + 3 = 0xA3. With no total to wait
  // for, the header, the first byte and the data are already at the tail before any flush.
  EXPECT_EQ(sink.log->bytes, (std::vector<uint8_t>{0xA3, 0x01, 0, 1, 2, 3, 4}));
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->events_with("advise"), std::vector<std::string>{"advise 0"});
}

TEST(AddHeader, OlderFormatRefusesBrokenPromisesAndEarlyFlushes) {
  auto make = [](Sink& sink, std::unique_ptr<PipeModule>& head) {
    sink.install(&head);
    ASSERT_NE(create_add_header(&head, 3, nullptr, 11, 0, {}), nullptr);
  };
  {
    Sink sink;
    std::unique_ptr<PipeModule> head;
    make(sink, head);
    int32_t error = 0;
    EXPECT_EQ(head->write(pattern(4), error), 4u);
    // With neither a promise nor the end of the data, the length is unknown, so the header cannot
    // be written and the four bytes stay held.
    EXPECT_EQ(head->flush(), OWLERR_ADDHDR_FLUSH);
    EXPECT_TRUE(sink.log->bytes.empty());
    EXPECT_EQ(head->sizeAdvise(100), 0);
    EXPECT_EQ(head->sizeAdvise(90), OWLERR_SIZEADVISE);
    EXPECT_EQ(head->flush(), 0);
    EXPECT_EQ(head->sizeAdvise(0), OWLERR_SIZEADVISE);  // 100 still promised
  }
  {
    Sink sink;
    std::unique_ptr<PipeModule> head;
    make(sink, head);
    EXPECT_EQ(head->sizeAdvise(5), 0);
    int32_t error = 0;
    // The sixth byte exceeds the promise of five: the write takes what fits and reports the error,
    // and the packet can still be ended properly.
    EXPECT_EQ(head->write(pattern(6), error), 5u);
    EXPECT_EQ(error, OWLERR_SIZEADVISE);
    EXPECT_EQ(head->sizeAdvise(0), 0);
    EXPECT_EQ(sink.log->bytes, (std::vector<uint8_t>{0xAC, 0x05, 0, 1, 2, 3, 4}));
  }
}

TEST(AddHeader, NewerFormatUsesPartialPiecesAndANormalLastLength) {
  struct Case {
    size_t total;
    std::vector<std::string> lengths;
  };
  // A full 4096-byte piece goes out as partial only once more data follows, because the last
  // length must be a normal one. That is why 4096 gives one plain length and 8192 gives "p4096",
  // "4096". The empty list for 100000 leaves the lengths unchecked.
  for (const Case& c : std::vector<Case>{{5000, {"p4096", "904"}},
                                         {4096, {"4096"}},
                                         {4097, {"p4096", "1"}},
                                         {191, {"191"}},
                                         {192, {"192"}},
                                         {8192, {"p4096", "4096"}},
                                         {0, {"0"}},
                                         {100000, {}}}) {
    std::vector<uint8_t> all = pattern(c.total);
    std::vector<uint8_t> first(all.begin(), all.begin() + std::min<size_t>(10, c.total));
    std::vector<uint8_t> rest(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
    for (size_t piece : {size_t{1}, size_t{4096}, SIZE_MAX}) {
      Wrapped w = wrap(4, 9, 0, first, rest, false, piece, 700);
      ASSERT_FALSE(w.bytes.empty());
      EXPECT_EQ(w.bytes[0], 0xC9);
      auto p = read_packet(w.bytes);
      ASSERT_TRUE(p) << c.total;
      EXPECT_EQ(p->body, all);
      EXPECT_EQ(p->size, w.bytes.size());
      if (!c.lengths.empty()) {
        EXPECT_EQ(p->lengths, c.lengths) << c.total;
      }
      EXPECT_EQ(w.advice, std::vector<std::string>{"advise 0"});
    }
  }
  // The two-byte form of RFC 2440 section 4.2.2.2, byte for byte.
  Wrapped w = wrap(4, 9, 0, {}, pattern(5000));
  // A partial length is 0xE0 plus the exponent: 4096 is 2^12, so 0xEC.
  EXPECT_EQ(w.bytes[1], 0xEC);
  // The next length follows the tag, one length byte and 4096 data bytes. For the remaining 904,
  // 904 - 192 = 712 = 0x2C8, giving 0xC0 + 2 and 0xC8.
  EXPECT_EQ(w.bytes[2 + 4096], 0xC2);
  EXPECT_EQ(w.bytes[3 + 4096], 0xC8);
  EXPECT_EQ(wrap(4, 9, 0, {}, pattern(4096)).bytes[1], 0xCF);
  EXPECT_EQ(wrap(4, 9, 0, {}, pattern(4096)).bytes[2], 0x40);
  // Types from 16 on have no older-format header.
  EXPECT_EQ(wrap(3, 17, 0, {}, pattern(3)).bytes, (std::vector<uint8_t>{0xD1, 0x03, 0, 1, 2}));
}

TEST(AddHeader, NewerFormatFlushSendsPowersOfTwo) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_add_header(&head, 4, nullptr, 11, 0, {}), nullptr);
  std::vector<uint8_t> data = pattern(150);
  int32_t error = 0;
  EXPECT_EQ(head->write(std::span(data).first(100), error), 100u);
  // Partial lengths must be powers of two, so 100 bytes leave as 64 + 32 + 4, each behind a
  // one-byte length.
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(sink.log->bytes.size(), 1 + 3 + 100u);  // nothing waits behind a flush
  EXPECT_EQ(head->write(std::span(data).subspan(100), error), 50u);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  auto p = read_packet(sink.log->bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lengths, (std::vector<std::string>{"p64", "p32", "p4", "50"}));
  EXPECT_EQ(p->body, data);
}

TEST(AddHeader, AnnotationsPassAndAdviceWaitsForTheScopeToClose) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_add_header(&head, 4, nullptr, 11, 0, {}), nullptr);
  // No PipeModule lives at this address; it only serves as an identity to compare in the log.
  PipeModule* origin = reinterpret_cast<PipeModule*>(&sink);
  EXPECT_EQ(head->annotate(origin, ANN_LITERAL_BEGIN, {}), 0);
  // Inside the open literal scope the end advice is accepted but not passed on; the one after
  // ANN_LITERAL_END reaches the tail.
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_TRUE(sink.log->events_with("advise").empty());
  EXPECT_EQ(head->annotate(origin, ANN_LITERAL_END, {}), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->events_with("advise"), std::vector<std::string>{"advise 0"});
  EXPECT_EQ(sink.log->origins, (std::vector<PipeModule*>{origin, origin}));
  // Type 64 does not fit the six-bit type field, and length type 4 is outside 0 to 3, so both are
  // refused with null.
  EXPECT_EQ(create_add_header(&head, 4, nullptr, 64, 0, {}), nullptr);
  EXPECT_EQ(create_add_header(&head, 3, nullptr, 9, 4, {}), nullptr);
}

}  // namespace
}  // namespace owl

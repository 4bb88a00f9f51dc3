/*
 * Runs data through the compressed packet module into a recording sink and checks the packet that
 * comes out. The first test reads the recorded bytes back as a packet and inflates its body with
 * zlib; the second pins down which arguments are refused and that a refused call leaves the chain
 * as it was.
 */
#include "pipeline/compressed_packet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "pipeline/packet_read_util.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Sink;

// zlib as the reference inflater of raw deflate data (window bits -15).
Bytes zlib_inflate(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // One Z_FINISH call reaches Z_STREAM_END only if the whole output fits. The text is 2000 lines
  // of 19 or 20 bytes, about 40 KB, well under this 1 MiB.
  Bytes out(1 << 20);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(CompressedPacket, DeflateDataInACompressedDataPacket) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the text\n";
  Bytes plain(text.begin(), text.end());
  for (int level : {3, 4}) {
    Sink sink;
    std::unique_ptr<PipeModule> head;
    sink.install(&head);
    ASSERT_NE(create_compressed_packet(&head, level, nullptr, kCompressDeflate, 6), nullptr);
    int32_t error = 0;
    EXPECT_EQ(head->write(plain, error), plain.size());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(head->sizeAdvise(0), 0);
    head.reset();
    auto packet = test::read_packet(sink.log->bytes);
    ASSERT_TRUE(packet);
    // Old-format header: 0x80 | 8 << 2 | 3 = 0xA3, tag 8 with length type 3. New-format header:
    // 0xC0 | 8 = 0xC8.
    EXPECT_EQ(packet->tag_byte, level == 3 ? 0xA3 : 0xC8);
    ASSERT_FALSE(packet->body.empty());
    EXPECT_EQ(packet->body[0], kCompressDeflate);
    EXPECT_LT(packet->body.size(), plain.size() / 4);
    // The body's first byte names the algorithm, so the deflate data start one byte in.
    EXPECT_EQ(zlib_inflate(Bytes(packet->body.begin() + 1, packet->body.end())), plain);
  }
}

TEST(CompressedPacket, OnlyDeflateAndOneAtATime) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  EXPECT_EQ(create_compressed_packet(&head, 3, nullptr, 2, 6), nullptr);
  EXPECT_EQ(create_compressed_packet(&head, 3, nullptr, kCompressDeflate, 10), nullptr);
  EXPECT_EQ(head.get(), sink.module);
  ASSERT_NE(create_compressed_packet(&head, 3, nullptr, kCompressDeflate, 6), nullptr);
  std::unique_ptr<PipeModule> other;
  Sink sink2;
  sink2.install(&other);
  // The first chain still holds its module here, so even a separate chain is refused a second one.
  EXPECT_EQ(create_compressed_packet(&other, 3, nullptr, kCompressDeflate, 6), nullptr);
  EXPECT_EQ(other.get(), sink2.module);
}

}  // namespace
}  // namespace owl

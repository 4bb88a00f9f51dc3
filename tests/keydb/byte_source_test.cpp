// The file source against the memory source as a model: any mix of seeks and reads,
// across and inside its buffer, gives the same bytes, positions and end flags.
#include "keydb/byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "env/bounded_read.h"
#include "env/errors.h"
#include "keydb/packet_header.h"

namespace owl {
namespace {

TEST(FileByteSource, ReadsAndSeeksLikeTheMemorySource) {
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(3 * FileByteSource::kBufferSize + 123);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  const std::string path = std::string(OWL_BINARY_DIR) + "/byte_source_test.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);

  auto file = FileByteSource::open(path.c_str());
  ASSERT_NE(file, nullptr);
  MemoryByteSource model(bytes);
  const size_t sizes[] = {0, 1, 5, 255, 4096, FileByteSource::kBufferSize - 1, FileByteSource::kBufferSize,
                          2 * FileByteSource::kBufferSize + 17};
  for (int step = 0; step < 2000; ++step) {
    if (rng() % 3 == 0) {
      // Back into what was just read, anywhere, or past the end.
      const int64_t to = static_cast<int64_t>(rng() % (bytes.size() + 10));
      const int32_t a = file->seek(to);
      const int32_t b = model.seek(std::min<int64_t>(to, static_cast<int64_t>(bytes.size())));
      if (to > static_cast<int64_t>(bytes.size())) {
        ASSERT_EQ(a, 0);  // a file may be positioned past its end; reading there meets it
        ASSERT_EQ(b, 0);
      } else {
        ASSERT_EQ(a, b) << step;
      }
    }
    const size_t n = sizes[rng() % std::size(sizes)];
    std::vector<uint8_t> got(n), want(n);
    const size_t a = file->read(got);
    const size_t b = model.read(want);
    ASSERT_EQ(a, b) << step;
    ASSERT_EQ(got, want) << step;
    ASSERT_EQ(file->at_end(), model.at_end()) << step;
    if (!file->at_end()) {
      ASSERT_EQ(file->tell(), model.tell()) << step;
    }
    ASSERT_FALSE(file->error());
  }
  EXPECT_EQ(file->seek(-1), OWLERR_KEYIO_SEEKING);
  std::remove(path.c_str());
}

TEST(FileByteSource, APipeIsReadForward) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const uint8_t data[] = {0x98, 0x03, 'a', 'b', 'c'};
  ASSERT_EQ(write(fds[1], data, sizeof data), static_cast<ssize_t>(sizeof data));
  close(fds[1]);
  FileByteSource src(fds[0]);
  PacketHeader h;
  ASSERT_EQ(read_packet_header(src, h), 0x98);
  EXPECT_EQ(h.length, 3u);
  EXPECT_EQ(skip_bytes(src, 3), 0);
  EXPECT_EQ(read_packet_header(src, h), 0);
  EXPECT_FALSE(src.error());
  // Going back is served from the buffer while the bytes are in it.
  ASSERT_EQ(src.seek(2), 0);
  uint8_t b = 0;
  EXPECT_EQ(src.read(std::span<uint8_t>(&b, 1)), 1u);
  EXPECT_EQ(b, 'a');
}

TEST(FileByteSource, AFileThatCannotBeReadIsAReadError) {
  // A directory opens for reading, but every read of it fails.
  auto dir = FileByteSource::open(OWL_BINARY_DIR);
  ASSERT_NE(dir, nullptr);
  PacketHeader h;
  EXPECT_EQ(read_packet_header(*dir, h), OWLERR_KEYIO_READING);
  EXPECT_EQ(dir->system_error(), EISDIR);
  errno = 0;
  EXPECT_EQ(FileByteSource::open("/nonexistent/keyring.pkr"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// A named FIFO given as a key file: in the child, with an alarm that ends a wait that
// never ends.
[[noreturn]] void read_a_fifo(const std::string& fifo, bool held_open) {
  alarm(5);
  // A writer that never writes holds the FIFO open: the read waits, looking at the
  // interrupt check as a prompt does, which here leaves at once.
  if (held_open && ::open(fifo.c_str(), O_RDWR) < 0) _exit(92);
  set_read_interrupt_check([] { _exit(42); });
  auto src = FileByteSource::open(fifo.c_str());
  if (src == nullptr) _exit(93);
  uint8_t b = 0;
  const size_t n = src->read(std::span<uint8_t>(&b, 1));
  // Nobody writes: the FIFO reads as empty, without an error.
  _exit(n == 0 && src->at_end() && !src->error() ? 0 : 94);
}

TEST(FileByteSourceDeathTest, AFifoIsNeitherWaitedForNorReadPastAnInterrupt) {
  char dir[] = "/tmp/owl_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/keys.asc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(read_a_fifo(fifo, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(read_a_fifo(fifo, true), ::testing::ExitedWithCode(42), "");
  std::remove(fifo.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace owl

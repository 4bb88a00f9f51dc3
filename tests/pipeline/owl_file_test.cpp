// The three file objects: memory buffer, disk stream, pipeline front end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pipeline/disk_file.h"
#include "pipeline/memory_file.h"
#include "pipeline/pipeline_file.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::bytes_of;
using test::Sink;

// The string is sized to `n` first so that read can fill it in place, then cut to the count read
// returned. A short read therefore gives a shorter text, and a refused read gives "".
std::string read_text(OwlFile& file, size_t n) {
  std::string out(n, '\0');
  size_t got = file.read(std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(got);
  return out;
}

// `text` is declared before `file`, so it is constructed first and destroyed last. The order
// matters because bytes_of makes only a span over the text.
struct TenByteMemoryFile : ::testing::Test {
  const std::string text = "0123456789";
  std::unique_ptr<OwlFile> file = open_memory_file(bytes_of(text));
};

TEST_F(TenByteMemoryFile, SeekWithinZeroToLength) {
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10);
  EXPECT_EQ(file->seek(10, kSeekSet), 0);
  EXPECT_TRUE(file->eof());
  EXPECT_EQ(file->error(), nullptr);

  // The length itself is a valid position, one byte more is not: 10 is accepted above, 11 is
  // refused.
  EXPECT_EQ(file->seek(11, kSeekSet), OWLERR_FILE_OPFAIL);
  ASSERT_NE(file->error(), nullptr);
  EXPECT_EQ(file->error()->code, OWLERR_FILE_OPFAIL);
  EXPECT_EQ(file->error()->file, file.get());
  EXPECT_EQ(file->tell(), 10);  // a refused seek leaves the position
  file->clear_error();
  EXPECT_EQ(file->error(), nullptr);

  EXPECT_EQ(file->seek(-1, kSeekEnd), 0);
  EXPECT_EQ(file->tell(), 9);
  EXPECT_EQ(read_text(*file, 5), "9");
  // Reading "9" left the position at 10, so this goes to 6. Reading "67" then leaves it at 8, the
  // starting point of the refused seeks below.
  EXPECT_EQ(file->seek(-4, kSeekCur), 0);
  EXPECT_EQ(read_text(*file, 2), "67");
  // 8 - 9 would be -1, before the start.
  EXPECT_EQ(file->seek(-9, kSeekCur), OWLERR_FILE_OPFAIL);
  // 8 + INT64_MAX does not fit in an int64_t, so the range check must not depend on a sum that
  // wraps around.
  EXPECT_EQ(file->seek(INT64_MAX, kSeekCur), OWLERR_FILE_OPFAIL);
  EXPECT_EQ(file->seek(INT64_MIN, kSeekEnd), OWLERR_FILE_OPFAIL);
  // An origin of 7 gives a different code from an offset that is out of range.
  EXPECT_EQ(file->seek(0, 7), OWLERR_FILE_BADOP);
  EXPECT_EQ(file->tell(), 8);
}

// A read that gets fewer bytes than asked is no error as long as it gets some: 6 of 100 sets eof
// only. The error comes from the next read, which starts at position 10 and gets nothing.
TEST_F(TenByteMemoryFile, ReadingAtTheEndLatchesAFailure) {
  EXPECT_EQ(read_text(*file, 4), "0123");
  EXPECT_FALSE(file->eof());
  EXPECT_EQ(read_text(*file, 100), "456789");
  EXPECT_TRUE(file->eof());
  EXPECT_EQ(file->error(), nullptr);
  EXPECT_EQ(read_text(*file, 1), "");
  ASSERT_NE(file->error(), nullptr);
  EXPECT_EQ(file->error()->code, OWLERR_FILE_OPFAIL);
  EXPECT_EQ(file->error()->position, 10);
}

TEST_F(TenByteMemoryFile, IsReadOnly) {
  EXPECT_EQ(file->write(bytes_of("x")), 0u);
  EXPECT_EQ(file->error()->code, OWLERR_FILE_BADOP);
  EXPECT_EQ(file->reopen_for_read(), OWLERR_FILE_BADOP);
  EXPECT_EQ(file->flush(), 0);
  EXPECT_EQ(file->clone_cipher(), nullptr);
  // The error latched by the refused write has not been cleared; closing still returns 0 and
  // empties the pointer.
  EXPECT_EQ(close_file(file), 0);
  EXPECT_EQ(file, nullptr);
}

TEST(DiskFile, WrittenThenReopenedForReading) {
  std::unique_ptr<OwlFile> file = open_disk_file_write(std::tmpfile());
  ASSERT_TRUE(file);
  // The mode reads 6 while the file is open for writing and 5 once it is reopened for reading. The
  // operations refused in each state differ, as the checks below show.
  EXPECT_EQ(disk_file_mode(*file), 6u);
  EXPECT_EQ(file->size(), 0);
  EXPECT_EQ(file->write(bytes_of("hello, file")), 11u);
  EXPECT_EQ(file->flush(), 0);

  // A file opened for writing can be neither read nor sought.
  EXPECT_EQ(read_text(*file, 4), "");
  EXPECT_EQ(file->error()->code, OWLERR_FILE_BADOP);
  EXPECT_EQ(file->seek(0, kSeekSet), OWLERR_FILE_BADOP);
  // The refused read has latched an error. It is cleared here so that the later check for no error
  // speaks of the reads after reopening.
  file->clear_error();

  ASSERT_EQ(file->reopen_for_read(), 0);
  EXPECT_EQ(disk_file_mode(*file), 5u);
  EXPECT_EQ(file->size(), 11);
  EXPECT_EQ(read_text(*file, 5), "hello");
  EXPECT_EQ(file->tell(), 5);
  // 11 - 4 = 7, where "file" starts. The read gets 4 of the 100 bytes asked for and reaches the
  // end without latching an error.
  EXPECT_EQ(file->seek(-4, kSeekEnd), 0);
  EXPECT_EQ(read_text(*file, 100), "file");
  EXPECT_TRUE(file->eof());
  EXPECT_EQ(file->error(), nullptr);

  // Mode 5 cannot be reopened, nor written or flushed.
  EXPECT_EQ(file->reopen_for_read(), OWLERR_FILE_BADOP);
  EXPECT_EQ(file->write(bytes_of("x")), 0u);
  EXPECT_EQ(file->flush(), OWLERR_FILE_BADOP);
  EXPECT_EQ(file->clone_cipher(), nullptr);
  EXPECT_EQ(close_file(file), 0);
  EXPECT_EQ(file, nullptr);
}

TEST(DiskFile, LengthIsUnknownForAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Three bytes fit into the pipe's buffer, so this write returns although nobody reads yet. The
  // write end must be closed before the 10-byte read below, which would otherwise wait for more
  // after "abc" instead of seeing the end.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  std::unique_ptr<OwlFile> file = open_disk_file_read(fdopen(fds[0], "rb"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), -1);
  EXPECT_EQ(read_text(*file, 10), "abc");
  EXPECT_TRUE(file->eof());
  EXPECT_EQ(close_file(file), 0);
}

TEST(DiskFile, NullStreamGivesNoObject) {
  EXPECT_EQ(open_disk_file_read(nullptr), nullptr);
  EXPECT_EQ(open_disk_file_write(nullptr), nullptr);
  // Passing a close callback does not make a null stream acceptable.
  EXPECT_EQ(open_disk_file_write(nullptr, [](std::FILE*) { return 0; }), nullptr);
}

// Writes to /dev/full fail with ENOSPC. Because stdio buffers, the failure may show up in the
// write itself or only in the flush, and the test accepts both.
TEST(DiskFile, FailedSystemOperationLatchesErrno) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  std::unique_ptr<OwlFile> file = open_disk_file_write(full);
  ASSERT_TRUE(file);
  std::vector<uint8_t> data(1 << 16, 'x');
  size_t n = file->write(data);
  // Flushing is tried only when all 65536 bytes were counted as written; a short count is already
  // the failure looked for.
  int32_t flushed = n == data.size() ? file->flush() : OWLERR_FILE_OPFAIL;
  EXPECT_EQ(flushed, OWLERR_FILE_OPFAIL);
  ASSERT_NE(file->error(), nullptr);
  EXPECT_EQ(file->error()->code, OWLERR_FILE_OPFAIL);
  EXPECT_EQ(file->error()->sys_errno, ENOSPC);
  file.reset();  // released without close: the stream is closed all the same
}

// The callback closes the stream itself and then reports failure, so the object must not touch the
// stream again. `calls` and `stream` are captured by reference and are declared before `file`, so
// they outlive it.
TEST(DiskFile, CloseCallbackIsCalledOnceAndFailureKeepsTheObject) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  int calls = 0;
  std::unique_ptr<OwlFile> file = open_disk_file_write(stream, [&](std::FILE* s) {
    ++calls;
    EXPECT_EQ(s, stream);
    std::fclose(s);
    return -1;
  });
  ASSERT_TRUE(file);
  EXPECT_EQ(disk_file_mode(*file), 10u);
  EXPECT_EQ(file->reopen_for_read(), OWLERR_FILE_BADOP);
  // The callback's -1 reaches the caller as OWLERR_FILE_OPFAIL, and the object stays so that its
  // error can still be read.
  EXPECT_EQ(close_file(file), OWLERR_FILE_OPFAIL);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->error()->code, OWLERR_FILE_OPFAIL);
  // The stream was handed over; a second close only releases the object.
  EXPECT_EQ(close_file(file), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(PipelineFile, WritesIntoThePipelineAndClosesIt) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  // The pipeline now belongs to the file object. The test keeps watching and steering the sink
  // through the log and script it shares with it.
  std::unique_ptr<OwlFile> file = open_pipeline_file(std::move(head));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->write(bytes_of("into the pipe")), 13u);
  EXPECT_EQ(file->flush(), 0);
  EXPECT_EQ(sink.log->text(), "into the pipe");
  // The position stays 0 although 13 bytes went through, and the size is reported as unknown.
  EXPECT_EQ(file->tell(), 0);
  EXPECT_FALSE(file->eof());
  EXPECT_EQ(file->size(), -1);
  EXPECT_EQ(read_text(*file, 1), "");
  EXPECT_EQ(file->error()->code, OWLERR_FILE_BADOP);
  EXPECT_EQ(file->seek(0, kSeekSet), OWLERR_FILE_BADOP);
  EXPECT_EQ(file->reopen_for_read(), OWLERR_FILE_BADOP);
  file->clear_error();

  // The limit counts all bytes since the start: 13 are in the log, so 15 leaves room for "ab" and
  // "cd" is refused.
  sink.script->fail_at = 15;
  sink.script->error = OWLERR_NO_FILE;
  EXPECT_EQ(file->write(bytes_of("abcd")), 2u);
  EXPECT_EQ(file->error()->code, OWLERR_NO_FILE);

  // A failing end of data keeps the object and the pipeline.
  sink.script->advise_error = OWLERR_SIZEADVISE;
  EXPECT_EQ(close_file(file), OWLERR_SIZEADVISE);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(sink.log->torn_down);
  sink.script->advise_error = 0;
  EXPECT_EQ(close_file(file), 0);
  EXPECT_TRUE(sink.log->torn_down);
  // The sink logs the advice before it returns its error, so the failed close and the successful
  // one leave one entry each.
  EXPECT_EQ(sink.log->events_with("advise"), (std::vector<std::string>{"advise 0", "advise 0"}));
}

}  // namespace
}  // namespace owl

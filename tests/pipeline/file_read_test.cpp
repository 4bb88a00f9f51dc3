/*
 * Runs a FileReadSource over memory files, disk files, a pipe and a deliberately odd file, and
 * compares the calls that arrive at the head of the chain with the expected ones. In a successful
 * run the source announces the length if it knows it, opens a scope with an annotation, passes the
 * data in pieces, advises 0 and closes the scope. The failure tests check that a run which stops
 * early returns the error and leaves out the closing calls.
 */
#include "pipeline/file_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "pipeline/annotation.h"
#include "pipeline/disk_file.h"
#include "pipeline/memory_file.h"
#include "pipeline/pipeline_util.h"
#include "pipeline/write_memory.h"

namespace owl {
namespace {

using test::bytes_of;
using test::pattern;
using test::Sink;

// A memory file that reports a length of its own choosing, or fails to read.
class OddFile final : public OwlFile {
 public:
  OddFile(std::span<const uint8_t> data, int64_t claimed, bool fail_reads = false)
      : inner_(open_memory_file(data)), claimed_(claimed), fail_reads_(fail_reads) {}
  size_t read(std::span<uint8_t> b) override {
    // Latches an error and returns 0 bytes, while eof() stays false. Only these two signs set a
    // failed read apart from the end of the file.
    if (fail_reads_) {
      latch(OWLERR_FILE_OPFAIL, 0, 5);
      return 0;
    }
    return inner_->read(b);
  }
  size_t write(std::span<const uint8_t> b) override { return inner_->write(b); }
  int32_t flush() override { return 0; }
  int64_t tell() override { return inner_->tell(); }
  int32_t seek(int64_t o, int w) override { return inner_->seek(o, w); }
  bool eof() override { return !fail_reads_ && inner_->eof(); }
  // Reports claimed_ whatever the inner file holds, so a test can make length and data disagree.
  int64_t size() override { return claimed_; }
  int32_t reopen_for_read() override { return OWLERR_FILE_BADOP; }

 protected:
  int32_t close() override { return 0; }

 private:
  std::unique_ptr<OwlFile> inner_;
  int64_t claimed_;
  bool fail_reads_;
};

// `head` is declared after `sink`, so the chain is destroyed before the sink it was installed
// from.
struct FileReadTest : ::testing::Test {
  void SetUp() override { sink.install(&head); }
  Sink sink;
  std::unique_ptr<PipeModule> head;
};

TEST_F(FileReadTest, KnownLength) {
  std::string text = "hello world";
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_memory_file(bytes_of(text)));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->run(*head), 0);
  EXPECT_EQ(sink.log->text(), text);
  // The length is advised twice, once outside the scope and once inside it; the 0 then ends the
  // data inside the scope.
  EXPECT_EQ(sink.log->events,
            (std::vector<std::string>{"advise 11", "ann 0x1500", "advise 11", "advise 0", "ann 0x1501"}));
  // The source is not a module of the chain, so its annotation carries no origin.
  EXPECT_EQ(sink.log->origins[0], nullptr);
}

TEST_F(FileReadTest, EmptyFileOfKnownLength) {
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_memory_file({}));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->run(*head), 0);
  // The first two zeros are the length, which happens to be 0; the third is the end of the data.
  EXPECT_EQ(sink.log->events,
            (std::vector<std::string>{"advise 0", "ann 0x1500", "advise 0", "advise 0", "ann 0x1501"}));
}

TEST_F(FileReadTest, UnknownLengthGivesNoAdviceUntilTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Five bytes fit in the pipe's buffer, so writing before anyone reads doesn't block. Closing the
  // write end afterwards is what lets the reader see the end.
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_disk_file_read(fdopen(fds[0], "rb")));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->run(*head), 0);
  EXPECT_EQ(sink.log->text(), "piped");
  EXPECT_EQ(sink.log->events, (std::vector<std::string>{"ann 0x1500", "advise 0", "ann 0x1501"}));
}

TEST_F(FileReadTest, KeyFileFromDiskThroughWriteMemory) {
  const std::string path = std::string(OWL_TEST_DATA_DIR) + "/keydb/dave-rsa1024.pkr";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());

  std::unique_ptr<PipeModule> mem;
  // Exactly as large as the file, so the comparison below covers every byte of the buffer.
  std::vector<uint8_t> buffer(expected.size());
  ASSERT_NE(create_write_memory(&mem, buffer), nullptr);
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_disk_file_read(std::fopen(path.c_str(), "rb")));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->run(*mem), 0);
  EXPECT_EQ(buffer, expected);
}

TEST_F(FileReadTest, ProgressIsReportedAndCanStopTheRun) {
  std::vector<uint8_t> data = pattern(50000);
  std::unique_ptr<OwlFile> file = open_memory_file(data);
  // Created from a reference, so the test keeps ownership and `file` must outlive the source.
  std::unique_ptr<FileReadSource> source = FileReadSource::create(*file);
  ASSERT_TRUE(source);
  sink.script->max_per_write = 7000;
  std::vector<uint64_t> seen;
  source->set_progress([&](uint64_t done, int64_t total) {
    EXPECT_EQ(total, 50000);
    seen.push_back(done);
    return done >= 21000 ? OWLERR_INTERRUPTED : 0;
  });
  // The first read goes out as 7000 + 7000 + 2384 = 16384 bytes, and the next write brings the
  // total to 23384, the first value to reach 21000. Progress is reported after a write, so those
  // bytes are already in the sink when the run stops.
  EXPECT_EQ(source->run(*head), OWLERR_INTERRUPTED);
  // The buffer holds 16384 bytes per read; each write passes at most 7000 of them.
  EXPECT_EQ(seen, (std::vector<uint64_t>{7000, 14000, 16384, 23384}));
  EXPECT_EQ(sink.log->bytes.size(), 23384u);
  EXPECT_TRUE(sink.log->events_with("ann 0x1501").empty());
}

TEST_F(FileReadTest, AllDataPassesInPiecesWhenTheHeadHoldsBack) {
  std::vector<uint8_t> data = pattern(40000);
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_memory_file(data));
  // A full buffer of 16384 bytes takes 17 writes, 16 of 999 and one of 400. Losing or repeating
  // the remainder of a short write would show in the comparison.
  sink.script->max_per_write = 999;
  EXPECT_EQ(source->run(*head), 0);
  EXPECT_EQ(sink.log->bytes, data);
}

TEST_F(FileReadTest, HeadErrorEndsTheRun) {
  std::vector<uint8_t> data = pattern(100);
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_memory_file(data));
  sink.script->fail_at = 10;
  sink.script->error = OWLERR_NO_FILE;
  EXPECT_EQ(source->run(*head), OWLERR_NO_FILE);
  EXPECT_EQ(sink.log->bytes.size(), 10u);
}

TEST_F(FileReadTest, LengthThatDoesNotMatchTheData) {
  std::string text = "eleven byte";
  // The text has 11 bytes, so one claim is too short and the other too long. The mismatch is
  // reported only after all the data have passed, and the closing advice is withheld.
  for (int64_t claimed : {int64_t(5), int64_t(20)}) {
    Sink s;
    std::unique_ptr<PipeModule> h;
    s.install(&h);
    std::unique_ptr<FileReadSource> source =
        FileReadSource::create(std::make_unique<OddFile>(bytes_of(text), claimed));
    EXPECT_EQ(source->run(*h), OWLERR_SIZEADVISE) << claimed;
    EXPECT_EQ(s.log->text(), text);  // everything was passed first
    EXPECT_TRUE(s.log->events_with("advise 0").empty());
  }
}

TEST_F(FileReadTest, ReadFailureIsNotTheEndOfTheFile) {
  std::unique_ptr<FileReadSource> source = FileReadSource::create(std::make_unique<OddFile>(bytes_of("x"), -1, true));
  EXPECT_EQ(source->run(*head), OWLERR_FILE_OPFAIL);
  // Advising 0 here would make the cut-off data look complete to the modules behind.
  EXPECT_TRUE(sink.log->events_with("advise 0").empty());
}

TEST_F(FileReadTest, AHeadThatNeverTakesAnythingEndsTheRun) {
  std::unique_ptr<FileReadSource> source = FileReadSource::create(open_memory_file(bytes_of("stuck")));
  sink.script->max_per_write = 0;
  // Any negative result will do; the point is that the run returns instead of offering the same
  // bytes for ever.
  EXPECT_LT(source->run(*head), 0);
}

TEST_F(FileReadTest, ReleaseClosesAnOwnedFile) {
  int closes = 0;
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    // The file is closed through this callback, so counting its calls shows that destroying the
    // source closes the file exactly once, even though it was never run.
    std::unique_ptr<FileReadSource> source = FileReadSource::create(open_disk_file_write(stream, [&](std::FILE* s) {
      ++closes;
      return std::fclose(s);
    }));
    ASSERT_TRUE(source);
  }
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace owl

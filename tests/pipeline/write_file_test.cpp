/*
 * Drives a write-file module that sends the bytes it receives to its current file. That file is
 * borrowed from the caller, handed over, or opened by an output-name annotation. End of data lets
 * go of it unless a literal scope is open, and writes without a file fail with OWLERR_NO_FILE. The
 * fixture gives each test its own temporary directory and an empty head slot, and results are read
 * back from disk once a flush, a close or a teardown has pushed them out.
 */
#include "pipeline/write_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipeline/annotation.h"
#include "pipeline/disk_file.h"
#include "pipeline/memory_file.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using test::bytes_of;

// A file that is missing reads as an empty string, the same as an empty one.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct WriteFileTest : ::testing::Test {
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "owl-wf-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the directory name is
    // valid only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  int32_t name_output(PipeModule& m, const std::string& name) {
    return m.annotate(nullptr, ANN_OUTPUT_NAME, bytes_of(name));
  }
  size_t write(const std::string& text, int32_t expect_error = 0) {
    // The start value matches no expected code, so a module that leaves the error unset fails the
    // check even on success.
    int32_t error = 99;
    size_t n = head->write(bytes_of(text), error);
    EXPECT_EQ(error, expect_error);
    return n;
  }

  std::filesystem::path dir;
  std::unique_ptr<PipeModule> head;
};

TEST_F(WriteFileTest, WritesIntoABorrowedFileAndLeavesItOpen) {
  std::unique_ptr<OwlFile> file = open_disk_file_write(std::tmpfile());
  ASSERT_TRUE(file);
  // A raw pointer lends the file; the unique_ptr overload used below hands it over.
  PipeModule* m = create_write_file(&head, file.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->magic(), 0xFEEDF11Eu);
  EXPECT_STREQ(m->name(), "Write file");
  EXPECT_EQ(write("kept"), 4u);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  // No longer the module's current file, but still open and the caller's.
  EXPECT_EQ(write("x", OWLERR_NO_FILE), 0u);
  teardown(head);
  ASSERT_EQ(file->reopen_for_read(), 0);
  uint8_t buffer[8];
  EXPECT_EQ(file->read(buffer), 4u);
}

TEST_F(WriteFileTest, OutputNameSwitchesFiles) {
  ASSERT_NE(create_write_file(&head, std::unique_ptr<OwlFile>()), nullptr);
  EXPECT_EQ(write("lost", OWLERR_NO_FILE), 0u);
  EXPECT_EQ(name_output(*head, (dir / "one").string()), 0);
  EXPECT_EQ(write("first "), 6u);
  EXPECT_EQ(write("file"), 4u);
  EXPECT_EQ(name_output(*head, (dir / "two").string()), 0);
  EXPECT_EQ(write("second"), 6u);
  EXPECT_EQ(slurp(dir / "one"), "first file");  // closed when the second was opened
  // The second file is still open, so its bytes must be flushed before they are read back.
  EXPECT_EQ(head->flush(), 0);
  EXPECT_EQ(slurp(dir / "two"), "second");
  teardown(head);
}

TEST_F(WriteFileTest, OutputNameUsesAtMost79Characters) {
  ASSERT_NE(create_write_file(&head, std::unique_ptr<OwlFile>()), nullptr);
  std::string prefix = dir.string() + "/";
  ASSERT_LT(prefix.size(), kOutputNameMax);
  // The path is 100 characters long and the assertion above keeps the directory part below the
  // limit, so the cut removes only n's, the last 21 of them, and the shortened path stays in the
  // same directory.
  std::string full = prefix + std::string(100 - prefix.size(), 'n');
  EXPECT_EQ(name_output(*head, full), 0);
  EXPECT_EQ(write("cut"), 3u);
  teardown(head);
  EXPECT_EQ(slurp(full.substr(0, kOutputNameMax)), "cut");
  EXPECT_FALSE(std::filesystem::exists(full));
}

TEST_F(WriteFileTest, OutputNameThatCannotBeOpened) {
  ASSERT_NE(create_write_file(&head, std::unique_ptr<OwlFile>()), nullptr);
  EXPECT_EQ(name_output(*head, (dir / "missing" / "f").string()), OWLERR_NO_FILE);
  // An empty name fails like a path whose parent directory is missing, and the module is left
  // without a file.
  EXPECT_EQ(name_output(*head, ""), OWLERR_NO_FILE);
  EXPECT_EQ(write("x", OWLERR_NO_FILE), 0u);
}

TEST_F(WriteFileTest, EndOfDataInsideAScopeKeepsTheFile) {
  ASSERT_NE(create_write_file(&head, std::unique_ptr<OwlFile>()), nullptr);
  ASSERT_EQ(name_output(*head, (dir / "scoped").string()), 0);
  EXPECT_EQ(head->annotate(nullptr, ANN_LITERAL_BEGIN, {}), 0);
  EXPECT_EQ(head->annotate(nullptr, ANN_LITERAL_MODE, {}), 0);
  EXPECT_EQ(write("in"), 2u);
  // Inside the scope this succeeds but the file stays current, so "side" lands behind "in".
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(write("side"), 4u);
  // One end is enough although two annotations came before it: the mode annotation opens no scope
  // of its own.
  EXPECT_EQ(head->annotate(nullptr, ANN_LITERAL_END, {}), 0);
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(slurp(dir / "scoped"), "inside");
  EXPECT_EQ(write("after", OWLERR_NO_FILE), 0u);
}

TEST_F(WriteFileTest, AFileThatWritesNothingIsAFailureAndTheLatchIsCleared) {
  // A memory file is read-only: every write latches OWLERR_FILE_BADOP and writes nothing.
  const uint8_t none[1] = {0};
  std::unique_ptr<OwlFile> file = open_memory_file(std::span(none, 0));
  // Ownership moves into the module, so this pointer is good only while the module keeps the file,
  // which it does after a failed write.
  OwlFile* raw = file.get();
  ASSERT_NE(create_write_file(&head, std::move(file)), nullptr);
  EXPECT_EQ(write("abc", OWLERR_FILE_OPFAIL), 0u);
  EXPECT_EQ(raw->error(), nullptr);
}

TEST_F(WriteFileTest, RefusesAnOccupiedSlotAndReleasesTheFile) {
  ASSERT_NE(create_write_file(&head, std::unique_ptr<OwlFile>()), nullptr);
  // The counter is declared before the file because the closer refers to it. One close shows that
  // the refused call released the file exactly once.
  int closes = 0;
  std::unique_ptr<OwlFile> file = open_disk_file_write(std::tmpfile(), [&](std::FILE* s) {
    ++closes;
    return std::fclose(s);
  });
  EXPECT_EQ(create_write_file(&head, std::move(file)), nullptr);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace owl

/*
 * Covers file references: small byte blocks holding a tag, length, kind and NUL-terminated path,
 * and the file operations that work through them. The first tests build, copy, rename, export and
 * import references in memory, where a reference and its exported block differ in the tag. The
 * later ones touch real files in the build directory or a temporary file, and check both the
 * results and the error codes.
 */
#include "env/fileref.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "env/env.h"
#include "env/errors.h"

namespace owl {
namespace {

// The process id keeps test processes running at the same time from using each other's files.
std::string scratch(const char* name) {
  return std::string(OWL_BINARY_DIR) + "/fileref_test_" + std::to_string(::getpid()) + "_" + name;
}

TEST(FileRef, LayoutAndPath) {
  FileRefPtr ref = fileref_from_path("/home/u/.owl/pubring.pkr");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->tag(), kFileRefTag);
  EXPECT_EQ(ref->kind(), kFileRefKindPath);
  // The length counts the 12-byte header, the path and its terminating NUL: 12 + 24 + 1 = 37 for
  // this path.
  EXPECT_EQ(ref->length(), 12u + 24u + 1u);
  EXPECT_EQ(ref->bytes().size(), ref->length());
  EXPECT_EQ(ref->bytes().back(), 0);
  // Fields little-endian: 9B EA 1D 25.
  EXPECT_EQ(ref->bytes()[0], 0x9B);
  EXPECT_EQ(ref->bytes()[3], 0x25);
  std::string path;
  ASSERT_EQ(fileref_path(*ref, path), 0);
  EXPECT_EQ(path, "/home/u/.owl/pubring.pkr");
  EXPECT_EQ(fileref_name(*ref), "pubring.pkr");

  FileRefPtr copy = fileref_copy(*ref);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *ref);
  // Only the last path component is replaced, and the directory part stays. The stored length has
  // to follow the new path.
  ASSERT_EQ(fileref_set_name(*copy, "secring.skr"), 0);
  ASSERT_EQ(fileref_path(*copy, path), 0);
  EXPECT_EQ(path, "/home/u/.owl/secring.skr");
  EXPECT_EQ(copy->length(), 12u + path.size() + 1u);
  // Without a directory part the whole path is the name, so the new name replaces all of it.
  FileRefPtr bare = fileref_from_path("pubring.pkr");
  ASSERT_EQ(fileref_set_name(*bare, "x.pkr"), 0);
  EXPECT_EQ(bare->path_view(), "x.pkr");

  // The explicit length of 3 keeps the NUL inside the view; a plain literal would be cut to "a".
  // Such a path is refused because the stored form ends at a NUL.
  EXPECT_FALSE(fileref_from_path(std::string_view("a\0b", 3)));
  EXPECT_EQ(fileref_set_name(*bare, std::string_view("a\0b", 3)), OWLERR_BADPARAM);
  EXPECT_TRUE(fileref_from_path(""));
}

TEST(FileRef, ExportImportRoundTrip) {
  for (const char* p : {"/home/u/.owl/pubring.pkr", "", "C:\\OWL\\SECRING.SKR"}) {
    FileRefPtr ref = fileref_from_path(p);
    ASSERT_TRUE(ref);
    SecureBytes block = fileref_export(*ref);
    ASSERT_EQ(block.size(), ref->length());
    EXPECT_EQ(block[0], 0x93);  // D8AB1093 little-endian
    EXPECT_EQ(block[3], 0xD8);
    FileRefPtr back = fileref_import(block);
    ASSERT_TRUE(back) << p;
    EXPECT_EQ(*back, *ref);
    // Import puts the live tag back in place of the exported one, so the result equals the
    // original reference.
    EXPECT_EQ(back->tag(), kFileRefTag);
  }
}

TEST(FileRef, ImportRefusesMalformedBlocks) {
  FileRefPtr ref = fileref_from_path("pubring.pkr");
  const SecureBytes good = fileref_export(*ref);
  // Each call alters one byte of a fresh copy, so every refusal below comes from that single
  // change.
  auto with = [&](size_t at, uint8_t v) {
    SecureBytes b = good;
    b[at] = v;
    return b;
  };
  // The live tag is not an exported block.
  EXPECT_FALSE(fileref_import(ref->bytes()));
  // Eleven bytes is one short of the header.
  EXPECT_FALSE(fileref_import(std::span<const uint8_t>(good).first(11)));
  EXPECT_FALSE(fileref_import(with(0, 0x94)));                           // tag
  // Offset 4 is the low byte of the length. This block has 12 + 11 + 1 = 24 bytes, so 25 claims
  // one more than there is.
  EXPECT_FALSE(fileref_import(with(4, static_cast<uint8_t>(good.size() + 1))));  // length beyond the block
  EXPECT_FALSE(fileref_import(with(4, 12)));                             // no room for a path
  EXPECT_FALSE(fileref_import(with(8, 2)));                              // kind
  EXPECT_FALSE(fileref_import(with(good.size() - 1, 'x')));              // not terminated
  EXPECT_FALSE(fileref_import(with(kFileRefHeader + 3, 0)));             // NUL inside the path
  // The length field still says 24 but 23 bytes remain, so the block is refused as cut short.
  EXPECT_FALSE(fileref_import(std::span<const uint8_t>(good).first(good.size() - 1)));

  // Extra bytes after the length are trimmed away.
  SecureBytes longer = good;
  longer.push_back(0xAA);
  longer.push_back(0xBB);
  FileRefPtr trimmed = fileref_import(longer);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, *ref);
}

TEST(FileRef, FileOperations) {
  const std::string a = scratch("a"), b = scratch("b");
  FileRefPtr ra = fileref_from_path(a), rb = fileref_from_path(b);
  // The starting value 99 makes the later check for 0 prove that the call wrote the size of the
  // empty file.
  uint64_t size = 99;
  EXPECT_EQ(fileref_size(*ra, size), OWLERR_NO_FILE);
  ASSERT_EQ(fileref_touch(*ra), 0);
  ASSERT_EQ(fileref_size(*ra, size), 0);
  EXPECT_EQ(size, 0u);

  int32_t err = 1;
  std::FILE* f = fileref_open(*ra, kFileModeAppend, err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  std::fputs("hello", f);
  EXPECT_EQ(fileref_close(f), 0);
  ASSERT_EQ(fileref_size(*ra, size), 0);
  EXPECT_EQ(size, 5u);

  ASSERT_EQ(fileref_rename(*ra, *rb), 0);
  EXPECT_EQ(fileref_size(*ra, size), OWLERR_NO_FILE);
  f = fileref_open(*rb, kFileModeRead | FILEREF_TEXT, err);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  EXPECT_EQ(fileref_close(f), 0);
  EXPECT_EQ(fileref_rename(*ra, *rb), OWLERR_NO_FILE);

  // Mode 3 needs an existing file; 26 truncates.
  EXPECT_EQ(fileref_open(*ra, kFileModeReadUpdate, err), nullptr);
  EXPECT_EQ(err, OWLERR_NO_FILE);
  f = fileref_open(*rb, kFileModeWrite, err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fileref_close(f), 0);
  ASSERT_EQ(fileref_size(*rb, size), 0);
  EXPECT_EQ(size, 0u);

  ASSERT_EQ(fileref_delete(*rb), 0);
  EXPECT_EQ(fileref_delete(*rb), OWLERR_NO_FILE);

  // A directory exists but is not a regular file.
  FileRefPtr dir = fileref_from_path(OWL_BINARY_DIR);
  ASSERT_EQ(fileref_size(*dir, size), 0);
  EXPECT_EQ(size, 0u);
}

TEST(FileRef, OnlyTheListedModesAreAccepted) {
  FileRefPtr ref = fileref_from_path(scratch("modes"));
  for (int mode = 0; mode < 64; ++mode) {
    // The text flag may be combined with any base mode, so it is masked off before comparing.
    int base = mode & ~FILEREF_TEXT;
    bool accepted = base == 1 || base == 3 || base == 22 || base == 23 || base == 26 || base == 27;
    int32_t err = 0;
    std::FILE* f = fileref_open(*ref, mode, err);
    if (!accepted) {
      EXPECT_EQ(f, nullptr) << mode;
      EXPECT_EQ(err, OWLERR_BADPARAM) << mode;
    } else if (f != nullptr) {
      EXPECT_EQ(fileref_close(f), 0);
    }
  }
  (void)fileref_delete(*ref);
}

TEST(FileRef, PermissionDeniedIsReported) {
  // Root bypasses permission bits, so the open below would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root can open anything";
  const std::string p = scratch("locked");
  FileRefPtr ref = fileref_from_path(p);
  ASSERT_EQ(fileref_touch(*ref), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  int32_t err = 0;
  EXPECT_EQ(fileref_open(*ref, kFileModeRead, err), nullptr);
  EXPECT_EQ(err, OWLERR_FILE_PERMISSIONS);
  (void)fileref_delete(*ref);
}

TEST(FileRef, TemporaryFileIsPrivateAndOpenForReadAndWrite) {
  FileRefPtr ref;
  int32_t err = 1;
  std::FILE* f = fileref_temp(ref, err);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(ref);
  EXPECT_EQ(err, 0);
  std::fputs("abc", f);
  // C requires repositioning or a flush between writing and reading on the same stream; this also
  // goes back to the first byte.
  std::rewind(f);
  // Three bytes are read into four zeroed ones, so the text stays terminated for the string
  // comparison.
  char buf[4] = {};
  EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
  EXPECT_STREQ(buf, "abc");
  struct stat st;
  // The path view is copied into a string because stat needs a terminated pointer.
  ASSERT_EQ(::stat(std::string(ref->path_view()).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileref_close(f), 0);
  EXPECT_EQ(fileref_delete(*ref), 0);
}

TEST(FileRef, RandseedComesFromTheEnvGiven) {
  EXPECT_FALSE(fileref_randseed(nullptr));
  EnvHandle env(env_create());
  ASSERT_TRUE(env);
  ASSERT_EQ(env_set_string(env.get(), ENV_RANDSEED, "/home/u/.owl/randseed.bin", PRI_PROGRAM), 0);
  FileRefPtr ref = fileref_randseed(env.get());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->path_view(), "/home/u/.owl/randseed.bin");
}

}  // namespace
}  // namespace owl

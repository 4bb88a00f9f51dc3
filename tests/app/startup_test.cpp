/*
 * Drives the application and library start-ups against a throwaway directory and checks what they
 * leave behind: two Envs, files on disk, messages on standard error and the seed file. A test
 * first sets HOME or OWLPATH and places files, then calls start(), since the start-ups take their
 * paths from the environment when they run. Afterwards it reads the results through global
 * accessors such as app_env() and global_env(). That state is process-wide, so it is reset before
 * a start and again in TearDown(). Seed writing is tested after a start, which gives it the path
 * to write to.
 */
#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/random_pool.h"
#include "crypto/x917.h"
#include "env/catalogue.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/ui_callbacks.h"

namespace owl {
namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/owl_startup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Values inherited from the developer's shell would steer the start-ups to a real key
    // directory.
    for (const char* v : {"OWLPATH", "HOME", "OWLSYSDIR", "OWLUPATH", "TMP"}) unsetenv(v);
    callbacks_.report = ui_report_message;
    context_.stream = stderr;
    old_cwd_ = fs::current_path();
    // Relative file names now resolve inside root_, where a test can see whatever they create.
    fs::current_path(root_);
  }
  // The working directory is restored before root_ is deleted. Otherwise the process would stand
  // in a deleted directory and the next SetUp() could not read its current path.
  void TearDown() override {
    startup_reset_for_tests();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    unsetenv("OWLPATH");
    unsetenv("HOME");
  }
  // Runs both start-ups and returns what they printed to standard error.
  std::string start() {
    // The reset makes a second start() in one test behave like a new run of the program, while the
    // files of the first run stay on disk.
    startup_reset_for_tests();
    testing::internal::CaptureStderr();
    Env* slot = nullptr;
    int marker = 0;
    // Both results go to members because the function returns the captured text. lib_startup()
    // runs whatever app_startup() returned.
    app_rc_ = app_startup(&slot, &marker, &callbacks_, &context_, "owlk");
    lib_rc_ = lib_startup();
    return testing::internal::GetCapturedStderr();
  }
  static std::string str(const Env* env, int32_t id) {
    // Building a std::string from a null pointer is undefined, so an unset value becomes a text
    // that no expected path equals.
    const char* s = env_get_string(env, id);
    return s != nullptr ? s : "<none>";
  }

  fs::path root_, old_cwd_;
  UiCallbacks callbacks_;
  UiContext context_;
  // The start value -1 differs from the expected 0, so a test that forgot start() would fail its
  // result checks.
  int32_t app_rc_ = -1, lib_rc_ = -1;
};

TEST_F(StartupTest, FirstRunCreatesAnOwnerOnlyHomeAndTheSecondItsConfigFile) {
  setenv("HOME", root_.c_str(), 1);
  const fs::path home = root_ / ".owl";
  std::string err = start();
  ASSERT_EQ(app_rc_, 0);
  ASSERT_EQ(lib_rc_, 0);
  EXPECT_NE(err.find("Creating " + home.string() + "...complete.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("No randseed file found.\n"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(stat(home.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  // The mask drops the file type bits of st_mode and leaves the nine permission bits for the
  // comparison.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // The first run makes the directory but not the configuration file; the second start() below is
  // the one that adds it.
  EXPECT_FALSE(fs::exists(home / "owl.cfg"));
  // Both Envs name their files inside the home directory; neither looks in the cwd.
  EXPECT_EQ(str(app_env(), ENV_RANDSEED), (home / "randseed.bin").string());
  EXPECT_EQ(str(global_env(), ENV_PUBRING), (home / "pubring.pkr").string());
  EXPECT_EQ(str(global_env(), ENV_LANGUAGEFILE), (home / "language50.txt").string());
  EXPECT_NE(lib_ring_pool(), nullptr);
  EXPECT_NE(main_random_source(), nullptr);

  // The exit routine writes an owner-only seed file that the next run reads.
  EXPECT_EQ(write_seed_file_at_exit(0), 512u);
  ASSERT_EQ(stat((home / "randseed.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_size, 512);

  err = start();
  EXPECT_EQ(err.find("Creating"), std::string::npos);
  EXPECT_EQ(err.find("No randseed file found"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "owl.cfg"));
  EXPECT_TRUE(seed_file_was_read());
}

TEST_F(StartupTest, OwlPathListNamesTheHomeInBothEnvs) {
  const fs::path a = root_ / "a", b = root_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // The list is separated by semicolons and its first entry becomes the home. HOME is set as well
  // to show that OWLPATH wins: no .owl directory appears under it.
  setenv("OWLPATH", (a.string() + ";" + b.string()).c_str(), 1);
  setenv("HOME", root_.c_str(), 1);
  start();
  EXPECT_EQ(str(app_env(), ENV_PUBRING), (a / "pubring.pkr").string());
  EXPECT_EQ(str(global_env(), ENV_SECRING), (a / "secring.skr").string());
  EXPECT_FALSE(fs::exists(root_ / ".owl"));
}

TEST_F(StartupTest, NoHomeAtAllUsesRelativeNamesAndCreatesNothing) {
  const std::string err = start();
  EXPECT_EQ(lib_rc_, 0);
  EXPECT_EQ(str(app_env(), ENV_PUBRING), "pubring.pkr");
  EXPECT_EQ(str(global_env(), ENV_PUBRING), "pubring.pkr");
  EXPECT_EQ(err.find("Creating"), std::string::npos);
  // The working directory is root_, so a file made under a relative name such as pubring.pkr would
  // show up here.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(StartupTest, APlainFileInPlaceOfTheHomeIsReportedAndTheRunGoesOn) {
  setenv("HOME", root_.c_str(), 1);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before start() looks at it.
  std::ofstream(root_ / ".owl") << "not a directory";
  const std::string err = start();
  EXPECT_NE(err.find((root_ / ".owl").string() + " exists, but it is not a directory.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(lib_rc_, 0);
}

TEST_F(StartupTest, ConfigurationChoosesTheCatalogueAndLibraryDefaultsDiffer) {
  setenv("HOME", root_.c_str(), 1);
  // An ofstream does not create missing parent directories, so .owl has to exist before owl.cfg is
  // written.
  fs::create_directories(root_ / ".owl");
  const fs::path lang = root_ / "mine.txt";
  std::ofstream(lang) << "[KEYS_ADDED_SUCCESSFULLY]\nus=\"custom text\"\n";
  std::ofstream(root_ / ".owl" / "owl.cfg") << "languagefile = \"" << lang.string() << "\"\n";
  start();
  std::string text;
  ASSERT_EQ(catalogue_lookup("KEYS_ADDED_SUCCESSFULLY", "us", text), 0);
  EXPECT_EQ(text, "custom text");
  // The preference default of ArmorLines (0) holds in the library Env only.
  EXPECT_EQ(env_get_int(global_env(), ENV_ARMORLINES), 0);
  EXPECT_NE(env_get_int(app_env(), ENV_ARMORLINES), 0);
}

TEST_F(StartupTest, ShortSeedFileIsFedButNotCounted) {
  setenv("OWLPATH", root_.c_str(), 1);
  // 23 bytes are too few to count as a seed, while the 512 bytes of the first test are enough. The
  // file exists, however, so the "not found" message stays away.
  std::ofstream(root_ / "randseed.bin", std::ios::binary) << std::string(23, 'x');
  const std::string err = start();
  EXPECT_EQ(err.find("No randseed file found"), std::string::npos);
  EXPECT_FALSE(seed_file_was_read());
}

TEST_F(StartupTest, PreferencesAreAViewOnTheLibraryEnv) {
  setenv("OWLPATH", root_.c_str(), 1);
  start();
  int32_t version = 0;
  ASSERT_EQ(pref_get_int(100, version), 0);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(pref_get_int(300, version), OWLERR_BADPARAM) << "Armor is a boolean";
  EXPECT_FALSE(prefs_dirty());

  // The length goes in as the buffer's capacity and comes out as the size needed: 4 goes in, and 8
  // comes back for the seven letters of "English" and the terminator.
  size_t length = 4;
  char small[4];
  EXPECT_EQ(pref_get_string(205, small, length), OWLERR_KEYDB_BUFFERTOOSHORT);
  EXPECT_EQ(length, sizeof "English");
  // A null buffer with length 0 asks for the size and gets the same error code as a buffer that is
  // too small.
  length = 0;
  EXPECT_EQ(pref_get_string(205, nullptr, length), OWLERR_KEYDB_BUFFERTOOSHORT);

  // The path set as string 201 comes back as file reference 400, while 401 still names the secret
  // ring in the home directory.
  ASSERT_EQ(pref_set_string(201, "/elsewhere/keys.pkr"), 0);
  EXPECT_TRUE(prefs_dirty());
  FileRefPtr ref;
  ASSERT_EQ(pref_get_fileref(400, ref), 0);
  EXPECT_EQ(ref->path_view(), "/elsewhere/keys.pkr");
  ASSERT_EQ(pref_get_fileref(401, ref), 0);
  EXPECT_EQ(ref->path_view(), (root_ / "secring.skr").string());
  prefs_save();
  EXPECT_FALSE(prefs_dirty());
}

std::string file_bytes(const fs::path& p) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries of a directory whose names start with the seed file's.
size_t seed_entries(const fs::path& dir) {
  size_t n = 0;
  // rfind() with position 0 matches at the start of the name only, so this is a prefix test. Its
  // bool adds 0 or 1, and a leftover temporary such as randseed.bin.x would count too.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("randseed.bin", 0) == 0;
  return n;
}

TEST_F(StartupTest, SeedFileIsReplacedNeverRewrittenInPlace) {
  setenv("OWLPATH", root_.c_str(), 1);
  const fs::path seed = root_ / "randseed.bin";
  const fs::path victim = root_ / "victim";
  const fs::path other_name = root_ / "hard-link";
  start();
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& seed, const fs::path& victim, const fs::path& other_name);
  };
  const Case cases[] = {
      // A link at the name: the new seed takes the link's place; its target is untouched.
      {"symbolic link", [](const fs::path& seed, const fs::path& victim, const fs::path&) {
         fs::create_symlink(victim, seed);
       }},
      // A second name of the old file keeps the old bytes: they were never truncated.
      {"hard link", [](const fs::path& seed, const fs::path&, const fs::path& other_name) {
         std::ofstream(seed, std::ios::binary) << std::string(512, 'o');
         fs::create_hard_link(seed, other_name);
       }},
      // The old file's mode is not taken over.
      {"readable file", [](const fs::path& seed, const fs::path&, const fs::path&) {
         std::ofstream(seed, std::ios::binary) << std::string(512, 'o');
         ASSERT_EQ(::chmod(seed.c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    // Creating a link fails if its name is taken, so the names are freed for each case. Removing a
    // symbolic link leaves its target alone.
    fs::remove(seed);
    fs::remove(other_name);
    std::ofstream(victim, std::ios::binary) << "precious";
    c.prepare(seed, victim, other_name);
    EXPECT_EQ(write_seed_file_at_exit(0), 512u) << c.what;
    struct stat sb {};
    // lstat() does not follow links, so a symbolic link still standing at the name would fail the
    // regular file check below.
    ASSERT_EQ(::lstat(seed.c_str(), &sb), 0) << c.what;
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.what;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << c.what;
    EXPECT_EQ(sb.st_size, 512) << c.what;
    EXPECT_NE(file_bytes(seed), std::string(512, 'o')) << c.what;
    EXPECT_EQ(file_bytes(victim), "precious") << c.what;
    // The second name exists in the hard link case alone; the other two skip this check.
    if (fs::exists(other_name)) {
      EXPECT_EQ(file_bytes(other_name), std::string(512, 'o')) << c.what;
    }
    EXPECT_EQ(seed_entries(root_), 1u) << c.what;  // nothing is left beside it
  }
  // A name that cannot take the new file (a directory) keeps what is there.
  fs::remove(seed);
  fs::create_directory(seed);
  EXPECT_EQ(write_seed_file_at_exit(0), 0u);
  EXPECT_TRUE(fs::is_directory(seed));
  // The one entry is the directory itself, so the failed write left no temporary file.
  EXPECT_EQ(seed_entries(root_), 1u);
}

TEST_F(StartupTest, SeedFileIsReadOncePerRunAndOnlyAsARegularFile) {
  setenv("OWLPATH", root_.c_str(), 1);
  const fs::path seed = root_ / "randseed.bin";
  // 4096 bytes make 2560 chunk mixes each time they are read; everything else a start-up
  // mixes in is far less.
  std::ofstream(seed, std::ios::binary) << std::string(4096, 's');
  // The pool is global and may already hold mixes from earlier tests, so the test uses the
  // difference.
  const uint64_t before = global_random_pool().chunk_mixes();
  const std::string err = start();
  const uint64_t mixes = global_random_pool().chunk_mixes() - before;
  EXPECT_GE(mixes, 2560u);
  // Reading the file twice would give at least 5120 mixes, so this bound proves a single read.
  EXPECT_LT(mixes, 2 * 2560u);
  EXPECT_TRUE(seed_file_was_read());
  EXPECT_EQ(err.find("No randseed file found"), std::string::npos);
  // Not through a link (here to an endless stream), and not from a FIFO that nobody
  // writes: neither holds the start-up, and neither counts as read.
  fs::remove(seed);
  fs::create_symlink("/dev/zero", seed);
  EXPECT_NE(start().find("No randseed file found"), std::string::npos);
  EXPECT_FALSE(seed_file_was_read());
  fs::remove(seed);
  // A plain blocking open of a FIFO for reading waits for a writer. If start-up did that, the test
  // would hang here and not fail.
  ASSERT_EQ(::mkfifo(seed.c_str(), 0600), 0);
  EXPECT_NE(start().find("No randseed file found"), std::string::npos);
  EXPECT_FALSE(seed_file_was_read());
}

}  // namespace
}  // namespace owl

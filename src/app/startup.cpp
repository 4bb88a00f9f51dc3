/*
 * Builds two settings stores, the application Env and then the library Env, and keeps them with
 * the random generator and ring pool in one process-wide state object. Both start-ups find the
 * home directory first, because the ring, seed and configuration names come from it. The last seed
 * file read is remembered, so the library start-up can reuse what the application start-up fed.
 * Preference calls then turn a number into an Env setting through one table, and a successful
 * change raises a dirty flag that keeps a repeated library start-up from running its setup over
 * it. At exit the seed file is replaced using the application Env's name for it.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "crypto/random_pool.h"
#include "crypto/x917.h"
#include "env/bounded_read.h"
#include "env/catalogue.h"
#include "env/config.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/output.h"
#include "env/shown_text.h"
#include "env/path.h"
#include "env/replace_file.h"
#include "env/program_exit.h"
#include "app/signals.h"
#include "env/ui_callbacks.h"
#include "keydb/ring_pool.h"

namespace owl {

namespace {

// The type column decides which default counts: integers and booleans use int_default, strings use
// string_default, and blocks have none. A null string default is not stored, as for RandSeedFile,
// whose name home_and_file_setup derives from the home directory. Numbers must stay unique, since
// pref_row returns the first match. Gaps are allowed: 208 has no row, so a lookup of it gives
// null.
constexpr PrefRow kPrefTable[] = {
    {100, "Version", PREF_INT, ENV_VERSION, 4, nullptr},
    {101, "CipherNum", PREF_INT, ENV_CIPHERNUM, 1, nullptr},
    {102, "HashNum", PREF_INT, ENV_HASHNUM, 8, nullptr},
    {103, "CompressAlg", PREF_INT, ENV_COMPRESSALG, 1, nullptr},
    {104, "ArmorLines", PREF_INT, ENV_ARMORLINES, 0, nullptr},
    {105, "CertDepth", PREF_INT, ENV_CERT_DEPTH, 4, nullptr},
    {106, "CompressQuality", PREF_INT, ENV_COMPRESSQUALITY, 1, nullptr},
    {107, "MailWordWrapWidth", PREF_INT, ENV_MAILWORDWRAPWIDTH, 70, nullptr},
    {108, "MailPassCacheDuration", PREF_INT, ENV_MAILPASSCACHEDURATION, 120, nullptr},
    {109, "SignCacheDuration", PREF_INT, ENV_SIGNCACHEDURATION, 120, nullptr},
    {110, "DateOfLastSplashScreen", PREF_INT, ENV_DATEOFLASTSPLASHSCREEN, 0, nullptr},
    {111, "HTTPKeyServerPort", PREF_INT, ENV_HTTPKEYSERVERPORT, 11371, nullptr},
    {200, "DefaultKeyID", PREF_STRING, ENV_MYNAME, 0, ""},
    {201, "PubRing", PREF_STRING, ENV_PUBRING, 0, "pubring.pkr"},
    {202, "SecRing", PREF_STRING, ENV_SECRING, 0, "secring.skr"},
    {203, "RandomDevice", PREF_STRING, ENV_RANDOMDEVICE, 0, ""},
    {204, "RandSeedFile", PREF_STRING, ENV_RANDSEED, 0, nullptr},
    {205, "Language", PREF_STRING, ENV_LANGUAGE, 0, "English"},
    {206, "OwnerName", PREF_STRING, ENV_OWNERNAME, 0, ""},
    {207, "CompanyName", PREF_STRING, ENV_COMPANYNAME, 0, ""},
    {209, "HTTPKeyServerHost", PREF_STRING, ENV_HTTPKEYSERVERHOST, 0, "localhost"},
    {210, "LanguageFile", PREF_STRING, ENV_LANGUAGEFILE, 0, ""},
    {300, "Armor", PREF_BOOL, ENV_ARMOR, 1, nullptr},
    {301, "EncryptToSelf", PREF_BOOL, ENV_ENCRYPTTOSELF, 0, nullptr},
    {302, "Compress", PREF_BOOL, ENV_COMPRESS, 1, nullptr},
    {303, "MailWordWrapEnable", PREF_BOOL, ENV_MAILWORDWRAPENABLE, 1, nullptr},
    {304, "MailPassCacheEnable", PREF_BOOL, ENV_MAILPASSCACHEENABLE, 1, nullptr},
    {305, "MailEncryptOWLMIME", PREF_BOOL, ENV_MAILENCRYPTOWLMIME, 0, nullptr},
    {306, "MailSignOWLMIME", PREF_BOOL, ENV_MAILSIGNOWLMIME, 0, nullptr},
    {307, "FastKeyGen", PREF_BOOL, ENV_FASTKEYGEN, 1, nullptr},
    {308, "SignCacheEnable", PREF_BOOL, ENV_SIGNCACHEENABLE, 0, nullptr},
    {309, "WarnOnMixRSADiffieHellman", PREF_BOOL, ENV_WARNONMIXRSADIFFIEHELLMAN, 1, nullptr},
    {310, "MailEncryptDefault", PREF_BOOL, ENV_MAILENCRYPTDEFAULT, 0, nullptr},
    {311, "MailSignDefault", PREF_BOOL, ENV_MAILSIGNDEFAULT, 0, nullptr},
    {312, "MarginallyValidWarning", PREF_BOOL, ENV_MARGINALLYVALIDWARNING, 0, nullptr},
    {313, "FirstKeyGenerated", PREF_BOOL, ENV_FIRSTKEYGENERATED, 0, nullptr},
    {314, "WarnOnRSARecipAndNonRSASigner", PREF_BOOL, ENV_WARNONRSARECIPANDNONRSASIGNER, 1, nullptr},
    {400, "PubRingRef", PREF_BLOCK, ENV_PUBRINGREF, 0, nullptr},
    {401, "PrivRingRef", PREF_BLOCK, ENV_PRIVRINGREF, 0, nullptr},
    {402, "RandSeedData", PREF_BLOCK, ENV_RANDSEEDDATA, 0, nullptr},
    {403, "OWLkeysMacMainWinPos", PREF_BLOCK, ENV_KEYSWINPOS, 0, nullptr},
    {404, "OWLappMacPrivateData", PREF_BLOCK, ENV_APPPRIVATEDATA, 0, nullptr},
    {405, "OWLmenuMacAppSignatures", PREF_BLOCK, ENV_APPSIGNATURES, 0, nullptr},
};

// These four must agree with the numbers in kPrefTable. They pair a ring name with its stored
// reference: 201 goes with 400, and 202 with 401.
constexpr int kPrefPubRing = 201;
constexpr int kPrefSecRing = 202;
constexpr int kPrefPubRingRef = 400;
constexpr int kPrefPrivRingRef = 401;

// State shared by both start-ups, the preference calls and the exit work. The Env pointers are raw
// and are released by explicit env_free calls, while the generator and pool are released by their
// unique_ptr.
struct StartupState {
  Env* app_env = nullptr;
  Env* lib_env = nullptr;
  // set_main_random_source is given the raw pointer, so that registration has to be cleared before
  // this object is destroyed.
  std::unique_ptr<X917Generator> generator;
  std::unique_ptr<RingPool> pool;
  // Stays 0 until lib_startup has completed everything, so a call that failed part way does not
  // count as started.
  int start_count = 0;
  // The library start-up's own result. It can be true without a second read, when feed_seed_file
  // answers from the seed_fed fields below.
  bool seed_read = false;
  bool seed_fed = false;         // a seed file was read in this run
  std::string seed_fed_name;     // ... under this name
  bool seed_fed_enough = false;  // ... and gave at least 24 bytes
  // Set by successful preference setters, and cleared by prefs_save and by home_and_file_setup.
  bool dirty = false;
};

// The function-local static is built on first use, so a caller does not depend on the order in
// which global objects are initialised.
StartupState& st() {
  static StartupState s;
  return s;
}

// An empty variable counts as unset: with OWLPATH="" and HOME="/h", derive_home goes on to use
// HOME.
const char* getenv_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The first element of the Env's home setting ("" when unset).
std::string home_directory(const Env* env) {
  // The setting may hold a list, of which only the first element is used here. The result is an
  // owned copy, so it does not depend on the Env's text staying unchanged.
  const char* home = env_get_string(env, ENV_HOME);
  if (home == nullptr) return std::string();
  std::optional<std::string_view> rest;
  return std::string(list_first(home, rest));
}

// The home setting is read anew on each call, so derive_home must have run first. With home
// "/h/.owl", the name "owl.cfg" gives "/h/.owl/owl.cfg".
std::string home_file(const Env* env, const char* name) { return path_join(home_directory(env), name); }

// The result is dropped, so a failed store is not reported here. Code that needs the value reads
// it back and handles null, as lib_startup does for the seed name.
void store_string(Env* env, int32_t id, const std::string& value, int32_t priority) {
  (void)env_set_string(env, id, value.c_str(), priority);
}

// Makes sure the home directory exists: owl.cfg in it opens for reading or appending, or
// the directory is created with access for its owner only.
void ensure_home_directory(const std::string& dir) {
  // A readable owl.cfg already proves that the directory exists, so the usual run ends after this
  // one probe.
  const std::string cfg = path_join(dir, "owl.cfg");
  if (std::FILE* f = std::fopen(cfg.c_str(), "rb")) {
    std::fclose(f);
    return;
  }
  struct stat sb {};
  // stat follows symbolic links, so a link that leads to a directory is accepted as the home
  // directory.
  const bool exists = ::stat(dir.c_str(), &sb) == 0;
  std::string shown_dir;
  // The converted form is for messages only; the system calls keep using the raw name.
  append_shown_text(shown_dir, dir, false);
  if (exists && S_ISDIR(sb.st_mode)) {
    // Append mode creates an empty owl.cfg when there is none and leaves the contents of an
    // existing one alone.
    if (std::FILE* f = std::fopen(cfg.c_str(), "ab")) std::fclose(f);
    return;
  }
  if (exists) {
    std::fprintf(stderr, "%s exists, but it is not a directory.\n", shown_dir.c_str());
    std::fputs("Either remove this file, or use the OWLPATH ", stderr);
    std::fputs("environmental variable to\nset your OWL home ", stderr);
    std::fputs("directory.\n", stderr);
    return;
  }
  std::fprintf(stderr, "Creating %s...", shown_dir.c_str());
  // mkdir makes one level only, so a missing parent directory ends in the error branch. A failure
  // is printed but not returned, and start-up carries on.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // errno is saved before the next output call, which may change it.
    const int err = errno;
    std::fputs("error!\n", stderr);
    std::fprintf(stderr, "%s: %s\n", "Unable to create directory", std::strerror(err));
    return;
  }
  std::fputs("complete.\n", stderr);
}

// The home setting of both start-ups: OWLPATH as it stands, else HOME/.owl (made sure of
// when `create` is set).
void derive_home(Env* env, bool create) {
  // OWLPATH is stored whole, even if it is a list, and is not created even when `create` is set.
  // With neither variable set, ENV_HOME is left as it was.
  if (const char* owlpath = getenv_set("OWLPATH")) {
    (void)env_set_string(env, ENV_HOME, owlpath, PRI_DEFAULT);
  } else if (const char* home = getenv_set("HOME")) {
    const std::string dir = path_join(home, ".owl");
    if (create) ensure_home_directory(dir);
    store_string(env, ENV_HOME, dir, PRI_DEFAULT);
  }
}

// Opens a seed file for reading: a regular file only, not through a symbolic link, and
// without waiting on a FIFO (-1 otherwise).
int open_seed_file(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  // O_NONBLOCK matters for the open itself, which would otherwise wait for a writer on a FIFO. It
  // is cleared again once the file is known to be regular.
  const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat sb {};
  // The check uses the open descriptor rather than the name, so the file examined is the very file
  // that will be read.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller owns the descriptor and must close it.
  return fd;
}

// Feeds the seed file into the pool once per run: a second start-up naming the same file
// takes the first one's result instead of reading it again.
void feed_seed_file(const char* name, bool report_missing, bool* enough) {
  StartupState& s = st();
  // The name is part of the test: a library Env that names a different seed file has that one read
  // as well.
  if (name != nullptr && s.seed_fed && s.seed_fed_name == name) {
    if (enough != nullptr) *enough = s.seed_fed_enough;
    return;
  }
  const int fd = open_seed_file(name);
  // A failed open is not remembered, so a later start-up tries the same name again.
  if (fd < 0) {
    if (report_missing) std::fputs("No randseed file found.\n", stderr);
    if (enough != nullptr) *enough = false;
    return;
  }
  const int rc = random_read_seed_file(fd);
  ::close(fd);
  // A file that was too short is remembered too, with seed_fed_enough false, so it is not fed a
  // second time. Only the most recent name is kept.
  s.seed_fed = true;
  s.seed_fed_name = name;
  s.seed_fed_enough = rc == 0;
  if (enough != nullptr) *enough = rc == 0;
}

// The library start-up's reading of owl.cfg counts messages and prints none.
int32_t count_only(UiContext* ctx, int32_t, int32_t, std::span<const ArgDescriptor>) {
  // The count goes into the caller's context, which home_and_file_setup sets to zero first.
  if (ctx != nullptr) ++ctx->nest_counter;
  return 0;
}

void store_preference_defaults(Env* env) {
  for (const PrefRow& row : kPrefTable) {
    // Defaults go in at PRI_PROGRAM, while the user's file is read at PRI_USER_FILE and the
    // preference setters use PRI_PREFERENCE.
    switch (row.type) {
      case PREF_INT:
      case PREF_BOOL:
        (void)env_set_int(env, row.env_id, row.int_default, PRI_PROGRAM);
        break;
      case PREF_STRING:
        if (row.string_default != nullptr) {
          (void)env_set_string(env, row.env_id, row.string_default, PRI_PROGRAM);
        }
        break;
      case PREF_BLOCK:
        break;
    }
  }
}

// Fills a reference block from a ring's file name. A block that already has content is kept, and a
// ring without a name is not an error.
int32_t store_ring_reference(Env* env, int32_t setting, int32_t block) {
  size_t length = 0;
  if (env_get_block(env, block, &length) != nullptr && length != 0) return 0;
  const char* name = env_get_string(env, setting);
  if (name == nullptr) return 0;
  FileRefPtr ref = fileref_from_path(name);
  if (!ref) return OWLERR_NOMEM;
  SecureBytes exported = fileref_export(*ref);
  return env_set_block(env, block, exported);
}

// The order matters. The reference blocks are emptied first, because store_ring_reference leaves a
// filled one alone and a repeated setup would keep the old reference. The home directory comes
// before the names built from it, and owl.cfg is read before the references are made, so that they
// follow the ring names in force after it.
int32_t home_and_file_setup(Env* env) {
  (void)env_set_block(env, ENV_PRIVRINGREF, {});
  (void)env_set_block(env, ENV_PUBRINGREF, {});
  store_preference_defaults(env);
  derive_home(env, /*create=*/true);
  store_string(env, ENV_PUBRING, home_file(env, "pubring.pkr"), PRI_PROGRAM);
  store_string(env, ENV_SECRING, home_file(env, "secring.skr"), PRI_PROGRAM);
  store_string(env, ENV_RANDSEED, home_file(env, "randseed.bin"), PRI_PROGRAM);
  store_string(env, ENV_LANGUAGEFILE, home_file(env, "language50.txt"), PRI_PROGRAM);
  UiCallbacks quiet;
  quiet.report = count_only;
  UiContext counter;
  counter.nest_counter = 0;
  (void)config_read_file(&quiet, &counter, env, home_file(env, "owl.cfg").c_str(), PRI_USER_FILE);
  // The public ring's reference is tried only if the secret ring's succeeded; the first error is
  // the one returned.
  int32_t rc = store_ring_reference(env, ENV_SECRING, ENV_PRIVRINGREF);
  if (rc == 0) rc = store_ring_reference(env, ENV_PUBRING, ENV_PUBRINGREF);
  // Cleared even when a reference could not be stored, so the flag covers only changes made after
  // this setup.
  st().dirty = false;
  return rc;
}

}  // namespace

// The nested umask calls only add restrictions: an old mask of 022 becomes 077, and 0177 stays
// 0177. The Env is published before the handlers are installed and files are read, so an exit from
// any later step can find it through app_env.
int32_t app_startup(Env** env_slot, void* /*stack_top*/, const UiCallbacks* callbacks,
                    UiContext* context, const char* /*identity*/) {
  // Every file the programs make is their user's alone, whatever the umask says: keyrings
  // and their backups, the seed, the settings file, extracted keys.
  ::umask(::umask(077) | 077);
  StartupState& s = st();
  Env* env = env_create();
  if (env == nullptr) {
    std::fputs("Out of memory\n", stderr);
    program_exit(17);
  }
  s.app_env = env;
  if (env_slot != nullptr) *env_slot = env;
  set_global_env(env);

  install_signal_handlers();
  // The configuration and language files may be FIFOs: their reads look for an interrupt.
  set_read_interrupt_check(check_interrupt);

  (void)env_set_int(env, ENV_VERBOSE, 1, PRI_PROGRAM);
  // Nothing is created here; making the home directory is left to the library start-up.
  derive_home(env, /*create=*/false);
  store_string(env, ENV_PUBRING, home_file(env, "pubring.pkr"), PRI_PROGRAM);
  store_string(env, ENV_SECRING, home_file(env, "secring.skr"), PRI_PROGRAM);
  store_string(env, ENV_LANGUAGEFILE, home_file(env, "lang50.txt"), PRI_PROGRAM);
  store_string(env, ENV_RANDSEED, home_file(env, "randseed.bin"), PRI_PROGRAM);

  // This runs before either configuration file is read, so it uses the seed name stored just
  // above. If the library Env later holds another name, lib_startup feeds that file too.
  feed_seed_file(env_get_string(env, ENV_RANDSEED), /*report_missing=*/true, nullptr);
  // On a first run there is no seed file: the kernel's bytes keep key generation from
  // starting on timer readings alone. They are not credited.
  (void)random_add_kernel_bytes(global_random_pool());

  if (const char* tmp = getenv_set("TMP")) (void)env_set_string(env, ENV_TMP, tmp, PRI_DEFAULT);

  // OWLUPATH alone becomes the user path, OWLSYSDIR is joined to it when set, and with neither the
  // setting is not stored.
  const char* upath = getenv_set("OWLUPATH");
  std::string userpath = upath != nullptr ? upath : "";
  if (const char* sysdir = getenv_set("OWLSYSDIR")) {
    (void)config_read_file(callbacks, context, env, path_join(sysdir, "owl.cfg").c_str(),
                           PRI_SYSTEM_FILE);
    userpath = list_join(upath != nullptr ? std::optional<std::string_view>(upath) : std::nullopt,
                         sysdir, false);
  }
  if (!userpath.empty()) store_string(env, ENV_USERPATH, userpath, PRI_DEFAULT);

  (void)config_read_file(callbacks, context, env, home_file(env, "owl.cfg").c_str(), PRI_USER_FILE);

  output_set_streams();
  // Depends on the Env's settings, so it comes after both configuration files.
  output_set_shown_utf8(user_ids_in_utf8(env));

  const int32_t rc = catalogue_load(env);
  // The Env stays in place on this error, so the exit work can still find the seed file name.
  if (rc != 0) {
    std::fprintf(stderr, "Unable to load language file or use internal copy!\nError %d:  %s\n",
                 rc, error_text(rc));
    return rc;
  }
  return 0;
}

int32_t lib_startup() {
  StartupState& s = st();
  // A repeated call reuses the Env, generator and pool. If preferences have changed since the last
  // setup it leaves them alone, because the setup would store the defaults and read owl.cfg again.
  if (s.start_count > 0) {
    ++s.start_count;
    if (!s.dirty) return home_and_file_setup(s.lib_env);
    return 0;
  }
  Env* env = env_create();
  if (env == nullptr) return OWLERR_NOMEM;
  s.lib_env = env;
  // From here the library Env is the global one, so the failure paths below put the application
  // Env back before freeing it.
  set_global_env(env);
  (void)env_set_int(env, ENV_VERBOSE, 1, PRI_PROGRAM);

  int32_t rc = home_and_file_setup(env);
  if (rc != 0) return rc;

  // Used when no seed name could be stored: the seed file is then placed in the public ring's
  // directory.
  if (env_get_string(env, ENV_RANDSEED) == nullptr) {
    const char* pub = env_get_string(env, ENV_PUBRING);
    store_string(env, ENV_RANDSEED, path_join(path_directory(pub != nullptr ? pub : ""), "randseed.bin"),
                 PRI_PROGRAM);
  }

  s.generator = create_main_generator();
  if (!s.generator) {
    set_global_env(s.app_env);
    env_free(env);
    s.lib_env = nullptr;
    return OWLERR_NOMEM;
  }
  set_main_random_source(s.generator.get());

  feed_seed_file(env_get_string(env, ENV_RANDSEED), /*report_missing=*/false, &s.seed_read);

  // The nothrow form returns null when memory runs out, which the test below relies on.
  s.pool.reset(new (std::nothrow) RingPool());
  if (!s.pool) {
    // Undone in reverse order: the random source is unregistered before its generator is
    // destroyed, and the global Env is switched before the library Env is freed.
    set_main_random_source(nullptr);
    s.generator.reset();
    set_global_env(s.app_env);
    env_free(env);
    s.lib_env = nullptr;
    return OWLERR_NOMEM;
  }
  // Set last, so that only a complete start-up makes later calls take the short path.
  s.start_count = 1;
  return 0;
}

Env* app_env() { return st().app_env; }
RingPool* lib_ring_pool() { return st().pool.get(); }
bool seed_file_was_read() { return st().seed_read; }

size_t write_seed_file_at_exit(int status) {
  // The status is mixed in before the new seed is drawn, so the event can affect the bytes
  // written.
  random_keystroke_event(uint32_t(status));
  const Env* env = st().app_env != nullptr ? st().app_env : global_env();
  const char* name = env_get_string(env, ENV_RANDSEED);
  if (name == nullptr || *name == '\0') return 0;
  // As a keyring is committed: a new owner-only file beside the old one, synced, then
  // renamed onto the name. The old file is never truncated (a kill at any point leaves it
  // or the new one whole), its mode is not inherited, and a symbolic link at the name is
  // replaced, not followed.
  size_t written = 0;
  // The callback reports success only for a full kSeedFileBytes, so a short write does not count
  // as a new seed file.
  const bool ok = replace_file(name, 0600, [&written](int fd) {
    written = random_write_seed_file(fd);
    return written == kSeedFileBytes;
  });
  // `written` may be nonzero although the replacement failed, so it is returned only on success.
  return ok ? written : 0;
}

// ---- Preferences.

std::span<const PrefRow> pref_table() { return kPrefTable; }

const PrefRow* pref_row(int number) {
  for (const PrefRow& row : kPrefTable) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

namespace {

// A number of another type is treated like an unknown one, so the typed calls answer
// OWLERR_BADPARAM to both.
const PrefRow* typed_row(int number, PrefType type) {
  const PrefRow* row = pref_row(number);
  return row != nullptr && row->type == type ? row : nullptr;
}

// Before lib_startup, preference calls work on the global Env, which after app_startup is the
// application's.
Env* pref_env() { return st().lib_env != nullptr ? st().lib_env : global_env(); }

// On input `length` is the buffer's capacity, on output the size needed or copied. For "abc" the
// size is 4: a capacity of 3 fails and sets `length` to 4, and a second call with 4 bytes
// succeeds. A null buffer gets the error even for size 0.
int32_t copy_out(const void* data, size_t size, uint8_t* buffer, size_t& length) {
  if (buffer == nullptr || length < size) {
    length = size;
    return OWLERR_KEYDB_BUFFERTOOSHORT;
  }
  // The data pointer may be null when the size is 0, as for an unset block, so memcpy is skipped.
  if (size != 0) std::memcpy(buffer, data, size);
  length = size;
  return 0;
}

}  // namespace

int32_t pref_get_int(int number, int32_t& value) {
  const PrefRow* row = typed_row(number, PREF_INT);
  if (row == nullptr) return OWLERR_BADPARAM;
  int32_t error = 0;
  // `value` is assigned even when the Env reports an error, so callers must check the result
  // first.
  value = env_get_int(pref_env(), row->env_id, nullptr, &error);
  return error;
}

int32_t pref_set_int(int number, int32_t value) {
  const PrefRow* row = typed_row(number, PREF_INT);
  if (row == nullptr) return OWLERR_BADPARAM;
  const int32_t rc = env_set_int(pref_env(), row->env_id, value, PRI_PREFERENCE);
  if (rc == 0) st().dirty = true;
  return rc;
}

int32_t pref_get_bool(int number, bool& value) {
  const PrefRow* row = typed_row(number, PREF_BOOL);
  if (row == nullptr) return OWLERR_BADPARAM;
  int32_t error = 0;
  // Any nonzero stored integer reads as true; pref_set_bool stores just 0 or 1.
  value = env_get_int(pref_env(), row->env_id, nullptr, &error) != 0;
  return error;
}

int32_t pref_set_bool(int number, bool value) {
  const PrefRow* row = typed_row(number, PREF_BOOL);
  if (row == nullptr) return OWLERR_BADPARAM;
  const int32_t rc = env_set_int(pref_env(), row->env_id, value ? 1 : 0, PRI_PREFERENCE);
  if (rc == 0) st().dirty = true;
  return rc;
}

int32_t pref_get_string(int number, char* buffer, size_t& length) {
  const PrefRow* row = typed_row(number, PREF_STRING);
  if (row == nullptr) return OWLERR_BADPARAM;
  const char* text = env_get_string(pref_env(), row->env_id);
  // An unset string is returned as empty text, which still needs 1 byte for the terminator.
  if (text == nullptr) text = "";
  return copy_out(text, std::strlen(text) + 1, reinterpret_cast<uint8_t*>(buffer), length);
}

int32_t pref_get_string(int number, std::string& out) {
  const PrefRow* row = typed_row(number, PREF_STRING);
  if (row == nullptr) return OWLERR_BADPARAM;
  const char* text = env_get_string(pref_env(), row->env_id);
  out = text != nullptr ? text : "";
  return 0;
}

int32_t pref_set_string(int number, const char* text) {
  const PrefRow* row = typed_row(number, PREF_STRING);
  if (row == nullptr) return OWLERR_BADPARAM;
  int32_t rc = env_set_string(pref_env(), row->env_id, text, PRI_PREFERENCE);
  if (rc != 0) return rc;
  st().dirty = true;
  // The reference must follow the name, since pref_get_fileref reads only the block. An error from
  // here on is returned after the name itself has been stored.
  if ((number == kPrefPubRing || number == kPrefSecRing) && text != nullptr) {
    FileRefPtr ref = fileref_from_path(text);
    if (!ref) return OWLERR_NOMEM;
    rc = pref_set_fileref(number == kPrefPubRing ? kPrefPubRingRef : kPrefPrivRingRef, *ref);
  }
  return rc;
}

int32_t pref_get_block(int number, uint8_t* buffer, size_t& length) {
  const PrefRow* row = typed_row(number, PREF_BLOCK);
  if (row == nullptr) return OWLERR_BADPARAM;
  size_t size = 0;
  const uint8_t* data = env_get_block(pref_env(), row->env_id, &size);
  // An unset block counts as size 0: with a real buffer the call succeeds and sets `length` to 0.
  return copy_out(data, data != nullptr ? size : 0, buffer, length);
}

int32_t pref_get_block(int number, SecureBytes& out) {
  const PrefRow* row = typed_row(number, PREF_BLOCK);
  if (row == nullptr) return OWLERR_BADPARAM;
  size_t size = 0;
  const uint8_t* data = env_get_block(pref_env(), row->env_id, &size);
  // With no data both ends of the range are null, which leaves `out` empty and avoids arithmetic
  // on a null pointer.
  out.assign(data, data != nullptr ? data + size : data);
  return 0;
}

int32_t pref_set_block(int number, std::span<const uint8_t> block) {
  const PrefRow* row = typed_row(number, PREF_BLOCK);
  if (row == nullptr) return OWLERR_BADPARAM;
  const int32_t rc = env_set_block(pref_env(), row->env_id, block);
  if (rc == 0) st().dirty = true;
  return rc;
}

int32_t pref_get_fileref(int number, FileRefPtr& out) {
  if (number != kPrefPubRingRef && number != kPrefPrivRingRef) return OWLERR_BADPARAM;
  SecureBytes block;
  const int32_t rc = pref_get_block(number, block);
  if (rc != 0) return rc;
  out = fileref_import(block);
  // A block that cannot be turned into a reference gives OWLERR_NO_FILE, and `out` is then null.
  return out ? 0 : OWLERR_NO_FILE;
}

int32_t pref_set_fileref(int number, const FileRef& ref) {
  if (number != kPrefPubRingRef && number != kPrefPrivRingRef) return OWLERR_BADPARAM;
  SecureBytes exported = fileref_export(ref);
  // Going through pref_set_block applies the type check and raises the dirty flag on success.
  return pref_set_block(number, exported);
}

// With the flag down, the next repeated lib_startup runs the home and file setup again.
void prefs_save() { st().dirty = false; }
bool prefs_dirty() { return st().dirty; }

void startup_reset_for_tests() {
  StartupState& s = st();
  // The random source and the global Env are unregistered before the objects behind them are
  // released.
  set_main_random_source(nullptr);
  s.pool.reset();
  s.generator.reset();
  set_global_env(nullptr);
  env_free(s.lib_env);
  env_free(s.app_env);
  // Clears the freed Env pointers, the start count and the remembered seed file, so the next
  // start-up begins from nothing and reads its seed again.
  s = StartupState{};
}

}  // namespace owl

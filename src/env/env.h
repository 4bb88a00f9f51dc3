// The Env: every setting of the system in one record, addressed by numeric identifier.
//
// Integer options 1000..1044 and string options 2000..2018 each carry the priority that
// set them; a setting is replaced only at equal or higher priority. Block options
// 3000..3008 carry a length instead. Sources by rising priority: built-in defaults (0),
// the system configuration file (6), program-computed defaults (10), the user's owl.cfg
// (15), command-line overrides (20), the preference layer (25).
//
// The Env owns its strings and blocks; releasing it overwrites each of them and then the
// record with zeros. Copying an Env copies every string and block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "env/secure_mem.h"

namespace owl {

/// Option identifiers. Names follow the configuration keywords where one exists, else the
/// preference that stands for the slot.
enum EnvId : int32_t {
  // Integer options (value and priority).
  ENV_ARMOR = 1000,
  ENV_ARMORLINES = 1001,
  ENV_CERT_DEPTH = 1002,
  ENV_CIPHERNUM = 1003,
  ENV_CLEARSIGN = 1004,
  ENV_COMPLETES_NEEDED = 1005,
  ENV_COMPRESS = 1006,
  ENV_COMPRESSALG = 1007,
  ENV_COMPRESSQUALITY = 1008,
  ENV_ENCRYPTTOSELF = 1009,
  ENV_HASHNUM = 1010,
  ENV_MARGINALS_NEEDED = 1011,
  ENV_SHOWPASS = 1012,
  ENV_TEXTMODE = 1013,
  ENV_TRUSTED = 1014,
  ENV_TZFIX = 1015,
  ENV_VERBOSE = 1016,
  ENV_VERSION = 1017,
  ENV_BATCHMODE = 1018,
  ENV_FORCE = 1019,
  ENV_MAGIC = 1020,
  ENV_NOOUT = 1021,
  ENV_LICENSE = 1022,
  ENV_HEADERS = 1023,
  ENV_OWL_MIME = 1024,
  ENV_MAILWORDWRAPENABLE = 1025,
  ENV_MAILWORDWRAPWIDTH = 1026,
  ENV_MAILPASSCACHEENABLE = 1027,
  ENV_MAILPASSCACHEDURATION = 1028,
  ENV_MAILENCRYPTOWLMIME = 1029,
  ENV_MAILSIGNOWLMIME = 1030,
  ENV_FASTKEYGEN = 1031,
  ENV_SIGNCACHEENABLE = 1032,
  ENV_SIGNCACHEDURATION = 1033,
  ENV_WARNONMIXRSADIFFIEHELLMAN = 1034,
  ENV_MAILENCRYPTDEFAULT = 1035,
  ENV_MAILSIGNDEFAULT = 1036,
  ENV_DATEOFLASTSPLASHSCREEN = 1037,
  ENV_MARGINALLYVALIDWARNING = 1038,
  ENV_OWL_MIMEPARSE = 1039,
  ENV_FIRSTKEYGENERATED = 1040,
  ENV_HTTPKEYSERVERPORT = 1041,
  ENV_WARNONRSARECIPANDNONRSASIGNER = 1042,
  /// Worker threads for checking signatures: 0 as many as the machine has, 1 none.
  ENV_THREADS = 1043,
  ENV_PASSPHRASEFD = 1044,  // the descriptor pass phrases are read from, when set

  // String options (owned text or none, and priority).
  ENV_BAKRING = 2000,
  ENV_CHARSET = 2001,
  ENV_COMMENT = 2002,
  ENV_COMPANYKEY = 2003,
  ENV_RANDOMDEVICE = 2004,
  ENV_LANGUAGE = 2005,
  ENV_LANGUAGEFILE = 2006,
  ENV_MYNAME = 2007,
  ENV_HOME = 2008,
  ENV_PUBRING = 2009,
  ENV_RANDSEED = 2010,
  ENV_SECRING = 2011,
  ENV_UNUSED_2012 = 2012,
  ENV_TMP = 2013,
  ENV_USERPATH = 2014,
  ENV_OWNERNAME = 2015,
  ENV_COMPANYNAME = 2016,
  ENV_FORMAT = 2017,  // the listing's form: "text" (default) or "json"
  ENV_HTTPKEYSERVERHOST = 2018,

  // Block options (data and length, no priority).
  ENV_CHARMAP_OUT = 3000,  // outgoing map of the charset: local text to message text
  ENV_CHARMAP_IN = 3001,   // incoming map: message text to local text
  ENV_PUBRINGREF = 3002,   // exported file reference of the public keyring
  ENV_PRIVRINGREF = 3003,  // exported file reference of the secret keyring
  ENV_RANDSEEDDATA = 3004,
  ENV_KEYSWINPOS = 3005,
  ENV_APPPRIVATEDATA = 3006,
  ENV_BLOCK_3007 = 3007,
  ENV_APPSIGNATURES = 3008,
};

inline constexpr int32_t kEnvIntFirst = 1000, kEnvIntLast = 1044;
inline constexpr int32_t kEnvStringFirst = 2000, kEnvStringLast = 2018;
inline constexpr int32_t kEnvBlockFirst = 3000, kEnvBlockLast = 3008;
inline constexpr size_t kEnvIntCount = kEnvIntLast - kEnvIntFirst + 1;           // 45
inline constexpr size_t kEnvStringCount = kEnvStringLast - kEnvStringFirst + 1;  // 19
inline constexpr size_t kEnvBlockCount = kEnvBlockLast - kEnvBlockFirst + 1;     // 9

/// Priorities used by the system.
enum EnvPriority : int32_t {
  PRI_DEFAULT = 0,      // built-in defaults, values from environment variables
  PRI_SYSTEM_FILE = 6,  // system configuration file (OWLSYSDIR)
  PRI_PROGRAM = 10,     // program-computed defaults: file names, verbosity, preferences
  PRI_USER_FILE = 15,   // the user's owl.cfg
  PRI_COMMAND_LINE = 20,
  PRI_PREFERENCE = 25,
};

/// The settings record. Create with env_create(); a plain value type otherwise (copying
/// is a deep copy). Every string and block lives in wiping storage.
struct Env {
  struct IntSlot {
    int32_t value = 0;
    int32_t priority = 0;
  };
  struct StringSlot {
    std::optional<SecureVector<char>> text;  // terminated; none when unset
    int32_t priority = 0;
  };
  IntSlot ints[kEnvIntCount];
  StringSlot strings[kEnvStringCount];
  std::optional<SecureBytes> blocks[kEnvBlockCount];

  Env() = default;
  Env(const Env&) = default;
  Env& operator=(const Env&) = default;
  /// Overwrites the integer slots; strings and blocks are wiped by their allocator.
  ~Env();
};

/// Releases an Env through env_free.
struct EnvDeleter {
  void operator()(Env* env) const noexcept;
};
using EnvHandle = std::unique_ptr<Env, EnvDeleter>;

/// A new Env with the built-in defaults (priority 0), or null when memory is exhausted.
Env* env_create();
/// A deep copy, or null when memory is exhausted (or env is null).
Env* env_copy(const Env* env);
/// Wipes every string and block, then the record, and releases it. Accepts null.
void env_free(Env* env);

/// Stores value and priority for 1000..1044. -3 without an Env, -206 for a bad identifier,
/// -205 when the priority is below the slot's.
[[nodiscard]] int32_t env_set_int(Env* env, int32_t id, int32_t value, int32_t priority);
/// The value; 0 with *error -3 or -206 for a missing Env or a bad identifier.
int32_t env_get_int(const Env* env, int32_t id, int32_t* priority = nullptr,
                    int32_t* error = nullptr);

/// Stores a copy of the text (null clears it) for 2000..2018; checks as env_set_int, plus
/// -2 when the copy cannot be made. For `charset` (2001) the name must be one of the
/// character translations ("noconv", "ascii", "cp850", "ebcdic", any case): its two maps
/// are installed as blocks 3000 and 3001; an unknown name gives -210 and changes nothing.
[[nodiscard]] int32_t env_set_string(Env* env, int32_t id, const char* text, int32_t priority);
/// Same as above for a text that need not be terminated.
[[nodiscard]] int32_t env_set_string(Env* env, int32_t id, std::string_view text, int32_t priority);
/// The stored text (owned by the Env, valid until the slot changes) or null.
const char* env_get_string(const Env* env, int32_t id, int32_t* priority = nullptr,
                           int32_t* error = nullptr);

/// Stores a copy of the block for 3002..3008 (else -206); an empty span with a null data
/// pointer clears the slot. -3 without an Env, -2 when the copy cannot be made.
[[nodiscard]] int32_t env_set_block(Env* env, int32_t id, std::span<const uint8_t> block);
/// The block for 3000..3008 (owned by the Env) or null, with its length.
const uint8_t* env_get_block(const Env* env, int32_t id, size_t* length = nullptr,
                             int32_t* error = nullptr);

/// The global Env that every subsystem consults: the application Env during the
/// application start-up, then the library Env. The slot does not own the Env; the
/// start-up that stores it keeps it alive until the exit routine releases it.
Env* global_env();
void set_global_env(Env* env);

}  // namespace owl

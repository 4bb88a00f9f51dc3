// Error codes: every failure is a negative OWLERR_* code, success is 0.
#pragma once

#include <cstdint>

namespace owl {

enum OwlError : int32_t {
  OWLERR_OK = 0,
  OWLERR_GENERIC = -1,
  OWLERR_NOMEM = -2,
  OWLERR_BADPARAM = -3,
  OWLERR_NO_FILE = -5,
  OWLERR_NO_KEYBITS = -6,
  OWLERR_BAD_HASHNUM = -10,
  OWLERR_BAD_CIPHERNUM = -15,
  OWLERR_BAD_KEYLEN = -16,
  OWLERR_SIZEADVISE = -20,
  OWLERR_CONFIG = -100,
  OWLERR_CONFIG_BADFUNC = -101,
  OWLERR_CONFIG_BADOPT = -102,
  OWLERR_STRING_NOT_FOUND = -105,
  OWLERR_STRING_NOT_IN_LANGUAGE = -106,
  OWLERR_KEY_ISLOCKED = -110,
  OWLERR_KEY_UNUNLOCKABLE = -111,
  OWLERR_SIG_ERROR = -120,
  OWLERR_ADDSIG_ERROR = -121,
  OWLERR_CANNOT_DECRYPT = -125,
  OWLERR_ADDESK_ERROR = -126,
  OWLERR_UNK_STRING2KEY = -127,
  OWLERR_BAD_STRING2KEY = -128,
  OWLERR_ESK_BADTYPE = -130,
  OWLERR_ESK_TOOSHORT = -131,
  OWLERR_ESK_TOOLONG = -132,
  OWLERR_ESK_BADVERSION = -133,
  OWLERR_ESK_BADALGORITHM = -134,
  OWLERR_ESK_BITSWRONG = -135,
  OWLERR_ESK_NOKEY = -136,
  OWLERR_ESK_NODECRYPT = -137,
  OWLERR_ESK_BADPASS = -138,
  OWLERR_SIG_BADTYPE = -140,
  OWLERR_SIG_TOOSHORT = -141,
  OWLERR_SIG_TOOLONG = -142,
  OWLERR_SIG_BADVERSION = -143,
  OWLERR_SIG_BADALGORITHM = -144,
  OWLERR_SIG_BITSWRONG = -145,
  OWLERR_SIG_NOKEY = -146,
  OWLERR_SIG_BADEXTRA = -147,
  OWLERR_NO_PUBKEY = -150,
  OWLERR_NO_SECKEY = -151,
  OWLERR_UNKNOWN_KEYID = -152,
  OWLERR_NO_RECOVERYKEY = -153,
  OWLERR_COMMIT_INVALID = -155,
  OWLERR_CANNOT_HASH = -156,
  OWLERR_UNBALANCED_SCOPE = -160,
  OWLERR_WRONG_SCOPE = -161,
  OWLERR_UI_INVALID = -165,
  OWLERR_CB_INVALID = -166,
  OWLERR_INTERRUPTED = -167,
  OWLERR_PUBKEY_TOOSMALL = -170,
  OWLERR_PUBKEY_TOOBIG = -171,
  OWLERR_PUBKEY_UNIMP = -172,
  OWLERR_RSA_CORRUPT = -175,
  OWLERR_PK_CORRUPT = -176,
  OWLERR_CMD_TOOBIG = -180,
  OWLERR_FIFO_READ = -181,
  OWLERR_VRFYSIG_WRITE = -185,
  OWLERR_VRFYSIG_BADANN = -186,
  OWLERR_ADDHDR_FLUSH = -190,
  OWLERR_JOIN_BADANN = -195,
  OWLERR_RANDSEED_TOOSMALL = -200,
  OWLERR_ENV_LOWPRI = -205,
  OWLERR_ENV_BADVAR = -206,
  OWLERR_CHARMAP_UNKNOWN = -210,
  OWLERR_FILE_PERMISSIONS = -213,
  OWLERR_FILE_WRITELOCKED = -214,
  OWLERR_FILE_BADOP = -215,
  OWLERR_FILE_OPFAIL = -216,
  OWLERR_IMMUTABLE = -217,
  OWLERR_PARSEASC_INCOMPLETE = -220,
  OWLERR_PARSEASC_BADINPUT = -221,
  OWLERR_FILEFIFO_SEEK = -230,
  OWLERR_FILEFIFO_WRITE = -231,
  OWLERR_FILEFIFO_READ = -232,
  OWLERR_FILEIO_BADPKT = -235,
  OWLERR_SYSTEM_OWLK = -240,
  OWLERR_UNKNOWN_ARGUMENT = -241,
  OWLERR_MISSING_ARGUMENT = -242,
  OWLERR_KEYIO_READING = -300,
  OWLERR_KEYIO_WRITING = -301,
  OWLERR_KEYIO_FTELL = -302,
  OWLERR_KEYIO_SEEKING = -303,
  OWLERR_KEYIO_OPENING = -304,
  OWLERR_KEYIO_CLOSING = -305,
  OWLERR_KEYIO_FLUSHING = -306,
  OWLERR_KEYIO_NOSPACE = -307,
  OWLERR_KEYIO_TOOBIG = -308,
  OWLERR_KEYIO_EOF = -310,
  OWLERR_KEYIO_BADPKT = -311,
  OWLERR_KEYIO_BADFILE = -312,
  OWLERR_TROUBLE_KEYSUBKEY = -318,
  OWLERR_TROUBLE_SIGSUBKEY = -319,
  OWLERR_TROUBLE_BADTRUST = -320,
  OWLERR_TROUBLE_UNKPKTBYTE = -321,
  OWLERR_TROUBLE_UNXSUBKEY = -322,
  OWLERR_TROUBLE_UNXNAME = -323,
  OWLERR_TROUBLE_UNXSIG = -324,
  OWLERR_TROUBLE_UNXUNK = -325,
  OWLERR_TROUBLE_UNXTRUST = -326,
  OWLERR_TROUBLE_KEY2BIG = -327,
  OWLERR_TROUBLE_SEC2BIG = -328,
  OWLERR_TROUBLE_NAME2BIG = -329,
  OWLERR_TROUBLE_SIG2BIG = -330,
  OWLERR_TROUBLE_UNK2BIG = -331,
  OWLERR_TROUBLE_DUPKEYID = -332,
  OWLERR_TROUBLE_DUPKEY = -333,
  OWLERR_TROUBLE_DUPSEC = -334,
  OWLERR_TROUBLE_DUPNAME = -335,
  OWLERR_TROUBLE_DUPSIG = -336,
  OWLERR_TROUBLE_DUPUNK = -337,
  OWLERR_TROUBLE_BAREKEY = -338,
  OWLERR_TROUBLE_VERSION_BUG_PREV = -339,
  OWLERR_TROUBLE_VERSION_BUG_CUR = -340,
  OWLERR_TROUBLE_OLDSEC = -341,
  OWLERR_TROUBLE_NEWSEC = -342,
  OWLERR_KEY_NO_RSA_ENCRYPT = -347,
  OWLERR_KEY_NO_RSA_DECRYPT = -348,
  OWLERR_KEY_NO_RSA = -349,
  OWLERR_KEY_LONG = -350,
  OWLERR_KEY_SHORT = -351,
  OWLERR_KEY_VERSION = -352,
  OWLERR_KEY_PKALG = -353,
  OWLERR_KEY_MODMPI = -354,
  OWLERR_KEY_EXPMPI = -355,
  OWLERR_KEY_MODEVEN = -356,
  OWLERR_KEY_EXPEVEN = -357,
  OWLERR_KEY_MPI = -358,
  OWLERR_KEY_UNSUPP = -359,
  OWLERR_SIG_LONG = -360,
  OWLERR_SIG_SHORT = -361,
  OWLERR_SIG_MPI = -362,
  OWLERR_SIG_PKALG = -363,
  OWLERR_SIG_EXTRALEN = -364,
  OWLERR_KEYDB_BADPASSPHRASE = -370,
  OWLERR_KEYDB_KEYDBREADONLY = -371,
  OWLERR_KEYDB_NEEDMOREBITS = -372,
  OWLERR_KEYDB_OBJECTREADONLY = -373,
  OWLERR_KEYDB_INVALIDPROPERTY = -374,
  OWLERR_KEYDB_BUFFERTOOSHORT = -375,
  OWLERR_KEYDB_CORRUPT = -376,
  OWLERR_KEYDB_VERSIONTOONEW = -377,
  OWLERR_KEYDB_IOERROR = -378,
  OWLERR_KEYDB_VALUETOOLONG = -379,
  OWLERR_KEYDB_DUPLICATE_CERT = -380,
  OWLERR_KEYDB_DUPLICATE_USERID = -381,
  OWLERR_KEYDB_CERTIFYINGKEY_DEAD = -382,
  OWLERR_KEYDB_OBJECT_DELETED = -383,
  OWLERR_KEYDB_ALREADY_REVOKED = -384,  // a revocation asked of a revoked key or signature
  OWLERR_KEYDB_KEY_EXPIRED = -385,      // a revocation asked of an expired key
  // Same text as OWLERR_SIG_BADVERSION; given a code of its own so lookup can reach it.
  OWLERR_SIG_VERSION = -365,

  // What a command could not do, each with an exit status of its own (256 + code: -255
  // ends the run with 1, -243 with 13; -249 stays free, its status 7 being the option
  // errors'). The command prints its own message first; the run then ends without a
  // further error report.
  OWLERR_NO_MATCH = -255,          // status 1: nothing matched the user ID or key named
  OWLERR_CANCELLED = -254,         // status 2: the user said no, or the input ended
  OWLERR_REFUSED = -253,           // status 3: the command refuses to do it
  OWLERR_TOO_MANY_MATCHES = -251,  // status 5: too many candidates to choose from

  // Encrypted messages: integrity protection and session keys.
  OWLERR_MDC_MISMATCH = -390,    // the modification detection code does not match
  OWLERR_MDC_MISSING = -391,     // integrity-protected data without its detection code
  OWLERR_NEEDS_MDC = -392,       // a 128-bit-block cipher in data without integrity protection
  OWLERR_SEIPD_VERSION = -393,   // integrity-protected data of an unknown version
  OWLERR_ESK_CHECKSUM = -394,    // a decrypted session key whose checksum or padding is wrong
  OWLERR_ESK_VERSION = -395,     // a session-key packet of an unknown version
};

/// True for the codes of what a command could not do (OWLERR_NO_MATCH and its group),
/// whose message the command printed itself.
bool is_command_outcome(int32_t code);

/// One row of the error table: code, identifier (the catalogue key) and English text.
struct ErrorRow {
  int32_t code;
  const char* identifier;
  const char* text;
};

/// One row of the library message table.
struct MessageRow {
  int32_t code;
  const char* text;
};

/// The error table in table order, ended by a row with code 0 and no identifier.
const ErrorRow* error_table();
/// The message table in table order, ended by a row (0, nullptr).
const MessageRow* message_table();

/// The first row whose code matches (at most 149 rows are examined), or nullptr.
const ErrorRow* find_error_row(int32_t code);

/// The identifier of a code ("OWLERR_NO_FILE"), or nullptr for a code not in the table.
const char* error_identifier(int32_t code);

/// The English text of a code; for a code not in the table "Unknown error code %+d" in one
/// static buffer that the next such call overwrites.
const char* error_text(int32_t code);

/// The text of a library message code; "Unknown msg code %+d" (static buffer) otherwise.
const char* message_text(int32_t code);

/// Library message codes sent to slot 0 of UiCallbacks.
enum OwlMessage : int32_t {
  OWLMSG_CONFIG_AMBIGUOUS_KEY = 1650,
  OWLMSG_CONFIG_UNKNOWN_KEYWORD = 1651,
  OWLMSG_CONFIG_UNTERMINATED_STRING = 1652,
  OWLMSG_CONFIG_MISSING_EQUALS = 1653,
  OWLMSG_CONFIG_BOOL_MISSING = 1654,
  OWLMSG_CONFIG_BOOL_BADARG = 1655,
  OWLMSG_CONFIG_INT_UNRECOGNIZED = 1656,
  OWLMSG_CONFIG_INT_MISSING = 1657,
  OWLMSG_CONFIG_INT_TOOHIGH = 1658,
  OWLMSG_CONFIG_INT_TOOLOW = 1659,
  OWLMSG_CONFIG_INT_INVALID = 1660,
  OWLMSG_CONFIG_STRING_TOOLONG = 1661,
  OWLMSG_CONFIG_STRING_INVALID = 1662,
  OWLMSG_CONFIG_CANNOT_OPEN = 1663,
  OWLMSG_CONFIG_LINE_TOOLONG = 1664,
  OWLMSG_CONFIG_BAD_CHARACTER = 1665,
  OWLMSG_CONFIG_HALTED = 1666,
  OWLMSG_CONFIG_ERRORS_DETECTED = 1667,
};

}  // namespace owl

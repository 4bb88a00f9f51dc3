/*
 * Turns numeric codes into fixed English strings by searching two constant tables, one for errors
 * and one for library messages. On the error side find_error_row does the only search, and both
 * the identifier and the text of a code come from the row it returns; message_text walks its own
 * table. Nothing has to be set up first and nothing is freed: a text found in a table is a string
 * literal, while an unknown code is formatted into a static buffer of the function called.
 */
#include "env/errors.h"

#include <cstdio>

namespace owl {

namespace {

// A new code needs an enumerator in errors.h and a row here above the end row; the numbers are
// written out, so the compiler does not check that the two agree. Rows need not follow numeric
// order: -365 stands after -385 and is still found. Two rows must not share a code, because the
// first would hide the second. The null identifier marks the end, not the code 0, which the first
// row has as well.
constexpr ErrorRow kErrorTable[] = {
    {0, "OWLERR_OK", "No errors"},
    {-1, "OWLERR_GENERIC", "Generic error (should be changed)"},
    {-2, "OWLERR_NOMEM", "Out of Memory"},
    {-3, "OWLERR_BADPARAM", "Invalid Parameter"},
    {-5, "OWLERR_NO_FILE", "Cannot open file"},
    {-6, "OWLERR_NO_KEYBITS", "Internal keyring bits exhausted"},
    {-10, "OWLERR_BAD_HASHNUM", "Unknown hash number"},
    {-15, "OWLERR_BAD_CIPHERNUM", "Unknown cipher number"},
    {-16, "OWLERR_BAD_KEYLEN", "Illegal key length for cipher"},
    {-20, "OWLERR_SIZEADVISE", "SizeAdvise promise not kept"},
    {-100, "OWLERR_CONFIG", "Error parsing configuration"},
    {-101, "OWLERR_CONFIG_BADFUNC", "Invalid configuration function"},
    {-102, "OWLERR_CONFIG_BADOPT", "Unknown configuration option"},
    {-105, "OWLERR_STRING_NOT_FOUND", "Requested string not found"},
    {-106, "OWLERR_STRING_NOT_IN_LANGUAGE", "Requested string not in language"},
    {-110, "OWLERR_KEY_ISLOCKED", "Key requires passphrase to unlock"},
    {-111, "OWLERR_KEY_UNUNLOCKABLE", "Key requires passphrase each time"},
    {-120, "OWLERR_SIG_ERROR", "Error while processing signature"},
    {-121, "OWLERR_ADDSIG_ERROR", "Cannot add signature"},
    {-125, "OWLERR_CANNOT_DECRYPT", "Cannot decrypt message"},
    {-126, "OWLERR_ADDESK_ERROR", "Cannot add encrypted session key"},
    {-127, "OWLERR_UNK_STRING2KEY", "Don't know how to convert pass phrase to key"},
    {-128, "OWLERR_BAD_STRING2KEY", "Invalid conversion from pass phrase to key"},
    {-130, "OWLERR_ESK_BADTYPE", "Unknown encrypted session key type"},
    {-131, "OWLERR_ESK_TOOSHORT", "Encrypted session key too short"},
    {-132, "OWLERR_ESK_TOOLONG", "Encrypted session key too long"},
    {-133, "OWLERR_ESK_BADVERSION", "Encrypted session key version unknown"},
    {-134, "OWLERR_ESK_BADALGORITHM", "Encrypted session key algorithm unknown"},
    {-135, "OWLERR_ESK_BITSWRONG", "Wrong number of bits in ESK"},
    {-136, "OWLERR_ESK_NOKEY", "Can't find key to decrypt session key"},
    {-137, "OWLERR_ESK_NODECRYPT", "Can't decrypt this session key"},
    {-138, "OWLERR_ESK_BADPASS", "Passphrase incorrect"},
    {-140, "OWLERR_SIG_BADTYPE", "Unknown signature type"},
    {-141, "OWLERR_SIG_TOOSHORT", "Signature too short"},
    {-142, "OWLERR_SIG_TOOLONG", "Signature too long"},
    {-143, "OWLERR_SIG_BADVERSION", "Signature version unknown"},
    {-144, "OWLERR_SIG_BADALGORITHM", "Signature algorithm unknown"},
    {-145, "OWLERR_SIG_BITSWRONG", "Wrong number of bits in signature"},
    {-146, "OWLERR_SIG_NOKEY", "Can't find necessary key to check sig"},
    {-147, "OWLERR_SIG_BADEXTRA", "Invalid Extra Data for Signature"},
    {-150, "OWLERR_NO_PUBKEY", "No public key found"},
    {-151, "OWLERR_NO_SECKEY", "No secret key found"},
    {-152, "OWLERR_UNKNOWN_KEYID", "No matching keyid found"},
    {-153, "OWLERR_NO_RECOVERYKEY", "Requested message recovery key not found"},
    {-155, "OWLERR_COMMIT_INVALID", "Invalid commit response"},
    {-156, "OWLERR_CANNOT_HASH", "Cannot hash message"},
    {-160, "OWLERR_UNBALANCED_SCOPE", "Unbalanced scope"},
    {-161, "OWLERR_WRONG_SCOPE", "Data sent in wrong scope"},
    {-165, "OWLERR_UI_INVALID", "Invalid UI Callback Object"},
    {-166, "OWLERR_CB_INVALID", "Invalid Parser Callback"},
    {-167, "OWLERR_INTERRUPTED", "Interrupted encrypt/decrypt operation"},
    {-170, "OWLERR_PUBKEY_TOOSMALL", "Public Key too small for data"},
    {-171, "OWLERR_PUBKEY_TOOBIG", "Public key is too big for this version"},
    {-172, "OWLERR_PUBKEY_UNIMP", "Unimplemented public key operation"},
    {-175, "OWLERR_RSA_CORRUPT", "Corrupt data decrypting RSA block"},
    {-176, "OWLERR_PK_CORRUPT", "Corrupt data decrypting public key block"},
    {-180, "OWLERR_CMD_TOOBIG", "Command to Buffer too big"},
    {-181, "OWLERR_FIFO_READ", "Incomplete read from Fifo"},
    {-185, "OWLERR_VRFYSIG_WRITE", "Data illegally written into signature pipe"},
    {-186, "OWLERR_VRFYSIG_BADANN", "Invalid annotation to signature verifier"},
    {-190, "OWLERR_ADDHDR_FLUSH", "Cannot flush buffer until size is known"},
    {-195, "OWLERR_JOIN_BADANN", "Invalid annotation to join module"},
    {-200, "OWLERR_RANDSEED_TOOSMALL", "Not enough data in randseed file"},
    {-205, "OWLERR_ENV_LOWPRI", "Env Var not set: priority too low"},
    {-206, "OWLERR_ENV_BADVAR", "Invalid environment variable"},
    {-210, "OWLERR_CHARMAP_UNKNOWN", "Unknown Charset"},
    {-213, "OWLERR_FILE_PERMISSIONS", "Unsufficient file permissions"},
    {-214, "OWLERR_FILE_WRITELOCKED", "File already open for writing"},
    {-215, "OWLERR_FILE_BADOP", "Invalid OwlFile Operation"},
    {-216, "OWLERR_FILE_OPFAIL", "OwlFile Operation Failed"},
    {-217, "OWLERR_IMMUTABLE", "Attempt to change an immutable object"},
    {-220, "OWLERR_PARSEASC_INCOMPLETE", "Ascii Armor Input Incomplete"},
    {-221, "OWLERR_PARSEASC_BADINPUT", "OWL text input is corrupted"},
    {-230, "OWLERR_FILEFIFO_SEEK", "Temp-File Seek Error"},
    {-231, "OWLERR_FILEFIFO_WRITE", "Temp-File Write Error"},
    {-232, "OWLERR_FILEFIFO_READ", "Temp-File Read Error"},
    {-235, "OWLERR_FILEIO_BADPKT", "Corrupted or bad packet in OWL data file"},
    {-240, "OWLERR_SYSTEM_OWLK", "Error Executing OWLK Program"},
    {-241, "OWLERR_UNKNOWN_ARGUMENT", "Unknown argument"},
    {-242, "OWLERR_MISSING_ARGUMENT", "Missing argument"},
    {-300, "OWLERR_KEYIO_READING", "I/O error reading keyring"},
    {-301, "OWLERR_KEYIO_WRITING", "I/O error writing keyring"},
    {-302, "OWLERR_KEYIO_FTELL", "I/O error finding keyring position"},
    {-303, "OWLERR_KEYIO_SEEKING", "I/O error seeking keyring"},
    {-304, "OWLERR_KEYIO_OPENING", "I/O error opening keyring"},
    {-305, "OWLERR_KEYIO_CLOSING", "I/O error closing keyring"},
    {-306, "OWLERR_KEYIO_FLUSHING", "I/O error flushing keyring"},
    {-307, "OWLERR_KEYIO_NOSPACE", "No space left on the disk for the keyring"},
    {-308, "OWLERR_KEYIO_TOOBIG", "The keyring would exceed the file size limit"},
    {-310, "OWLERR_KEYIO_EOF", "Unexpected EOF fetching key packet"},
    {-311, "OWLERR_KEYIO_BADPKT", "Bad data found where key packet expected"},
    {-312, "OWLERR_KEYIO_BADFILE", "Not a keyring file"},
    {-318, "OWLERR_TROUBLE_KEYSUBKEY", "Key matches subkey"},
    {-319, "OWLERR_TROUBLE_SIGSUBKEY", "Signature by subkey"},
    {-320, "OWLERR_TROUBLE_BADTRUST", "Trust packet malformed"},
    {-321, "OWLERR_TROUBLE_UNKPKTBYTE", "Unknown packet byte in keyring"},
    {-322, "OWLERR_TROUBLE_UNXSUBKEY", "Unexpected subkey (before key)"},
    {-323, "OWLERR_TROUBLE_UNXNAME", "Unexpected name (before key)"},
    {-324, "OWLERR_TROUBLE_UNXSIG", "Unexpected sig (before key)"},
    {-325, "OWLERR_TROUBLE_UNXUNK", "Packet of unknown type in unexpected location (before key)"},
    {-326, "OWLERR_TROUBLE_UNXTRUST", "Unexpected trust packet"},
    {-327, "OWLERR_TROUBLE_KEY2BIG", "Key grossly oversized"},
    {-328, "OWLERR_TROUBLE_SEC2BIG", "Secret key grossly oversized"},
    {-329, "OWLERR_TROUBLE_NAME2BIG", "Name grossly oversized"},
    {-330, "OWLERR_TROUBLE_SIG2BIG", "Sig grossly oversized"},
    {-331, "OWLERR_TROUBLE_UNK2BIG", "Packet of unknown type too large to handle"},
    {-332, "OWLERR_TROUBLE_DUPKEYID", "Duplicate KeyID, different keys"},
    {-333, "OWLERR_TROUBLE_DUPKEY", "Duplicate key (in same keyring)"},
    {-334, "OWLERR_TROUBLE_DUPSEC", "Duplicate secret (in same keyring)"},
    {-335, "OWLERR_TROUBLE_DUPNAME", "Duplicate name (in same keyring)"},
    {-336, "OWLERR_TROUBLE_DUPSIG", "Duplicate signature (in same keyring)"},
    {-337, "OWLERR_TROUBLE_DUPUNK", "Duplicate unknown \"thing\" in keyring"},
    {-338, "OWLERR_TROUBLE_BAREKEY", "Key found with no names"},
    {-339, "OWLERR_TROUBLE_VERSION_BUG_PREV", "Bug introduced by legal_kludge"},
    {-340, "OWLERR_TROUBLE_VERSION_BUG_CUR", "Bug introduced by legal_kludge"},
    {-341, "OWLERR_TROUBLE_OLDSEC", "Passphrase is out of date"},
    {-342, "OWLERR_TROUBLE_NEWSEC", "Passphrase is newer than another"},
    {-347, "OWLERR_KEY_NO_RSA_ENCRYPT", "No RSA Encryption/Signature support"},
    {-348, "OWLERR_KEY_NO_RSA_DECRYPT", "No RSA Decryption/Verification support"},
    {-349, "OWLERR_KEY_NO_RSA", "No RSA key support"},
    {-350, "OWLERR_KEY_LONG", "Key packet has trailing junk"},
    {-351, "OWLERR_KEY_SHORT", "Key packet truncated"},
    {-352, "OWLERR_KEY_VERSION", "Key version unknown"},
    {-353, "OWLERR_KEY_PKALG", "Key algorithm unknown"},
    {-354, "OWLERR_KEY_MODMPI", "Key modulus mis-formatted"},
    {-355, "OWLERR_KEY_EXPMPI", "Key exponent mis-formatted"},
    {-356, "OWLERR_KEY_MODEVEN", "RSA public modulus is even"},
    {-357, "OWLERR_KEY_EXPEVEN", "RSA public exponent is even"},
    {-358, "OWLERR_KEY_MPI", "Key component mis-formatted"},
    {-359, "OWLERR_KEY_UNSUPP", "Key is not supported by this version of OWL"},
    {-360, "OWLERR_SIG_LONG", "Signature packet has trailing junk"},
    {-361, "OWLERR_SIG_SHORT", "Signature truncated"},
    {-362, "OWLERR_SIG_MPI", "Signature integer mis-formatted"},
    {-363, "OWLERR_SIG_PKALG", "Signature algorithm unknown"},
    {-364, "OWLERR_SIG_EXTRALEN", "Bad signature extra material (not 5)"},
    {-370, "OWLERR_KEYDB_BADPASSPHRASE", "Bad passphrase"},
    {-371, "OWLERR_KEYDB_KEYDBREADONLY", "Key database is read-only"},
    {-372, "OWLERR_KEYDB_NEEDMOREBITS", "Insufficient random bits"},
    {-373, "OWLERR_KEYDB_OBJECTREADONLY", "Object is read-only"},
    {-374, "OWLERR_KEYDB_INVALIDPROPERTY", "Invalid property name"},
    {-375, "OWLERR_KEYDB_BUFFERTOOSHORT", "Buffer too short"},
    {-376, "OWLERR_KEYDB_CORRUPT", "Key database is corrupt"},
    {-377, "OWLERR_KEYDB_VERSIONTOONEW", "Data is too new to be read by this version"},
    {-378, "OWLERR_KEYDB_IOERROR", "Input/output error"},
    {-379, "OWLERR_KEYDB_VALUETOOLONG", "Value too long"},
    {-380, "OWLERR_KEYDB_DUPLICATE_CERT", "Duplicate certification"},
    {-381, "OWLERR_KEYDB_DUPLICATE_USERID", "Duplicate UserID"},
    {-382, "OWLERR_KEYDB_CERTIFYINGKEY_DEAD", "Certifying key no longer valid"},
    {-383, "OWLERR_KEYDB_OBJECT_DELETED", "Object has been deleted"},
    {-384, "OWLERR_KEYDB_ALREADY_REVOKED", "Already revoked"},
    {-385, "OWLERR_KEYDB_KEY_EXPIRED", "Key has expired"},
    {-365, "OWLERR_SIG_VERSION", "Signature version unknown"},
    {-255, "OWLERR_NO_MATCH", "No matching key found"},
    {-254, "OWLERR_CANCELLED", "Cancelled by the user"},
    {-253, "OWLERR_REFUSED", "Refused"},
    {-251, "OWLERR_TOO_MANY_MATCHES", "Too many matching keys"},
    {-390, "OWLERR_MDC_MISMATCH", "Modification detection code does not match: the message was changed"},
    {-391, "OWLERR_MDC_MISSING", "Integrity-protected data ends without its modification detection code"},
    {-392, "OWLERR_NEEDS_MDC", "This cipher is refused for data without integrity protection"},
    {-393, "OWLERR_SEIPD_VERSION", "Integrity-protected data of an unknown version"},
    {-394, "OWLERR_ESK_CHECKSUM", "Session key does not check: wrong key or damaged message"},
    {-395, "OWLERR_ESK_VERSION", "Session key packet of an unknown version"},
    {0, nullptr, nullptr},
};

// Texts with conversions are printf formats that message_text hands out unfilled, so their
// conversions and the order of these must keep matching what callers pass. %.*s takes two
// arguments, an int length and then a pointer, and so can print a word that has no terminator.
// Code 1653, for example, has two conversions but needs three arguments: an unsigned line number,
// a length and a pointer.
constexpr MessageRow kMessageTable[] = {
    {0, ""},
    {1000, "Error getting public key"},
    {1050, "Signature by unknown keyid: %.*s"},
    {1051, "Signature check got an error"},
    {1052, "Signature verification unsuccessful"},
    {1053, "Error adding Sig"},
    {1054, "None of the signatures were understood; can't check"},
    {1055, "unknown hash: unable to verify signature"},
    {1056, "No signatures to check"},
    {1100, "This message is encrypted with a pass phrase"},
    {1150, "Unbalanced Scope"},
    {1200, "No public key available"},
    {1201, "No secret key available"},
    {1250, "Invalid response from commit: %d"},
    {1300, "Decryption unsuccessful"},
    {1301, "Error adding ESK"},
    {1302, "Bad ESK Type... skipping"},
    {1303, "Passphrase incorrect.  Try Again."},
    {1350, "Separate signature unsuccessful"},
    {1351, "This signature applies to another message"},
    {1400, "Annotate returned an error"},
    {1450, "This message is public key encrypted using pke type %d"},
    {1500, "Try again"},
    {1550, "Cannot create Dev Null Module"},
    {1600, "Failed to allocate hash buffer"},
    {1601, "unable to clone hash; bailing"},
    {1650, "line %u: ambigious key %.*s, matches %s and %s."},
    {1651, "line %u: unknown keyword %.*s"},
    {1652, "line %u: unterminated string %.*s"},
    {1653, "line %u: Missing '=' after %.*s"},
    {1654, "line %u: Missing argument to boolean option %.*s"},
    {1655, "line %u: Unrecognized argument to boolean option %.*s: %.*s"},
    {1656, "line %u: Unrecognized argument to integer option %.*s: %.*s"},
    {1657, "line %u: Missing argument to integer option %.*s"},
    {1658, "line %u: Argument to %.*s is too high: %d, max %d"},
    {1659, "line %u: Argument to %.*s is too low: %d, min %d"},
    {1660, "line %u: Invalid argument to integer option %.*s: %.*s"},
    {1661, "line %u: Argument to %.*s is too long %d"},
    {1662, "line %u: Invalid argument to string option %.*s: %.*s"},
    {1663, "Cannot open configuration file %s"},
    {1664, "line %u: Line too long %s"},
    {1665, "line %u: Bad Character\n%s\nOffset %d"},
    {1666, "Processing halted after %d errors"},
    {1667, "%d error(s) detected"},
    {0, nullptr},
};

// The first 149 rows are the classic table; the codes added after it are reached too.
constexpr int kMaxErrorRows = 256;
// Equals the number of rows in kMessageTable, end row included, so it has to grow with the table.
// With two more messages the last one would stand at index 45, would not be compared, and would
// come out as "Unknown msg code".
constexpr int kMaxMessageRows = 45;

}  // namespace

// Hands out the array itself without its length, so a caller walks it until identifier is nullptr;
// stopping at code 0 would end the walk on the first row. A row from find_error_row minus this
// pointer is that row's index.
const ErrorRow* error_table() { return kErrorTable; }
// The walk here ends at a null text. The first row also has code 0, but its text is an empty
// string, which is not the end mark.
const MessageRow* message_table() { return kMessageTable; }

// Both error_identifier and error_text rely on this search, so they agree on which codes are
// known. The first match in table order wins: 0 gives the OWLERR_OK row at index 0, while -4,
// which has no row, gives nullptr after every row has been compared. The row is part of the
// constant table and stays valid for the whole run.
const ErrorRow* find_error_row(int32_t code) {
  // The end row is recognised before its code is compared, so its 0 cannot match. It also keeps
  // the loop inside the array: it stands at index 162, well below the cap of 256, so without it
  // the index would run past the table. Rows beyond the cap would not be reached.
  for (int i = 0; i < kMaxErrorRows && kErrorTable[i].identifier != nullptr; ++i) {
    if (kErrorTable[i].code == code) return &kErrorTable[i];
  }
  return nullptr;
}

// Code 0 gives "OWLERR_OK", so a non-null result means that the code is known, not that something
// failed. Test for nullptr before printing the result or making a std::string of it.
const char* error_identifier(int32_t code) {
  const ErrorRow* row = find_error_row(code);
  return row ? row->identifier : nullptr;
}

// Some codes share a text, such as -143 and -365 with "Signature version unknown", so a text does
// not lead back to one code; use the identifier where the exact code matters.
const char* error_text(int32_t code) {
  // Room for any 32-bit code: the fixed words take 19 characters, a sign and ten digits at most
  // 11, and the terminator one, which makes 31 of 48 bytes. Two unknown codes looked up for one
  // printf call would both show the number formatted last.
  static char buffer[48];
  if (const ErrorRow* row = find_error_row(code)) return row->text;
  // The plus flag also writes the sign of positive codes: 7 becomes "Unknown error code +7".
  std::snprintf(buffer, sizeof buffer, "Unknown error code %+d", code);
  return buffer;
}

// Searches its table directly and returns the text as stored, without filling in arguments. The
// text made for an unknown code holds no percent sign, so when it is used as a printf format,
// arguments meant for another message are simply ignored.
const char* message_text(int32_t code) {
  // Separate from the buffer in error_text, so an unknown error code and an unknown message code
  // can be shown together.
  static char buffer[48];
  // The end row (0, none) has the empty text; it is found like any other row.
  for (int i = 0; i < kMaxMessageRows; ++i) {
    // Code 0 already matches the first row, whose text is empty; the null test keeps the result a
    // usable string if the end row should ever be the one that matches.
    if (kMessageTable[i].code == code) return kMessageTable[i].text ? kMessageTable[i].text : "";
    // Comes after the comparison, unlike the end test in find_error_row, so the end row is
    // compared too. Code 1002, for example, matches nothing, stops here and goes on to the
    // formatted text.
    if (kMessageTable[i].text == nullptr) break;
  }
  std::snprintf(buffer, sizeof buffer, "Unknown msg code %+d", code);
  return buffer;
}

// The codes are named one by one because a range from -255 to -251 would also take in -252, which
// has no enumerator. A new code of this group has to be added here as well as to the enumeration
// and the table, or it counts as an ordinary error.
bool is_command_outcome(int32_t code) {
  return code == OWLERR_NO_MATCH || code == OWLERR_CANCELLED || code == OWLERR_REFUSED ||
         code == OWLERR_TOO_MANY_MATCHES;
}

}  // namespace owl

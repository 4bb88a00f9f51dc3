// Key import: the key packets found in a key file or a buffer (binary packets, or ASCII
// armor among other text) offered as a read-only, untrusted key database, and the merge
// of imported keys into a database with an account of what each brought.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "env/result.h"
#include "env/secure_mem.h"
#include "keydb/byte_source.h"
#include "keydb/key_db.h"

namespace owl {

struct Env;

/// What compressed data in one input inflates to is capped, so that a hostile file (a
/// compression bomb) cannot grow without bound. Key data read as it stands, armored or
/// binary, is not: a key file may be of any size.
inline constexpr size_t kMaxImportKeyData = size_t{64} << 20;
/// Compressed data inside compressed data is opened this deep at most (the packets of the
/// input itself take the first of the message parser's eight levels).
inline constexpr int kMaxImportNesting = 7;

/// What was left out of an input, and why.
struct ImportNotice {
  enum Kind {
    kDamagedBlock,        // an armored block with a bad line or a checksum that does not
                          // match: none of its key data is read (detail: the annotation)
    kUnknownCompression,  // compressed data of an algorithm we lack (detail: its number);
                          // skipped, the rest of the input is read
    kTooDeep,             // compressed data nested deeper than kMaxImportNesting; skipped
    kTooBig,              // compressed data inflating past kMaxImportKeyData: reading stopped at the
                          // compressed packet that did it; the keys before it count
    kBadCompression,      // compressed data that does not inflate (or holds damage):
                          // reading stopped at it; the keys before it count
  };
  Kind kind;
  unsigned block;  // the armored block (from 1), or 0 outside armor
  int detail;
};
/// Told of each thing an input left out (once per input, after reading it).
using ImportDropNotice = std::function<void(const ImportNotice&)>;

/// The key packet bytes found in input: a binary packet stream as it is, or the key data
/// of the armored blocks in text. Compressed data inflating past kMaxImportKeyData stops
/// the reading at the outermost compressed packet open, with a kTooBig notice: the key
/// data before it is returned. An input without key data gives an empty buffer. env
/// gives the settings of the armor and message parsers; null is refused
/// (OWLERR_BADPARAM).
Result<SecureBytes> collect_key_data(std::span<const uint8_t> input, const Env* env,
                                     const ImportDropNotice& dropped = {});

/// The key data of a key file, which is read in chunks and never whole: in bytes, or,
/// for a regular file that is plain key packets from end to end (binary, outside armor
/// and compression), the file itself (in_place, bytes empty), whose keys are then read
/// in place. A file that is not regular (a pipe) is read whole, within kMaxImportFile
/// (OWLERR_KEYDB_VALUETOOLONG beyond). A failed read gives OWLERR_KEYIO_READING, a
/// regular file changed by another program while it was read OWLERR_KEYDB_IOERROR.
/// With spool_dir, key data of a megabyte or more that holds no secret key (armored or
/// compressed public keys) is written to an unnamed file there (spooled) instead of
/// memory, and read from it in place; when that fails it is held in bytes after all.
struct KeyFileData {
  SecureBytes bytes;
  bool in_place = false;
  std::unique_ptr<KeyFileSource> spooled;
};
Result<KeyFileData> collect_key_file_data(KeyFileSource& file, const Env* env, const ImportDropNotice& dropped = {},
                                          std::string_view spool_dir = {});

/// A read-only, untrusted database over the key data of input (the database keeps its own
/// copy). Input holding no key gives OWLERR_KEYIO_BADFILE.
Result<Ref<KeySet>> import_key_buffer(RingPool& pool, std::span<const uint8_t> input,
                                      const Env* env, const ImportDropNotice& dropped = {});
/// What a key file holds: its keys (null when it holds none) and the revocation
/// certificates in front of them (key revocations, class 0x20, standing alone as peers
/// issue them: whole signature packets).
struct ImportedKeys {
  Ref<KeySet> keys;
  std::vector<SecureBytes> revocations;
};
/// The keys and revocation certificates of input; OWLERR_KEYIO_BADFILE when it holds
/// neither.
Result<ImportedKeys> import_key_data(RingPool& pool, std::span<const uint8_t> input, const Env* env,
                                     const ImportDropNotice& dropped = {});
/// The same for the key file at path, read in chunks (see collect_key_file_data, also for
/// spool_dir):
/// OWLERR_NO_FILE, OWLERR_FILE_PERMISSIONS or OWLERR_KEYIO_READING when it cannot be
/// opened or read, OWLERR_KEYDB_VALUETOOLONG for a pipe above kMaxImportFile.
Result<ImportedKeys> import_key_file_data(RingPool& pool, std::string_view path, const Env* env,
                                          const ImportDropNotice& dropped = {}, std::string_view spool_dir = {});

/// Verifies ahead, on every core, the signatures that asking for the state of keys' keys
/// (validity, revocation, as a listing does) would verify one key at a time: those of
/// each key whose state is not known yet, in its own database, with the same results.
/// Advisory: what it cannot do is left to those questions.
void import_verify_ahead(KeySet* keys);

enum class RevocationApplied {
  kApplied,       // verified and added under the key it revokes
  kAlreadyThere,  // the key carried it already
  kNoKey,         // dest has no key of its issuer: nothing was kept
  kBadSignature,  // it does not verify over that key: nothing was kept
};
struct RevocationOutcome {
  RevocationApplied what = RevocationApplied::kNoKey;
  KeyHandle* key = nullptr;  // the key of dest it revokes, when found
  std::array<uint8_t, 8> issuer{};  // its key ID, as the certificate names it
};
/// Applies a revocation certificate (one signature packet of class 0x20) to the key of
/// dest that issued it (found by the issuer key ID, or the issuer fingerprint's): the
/// signature is verified over that key first, then added under the key itself (never
/// under a subkey). OWLERR_SIG_BADTYPE for a packet that is not a key revocation.
Result<RevocationOutcome> apply_revocation_certificate(KeySet* dest, std::span<const uint8_t> packet);

/// The same for the file at path, read in chunks (OWLERR_NO_FILE when it cannot be
/// read, OWLERR_KEYDB_VALUETOOLONG for a pipe above kMaxImportFile).
Result<Ref<KeySet>> import_key_file(RingPool& pool, std::string_view path, const Env* env,
                                    const ImportDropNotice& dropped = {});

/// What an imported key brought to a key already in the database.
struct KeyMergeReport {
  KeyHandle* key = nullptr;  // in the destination database
  size_t user_ids = 0;
  size_t subkeys = 0;
  size_t signatures = 0;     // certifications and bindings
  size_t revocations = 0;    // key, subkey and certification revocations
  size_t secrets = 0;
  bool anything() const { return user_ids + subkeys + signatures + revocations + secrets > 0; }
};

struct MergeSummary {
  size_t new_keys = 0;
  /// One entry per imported key that was already present, in the order of src's keys.
  std::vector<KeyMergeReport> merged;
};

/// Adds every key of src to dest's database (as keydb_add_keys: objects already there
/// are kept once, nothing is lost) and tells what was new.
[[nodiscard]] int import_add_keys(KeySet* dest, KeySet* src, MergeSummary* summary);

}  // namespace owl

// The key report of the list and check commands, and its pieces, which the add, edit and
// selection dialogues also use: a block per key (key line, fingerprints, subkeys, user IDs
// and, in the long and check forms, the signatures on each user ID), the key count, and
// in the check form the trust table. All of it is fixed-column text printed at the
// primary level without catalogue lookup; the pieces append to a std::string so that a
// listing can be built in memory and written at once.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "keydb/key_db.h"

namespace owl {

/// Report modes.
enum ReportMode : int {
  kReportShort = 0,  // keys, subkeys, user IDs
  kReportLong = 2,   // also fingerprints and the signatures of every user ID
  kReportChecks = 3, // long form with check marks (no command uses it alone)
  kReportCheck = 4,  // signatures with check marks, then the trust table
};

/// The block of one key (without the blank line that follows it in a listing).
void print_key_block(std::string& out, KeyHandle* key, int mode);
/// One signature line; show_checks adds the "!" / "*" marks of a verification.
void print_signature_line(std::string& out, CertHandle* cert, bool show_checks);
/// The signature lines of a user ID (marks in modes 3 and 4).
void print_user_id_signatures(std::string& out, UserIdHandle* name, int mode);
/// "%6u bits, Key ID XXXXXXXX, created YYYY-MM-DD\n" (no date when the time is 0).
void print_key_summary(std::string& out, KeyHandle* key);
/// The trust table of the check report (its header and one entry per key).
void print_trust_table(std::string& out, std::span<KeyHandle* const> keys);

/// Called with the text built so far when it has grown large; it writes the text out and
/// clears it.
using ReportFlush = std::function<void(std::string&)>;

/// The whole report for keys in the order given: "Key ring:" line when ring_name is
/// given, header, key blocks, then the trust table (mode 4) or the key count. Appends to
/// out, calling flush (when set) whenever the text has grown large.
void report_keys(std::string& out, std::span<KeyHandle* const> keys, const char* ring_name,
                 int mode, const ReportFlush& flush = {});
/// The same report printed at the primary level, in pieces.
void print_report(std::span<KeyHandle* const> keys, const char* ring_name, int mode);
/// The report of a KeyList, or, when list is null, of set unordered (a list is made and
/// released). Returns 0, or the code of a list that cannot be made.
[[nodiscard]] int list_keys(KeyList* list, KeySet* set, const char* ring_name, int mode);

}  // namespace owl

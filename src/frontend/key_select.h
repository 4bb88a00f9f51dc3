// Naming keys on the command line: user-ID fragments and "0x" key IDs turned into key
// sets, the dialogue that picks one key, user ID or signature among the matches, and the
// choice of the signing key for -u.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "env/result.h"
#include "keydb/key_db.h"

namespace owl {

/// The keys of db (a whole-database set) that match text: a key ID for "0x" and hex
/// digits (the last 4 or 8 bytes of the key ID), else a user ID that holds text, ASCII
/// case ignored. Fails (OWLERR_BADPARAM) for a text that is not a valid key-ID form or
/// longer than 256 bytes.
Result<Ref<KeySet>> match_keys(KeySet* db, std::string_view text);

/// The keys named by command arguments.
class ArgumentKeys {
 public:
  /// No arguments: every key of db when all_when_none, else none. With union_all, the keys
  /// matching any argument; otherwise those matching the first. An argument that is no
  /// valid key text matches nothing.
  static Result<ArgumentKeys> make(std::span<const char* const> args, KeySet* db,
                                   bool all_when_none, bool union_all);

  bool empty() const;
  bool contains(const KeyHandle* key) const;
  /// The arguments that named no key (in the order given).
  const std::vector<const char*>& unmatched() const { return unmatched_; }
  /// The keys in order; OWLERR_NOMEM and the like when no list can be made.
  Result<std::vector<KeyHandle*>> ordered(KeyOrder order) const;

 private:
  KeySet* db_ = nullptr;
  std::vector<Ref<KeySet>> sets_;
  std::vector<const char*> unmatched_;
};

/// Says of each argument of keys that named no key that it did not (NO_KEY_FOR_ARGUMENT
/// at the error level); true when there was one.
bool report_unmatched(const ArgumentKeys& keys);

/// Builds the keys of the arguments into out; returns whether there is any.
bool keys_for_arguments(std::span<const char* const> args, KeySet* db, bool all_when_none,
                        bool union_all, ArgumentKeys& out);

/// What select_object picks.
enum SelectKind : int { kSelectKey = 1, kSelectUserId = 2, kSelectSignature = 3 };

/// The selection dialogue: matches the first argument (asking for one, A_USERID_IS_REQUIRED,
/// when there is none), then lets the user choose a key, for kinds 2 and 3 a user ID of
/// it, for kind 3 a signature on that user ID. *position is left on the chosen object.
/// Returns 0 when something was chosen; otherwise, after the level's "none selected"
/// message, OWLERR_NO_MATCH when nothing matched or a level had no candidate,
/// OWLERR_TOO_MANY_MATCHES when a level had too many, OWLERR_CANCELLED when the input
/// ended before a choice, or the code of a list that could not be made.
[[nodiscard]] int32_t select_object(std::span<const char* const> args, KeySet* db, int kind,
                                    std::string_view prompt, Ref<KeyIter>* position);

/// The signing key for -u among the keys matching text (every key when text is empty)
/// that have a secret and can sign, chosen with the dialogue under the heading prompt.
/// 0 and *key on success; -1 for an invalid text, -2 when no list can be made, else the
/// choice's result when nothing was chosen (0, or -1 for too many).
int select_signing_key(std::string_view text, KeySet* db, KeyHandle** key,
                       std::string_view prompt);

/// Shows the object at position at level: "\n", then a signature line with check marks,
/// a user ID with its signature lines, or a key block in the short form.
void show_selected(const KeyIter* position, int level);

}  // namespace owl

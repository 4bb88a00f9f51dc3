// The names of the files kept beside a keyring, and the points of a commit at which a
// test can make it fail or end the process.
//
// A commit writes the new contents to a temporary file created beside the keyring
// (".pg0", or ".pg1" and on when that name is taken), flushes and syncs it, keeps the old
// contents as the ".bak" backup by a hard link (a synced copy where links are refused),
// moves the temporary file onto the keyring's name with one rename and syncs the
// directory. Whenever the process stops, the keyring's name holds the old contents or
// the new ones; a temporary file left by a run that was killed is removed by the next
// writer's opening or commit (which holds the keyring's lock, so no other run can be
// writing it). A rewrite that leaves out packets the reader could not use first keeps
// the file as a numbered backup (".bak.1", ".bak.2", ...; the newest five stay). Keyrings
// committed as one are tied together by a commit record ("<stem>.cmt", see
// commit_keyrings_as_one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace owl {

/// What the names of a keyring's backup, temporary and lock files are made from: the
/// keyring's name without its extension, or the whole name when its extension is one of
/// theirs (".bak", ".lck", ".cmt", ".pg" and a character), so that none of them is the
/// keyring.
std::string keyring_helper_stem(std::string_view keyring_path);
/// The keyring's helper stem with ".bak". (A keyring opened while another open keyring
/// already has that backup name, keys.skr beside keys.pkr, takes its whole name with
/// ".bak" instead, so that each keeps its own backup.)
std::string keyring_backup_path(std::string_view keyring_path);
/// The keyring's helper stem with ".pg" and the character c.
std::string keyring_temp_path(std::string_view keyring_path, char c);

enum class CommitStep : uint8_t {
  temp_created,     // the temporary file exists, nothing written yet
  packet_written,   // count packets written to the temporary file (buffered)
  temp_synced,      // the temporary file is complete and synced
  backup_removed,   // the old backup is gone
  linking_backup,   // about to link the backup: a negative result stands for a file
                    // system that refuses hard links (the backup is then copied)
  backup_made,      // the backup holds the old contents
  renamed,          // the keyring's name holds the new contents (for keyrings committed
                    // as one: after each rename)
  directory_synced, // the rename is durable
  record_written,   // keyrings committed as one: a commit record is durable (one step
                    // per keyring, before any rename)
  record_removed    // keyrings committed as one: the records are gone
};

// The commit hook, told of each step, is part of the ring pool's context
// (keydb_context.h).

class KeyDbBackend;
struct KeyDbContext;
/// Commits keyring-file backends as one (a union's public and secret keyrings): every
/// temporary file is written and synced and every backup made, then a commit record
/// naming them is made durable beside each keyring, then the renames, the directory syncs
/// and the records' removal. After a failure or a crash at any point the keyrings are all
/// the old ones or, once the records exist, all the new ones (an opening that finds a
/// record completes the commit, or a reader reads it as completed). Every member must be
/// a keyring-file backend over the pool whose context is given (its notices and hooks).
[[nodiscard]] int commit_keyrings_as_one(const KeyDbContext& context,
                                         std::span<KeyDbBackend* const> rings);

}  // namespace owl

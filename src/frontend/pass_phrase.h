// Pass phrases for the secrets of one's own keys: asked for naming the key (its primary
// user ID and key ID), tried on the secret, and asked again while wrong, up to three
// times in all, on a terminal or from a pipe. With the setting passphrasefd the phrases
// are read, one per line, from that descriptor instead of the console; they are never
// taken from the environment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env.h"
#include "env/secure_mem.h"
#include "keydb/key_db.h"
#include "keydb/key_ops.h"

namespace owl {

/// How many times a wrong pass phrase is asked for in all.
inline constexpr int kPassPhraseTries = 3;

class KeyPassPhrase {
 public:
  /// Asks for the pass phrase of key's secret until it unlocks it, at most
  /// kPassPhraseTries times. 0 when it does; OWLERR_KEYDB_BADPASSPHRASE after the last
  /// wrong one, or when the input ended; OWLERR_NO_SECKEY when key has no secret here;
  /// OWLERR_BADPARAM when the passphrasefd descriptor cannot be read.
  /// With prompt (a catalogue identifier), that text asks for the phrase in place of
  /// ENTER_PASSPHRASE.
  [[nodiscard]] int32_t ask(KeyHandle* key, const Env* env, const char* prompt = nullptr);
  /// Reads one pass phrase for key without trying it: the same prompt and source.
  [[nodiscard]] int32_t read_once(KeyHandle* key, const Env* env, const char* prompt = nullptr);
  /// Reads one pass phrase that belongs to no key (that of an encrypted message), from
  /// the same source; 0, or OWLERR_BADPARAM when the passphrasefd descriptor cannot be read.
  [[nodiscard]] int32_t read_unnamed(const Env* env);

  PassPhrase bytes() const { return PassPhrase(reinterpret_cast<const uint8_t*>(text_.data()), length_); }
  /// Wipes the phrase now (a caller that no longer needs it before it goes).
  void wipe();

 private:
  // In wiping memory off the stack (locked where the system allows, left out of core
  // dumps), so that a phrase held across a later question sits nowhere else; wiped whole
  // before every read, so a shorter try leaves nothing of a longer one behind it.
  SecureVector<char> text_ = SecureVector<char>(256);
  size_t length_ = 0;
};

/// The descriptor of the passphrasefd setting, or -1 when it is not set.
int passphrase_fd(const Env* env);

/// Where a new pass phrase (of -g or -e, asked twice) comes from.
enum class NewPhrase {
  kConsole,     // passphrasefd is not set: the caller asks on the console
  kRead,        // one line was read from the descriptor into the buffer
  kUnreadable,  // nothing could be read from it (PASSPHRASE_FD_UNREADABLE printed)
};
/// With passphrasefd set, reads the next line of that descriptor (without its line end,
/// at most size - 1 bytes) into buffer; nothing is prompted. The new phrase and its
/// confirmation are two such lines.
NewPhrase read_new_phrase_line(const Env* env, char* buffer, size_t size, size_t* length);

}  // namespace owl

// Finding the session key of an encrypted message: the helper a tool calls from its
// decrypt_session_key callback (env/ui_callbacks.h) with the session-key packets the
// annotation reader collected. Public-key entries go first, each to the secret key the
// tool holds for its key ID (the tool finds and unlocks it); the pass-phrase entries after
// them, with the pass phrases the tool gives. Each session key found is offered to the
// parser, whose quick check of the encrypted-data prefix accepts or refuses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "env/ui_callbacks.h"

namespace owl {

struct Env;
struct PacketListEntry;
class SecKey;
class PassphraseList;

/// What the tool supplies.
struct SessionKeySources {
  /// The unlocked secret key for a public-key session-key packet that names `key_id`
  /// (all zero for a recipient the sender hid) and `algorithm`, and its 20-byte
  /// fingerprint (read for ECDH keys); null when the tool holds none or the user gave no
  /// usable pass phrase. The key stays the tool's; it must live until the helper returns.
  /// May be null (no secret keys).
  SecKey* (*secret_key)(void* arg, std::span<const uint8_t, 8> key_id, uint8_t algorithm,
                        std::array<uint8_t, 20>& fingerprint) = nullptr;
  /// For a public-key session-key packet whose key ID is zero (RFC 4880 section 5.1: the
  /// sender hid the recipient): the next secret key the tool holds, from *position on (0
  /// before the first call), of a kind that fits `algorithm`, unlocked, and its 20-byte
  /// fingerprint; *position is advanced past it. Null when no key is left. Each key is
  /// tried on the packet in turn. The key stays the tool's, as above. May be null (hidden
  /// recipients are not tried).
  SecKey* (*hidden_secret_key)(void* arg, uint8_t algorithm, size_t* position,
                               std::array<uint8_t, 20>& fingerprint) = nullptr;
  /// Fills `list` with the pass phrases to try on the pass-phrase entries (asked of the
  /// user only now, when no secret key opened the message); returns 0 or an error, which
  /// ends the search. May be null (no pass phrases).
  int32_t (*passphrases)(void* arg, PassphraseList& list) = nullptr;
  void* arg = nullptr;
};

/// Tries the entries of `list` as described above and offers each session key found to
/// `try_key`. Returns 0 when one was accepted (it stays in `key`, its length in
/// *key_length), else the most telling failure: OWLERR_ESK_CHECKSUM, OWLERR_CANNOT_DECRYPT
/// (a key found but refused by the quick check), OWLERR_BAD_CIPHERNUM, OWLERR_NEEDS_MDC,
/// OWLERR_ESK_VERSION ..., or OWLERR_NO_SECKEY when no entry could be tried at all (no
/// secret key for any recipient and no pass phrase). A held key that does not open a
/// hidden recipient's packet is not a failure (it was only a guess). `key` is wiped
/// unless accepted.
[[nodiscard]] int32_t open_session_key(const PacketListEntry* list, const Env* env, const SessionKeySources& sources,
                                       UiTryKeyFn try_key, void* try_key_arg, std::span<uint8_t> key,
                                       size_t* key_length);

}  // namespace owl

// The key a message is encrypted to for a recipient (RFC 4880 sections 5.2.3.7, 5.2.3.9
// and 5.2.3.21, 11.1): the newest usable encryption subkey, else the primary key when its
// key flags allow encryption; never a revoked, expired or disabled key. With it come the
// public key object that encrypts the session key and the preferences that choose the
// message's cipher and compression.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/pubkey.h"
#include "keydb/key_db.h"

namespace owl {

/// Why a key cannot take a message.
enum class RecipientStanding : uint8_t {
  kUsable = 0,
  kRevoked,          // the key is revoked
  kExpired,          // the key has expired
  kDisabled,         // the key is disabled on the keyring
  kNoEncryptionKey,  // neither a usable encryption subkey nor a primary that may encrypt
  kSubkeysDead,      // the same, and the key has encryption subkeys, all revoked, expired
                     // or without a good binding
  kSubkeyCannotEncrypt,  // the subkey named may not encrypt (its algorithm or key flags)
  kSubkeyNotLive,        // the subkey named is revoked, expired or without a good binding
};

struct MessageRecipient {
  RecipientStanding standing = RecipientStanding::kNoEncryptionKey;
  /// What takes the session key (the key itself or one of its subkeys); its key ID is
  /// filled in in `key`.
  RingKey* object = nullptr;
  bool is_subkey = false;
  std::unique_ptr<PubKey> key;
  /// The 20-byte fingerprint of object (the ECDH key derivation covers it); zeros for an
  /// older key with a 16-byte one.
  std::array<uint8_t, 20> fingerprint{};
  /// Preferred symmetric algorithms (subpacket 11) and compression algorithms
  /// (subpacket 22) of the key's newest good self-signature, in its order; the flags say
  /// whether the key states them at all.
  std::vector<uint8_t> ciphers;
  bool states_ciphers = false;
  std::vector<uint8_t> compressions;
  bool states_compressions = false;
};

/// Finds what encrypts a message to key. 0 with out filled (out.standing says whether it
/// can be used: only kUsable carries a key), or a failure of the keyring (re-reading a
/// packet, OWLERR_NOMEM). A subkey whose material cannot be used (an unknown curve) is
/// passed over for the next newest. With `named`, a subkey of key that the user named by
/// its key ID or fingerprint, that subkey takes the message when the key may and it is
/// live and may encrypt; else the standing says why not (kSubkeyCannotEncrypt,
/// kSubkeyNotLive), and no other subkey stands in for it.
[[nodiscard]] int32_t message_recipient(KeyHandle* key, MessageRecipient& out,
                                        SubKeyHandle* named = nullptr);

}  // namespace owl

// Version 4 signatures made here by OpenSSL with Dave's clear secret RSA key (the
// fixtures dave-rsa1024.pkr and dave-secret-clear.skr), to build keys whose
// self-signatures say what a test needs: expiry, key flags, in which area.
#pragma once

#include <cstdint>
#include <optional>

#include "keydb/packet_util.h"

namespace owl::test {

struct SigFields {
  uint8_t type = 0x13;
  uint32_t created = 0;
  std::optional<uint32_t> key_expiry;  // seconds after the key's creation
  bool expiry_unhashed = false;        // the key expiration in the unhashed area instead
  std::optional<uint8_t> key_flags;
  bool corrupt = false;                // one signed byte changed after signing
};

/// Dave's key packet body and his user ID.
Bytes dave_key_body();
Bytes dave_user_id();

/// A signature packet by Dave over key_body and uid (a certification or revocation of a
/// user ID), or over key_body and the subkey body sub (a binding, type 0x18).
Bytes dave_signature(const SigFields& fields, const Bytes& key_body, const Bytes& uid_or_subkey);

}  // namespace owl::test

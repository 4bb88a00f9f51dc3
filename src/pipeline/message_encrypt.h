// Writing an encrypted message (RFC 4880 sections 5.1, 5.3, 5.13 and 5.14): a fresh
// session key, one public-key session-key packet (version 3) per recipient and a
// symmetric-key session-key packet (version 4) for a pass phrase, then integrity-protected
// data: the prefix of the cipher's block size + 2 random bytes, the inner packets and the
// modification detection code, in plain CFB, in partial body pieces.
//
//   output <- [session-key packets] tag 18: Add Header <- Cipher Encryption (with the
//          detection code)
//          <- the returned slot (the inner packets: literal_stage gives literal data,
//             optionally compressed)
//
// Everything written into the returned chain is plaintext of the message; sizeAdvise(0)
// at its head writes the detection code and ends the packet and the output.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "env/secure_mem.h"
#include "pipeline/pipe_module.h"

namespace owl {

struct Env;
struct CipherDesc;
class PubKey;
class RandomSource;

/// One recipient: its encryption key (key_id filled in, the ID the packet names) and, for
/// ECDH keys, the key's 20-byte fingerprint (the KDF covers it).
struct EncryptRecipient {
  PubKey* key = nullptr;
  std::array<uint8_t, 20> fingerprint{};
};

/// Bytes an iterated and salted string-to-key hashes for a message pass phrase by default:
/// the largest count byte (0xFF, 65011712 bytes).
inline constexpr uint32_t kMessageS2kCount = 65011712;

struct EncryptRequest {
  /// The message cipher (a 128-bit-block cipher, or one of the 64-bit ones); null for
  /// AES-256.
  const CipherDesc* cipher = nullptr;
  std::span<const EncryptRecipient> recipients;
  /// Non-empty: a symmetric-key session-key packet for it. With recipients too, it holds
  /// the session key encrypted under the pass phrase's key; alone, the pass phrase's key is
  /// the session key.
  std::span<const uint8_t> passphrase;
  uint32_t s2k_count = kMessageS2kCount;
  RandomSource* random = nullptr;  // the session key, the prefix, salts and ephemeral keys
  const Env* env = nullptr;        // may be null
};

/// Writes the session-key packets into the module in `slot` (the output: an armor writer,
/// a file) and installs in front of it the modules of the encrypted data: the inner packets
/// are then written into the module in `slot`. Returns the tail slot of the modules
/// installed (as every constructor does), or nullptr with *error set (OWLERR_BADPARAM for no
/// recipient and no pass phrase, no random source or a bad cipher; the recipients'
/// errors: OWLERR_PUBKEY_UNIMP for a key that cannot encrypt, ...; the output's). On
/// failure the slot holds the output as it came, perhaps with packets written into it.
/// The session key is wiped before the call returns (the cipher context keeps its schedule).
PipeSlot create_encrypted_message(PipeSlot slot, const EncryptRequest& request, int32_t* error);

/// The literal data of a message in front of the module in `slot`: an Add Header for a
/// literal packet (mode 'b', 't' or 'u', the name cut to 255 bytes, the time) in partial
/// pieces and, with `compression` 1 (ZIP, raw deflate) or 2 (ZLIB, RFC 1950), a
/// compressed-data packet around it. The file's bytes are then written into the module in
/// `slot`. Returns the tail slot, or nullptr (slot unchanged; *error OWLERR_BADPARAM for
/// another compression number, OWLERR_NOMEM). Only one compressing stage may exist at a
/// time (the deflater's).
PipeSlot create_literal_stage(PipeSlot slot, uint8_t mode, std::string_view name, uint32_t time,
                              uint8_t compression, int32_t* error);

/// A compressed-data packet alone in front of the module in `slot`, for inner packets
/// that go into one packet together (a one-pass signature, the literal data and the
/// signature): `compression` 1 (ZIP) or 2 (ZLIB) as for create_literal_stage. Returns the
/// tail slot, or nullptr (slot unchanged; *error as there).
PipeSlot create_compression_stage(PipeSlot slot, uint8_t compression, int32_t* error);

}  // namespace owl

// The check of one document signature against the keyring, and the status line owlv
// prints for it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace owl {

class KeySet;

/// What a signature packet body says about itself.
struct SignatureFacts {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t public_key_algorithm = 0;
  uint8_t hash_algorithm = 0;
  uint32_t created = 0;
  bool has_key_id = false;
  std::array<uint8_t, 8> key_id{};
  bool has_fingerprint = false;
  std::array<uint8_t, 20> fingerprint{};
  std::span<const uint8_t> material;  // the algorithm's integers
  std::array<uint8_t, 2> digest_prefix{};
};

/// Reads a version 3 or 4 signature body; false when it is not one (a one-pass body
/// whose signature never came, a damaged packet).
bool read_signature_facts(std::span<const uint8_t> body, SignatureFacts& out);

enum class SignatureVerdict { kGood, kBad, kNoKey, kDamaged };

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::kDamaged;
  std::string line;  // the status line, without the line end
};

/// Checks the signature of body over digest (what the signed data and the signature's
/// hashed fields hash to) with the public keys of keys, and words its status line:
/// good, bad or cannot be checked, the signer's user ID, key ID, the time it was made,
/// the digest, and whether the key is valid in the web of trust. now is the time keys'
/// expiry is judged at.
SignatureCheck check_document_signature(KeySet* keys, std::span<const uint8_t> body,
                                        std::span<const uint8_t> digest);

/// Outside text (a file name, a user ID, a name from a message) as it is shown on a
/// terminal: control bytes escaped, and bytes above 0x7E unless user IDs are shown as UTF-8.
std::string shown(std::string_view text);

/// Upper-case hexadecimal of bytes.
std::string hex_of(std::span<const uint8_t> bytes);

}  // namespace owl

// What a key's self-signatures say about it (RFC 4880 sections 5.2.3.7 to 5.2.3.24): what
// the key is for, the algorithms its owner accepts, the features its software has, and
// which user ID is primary. Every generator of keys (of any algorithm) builds its
// self-certifications and bindings from here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace owl {

/// What a key or subkey may be used for (key flags, RFC 4880 section 5.2.3.21).
struct KeyCapabilities {
  bool certify = false;
  bool sign = false;
  bool encrypt = false;  // communications and storage
  bool authenticate = false;
};

/// A primary key of `algorithm`: certify, and sign where the algorithm signs; encrypt
/// only when it can and no encryption subkey does it for it.
KeyCapabilities primary_capabilities(uint8_t algorithm, bool has_encryption_subkey);
/// A subkey of `algorithm`: encrypt where it can, else sign.
KeyCapabilities subkey_capabilities(uint8_t algorithm);

/// Appends one encoded subpacket (its length in the one-, two- or five-byte form, its
/// type, its data).
void append_subpacket(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data);

/// The subpackets of a self-certification: key flags (27), preferred symmetric
/// algorithms (11: AES-256, AES-192, AES-128, CAST5, TripleDES, IDEA), hashes (21: SHA-512,
/// SHA-384, SHA-256, SHA-224, SHA-1), compression (22: ZLIB, ZIP), features (30:
/// modification detection), and the primary user ID flag (25) when `primary`.
std::vector<uint8_t> self_certification_subpackets(const KeyCapabilities& caps, bool primary);
/// The subpackets of a subkey binding: key flags.
std::vector<uint8_t> binding_subpackets(const KeyCapabilities& caps);

/// The subpackets of a self-signature that describe the key (11, 21, 22, 27, 30, and 25
/// when `with_primary_flag`) copied, as found in its hashed area, from a version 4 body.
/// Empty when it has none of them.
std::vector<uint8_t> copy_key_subpackets(std::span<const uint8_t> body, bool with_primary_flag);

}  // namespace owl

// Lists of collected message packets: the session-key packets in front of encrypted data
// and the signature packets of a signed scope, as the annotation reader keeps them, with
// the checks each packet passes before it is listed (RFC 1991, RFC 2440 sections 5.1,
// 5.2, 5.3 and 5.4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "env/secure_mem.h"

namespace owl {

struct Env;

/// One listed packet. For a public-key session key the type is 0x100 + the public-key
/// algorithm, for a symmetric session key 1, for encrypted data without any session-key
/// packet 0. For a signature it is (class << 8) | public-key algorithm. Entries of one
/// list are chained through `next` in the order they were added (the last has null).
struct PacketListEntry {
  uint32_t type = 0;
  SecureBytes body;  // a copy of the packet body
  PacketListEntry* next = nullptr;
};

/// A list of packets in arrival order. Owns its entries; bodies are wiped when released.
class PacketList {
 public:
  PacketList() = default;
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;
  PacketList(PacketList&&) = default;
  PacketList& operator=(PacketList&&) = default;

  /// Appends a copy of `body` with `type`. Returns 0 or OWLERR_NOMEM.
  [[nodiscard]] int32_t add(uint32_t type, std::span<const uint8_t> body);
  /// The first entry (null for an empty list); follow `next` for the others.
  const PacketListEntry* first() const { return entries_.empty() ? nullptr : entries_.front().get(); }
  PacketListEntry* at(size_t i) { return entries_[i].get(); }
  const PacketListEntry* at(size_t i) const { return entries_[i].get(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::unique_ptr<PacketListEntry>> entries_;
};

/// Length of a one-pass signature packet body (RFC 2440 section 5.4).
inline constexpr size_t kOnePassBodySize = 13;

/// Checks a signature packet body (tag 2, or tag 4 when 13 bytes long). Returns the
/// signature's class shifted left by 8 (class << 8), or:
///   OWLERR_SIG_TOOSHORT empty, or a version 2/3 body shorter than its fields;
///   OWLERR_BAD_HASHNUM  an unknown hash algorithm (one-pass, version 2 and 3);
///   OWLERR_SIG_TOOLONG, OWLERR_SIG_TOOSHORT, OWLERR_SIG_BITSWRONG  an RSA integer that
///                       does not fill the rest of the body exactly;
///   OWLERR_SIG_BADEXTRA a version 2/3 hashed-material length of 0;
///   OWLERR_SIG_BADVERSION another version.
/// Version 4 bodies are checked only for the bounds of their hashed area.
[[nodiscard]] int32_t signature_packet_check(std::span<const uint8_t> body);

/// The list type of a checked signature: (class << 8) | public-key algorithm.
uint32_t signature_entry_type(std::span<const uint8_t> body, int32_t check);

/// The hash algorithm a checked signature (or one-pass) body names.
uint8_t signature_hash_algorithm(std::span<const uint8_t> body);

/// Appends to `out` the material hashed after the signed data: nothing for a one-pass
/// body; the hashed fields (class and time) of version 2/3; for version 4 the body from
/// the version through the hashed subpackets, then 0x04, 0xFF and that count as four
/// bytes big-endian (RFC 2440 section 5.2.4). Returns 0 or OWLERR_SIG_TOOSHORT.
[[nodiscard]] int32_t signature_hashed_material(std::span<const uint8_t> body, std::vector<uint8_t>& out);

/// The issuer key ID of a signature or one-pass body into `out` (8 bytes): the key-ID
/// field of one-pass and version 2/3 bodies, the issuer subpacket (type 16) or the tail
/// of the issuer-fingerprint subpacket (type 33) of version 4. False when there is none.
bool signature_key_id(std::span<const uint8_t> body, std::span<uint8_t, 8> out);

/// Checks a session-key packet body: `tag` 1 (public key) or 3 (symmetric; an empty
/// body stands for encrypted data without session-key packets). Returns the list type
/// (0, 1 or 0x100 + algorithm) or OWLERR_ESK_TOOSHORT, OWLERR_ESK_TOOLONG,
/// OWLERR_ESK_BADVERSION, OWLERR_ESK_BADALGORITHM, or a string-to-key error.
[[nodiscard]] int32_t session_key_packet_check(const Env* env, unsigned tag, std::span<const uint8_t> body);

}  // namespace owl

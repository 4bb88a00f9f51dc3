// Ring objects: the nodes of the pool's graph (keys, subkeys, secrets, user IDs,
// signatures, unknown packets). Objects hold only identifying fields; packet bytes are
// re-read from the files that hold them. Objects are owned by the RingPool and made
// and released only through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace owl {

class RingPool;
class RingFile;
struct RingKey;
struct RingSig;

/// Membership mask: bit i belongs to file slot i or to a mutable set; bit 15 is the
/// memory file.
using RingMask = uint16_t;
inline constexpr RingMask kMemoryFileMask = 0x8000;
inline constexpr int kMemoryFileSlot = 15;
inline constexpr int kRingSlots = 16;

/// The numeric kinds used across the key database. A user attribute is of kind name, as
/// a user ID is (RingObject::is_attribute tells them apart).
enum class RingKind : uint8_t { key = 1, secret = 2, name = 3, sig = 4, unknown = 5 };

// Kind codes in bits 2..5 of the flags.
inline constexpr uint8_t kRingKindMask = 0x3C;
inline constexpr uint8_t kRingKindKey = 0x08;     // 0010: top-level key
inline constexpr uint8_t kRingKindSubkey = 0x0C;  // 0011: subkey
inline constexpr uint8_t kRingKindSecret = 0x04;  // 0001
inline constexpr uint8_t kRingKindSig = 0x10;     // 01xx (bits 2..3 free)
inline constexpr uint8_t kRingKindName = 0x20;    // 1xxx (bits 2..4 free)
inline constexpr uint8_t kRingKindUnknown = 0x00;

// Status bits of the flags.
/// Key, secret, signature: the packet did not parse cleanly. Secret: also "write the
/// packet with version byte 3" (the version-byte mismatch case).
inline constexpr uint8_t kRingFlagBadParse = 0x01;
/// Signature: its hashed material is not the classic 5 bytes.
inline constexpr uint8_t kRingFlagSigExtraLen = 0x02;
/// Key: already queued during trust propagation.
inline constexpr uint8_t kRingFlagQueued = 0x02;
/// Signature: its parent is a key or subkey, not a user ID.
inline constexpr uint8_t kRingFlagSigOnKey = 0x04;
/// User ID: bits 0..4 hold the slot of the file whose string arena holds the cache.
inline constexpr uint8_t kRingFlagNameSlotMask = 0x1F;
/// The trust byte changed since it was read.
inline constexpr uint8_t kRingFlagTrustChanged = 0x40;
/// The trust byte is valid (read from a trust packet or computed).
inline constexpr uint8_t kRingFlagTrustValid = 0x80;

/// The header every object kind shares.
///
/// Tree links: next is the next sibling (for top-level keys: the next key of the
/// pool's key list); down is the first child, but for a signature the key that made
/// it; up is the parent, but a top-level key uses it as the head of the list of
/// signatures it made (see RingKey::sigs_made).
///
/// where is the position list: one entry per file holding the object (see
/// RingPool::position). Use the pool's functions, not the raw value.
struct RingObject {
  RingObject* next = nullptr;
  RingObject* down = nullptr;
  RingObject* up = nullptr;
  uint64_t where = 0;
  RingMask mask = 0;
  uint8_t flags = 0;
  uint8_t trust = 0;

  uint8_t kind_bits() const { return flags & kRingKindMask; }
  RingKind kind() const {
    if (flags & 0x20) return RingKind::name;
    if (flags & 0x10) return RingKind::sig;
    switch (flags & 0x0C) {
      case 0x08:
      case 0x0C:
        return RingKind::key;
      case 0x04:
        return RingKind::secret;
      default:
        return RingKind::unknown;
    }
  }
  bool is_key() const { return kind() == RingKind::key; }
  bool is_top_key() const { return (flags & 0x3C) == kRingKindKey; }
  bool is_subkey() const { return (flags & 0x3C) == kRingKindSubkey; }
  bool is_secret() const { return (flags & 0x3C) == kRingKindSecret; }
  /// A user ID or a user attribute: the objects at the user-ID level.
  bool is_name() const { return (flags & 0x20) != 0; }
  /// A user attribute (RFC 4880 section 5.12, tag 17: photo IDs). It stands where a user
  /// ID stands, with its certifications beneath it, but is never cached, shown or
  /// matched as a user ID.
  bool is_attribute() const;
  /// A user ID proper: a name that is not a user attribute.
  bool is_user_id() const { return is_name() && !is_attribute(); }
  bool is_sig() const { return (flags & 0x30) == 0x10; }
  bool is_unknown() const { return (flags & 0x3C) == 0; }
  /// Keys, subkeys and user IDs can have children.
  bool can_have_children() const { return is_key() || is_name(); }

  /// The parent, or nullptr for a top-level key.
  RingObject* parent() const { return is_top_key() ? nullptr : up; }
  /// The first child, or nullptr (signatures have no children: their down is the signer).
  RingObject* first_child() const { return is_sig() ? nullptr : down; }
  /// Depth in the tree: 1 top-level key, 2 its children, 3 grandchildren.
  int level() const;
  /// The top-level key above this object (itself for a top-level key).
  RingKey* top_key();

  bool trust_valid() const { return (flags & kRingFlagTrustValid) != 0; }
  bool trust_changed() const { return (flags & kRingFlagTrustChanged) != 0; }
  bool bad_parse() const { return (flags & kRingFlagBadParse) != 0; }
};

/// Key or subkey (kind 1).
struct RingKey : RingObject {
  uint8_t pkalg = 0;     // public-key algorithm as read (2 and 3 are looked up as 1)
  /// Trust state that holds for this run only and is never written back (see trust.h).
  uint8_t run_trust = 0;
  uint16_t validity = 0;  // days; 0 = never expires
  uint16_t bits = 0;
  /// Set once a signature of this key's own carrying a key expiration time (or key
  /// flags) in its hashed area was read or made: only then is the newest good
  /// self-signature looked for (trust.h key_expiration, key_usage_flags).
  uint8_t self_sig_marks = 0;
  static constexpr uint8_t kSelfSigExpiry = 1;
  static constexpr uint8_t kSelfSigFlags = 2;
  uint32_t created = 0;  // seconds since 1970
  std::array<uint8_t, 8> keyid{};
  /// Next key in the key index bucket.
  RingKey* index_next = nullptr;

  /// Head of the list of signatures made by this top-level key (signer index).
  RingSig* sigs_made() const { return is_top_key() ? reinterpret_cast<RingSig*>(up) : nullptr; }
};

/// Secret key packet (kind 2): child of the key or subkey it belongs to.
struct RingSecret : RingObject {
  uint32_t crc = 0;  // CRC-32 of the whole secret key packet body
};

/// User ID or user attribute (kind 3). Both are certified the same way; RFC 4880
/// section 5.2.4 hashes a user ID as 0xB4 and a user attribute as 0xD1, each followed by
/// the four-byte body length and the body (cert_hash_octet()). A user attribute is never
/// cached: fetch() reads its body back from the file.
struct RingName : RingObject {
  /// Bit 7: cached; bits 0..4: propagation depth at which it became valid.
  uint8_t depth = 0;
  /// The packet tag: 13 user ID, 17 user attribute.
  uint8_t packet_tag = kUserIdPacketTag;
  uint32_t weight = 0;  // certifying weight accumulated by trust computation
  uint32_t length = 0;  // packet body length
  uint32_t crc = 0;     // CRC-32 of the body (kept while cached too)
  /// The cached body (length bytes) in the string arena of the file whose slot is in
  /// flags bits 0..4, or nullptr.
  const uint8_t* cached = nullptr;

  static constexpr uint8_t kCached = 0x80;
  static constexpr uint8_t kUserIdPacketTag = 13;
  static constexpr uint8_t kAttributePacketTag = 17;
  bool is_cached() const { return (depth & kCached) != 0; }
  bool attribute() const { return packet_tag == kAttributePacketTag; }
  /// The octet that starts this object's part of a certification hash.
  uint8_t cert_hash_octet() const { return attribute() ? 0xD1 : 0xB4; }
};

/// Signature (kind 4). down is the signer (always a key object, maybe a placeholder).
struct RingSig : RingObject {
  uint8_t type = 0;
  uint8_t hashalg = 0;
  uint8_t version = 0;
  /// From the hashed area of a version 4 signature: the key flags (RFC 4880 section
  /// 5.2.3.21), with kSigHasKeyFlags in `held` when the subpacket is there, and
  /// kSigHasKeyExpiry when it carries a key expiration time (read back from the packet
  /// when it matters: trust.h key_expiration).
  uint8_t key_flags = 0;
  uint16_t validity = 0;  // days; 0 = never expires
  uint8_t held = 0;
  uint32_t created = 0;
  RingSig* signer_next = nullptr;  // next signature made by the same signer
  static constexpr uint8_t kSigHasKeyFlags = 1;
  static constexpr uint8_t kSigHasKeyExpiry = 2;

  RingKey* signer() const { return static_cast<RingKey*>(down); }
};

/// A packet the database does not interpret (kind 5), kept opaque.
struct RingUnknown : RingObject {
  uint8_t tag = 0;   // tag byte of its packet, as read
  uint32_t crc = 0;  // CRC-32 of its body
};

inline bool RingObject::is_attribute() const {
  return is_name() && static_cast<const RingName*>(this)->attribute();
}

inline RingKey* as_key(RingObject* o) { return static_cast<RingKey*>(o); }
inline RingSecret* as_secret(RingObject* o) { return static_cast<RingSecret*>(o); }
inline RingName* as_name(RingObject* o) { return static_cast<RingName*>(o); }
inline RingSig* as_sig(RingObject* o) { return static_cast<RingSig*>(o); }
inline RingUnknown* as_unknown(RingObject* o) { return static_cast<RingUnknown*>(o); }
inline const RingKey* as_key(const RingObject* o) { return static_cast<const RingKey*>(o); }
inline const RingSecret* as_secret(const RingObject* o) {
  return static_cast<const RingSecret*>(o);
}
inline const RingName* as_name(const RingObject* o) { return static_cast<const RingName*>(o); }
inline const RingSig* as_sig(const RingObject* o) { return static_cast<const RingSig*>(o); }
inline const RingUnknown* as_unknown(const RingObject* o) {
  return static_cast<const RingUnknown*>(o);
}

/// Algorithms 2 and 3 (RSA encrypt-only, sign-only) are looked up as 1.
inline constexpr uint8_t lookup_pkalg(uint8_t pkalg) {
  return (pkalg == 2 || pkalg == 3) ? 1 : pkalg;
}

}  // namespace owl

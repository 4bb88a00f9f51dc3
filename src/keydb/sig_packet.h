// Signature packet bodies (RFC 2440 section 5.2): the fields the key database indexes,
// and the version 4 subpacket areas.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "keydb/key_packet.h"

namespace owl {

/// Signature types the key database acts on.
enum SigType : uint8_t {
  kSigCertGeneric = 0x10,  // any type 0x1X certifies a user ID
  kSigCertPersona = 0x11,
  kSigCertCasual = 0x12,
  kSigCertPositive = 0x13,
  kSigSubkeyBinding = 0x18,
  kSigDirectKey = 0x1F,
  kSigKeyRevocation = 0x20,
  kSigSubkeyRevocation = 0x28,
  kSigCertRevocation = 0x30,
};

constexpr bool is_certification(uint8_t type) { return (type & 0xF0) == 0x10 && type != kSigSubkeyBinding; }

/// Subpacket types the key database interprets.
enum SubpacketType : uint8_t {
  kSubCreationTime = 2,
  kSubSigExpiration = 3,
  kSubKeyExpiration = 9,
  kSubRecoveryKey = 10,
  kSubIssuer = 16,
  kSubKeyUsage = 27,  // key flags
  kSubRevocationReason = 29,
  kSubIssuerFingerprint = 33,
};

/// Which outputs the caller asks for; they change what is accepted (RFC 2440 5.2.3.1
/// critical bits, the classic 5 bytes of hashed material).
enum SigWant : unsigned {
  kWantKeyId = 1,          // an issuer is required; a critical issuer is allowed
  kWantCreated = 2,        // a critical creation time is allowed
  kWantHashedLength = 4,   // versions 2 and 3 with hashed material other than 5 bytes pass
  kWantAll = 7,
};

struct SigInfo {
  uint8_t version = 0;
  uint8_t type = 255;
  uint8_t algorithm = 0;
  uint8_t hash_algorithm = 255;
  uint32_t created = 0;
  uint16_t validity = 0;       // days, rounded up; 0 means no expiry
  uint32_t hashed_length = 0;  // L for versions 2 and 3, H for version 4
  KeyId signer{};
};

/// Parses a signature body. Returns 0 or OWLERR_SIG_SHORT, _VERSION, _EXTRALEN, _MPI,
/// _LONG, _BADEXTRA. Version 4 subpackets may come in any order, with one-, two- or
/// five-octet lengths. What is signed wins: the creation time and expirations count
/// only from the hashed area (a version 4 signature without a hashed creation time is
/// invalid), and an issuer in the hashed area is never replaced by one in the unhashed
/// area. The issuer key ID comes from an issuer subpacket (16), else from the low 64 bits
/// of a version 4 issuer fingerprint (33). A subpacket marked critical makes the
/// signature invalid unless this system knows its meaning (types 2 to 4, 7, 9 to 11, 16,
/// 21 to 30, 32, 33) and it is in the hashed area. An invalid signature (_BADEXTRA) still
/// yields the issuer and creation time where they can be read.
[[nodiscard]] int32_t parse_signature(std::span<const uint8_t> body, SigInfo& out,
                                      unsigned want = kWantAll);

/// Seconds of an expiration subpacket as whole days, rounded up (a non-zero time never
/// becomes 0, which would mean "never"), capped at the 16-bit field.
uint16_t expiration_days(uint32_t seconds);

struct SubpacketMatch {
  std::span<const uint8_t> data;
  bool critical = false;
  bool hashed = false;
};

struct SubpacketSearch {
  std::optional<SubpacketMatch> match;  // the n-th subpacket of the type, if any
  unsigned matches = 0;                 // subpackets of the type seen
  uint32_t created = 0;                 // any creation time met on the way
};

/// Finds the n-th (from 0) subpacket of `type` (bits 6..0) in a version 4 signature body,
/// hashed area first. Nothing for other versions or a malformed area.
SubpacketSearch find_subpacket(std::span<const uint8_t> body, uint8_t type, unsigned n);

}  // namespace owl

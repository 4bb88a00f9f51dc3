/*
 * Builds the subpacket bytes that self-signatures carry. An algorithm number is first turned into
 * a KeyCapabilities, which is packed into one flags byte and appended with fixed preference lists
 * to a fresh vector. Existing signature bodies take another route: their descriptive subpackets
 * are looked up by type and encoded again. Both routes write through append_subpacket, and no
 * state is kept between calls.
 */
#include "keydb/self_sig.h"

#include "keydb/key_packet.h"
#include "keydb/sig_packet.h"

namespace owl {

namespace {

enum : uint8_t {
  kSubPreferredSymmetric = 11,
  kSubPreferredHash = 21,
  kSubPreferredCompression = 22,
  kSubPrimaryUserId = 25,
  kSubKeyFlags = 27,
  kSubFeatures = 30,
};

// Key flags (RFC 4880 section 5.2.3.21).
constexpr uint8_t kFlagCertify = 0x01;
constexpr uint8_t kFlagSign = 0x02;
constexpr uint8_t kFlagEncryptComms = 0x04;
constexpr uint8_t kFlagEncryptStorage = 0x08;
constexpr uint8_t kFlagAuthenticate = 0x20;

// What this system reads, strongest first.
constexpr uint8_t kSymmetric[] = {9, 8, 7, 3, 2, 1};  // AES-256, -192, -128, CAST5, TripleDES, IDEA
// List order is data: the bytes go out as they stand, so reordering them changes the stated
// preference.
constexpr uint8_t kHashes[] = {10, 9, 8, 11, 2};      // SHA-512, -384, -256, -224, SHA-1
constexpr uint8_t kCompression[] = {2, 1};            // ZLIB, ZIP
constexpr uint8_t kFeatures[] = {0x01};               // modification detection (packets 18, 19)

bool signs(uint8_t algorithm) {
  switch (algorithm) {
    case 1: case 3: case 17: case 19: case 22:  // RSA, RSA sign-only, DSA, ECDSA, EdDSA
      return true;
    default:
      return false;
  }
}

bool encrypts(uint8_t algorithm) {
  switch (algorithm) {
    case 1: case 2: case 16: case 18:  // RSA, RSA encrypt-only, ElGamal, ECDH
      return true;
    default:
      return false;
  }
}

// Packs the capabilities into one byte; certify, sign and encrypt together give 0x01 | 0x02 | 0x0C
// = 0x0F.
uint8_t flags_byte(const KeyCapabilities& caps) {
  uint8_t f = 0;
  if (caps.certify) f |= kFlagCertify;
  if (caps.sign) f |= kFlagSign;
  if (caps.encrypt) f |= kFlagEncryptComms | kFlagEncryptStorage;
  if (caps.authenticate) f |= kFlagAuthenticate;
  return f;
}

}  // namespace

KeyCapabilities primary_capabilities(uint8_t algorithm, bool has_encryption_subkey) {
  KeyCapabilities caps;
  caps.certify = true;
  caps.sign = signs(algorithm);
  caps.encrypt = encrypts(algorithm) && !has_encryption_subkey;
  return caps;
}

// Encryption wins where an algorithm can do both: 1 gives encrypt only, 22 gives sign only. A
// number in neither switch gives no capability, hence a flags byte of 0.
KeyCapabilities subkey_capabilities(uint8_t algorithm) {
  KeyCapabilities caps;
  caps.encrypt = encrypts(algorithm);
  caps.sign = !caps.encrypt && signs(algorithm);
  return caps;
}

void append_subpacket(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data) {
  const size_t n = data.size() + 1;  // the type counts
  out.reserve(out.size() + 6 + data.size());  // at most a five-byte length and the type
  if (n < 192) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 8384) {
    // With 200 data bytes n is 201, so the length is written as 192, 9. The first byte stays
    // within 192 to 223 here, which keeps it distinct from the 0xFF that marks the five-byte form.
    out.push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
    out.push_back(static_cast<uint8_t>(n - 192));
  } else {
    out.push_back(0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  }
  out.push_back(type);
  out.insert(out.end(), data.begin(), data.end());
}

std::vector<uint8_t> self_certification_subpackets(const KeyCapabilities& caps, bool primary) {
  std::vector<uint8_t> out;
  const uint8_t flags = flags_byte(caps);
  append_subpacket(out, kSubKeyFlags, std::span<const uint8_t>(&flags, 1));
  append_subpacket(out, kSubPreferredSymmetric, kSymmetric);
  append_subpacket(out, kSubPreferredHash, kHashes);
  append_subpacket(out, kSubPreferredCompression, kCompression);
  append_subpacket(out, kSubFeatures, kFeatures);
  if (primary) {
    const uint8_t yes = 1;
    append_subpacket(out, kSubPrimaryUserId, std::span<const uint8_t>(&yes, 1));
  }
  return out;
}

std::vector<uint8_t> binding_subpackets(const KeyCapabilities& caps) {
  std::vector<uint8_t> out;
  const uint8_t flags = flags_byte(caps);
  append_subpacket(out, kSubKeyFlags, std::span<const uint8_t>(&flags, 1));
  return out;
}

// Output follows the type order of this loop, not the order in the body, with at most one
// subpacket of each type.
std::vector<uint8_t> copy_key_subpackets(std::span<const uint8_t> body, bool with_primary_flag) {
  std::vector<uint8_t> out;
  for (uint8_t type : {kSubKeyFlags, kSubPreferredSymmetric, kSubPreferredHash, kSubPreferredCompression,
                       kSubFeatures, kSubPrimaryUserId}) {
    if (type == kSubPrimaryUserId && !with_primary_flag) continue;
    const SubpacketSearch found = find_subpacket(body, type, 0);
    // Unhashed data is not covered by the signature, so a match there is left out.
    if (found.match && found.match->hashed) append_subpacket(out, type, found.match->data);
  }
  return out;
}

}  // namespace owl

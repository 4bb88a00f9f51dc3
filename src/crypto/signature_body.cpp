/*
 * Lays out the body of an OpenPGP signature packet in the caller's buffer and signs it. One
 * predicate picks version 3 or 4 for both the size calculation and the writer, so a change of
 * layout must be made in both. The writer validates through the size function, feeds the
 * signature's own covered fields to a copy of the hash context, finalises that copy, then appends
 * two digest bytes and the key's output.
 */
#include "crypto/signature_body.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "env/errors.h"

namespace owl {

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

bool signature_is_v4(const SignatureSpec& request) {
  return request.version4 || !request.preferred_algorithms.empty() || request.key_expiration != 0 ||
         request.explicit_expiration || !request.recovery_requests.empty() || !request.subpackets.empty() ||
         !request.issuer_fingerprint.empty();
}

int32_t signature_body_size(const SignatureSpec& request) {
  if (request.key == nullptr || request.recovery_requests.size() > kMaxRecoveryRequests ||
      request.preferred_algorithms.size() > kMaxPreferredAlgorithms || request.subpackets.size() > kMaxExtraSubpackets ||
      (!request.issuer_fingerprint.empty() && request.issuer_fingerprint.size() != kIssuerFingerprintSize)) {
    return OWLERR_BADPARAM;
  }
  int32_t sig = request.key->max_signature_size();
  if (sig < 0) return sig;
  // 17 bytes of version 3 fields plus the two leading digest bytes.
  if (!signature_is_v4(request)) return 19 + sig;
  const bool expiration = request.key_expiration != 0 || request.explicit_expiration;
  // 28 is 6 header bytes, 6 for the creation time, 2 for the preferred algorithms' length and
  // type, 2 for the unhashed length, 10 for the issuer key ID and 2 digest bytes. The preferred
  // pair is counted even when that list is empty, so this is an upper bound.
  size_t n = 28 + request.preferred_algorithms.size() + (expiration ? 6 : 0) + 24 * request.recovery_requests.size() +
             request.subpackets.size() + (request.issuer_fingerprint.empty() ? 0 : 2 + 1 + kIssuerFingerprintSize);
  return static_cast<int32_t>(n) + sig;
}

int32_t make_signature_body(std::span<uint8_t> out, const SignatureSpec& request, RandomSource& random,
                            const HashContext& hashed) {
  // Must run before the key is dereferenced: it rejects a null key, and its limits keep the
  // subpacket lengths below within one byte.
  int32_t size = signature_body_size(request);
  if (size < 0) return size;
  if (out.size() < static_cast<size_t>(size)) return OWLERR_BADPARAM;
  SecKey& key = *request.key;
  HashContext clone(hashed);
  const uint8_t hash_number = clone.desc().number;
  uint8_t* b = out.data();
  size_t pos;
  if (!signature_is_v4(request)) {
    b[0] = 3;
    b[1] = 5;
    b[2] = request.signature_type;
    put32(b + 3, request.creation_time);
    std::copy(key.key_id.begin(), key.key_id.end(), b + 7);
    b[15] = key.algorithm();
    b[16] = hash_number;
    // Version 3 hashes just the type and creation time, the 5 bytes announced in b[1].
    clone.update(b + 2, 5);
    pos = 17;
  } else {
    b[0] = 4;
    b[1] = request.signature_type;
    b[2] = key.algorithm();
    b[3] = hash_number;
    size_t h = 6;
    // len counts the type byte and the data but not itself, so a 4-byte time has length 5.
    auto sub = [&](uint8_t len, uint8_t type) {
      b[h++] = len;
      b[h++] = type;
    };
    sub(5, 2);
    put32(b + h, request.creation_time);
    h += 4;
    if (request.key_expiration != 0 || request.explicit_expiration) {
      sub(5, 9);
      put32(b + h, request.key_expiration);
      h += 4;
    }
    // Inside this loop request names one 22-byte entry and hides the parameter.
    for (const auto& request : request.recovery_requests) {
      sub(static_cast<uint8_t>(kRecoveryRequestSize + 1), 10);
      std::copy(request.begin(), request.end(), b + h);
      h += kRecoveryRequestSize;
    }
    if (!request.preferred_algorithms.empty()) {
      sub(static_cast<uint8_t>(request.preferred_algorithms.size() + 1), 11);
      std::copy(request.preferred_algorithms.begin(), request.preferred_algorithms.end(), b + h);
      h += request.preferred_algorithms.size();
    }
    std::copy(request.subpackets.begin(), request.subpackets.end(), b + h);
    h += request.subpackets.size();
    const bool issuer_hashed = !request.issuer_fingerprint.empty();
    if (issuer_hashed) {
      sub(static_cast<uint8_t>(2 + kIssuerFingerprintSize), 33);
      b[h++] = 4;
      std::copy(request.issuer_fingerprint.begin(), request.issuer_fingerprint.end(), b + h);
      h += kIssuerFingerprintSize;
      sub(9, 16);
      std::copy(key.key_id.begin(), key.key_id.end(), b + h);
      h += 8;
    }
    // With the creation time alone h is 12: this field holds 6, while the trailer carries 12
    // because it also counts the header.
    const size_t hashed_len = h - 6;
    b[4] = static_cast<uint8_t>(hashed_len >> 8);
    b[5] = static_cast<uint8_t>(hashed_len);
    clone.update(b, h);
    uint8_t trailer[6] = {0x04, 0xFF};
    put32(trailer + 2, static_cast<uint32_t>(h));
    clone.update(trailer, sizeof trailer);
    // Unhashed area: the issuer key ID, unless the hashed area names the issuer.
    b[h++] = 0x00;
    b[h++] = issuer_hashed ? 0x00 : 0x0A;
    if (!issuer_hashed) {
      b[h++] = 9;
      b[h++] = 16;
      std::copy(key.key_id.begin(), key.key_id.end(), b + h);
      h += 8;
    }
    pos = h;
  }
  std::span<const uint8_t> digest = clone.final();
  b[pos] = digest[0];
  b[pos + 1] = digest[1];
  size_t material = 0;
  int32_t rc = key.sign(clone.desc(), digest, out.subspan(pos + 2), &material, random);
  if (rc < 0) {
    // On failure the digest bytes are cleared again, but the fields before them stay in out.
    b[pos] = 0;
    b[pos + 1] = 0;
    return rc;
  }
  return static_cast<int32_t>(pos + 2 + material);
}

}  // namespace owl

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

bool signature_is_v4(const SignatureSpec& spec) {
  return !spec.preferred_algorithms.empty() || spec.key_expiration != 0 || !spec.recovery_requests.empty();
}

int32_t signature_body_size(const SignatureSpec& spec) {
  if (spec.key == nullptr || spec.recovery_requests.size() > kMaxRecoveryRequests ||
      spec.preferred_algorithms.size() > kMaxPreferredAlgorithms) {
    return OWLERR_BADPARAM;
  }
  int32_t sig = spec.key->max_signature_size();
  if (sig < 0) return sig;
  if (!signature_is_v4(spec)) return 19 + sig;
  size_t n = 28 + spec.preferred_algorithms.size() + (spec.key_expiration != 0 ? 6 : 0) +
             24 * spec.recovery_requests.size();
  return static_cast<int32_t>(n) + sig;
}

int32_t make_signature_body(std::span<uint8_t> out, const SignatureSpec& spec, RandomSource& random,
                            const HashContext& hashed) {
  int32_t size = signature_body_size(spec);
  if (size < 0) return size;
  if (out.size() < static_cast<size_t>(size)) return OWLERR_BADPARAM;
  SecKey& key = *spec.key;
  HashContext clone(hashed);
  const uint8_t hash_number = clone.desc().number;
  uint8_t* b = out.data();
  size_t pos;
  if (!signature_is_v4(spec)) {
    b[0] = 3;
    b[1] = 5;
    b[2] = spec.signature_type;
    put32(b + 3, spec.creation_time);
    std::copy(key.key_id.begin(), key.key_id.end(), b + 7);
    b[15] = key.algorithm();
    b[16] = hash_number;
    clone.update(b + 2, 5);
    pos = 17;
  } else {
    b[0] = 4;
    b[1] = spec.signature_type;
    b[2] = key.algorithm();
    b[3] = hash_number;
    size_t h = 6;
    auto sub = [&](uint8_t len, uint8_t type) {
      b[h++] = len;
      b[h++] = type;
    };
    sub(5, 2);
    put32(b + h, spec.creation_time);
    h += 4;
    if (spec.key_expiration != 0) {
      sub(5, 9);
      put32(b + h, spec.key_expiration);
      h += 4;
    }
    for (const auto& request : spec.recovery_requests) {
      sub(static_cast<uint8_t>(kRecoveryRequestSize + 1), 10);
      std::copy(request.begin(), request.end(), b + h);
      h += kRecoveryRequestSize;
    }
    if (!spec.preferred_algorithms.empty()) {
      sub(static_cast<uint8_t>(spec.preferred_algorithms.size() + 1), 11);
      std::copy(spec.preferred_algorithms.begin(), spec.preferred_algorithms.end(), b + h);
      h += spec.preferred_algorithms.size();
    }
    const size_t hashed_len = h - 6;
    b[4] = static_cast<uint8_t>(hashed_len >> 8);
    b[5] = static_cast<uint8_t>(hashed_len);
    clone.update(b, h);
    uint8_t trailer[6] = {0x04, 0xFF};
    put32(trailer + 2, static_cast<uint32_t>(h));
    clone.update(trailer, sizeof trailer);
    // Unhashed area: the issuer key ID only.
    b[h++] = 0x00;
    b[h++] = 0x0A;
    b[h++] = 9;
    b[h++] = 16;
    std::copy(key.key_id.begin(), key.key_id.end(), b + h);
    h += 8;
    pos = h;
  }
  std::span<const uint8_t> digest = clone.final();
  b[pos] = digest[0];
  b[pos + 1] = digest[1];
  size_t material = 0;
  int32_t rc = key.sign(clone.desc(), digest, out.subspan(pos + 2), &material, random);
  if (rc < 0) {
    b[pos] = 0;
    b[pos + 1] = 0;
    return rc;
  }
  return static_cast<int32_t>(pos + 2 + material);
}

}  // namespace owl

// Ed25519 signing and verification over the edwards25519 group.
#include "crypto/ed25519.h"

#include <cstring>

#include "crypto/edwards25519.h"
#include "crypto/hash.h"

namespace owl {

namespace ed = edwards25519;

// Turns a 32-byte seed into a signing key, then signs and verifies by hashing to scalars modulo L
// and handing these to the curve code. Expansion has to come before signing, and public_key must
// be set by then, because signing hashes it into the challenge that verification recomputes.
void ed25519_expand_secret(Ed25519Secret& key, std::span<const uint8_t, 32> seed) {
  HashContext h(kSha512Desc);
  h.update(seed);
  std::span<const uint8_t> digest = h.final();
  std::memcpy(key.scalar.begin(), digest.data(), 32);
  std::memcpy(key.prefix.begin(), digest.data() + 32, 32);
  // Clearing the low three bits makes the scalar a multiple of 8. The top byte ends up in
  // 0x40..0x7f (0xff becomes 0x7f, 0x00 becomes 0x40), which keeps the scalar below 2^255 as
  // radix16 requires.
  key.scalar[0] &= 248;
  key.scalar[31] &= 127;
  key.scalar[31] |= 64;
}

void ed25519_expand(Ed25519Secret& key, std::span<const uint8_t, 32> seed) {
  ed25519_expand_secret(key, seed);
  ed::Point a;
  ed::scalarmult_base(a, key.scalar.span());
  ed::encode(key.public_key, a);
  secure_wipe(&a, sizeof a);
}

void ed25519_public_key(std::span<uint8_t, 32> public_key, std::span<const uint8_t, 32> seed) {
  Ed25519Secret key;
  ed25519_expand(key, seed);
  std::memcpy(public_key.data(), key.public_key.data(), 32);
}

namespace {

// SHA-512(first || second || message) mod L.
void hash_to_scalar(std::span<uint8_t, 32> out, std::span<const uint8_t> first, std::span<const uint8_t> second,
                    std::span<const uint8_t> message) {
  HashContext h(kSha512Desc);
  h.update(first);
  h.update(second);
  h.update(message);
  std::span<const uint8_t> digest = h.final();
  ed::sc_reduce(out, digest.first<64>());
}

}  // namespace

void ed25519_sign(std::span<uint8_t, 64> signature, const Ed25519Secret& key, std::span<const uint8_t> message) {
  SecureArray<uint8_t, 32> r;
  // The nonce depends only on prefix and message, so signing the same message again gives the same
  // R.
  hash_to_scalar(r.span(), key.prefix.span(), {}, message);
  ed::Point big_r;
  ed::scalarmult_base(big_r, r.span());
  std::span<uint8_t, 32> r_bytes = signature.first<32>();
  ed::encode(r_bytes, big_r);
  uint8_t k[32];
  // R is already in the output buffer and message is read a second time here, so the two must not
  // overlap.
  hash_to_scalar(k, r_bytes, key.public_key, message);
  // S = k * scalar + r mod L.
  ed::sc_muladd(signature.last<32>(), k, key.scalar.span(), r.span());
  secure_wipe(&big_r, sizeof big_r);
}

bool ed25519_verify(std::span<const uint8_t, 64> signature, std::span<const uint8_t, 32> public_key,
                    std::span<const uint8_t> message) {
  std::span<const uint8_t, 32> r_bytes = signature.first<32>();
  std::span<const uint8_t, 32> s_bytes = signature.last<32>();
  // Without this check S + L would pass as a second signature for the same message.
  if (!ed::sc_is_canonical(s_bytes)) return false;
  ed::Point a;
  if (!ed::decode(a, public_key)) return false;
  uint8_t k[32];
  hash_to_scalar(k, r_bytes, public_key, message);
  // [S] B - [k] A must encode to R.
  ed::Point minus_a, check;
  // The double multiplication only adds, so A is negated first.
  ed::negate(minus_a, a);
  ed::double_scalarmult_vartime(check, k, minus_a, s_bytes);
  uint8_t encoded[32];
  ed::encode(encoded, check);
  // R is never decoded: encode yields only reduced coordinates, so a non-canonical R cannot match.
  return std::memcmp(encoded, r_bytes.data(), 32) == 0;
}

}  // namespace owl

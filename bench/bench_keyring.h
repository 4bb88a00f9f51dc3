// Synthetic keyrings for the key database benchmarks.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

namespace owl::bench {

struct SyntheticRing {
  std::vector<uint8_t> bytes;  // a public keyring with trust packets
  size_t keys = 0;
  size_t certifications = 0;  // self-signatures included
};

/// 2,000 version 4 keys (RSA and DSA, 1024 and 2048 bits, in turn), each with one user
/// ID, its self-certification and 1 or 2 certifications by other keys of the ring (about
/// 4,500 certifications in all), SHA-1, with a trust packet after every object. The key
/// material and the signature values are random numbers of the right sizes: the ring
/// reads and writes like a real one but its signatures do not verify.
const SyntheticRing& synthetic_ring_2000();
/// A ring of the same make with any number of keys, with or without the trust packets (a
/// key file has none).
SyntheticRing make_synthetic_ring(size_t keys, bool with_trust);

/// One version 4 RSA key flooded as keys on public servers are: its user ID and
/// self-certification, then `certifications` certifications of that user ID by as many
/// different (absent) signers, and `extra_user_ids` more user IDs each with a
/// self-certification. No trust packets (a key file).
SyntheticRing make_flooded_key(size_t certifications, size_t extra_user_ids);

/// The packets as one armored public-key block, made by our armor writer (empty when
/// writing failed).
std::vector<uint8_t> armored_block(const std::vector<uint8_t>& packets);

// Building packets by hand.
void put16(std::vector<uint8_t>& b, size_t v);
void put32(std::vector<uint8_t>& b, uint32_t v);
/// A packet with an old-form header and a two-byte length.
void put_packet(std::vector<uint8_t>& ring, uint8_t tag, const std::vector<uint8_t>& body);
/// The key ID of a version 4 public key body (RFC 2440 section 11.2).
std::array<uint8_t, 8> v4_key_id(const std::vector<uint8_t>& key_body);
/// A version 4 signature body up to its hash bytes: SHA-1, a hashed creation time and an
/// unhashed issuer.
std::vector<uint8_t> v4_sig_head(uint8_t type, uint8_t pkalg, uint32_t created,
                                 const std::array<uint8_t, 8>& issuer);

}  // namespace owl::bench

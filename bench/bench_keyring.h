// Synthetic keyrings for the key database benchmarks.
#pragma once

#include <cstddef>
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

}  // namespace owl::bench

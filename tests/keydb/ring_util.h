// Helpers for ring pool tests: key IDs from numbers and a small hand-built keyring.
#pragma once

#include <array>
#include <cstdint>

#include "keydb/ring_pool.h"

namespace owl::test {

/// A key ID whose first byte is `bucket` and whose last bytes hold n (big-endian).
std::array<uint8_t, 8> key_id(uint32_t n, uint8_t bucket = 0);

/// Two keys held by one file:
///   alice: secret, direct signature (revocation), user ID with two signatures (by alice
///          and by bob), subkey with its secret and binding signature
///   bob:   user ID with bob's self-signature
/// Every object is in `file` (positions 0, 10, 20, ...).
struct SmallRing {
  RingFile* file = nullptr;
  RingKey* alice = nullptr;
  RingSecret* alice_secret = nullptr;
  RingSig* alice_revocation = nullptr;
  RingName* alice_name = nullptr;
  RingSig* alice_self = nullptr;
  RingSig* bob_on_alice = nullptr;
  RingKey* alice_sub = nullptr;
  RingSecret* alice_sub_secret = nullptr;
  RingSig* alice_binding = nullptr;
  RingKey* bob = nullptr;
  RingName* bob_name = nullptr;
  RingSig* bob_self = nullptr;

  /// Builds the ring in pool; fails the test on error.
  void build(RingPool& pool);
};

}  // namespace owl::test

/*
 * Builds the fixed keyring that the ring tests count on: twelve linked objects, parents made
 * before the children that hang from them, each placed in one pool file at its own position.
 */
#include "keydb/ring_util.h"

#include <gtest/gtest.h>

namespace owl::test {

// With n = 0x01020304 and bucket = 7 the result is {7, 0, 0, 0, 1, 2, 3, 4}.
std::array<uint8_t, 8> key_id(uint32_t n, uint8_t bucket) {
  return {bucket, 0, 0, 0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

void SmallRing::build(RingPool& pool) {
  file = pool.open_file(nullptr);
  ASSERT_NE(file, nullptr);
  int64_t pos = 0;
  // Positions follow the order of these calls, not of creation: alice gets 0 and bob 10 although
  // bob is made first, and bob_self ends at 110.
  auto hold = [&](RingObject* o) {
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(pool.set_position(o, file, pos), 0);
    pos += 10;
  };
  bob = pool.new_key(17, key_id(2));
  alice = pool.new_key(1, key_id(1));  // read last: at the head of the key list
  hold(alice);
  hold(bob);
  alice_secret = pool.new_secret(alice, 0x1111);
  hold(alice_secret);
  alice_name = pool.new_name(alice, 5, 0x2222);
  hold(alice_name);
  alice_self = pool.new_sig(alice_name, alice);
  hold(alice_self);
  bob_on_alice = pool.new_sig(alice_name, bob);
  hold(bob_on_alice);
  alice_sub = pool.new_key(16, key_id(3), alice);
  hold(alice_sub);
  alice_sub_secret = pool.new_secret(alice_sub, 0x3333);
  hold(alice_sub_secret);
  alice_binding = pool.new_sig(alice_sub, alice);
  hold(alice_binding);
  alice_revocation = pool.new_sig(alice, alice);  // goes before the user ID
  hold(alice_revocation);
  bob_name = pool.new_name(bob, 3, 0x4444);
  hold(bob_name);
  bob_self = pool.new_sig(bob_name, bob);
  hold(bob_self);
}

}  // namespace owl::test

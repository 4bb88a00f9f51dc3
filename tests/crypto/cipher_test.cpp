/*
 * Checks the IDEA, triple DES and CAST5 block ciphers through their descriptors and contexts. A
 * context starts with an all-zero schedule, set_key fills it, encrypt_block works from it and wipe
 * clears it again. Known answers test that path from outside, while the last tests read the
 * schedule bytes directly, because other code depends on their layout.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/vector_file_util.h"

namespace owl {
namespace {

using test::from_hex;
using test::to_hex;

// Maps a record's cipher name to its descriptor by trying the registered numbers 1 to 3. An
// unknown name gives nullptr, which the caller asserts against.
const CipherDesc* cipher_by_name(const std::string& name) {
  for (unsigned n = 1; n <= 3; ++n) {
    if (const CipherDesc* d = cipher_by_number(n); d != nullptr && name == d->name) return d;
  }
  return nullptr;
}

TEST(CipherVectors, SingleBlocksMatchThePublishedValues) {
  const auto records = test::read_vector_file(test::test_data_path("crypto/ciphers.txt"));
  ASSERT_EQ(records.size(), 14u);
  for (const auto& f : records) {
    // The fields are the cipher name and, in hex, the key, the plaintext and the expected
    // ciphertext.
    ASSERT_EQ(f.size(), 4u);
    SCOPED_TRACE(f[0] + " key " + f[1]);
    const CipherDesc* d = cipher_by_name(f[0]);
    ASSERT_NE(d, nullptr);
    const auto key = from_hex(f[1]);
    ASSERT_EQ(key.size(), d->key_size);
    CipherContext c(*d);
    c.set_key(key);
    auto block = from_hex(f[2]);
    uint8_t out[8];
    c.encrypt_block(block.data(), out);
    EXPECT_EQ(to_hex(out), f[3]);
    c.encrypt_block(block.data(), block.data());  // in place
    EXPECT_EQ(to_hex(block), f[3]);
    CipherContext clone(c);
    // The in-place call replaced block with ciphertext, so the plaintext is decoded again. A match
    // shows that copying a context carries its keyed schedule along.
    clone.encrypt_block(from_hex(f[2]).data(), out);
    EXPECT_EQ(to_hex(out), f[3]);
  }
}

// RFC 2144 appendix B.2: a million rounds of re-keying with encryption only.
TEST(CipherVectors, Cast5MaintenanceTest) {
  auto a = from_hex("0123456712345678234567893456789a");
  auto b = a;
  CipherContext c(kCast5Desc);
  // The two 16-byte values take turns as key and data, each encrypted as two separate 8-byte
  // halves. The order matters: b keys the change to a, and the new a then keys the change to b.
  for (int i = 0; i < 1000000; ++i) {
    c.set_key(b);
    c.encrypt_block(a.data(), a.data());
    c.encrypt_block(a.data() + 8, a.data() + 8);
    c.set_key(a);
    c.encrypt_block(b.data(), b.data());
    c.encrypt_block(b.data() + 8, b.data() + 8);
  }
  EXPECT_EQ(to_hex(a), "eea9d0a249fd3ba6b3436fb89d6dca92");
  EXPECT_EQ(to_hex(b), "b2c95eb00c31ad7180ac05b8e83d696e");
}

TEST(CipherVectors, TripleDesIgnoresParityBits) {
  auto key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  CipherContext c(k3DesDesc);
  c.set_key(key);
  // The lowest bit of each DES key byte is parity, so every byte changes while the effective key
  // stays the same.
  for (auto& k : key) k ^= 1;
  CipherContext flipped(k3DesDesc);
  flipped.set_key(key);
  const auto block = from_hex("5468652071756663");
  uint8_t x[8], y[8];
  c.encrypt_block(block.data(), x);
  flipped.encrypt_block(block.data(), y);
  EXPECT_EQ(to_hex(x), to_hex(y));
}

TEST(CipherRegistry, NumbersAndDescriptors) {
  EXPECT_EQ(cipher_by_number(0), nullptr);
  EXPECT_EQ(cipher_by_number(4), nullptr);
  EXPECT_EQ(cipher_by_number(255), nullptr);
  struct Row {
    unsigned number;
    const char* name;
    unsigned key, context, alignment;
  };
  // The context sizes follow from the schedules: 52 subkeys of 2 bytes make 104, three 128-byte
  // DES schedules plus the 24-byte key make 408, and 32 words of 4 bytes make 128.
  const Row rows[] = {{1, "IDEA", 16, 104, 2}, {2, "3DES", 24, 408, 4}, {3, "CAST5", 16, 128, 4}};
  for (const Row& r : rows) {
    const CipherDesc* d = cipher_by_number(r.number);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, r.name);
    EXPECT_EQ(d->number, r.number);
    EXPECT_EQ(d->block_size, 8u);
    EXPECT_EQ(d->key_size, r.key);
    EXPECT_EQ(d->context_size, r.context);
    EXPECT_EQ(d->context_alignment, r.alignment);
    EXPECT_NE(d->wash, nullptr);
  }
}

TEST(CipherContext, StartsZeroAndWipes) {
  CipherContext c(kCast5Desc);
  for (uint8_t b : c.schedule()) ASSERT_EQ(b, 0);
  // Without a key in between, a wipe that did nothing would pass the check below.
  c.set_key(from_hex("0123456712345678234567893456789a"));
  c.wipe();
  for (uint8_t b : c.schedule()) ASSERT_EQ(b, 0);
}

// The schedule holds what the wash reads back as the current key.
TEST(CipherContext, SchedulesCarryTheirKeys) {
  const auto key16 = from_hex("00112233445566778899aabbccddeeff");
  CipherContext idea(kIdeaDesc);
  idea.set_key(key16);
  uint16_t w[8];
  std::memcpy(w, idea.schedule().data(), 16);
  // Subkeys are native 16-bit integers built from big-endian key bytes, so 00 11 becomes 0x0011.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], (key16[2 * i] << 8) | key16[2 * i + 1]);

  const auto key24 = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  CipherContext tdes(k3DesDesc);
  tdes.set_key(key24);
  EXPECT_EQ(to_hex(tdes.schedule().subspan(384)), to_hex(key24));

  CipherContext cast(kCast5Desc);
  cast.set_key(from_hex("0123456712345678234567893456789a"));
  uint32_t k[32];
  std::memcpy(k, cast.schedule().data(), 128);
  // Rotation amounts sit at the odd indices, and each must fit in five bits.
  for (int i = 0; i < 16; ++i) EXPECT_LT(k[2 * i + 1], 32u) << "rotation subkey " << i;
}

}  // namespace
}  // namespace owl

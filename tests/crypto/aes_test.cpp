// AES (FIPS 197) in both forms, AES-NI and portable: the published single blocks and the
// CFB examples of NIST SP 800-38A, OpenSSL on random keys and data, and the CFB mode with
// its 16-byte register (resync included).
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/openssl_ref_util.h"
#include "crypto/vector_file_util.h"

namespace owl {
namespace {

using test::from_hex;
using test::to_hex;
using Bytes = std::vector<uint8_t>;

// One row ties a descriptor to the OpenSSL names of the same cipher in ECB and CFB mode. The order
// of the rows in kForms matters: a registered form at index i has its portable twin at i + 3, and
// the tests below count on that.
struct AesForm {
  const CipherDesc* desc;
  const char* openssl_ecb;
  const char* openssl_cfb;
};

// Each cipher in both forms: the registered descriptor (AES-NI where present) and the
// portable one.
const AesForm kForms[] = {
    {&kAes128Desc, "AES-128-ECB", "AES-128-CFB"},         {&kAes192Desc, "AES-192-ECB", "AES-192-CFB"},
    {&kAes256Desc, "AES-256-ECB", "AES-256-CFB"},         {&kAes128PortableDesc, "AES-128-ECB", "AES-128-CFB"},
    {&kAes192PortableDesc, "AES-192-ECB", "AES-192-CFB"}, {&kAes256PortableDesc, "AES-256-ECB", "AES-256-CFB"},
};

// The form of `name` ("AES128", ...) that is portable or not.
const CipherDesc* form_by_name(const std::string& name, bool portable) {
  for (const AesForm& f : kForms) {
    // Both forms carry the same name, so the descriptor's address tells them apart. Asking for the
    // opposite form of a row's own name therefore yields its twin.
    const bool is_portable = f.desc == &kAes128PortableDesc || f.desc == &kAes192PortableDesc ||
                             f.desc == &kAes256PortableDesc;
    if (is_portable == portable && name == f.desc->name) return f.desc;
  }
  // An unknown name gives null, which the vector tests assert against before they use the
  // descriptor.
  return nullptr;
}

TEST(AesVectors, SingleBlocksMatchThePublishedValues) {
  const auto records = test::read_vector_file(test::test_data_path("crypto/aes.txt"));
  // The exact count keeps an empty or shortened vector file from passing with nothing compared.
  // The four fields of a record are name, key, plaintext and ciphertext.
  ASSERT_EQ(records.size(), 10u);
  for (bool portable : {false, true}) {
    for (const auto& f : records) {
      ASSERT_EQ(f.size(), 4u);
      SCOPED_TRACE(f[0] + (portable ? " portable" : "") + " key " + f[1]);
      const CipherDesc* d = form_by_name(f[0], portable);
      ASSERT_NE(d, nullptr);
      const Bytes key = from_hex(f[1]);
      ASSERT_EQ(key.size(), d->key_size);
      CipherContext c(*d);
      c.set_key(key);
      Bytes block = from_hex(f[2]);
      uint8_t out[16];
      // The first call writes to a separate buffer, so block still holds the plaintext for the
      // second call, where input and output overlap.
      c.encrypt_block(block.data(), out);
      EXPECT_EQ(to_hex(out), f[3]);
      c.encrypt_block(block.data(), block.data());  // in place
      EXPECT_EQ(to_hex(block), f[3]);
    }
  }
}

TEST(AesVectors, CfbMatchesSp80038a) {
  const auto records = test::read_vector_file(test::test_data_path("crypto/aes_cfb.txt"));
  ASSERT_EQ(records.size(), 3u);
  for (bool portable : {false, true}) {
    for (const auto& f : records) {
      // The fields are name, key, IV, plaintext and ciphertext.
      ASSERT_EQ(f.size(), 5u);
      SCOPED_TRACE(f[0] + (portable ? " portable" : ""));
      const CipherDesc* d = form_by_name(f[0], portable);
      ASSERT_NE(d, nullptr);
      const Bytes plain = from_hex(f[3]);
      CfbContext whole(*d);
      whole.init(from_hex(f[1]), from_hex(f[2]));
      Bytes data = plain;
      whole.encrypt(data);
      EXPECT_EQ(to_hex(data), f[4]);
      // In pieces that straddle the blocks, then back.
      CfbContext pieces(*d);
      pieces.init(from_hex(f[1]), from_hex(f[2]));
      Bytes split = plain;
      // The piece sizes run 1, 4, 13, 11, 5, 16, 20, so pieces start at 0, 1, 5, 18, 29 and so on,
      // mostly inside a block. The added 1 keeps the step above zero, without which the loop could
      // stall. pos advances by the old step before the new one is computed.
      for (size_t pos = 0, step = 1; pos < split.size(); pos += step, step = step * 3 % 29 + 1) {
        const size_t n = std::min(step, split.size() - pos);
        pieces.encrypt(split.data() + pos, split.data() + pos, n);
      }
      EXPECT_EQ(to_hex(split), f[4]);
      CfbContext back(*d);
      back.init(from_hex(f[1]), from_hex(f[2]));
      // data still holds the ciphertext from the single call, so this decrypts it back to the
      // record's plaintext.
      back.decrypt(data);
      EXPECT_EQ(to_hex(data), f[3]);
    }
  }
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AesForm. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const AesForm& f, std::ostream* os) { *os << f.desc->name; }

class AesDifferential : public ::testing::TestWithParam<AesForm> {};

// Random keys and blocks against OpenSSL's AES; then CFB of every length up to a few
// blocks, in one call and in uneven pieces, against OpenSSL's CFB128, and decryption back.
TEST_P(AesDifferential, MatchesOpenSsl) {
  const AesForm f = GetParam();
  for (uint32_t seed = 0; seed < 200; ++seed) {
    // Keys use seeds 1000 to 1199 and blocks 2000 to 2199, so no key shares a seed with a block.
    const Bytes key = test::test_bytes(f.desc->key_size, 1000 + seed);
    const Bytes block = test::test_bytes(16, 2000 + seed);
    CipherContext c(*f.desc);
    c.set_key(key);
    uint8_t out[16];
    c.encrypt_block(block.data(), out);
    // ECB takes no IV, hence the empty argument. Comparing hex strings makes a failure readable.
    ASSERT_EQ(to_hex(out), to_hex(test::openssl_encrypt(f.openssl_ecb, key, {}, block))) << seed;
  }
  const Bytes key = test::test_bytes(f.desc->key_size, 5);
  const Bytes iv = test::test_bytes(16, 6);
  const Bytes data = test::test_bytes(1000, 7);
  // The lengths sit on and beside multiples of 16, where a block fills up or the next one begins.
  // Length 0 checks that an empty call leaves the state as init() made it.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 128u, 1000u}) {
    const Bytes plain(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    const Bytes expect = test::openssl_encrypt(f.openssl_cfb, key, iv, plain);
    CfbContext cfb(*f.desc);
    cfb.init(key, iv);
    Bytes got = plain;
    cfb.encrypt(got);
    ASSERT_EQ(to_hex(got), to_hex(expect)) << n;
    CfbContext pieces(*f.desc);
    pieces.init(key, iv);
    Bytes split = plain;
    // The pieces are 3, 16, 7, 36 and 33 bytes long, so a full block's worth of data also arrives
    // at an offset that is not a block boundary.
    for (size_t pos = 0, step = 3; pos < n; pos += step, step = step * 5 % 37 + 1) {
      pieces.encrypt(split.data() + pos, split.data() + pos, std::min(step, n - pos));
    }
    ASSERT_EQ(to_hex(split), to_hex(expect)) << n;
    // The other form ends in the same state (both blocks and the count).
    CfbContext other(*form_by_name(f.desc->name, f.desc == &kAes128Desc || f.desc == &kAes192Desc ||
                                                     f.desc == &kAes256Desc));
    other.init(key, iv);
    Bytes again = plain;
    other.encrypt(again);
    EXPECT_EQ(to_hex(other.reg()), to_hex(cfb.reg())) << n;
    EXPECT_EQ(to_hex(other.previous()), to_hex(cfb.previous())) << n;
    EXPECT_EQ(other.remaining(), cfb.remaining()) << n;
    CfbContext back(*f.desc);
    back.init(key, iv);
    back.decrypt(got);
    ASSERT_EQ(to_hex(got), to_hex(plain)) << n;
    // CFB feeds ciphertext into the register in both directions, so decrypting has to end in the
    // same state as encrypting did.
    EXPECT_EQ(to_hex(back.reg()), to_hex(cfb.reg())) << n;
    EXPECT_EQ(to_hex(back.previous()), to_hex(cfb.previous())) << n;
    CfbContext back_pieces(*f.desc);
    back_pieces.init(key, iv);
    // split holds ciphertext here. The pieces are longer than before, 70, 98 and 32 bytes, so one
    // call covers several blocks and can start inside one: 70 is four blocks and 6 bytes.
    for (size_t pos = 0, step = 70; pos < n; pos += step, step = step * 7 % 131 + 1) {
      back_pieces.decrypt(split.data() + pos, split.data() + pos, std::min(step, n - pos));
    }
    ASSERT_EQ(to_hex(split), to_hex(plain)) << n << " in pieces";
  }
}

// Encrypting while hashing gives the ciphertext and state of encrypt() and the digest of
// the plaintext, from a digest and register that start at the same stream offset (0, and
// the 18-byte prefix of integrity-protected data) or at different ones, in one call and in
// uneven pieces, in place.
TEST_P(AesDifferential, EncryptHashingEqualsEncryptThenDigest) {
  const AesForm f = GetParam();
  const Bytes key = test::test_bytes(f.desc->key_size, 11);
  const Bytes iv = test::test_bytes(16, 12);
  // The extra byte lets the longest run of 5000 start at offset 1, which also makes the input
  // pointer unaligned.
  const Bytes data = test::test_bytes(5001, 13);  // read from offset 1
  // The number of bytes that the cipher and the digest have each taken in before the compared
  // call.
  struct Start {
    size_t cipher, digest;
  };
  // The cipher works in 16-byte blocks and SHA-1 in 64-byte ones. 18 bytes leave the cipher 2 into
  // a block and the digest 18 in; 67 bytes leave the digest 3 into its second block.
  for (Start start : {Start{0, 0}, Start{18, 18}, Start{18, 5}, Start{3, 67}}) {
    // The lengths surround the ends of digest blocks. From offset 0 the first ends at 64, and from
    // offset 18 it ends after 46 more bytes, hence 45 and 46.
    for (size_t n : {0u, 1u, 45u, 46u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 5000u}) {
      SCOPED_TRACE(std::to_string(start.cipher) + "/" + std::to_string(start.digest) + " " + std::to_string(n));
      CfbContext want_cfb(*f.desc);
      want_cfb.init(key, iv);
      HashContext want_sha(kSha1Desc);
      Bytes lead(start.cipher, 0x5c);
      want_cfb.encrypt(lead);
      want_sha.update(data.data(), start.digest);
      // The copies are taken after the lead-in and before the reference moves on, so all three
      // start from the same state.
      CfbContext one = want_cfb, pieces = want_cfb;
      HashContext sha_one = want_sha, sha_pieces = want_sha;

      Bytes want(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      // The digest has to come first, because encrypt() overwrites the plaintext in want.
      want_sha.update(want);
      want_cfb.encrypt(want);
      Bytes got(n);
      one.encrypt_hashing(data.data() + 1, got.data(), n, sha_one);
      ASSERT_EQ(to_hex(got), to_hex(want));
      Bytes split(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      for (size_t pos = 0, step = 7; pos < n; pos += step, step = step * 13 % 333 + 1) {
        const size_t k = std::min(step, n - pos);
        // Input and output are the same buffer, so bytes have to be hashed before the ciphertext
        // replaces them. The pieces run 7, 92, 198 and 244 bytes.
        pieces.encrypt_hashing(split.data() + pos, split.data() + pos, k, sha_pieces);
      }
      ASSERT_EQ(to_hex(split), to_hex(want));
      const std::string digest = to_hex(want_sha.final());
      EXPECT_EQ(to_hex(sha_one.final()), digest);
      EXPECT_EQ(to_hex(sha_pieces.final()), digest);
      for (const CfbContext* c : {&one, &pieces}) {
        EXPECT_EQ(to_hex(c->reg()), to_hex(want_cfb.reg()));
        EXPECT_EQ(to_hex(c->previous()), to_hex(want_cfb.previous()));
        EXPECT_EQ(c->remaining(), want_cfb.remaining());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, AesDifferential, ::testing::ValuesIn(kForms), [](const auto& info) {
  // GoogleTest needs distinct names within a suite and both forms share theirs, so the last three
  // rows of kForms get a suffix.
  const bool portable = info.index >= 3;
  return std::string(info.param.desc->name) + (portable ? "Portable" : "");
});

TEST(AesForms, InstructionsAndPortableAgreeOnSchedulesAndBlocks) {
  for (size_t i = 0; i < 3; ++i) {
    const CipherDesc& fast = *kForms[i].desc;
    const CipherDesc& slow = *kForms[i + 3].desc;
    for (uint32_t seed = 0; seed < 50; ++seed) {
      const Bytes key = test::test_bytes(fast.key_size, 3000 + seed);
      CipherContext a(fast), b(slow);
      a.set_key(key);
      b.set_key(key);
      // The schedules have to match byte for byte, not just produce the same ciphertext.
      ASSERT_EQ(to_hex(a.schedule()), to_hex(b.schedule()));
      Bytes x = test::test_bytes(16, 4000 + seed), y = x;
      // Each output is the next input, so a difference in any of the 20 encryptions carries
      // through to the final comparison.
      for (int r = 0; r < 20; ++r) {
        a.encrypt_block(x.data(), x.data());
        b.encrypt_block(y.data(), y.data());
      }
      ASSERT_EQ(to_hex(x), to_hex(y)) << fast.name << " seed " << seed;
    }
  }
}

// With a 16-byte block, resync after 20 bytes makes the register ciphertext bytes 4..19,
// and the next byte is encrypted with E of that register.
TEST(AesCfb, ResyncUsesTheLastSixteenCiphertextBytes) {
  for (const AesForm& f : kForms) {
    SCOPED_TRACE(f.desc->name);
    const Bytes key = test::test_bytes(f.desc->key_size, 8);
    const Bytes iv = test::test_bytes(16, 9);
    CfbContext c(*f.desc);
    c.init(key, iv);
    // This copy has the same key and computes the expected keystream without touching the state of
    // c.
    CipherContext cipher = c.cipher();
    Bytes data = test::test_bytes(21, 10);
    // The byte is saved because the last encrypt() call works in place and overwrites it.
    const uint8_t last_plain = data[20];
    c.encrypt(data.data(), data.data(), 20);
    c.resync();
    // Twenty bytes are one block and 4 bytes, so 12 bytes of keystream were still unused. The
    // resync discards them, and the next byte forces a new encryption.
    EXPECT_EQ(c.remaining(), 0u);
    EXPECT_EQ(to_hex(c.reg()), to_hex(std::span<const uint8_t>(data).subspan(4, 16)));
    uint8_t block[16];
    std::memcpy(block, data.data() + 4, 16);
    cipher.encrypt_block(block, block);
    c.encrypt(data.data() + 20, data.data() + 20, 1);
    EXPECT_EQ(data[20], last_plain ^ block[0]);

    CfbContext d(*f.desc);
    d.init(key, iv);
    d.decrypt(data.data(), data.data(), 20);
    // The decrypting side has to resync at the same byte. Without it, byte 20 would be decrypted
    // with the fifth keystream byte of the old block and come out wrong.
    d.resync();
    d.decrypt(data.data() + 20, data.data() + 20, 1);
    EXPECT_EQ(to_hex(data), to_hex(test::test_bytes(21, 10)));
  }
}

TEST(AesRegistry, NumbersSizesAndNoWash) {
  const struct {
    unsigned number;
    const CipherDesc* desc;
    const char* name;
    unsigned key;
  } rows[] = {{7, &kAes128Desc, "AES128", 16}, {8, &kAes192Desc, "AES192", 24}, {9, &kAes256Desc, "AES256", 32}};
  for (const auto& r : rows) {
    const CipherDesc* d = cipher_by_number(r.number);
    // The lookup has to return the registered descriptor itself, so addresses are compared. This
    // check does not stop the test, so the null check after it guards the member accesses.
    EXPECT_EQ(d, r.desc);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, r.name);
    EXPECT_EQ(d->block_size, 16u);
    EXPECT_EQ(d->key_size, r.key);
    EXPECT_LE(d->key_size, kMaxCipherKeySize);
    EXPECT_LE(d->block_size, kMaxCipherBlockSize);
    EXPECT_LE(d->context_size, kMaxCipherContextSize);
    // AES has no wash function, unlike the 8-byte block ciphers whose wash is tested with the CFB
    // mode.
    EXPECT_EQ(d->wash, nullptr);
  }
  // The numbers just below and just above the three AES entries belong to no cipher and give null.
  for (unsigned n : {4u, 5u, 6u, 10u}) EXPECT_EQ(cipher_by_number(n), nullptr) << n;
}

}  // namespace
}  // namespace owl

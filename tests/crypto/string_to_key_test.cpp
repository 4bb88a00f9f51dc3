/*
 * Checks string-to-key specifiers at three levels: the one-byte count coding, the parsing and
 * building of the encoded form, and the key derivation. Derived keys are compared with a plain
 * OpenSSL reference and, at the end, used to decrypt stored secret key packets whose clear copies
 * are at hand. The fixture path runs from file to first packet, past the public MPIs to the
 * protection bytes, then through derivation and CFB decryption, so a wrong offset early on spoils
 * what follows.
 */
#include "crypto/string_to_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/openssl_ref_util.h"
#include "crypto/random_source.h"
#include "crypto/vector_file_util.h"
#include "env/errors.h"

namespace owl {
namespace {

using test::from_hex;
using test::to_hex;
using Bytes = std::vector<uint8_t>;

TEST(CountByte, EncodesAndDecodes) {
  // Decoding is (16 + low four bits) << (high four bits + 6): 0x60 gives 16 << 12 = 65536, and
  // 0xFF gives 31 << 21 = 0x3E00000, the largest count.
  EXPECT_EQ(s2k_count_bytes(0x00), 1024u);
  EXPECT_EQ(s2k_count_bytes(0x60), 65536u);
  EXPECT_EQ(s2k_count_bytes(0xFF), 0x3E00000u);
  struct Case {
    uint32_t bytes;
    uint8_t byte;
  };
  // Above 1024 the expected byte decodes to roughly twice the request, so the two functions are
  // not inverses: 32768 gives 0x60, which decodes to 65536. Requests too large for the coding stay
  // at 0xFF.
  const Case cases[] = {{0, 0x00},           {1024, 0x00},       {1025, 0x10},
                        {2047, 0x20},        {32768, 0x60},      {65536, 0x70},
                        {0x1F00000, 0xFF},   {0x3E00000, 0xFF},  {0xFFFFFFFF, 0xFF}};
  for (const Case& c : cases) EXPECT_EQ(s2k_count_byte(c.bytes), c.byte) << c.bytes;
}

// A larger count never gives a smaller count byte (rounding the mantissa up carries into
// the exponent; near the top that carry must not wrap the byte).
TEST(CountByte, IsMonotonic) {
  uint8_t last = 0;
  // Goes in single steps up to 4096, then in steps of 1/512 of n, much finer than one step of the
  // mantissa. The end lies past the largest count, 0x3E00000, so the cap is covered too.
  for (uint64_t n = 0; n <= 0x4000000; n += n < 4096 ? 1 : n / 512) {
    const uint8_t c = s2k_count_byte(static_cast<uint32_t>(n));
    ASSERT_GE(c, last) << n;
    last = c;
  }
}

TEST(StringToKeyParse, ErrorsAndLengths) {
  struct Case {
    const char* hex;
    int32_t result;
  };
  // A positive result is the number of bytes the specifier takes: 2 for simple, 10 for salted, 11
  // for iterated. Bytes after it are ignored, so 0003ffff gives 2. An unknown kind is reported
  // even when the hash byte is absent, as 02 shows, while a lone 00 counts as too short.
  const Case cases[] = {
      {"", OWLERR_BAD_STRING2KEY},
      {"00", OWLERR_BAD_STRING2KEY},
      {"02", OWLERR_UNK_STRING2KEY},
      {"0201", OWLERR_UNK_STRING2KEY},
      {"0401", OWLERR_UNK_STRING2KEY},
      {"6501", OWLERR_UNK_STRING2KEY},
      {"0004", OWLERR_BAD_HASHNUM},
      {"0000", OWLERR_BAD_HASHNUM},
      {"0001", 2},
      {"0003ffff", 2},
      {"0102", OWLERR_BAD_STRING2KEY},
      {"0102010203040506", OWLERR_BAD_STRING2KEY},
      {"01020102030405060708", 10},
      {"03020102030405060708", OWLERR_BAD_STRING2KEY},
      {"0302010203040506070860", 11},
      {"030201020304050607086000", 11},
  };
  for (const Case& c : cases) {
    const Bytes b = from_hex(c.hex);
    EXPECT_EQ(StringToKey::parse_length(b), c.result) << c.hex;
    auto s = StringToKey::parse(nullptr, b);
    // Error codes are negative, so one field holds either outcome, and parse must fail with the
    // same code as parse_length.
    if (c.result < 0) {
      EXPECT_EQ(s.code(), c.result) << c.hex;
    } else {
      ASSERT_TRUE(s.ok()) << c.hex;
      // Two hex digits stand for one byte, so this cuts the input down to the part the specifier
      // took.
      EXPECT_EQ(to_hex(s->encoded()), std::string(c.hex).substr(0, 2 * c.result));
      EXPECT_EQ(s->hash().number, b[1]);
    }
  }
}

TEST(StringToKeyMake, EncodesEachKind) {
  const Bytes salt = from_hex("0102030405060708");
  const std::span<const uint8_t, 8> s8(salt.data(), 8);
  EXPECT_EQ(to_hex(StringToKey::simple(nullptr, kSha1Desc).encoded()), "0002");
  // The default is MD5, hash number 1; unlock_rsa below depends on that.
  EXPECT_EQ(to_hex(StringToKey::default_simple(nullptr).encoded()), "0001");
  EXPECT_EQ(to_hex(StringToKey::salted(nullptr, kMd5Desc, s8).encoded()), "01010102030405060708");
  EXPECT_EQ(to_hex(StringToKey::iterated(nullptr, kRipemd160Desc, s8, 0x42).encoded()),
            "0303010203040506070842");
  EXPECT_EQ(to_hex(StringToKey::iterated_bytes(nullptr, kSha1Desc, s8, 32768).encoded()),
            "0302010203040506070860");
}

// A predictable source: its bytes count up from 0xA0 and the bits of its get calls add up, so a
// test can see both the salt and what was debited for it.
class CountingSource : public RandomSource {
 public:
  const char* name() const override { return "test source"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned bits) override {
    for (auto& b : out) b = next_++;
    debited += bits;
  }
  void stir() override {}
  void wipe() override {}
  unsigned debited = 0;

 private:
  uint8_t next_ = 0xA0;
};

TEST(StringToKeyMake, DefaultForKeysDrawsAnAccountedSalt) {
  CountingSource random;
  const StringToKey s = StringToKey::default_for_keys(nullptr, random);
  // Reads as kind 3, hash 2, eight salt bytes and count byte 0x60. The debit of 64 below is those
  // 8 bytes at 8 bits each.
  EXPECT_EQ(to_hex(s.encoded()), "0302a0a1a2a3a4a5a6a7" "60");
  EXPECT_EQ(random.debited, 64u);
  EXPECT_EQ(s.count(), 65536u);
}

// The reference: the derivation written plainly over OpenSSL's digests, one byte of the
// repeated salt and pass phrase at a time where iterating.
Bytes reference_derive(const Bytes& specifier, const std::string& pass, size_t key_length) {
  const EVP_MD* md = test::openssl_md(hash_by_number(specifier[1])->name);
  const size_t d = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes material;
  if (specifier[0] == 0) {
    material.assign(pass.begin(), pass.end());
  } else {
    Bytes unit(8 + pass.size());
    std::memcpy(unit.data(), specifier.data() + 2, 8);
    std::memcpy(unit.data() + 8, pass.data(), pass.size());
    size_t count = unit.size();
    // At least one whole salt and pass phrase is hashed, however small the count. With the
    // 2000-byte pass phrase a unit is 2008 bytes: count byte 0x00 (1024) is raised to 2008, while
    // 0x13 gives 19 << 7 = 2432, one unit and 424 bytes of the next.
    if (specifier[0] == 3) count = std::max<size_t>(count, size_t{16 + (specifier[10] & 15u)} << ((specifier[10] >> 4) + 6));
    for (size_t i = 0; i < count; ++i) material.push_back(unit[i % unit.size()]);
  }
  Bytes key;
  // Digest i is fed i zero bytes ahead of the same material, so the outputs differ. A 41-byte key
  // from SHA-1 takes three rounds, for 20, 20 and 1 bytes; a length of 0 takes none.
  for (size_t i = 0; key.size() < key_length; ++i) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    const Bytes zeros(i, 0);
    EVP_DigestUpdate(ctx, zeros.data(), zeros.size());
    EVP_DigestUpdate(ctx, material.data(), material.size());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    key.insert(key.end(), out, out + std::min<size_t>(d, key_length - key.size()));
  }
  return key;
}

TEST(StringToKeyDerive, MatchesTheReferenceForEveryKindHashAndKeyLength) {
  const std::string long_pass(2000, 'p');
  const char* specs[] = {"0001", "0002", "0003", "01025a17c0ffee123456", "0301a1b2c3d4e5f6a7b8" "60",
                         "0302a1b2c3d4e5f6a7b8" "00", "0303a1b2c3d4e5f6a7b8" "13",
                         "0302a1b2c3d4e5f6a7b8" "60", "0008", "010a5a17c0ffee123456",
                         "0308a1b2c3d4e5f6a7b8" "60", "0309a1b2c3d4e5f6a7b8" "13",
                         "030ba1b2c3d4e5f6a7b8" "00"};
  for (const char* hex : specs) {
    const Bytes specifier = from_hex(hex);
    auto s = StringToKey::parse(nullptr, specifier);
    ASSERT_TRUE(s.ok()) << hex;
    for (const std::string& pass : {std::string("owlk test"), std::string(), long_pass}) {
      // For SHA-1, 20 ends exactly on a digest, while 24 and 41 cut the last one short. The 0xEE
      // filler below exposes key bytes that derive leaves unwritten.
      for (size_t len : {0u, 8u, 16u, 20u, 24u, 32u, 41u}) {
        Bytes key(len, 0xEE);
        ASSERT_EQ(s->derive(pass, key), 0);
        ASSERT_EQ(to_hex(key), to_hex(reference_derive(specifier, pass, len)))
            << hex << " pass length " << pass.size() << " key length " << len;
      }
    }
  }
}

TEST(StringToKeyDerive, SecondContextStartsWithAZeroByte) {
  const StringToKey s = StringToKey::simple(nullptr, kSha1Desc);
  Bytes key(24);
  ASSERT_EQ(s.derive(std::string_view("owlk test"), key), 0);
  uint8_t one[20], two[20];
  const std::string pass = "owlk test";
  hash_bytes(kSha1Desc, {reinterpret_cast<const uint8_t*>(pass.data()), pass.size()}, one);
  // Built with a counted constructor because a literal that starts with a zero byte would convert
  // to an empty string.
  const std::string zero_pass = std::string(1, '\0') + pass;
  hash_bytes(kSha1Desc, {reinterpret_cast<const uint8_t*>(zero_pass.data()), zero_pass.size()}, two);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(key).first(20)), to_hex(one));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(key).subspan(20)), to_hex(std::span<const uint8_t>(two).first(4)));
}

// --- The fixtures: secret keys that another implementation protected with "owlk test".

Bytes read_file(const std::string& name) {
  // A file that cannot be opened gives an empty vector, which first_packet passes on as empty; the
  // tests assert on that before using offsets.
  std::ifstream in(test::test_data_path("crypto/keys/" + name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The body of the first packet (old-format header) of a file: the secret key packet.
Bytes first_packet(const Bytes& file) {
  // Bit 7 marks a packet header and bit 6 the new format, which is refused here.
  if (file.size() < 3 || !(file[0] & 0x80) || (file[0] & 0x40)) return {};
  // Low bits of 0, 1 or 2 mean 1, 2 or 4 length bytes, most significant first.
  const size_t n = size_t{1} << (file[0] & 3);
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = len << 8 | file[1 + i];
  if (1 + n + len > file.size()) return {};
  return Bytes(file.begin() + 1 + static_cast<long>(n), file.begin() + 1 + static_cast<long>(n + len));
}

// Offset just past `count` MPIs starting at `pos`.
size_t skip_mpis(const Bytes& b, size_t pos, int count) {
  // An MPI is a two-byte bit count followed by the value, rounded up to whole bytes: 1021 bits
  // take 127 + 1 bytes, so pos moves by 130. The walk stops early when a bit count no longer fits.
  for (int i = 0; i < count && pos + 2 <= b.size(); ++i) pos += 2 + (size_t{b[pos]} << 8 | b[pos + 1]) / 8 + ((b[pos + 1] & 7) != 0);
  return pos;
}

TEST(StringToKeyFixtures, IteratedSha1AndCast5UnlockAlicesKey) {
  const Bytes locked = first_packet(read_file("alice-secret-cast5-iterated.skr"));
  const Bytes clear = first_packet(read_file("alice-secret-clear.skr"));
  ASSERT_FALSE(locked.empty());
  ASSERT_FALSE(clear.empty());
  // The 6 skips the version, the four-byte creation time and the algorithm of a version 4 key
  // packet.
  const size_t pub_end = skip_mpis(locked, 6, 4);  // DSA: p, q, g, y
  ASSERT_EQ(locked[pub_end], 255);
  ASSERT_EQ(locked[pub_end + 1], kCipherCast5);
  // The parser gets the rest of the packet and takes just its own bytes; the length of encoded()
  // then tells where the IV starts.
  auto s2k = StringToKey::parse(nullptr, std::span<const uint8_t>(locked).subspan(pub_end + 2));
  ASSERT_TRUE(s2k.ok());
  EXPECT_EQ(to_hex(s2k->encoded()).substr(0, 4), "0302");
  EXPECT_EQ(s2k->encoded()[10], 0x60);
  const size_t iv_at = pub_end + 2 + s2k->encoded().size();
  Bytes key(16);
  ASSERT_EQ(s2k->derive(std::string_view("owlk test"), key), 0);
  CfbContext cfb(kCast5Desc);
  cfb.init(key, std::span<const uint8_t>(locked).subspan(iv_at, 8));
  Bytes secret(locked.begin() + static_cast<long>(iv_at + 8), locked.end());
  cfb.decrypt(secret);  // the newer layout: MPI and checksum as one stream
  // The clear packet has the same public part and a single protection byte after it, hence pub_end
  // + 1. The comparison includes the checksum.
  EXPECT_EQ(to_hex(secret), to_hex(std::span<const uint8_t>(clear).subspan(pub_end + 1)));
}

// Dave's version 4 RSA key, protected with a cipher number as the protection byte (simple
// MD5 string-to-key): the file from the other implementation encrypts the secret MPIs,
// bit counts included, and the checksum as one stream without resyncs.
void unlock_rsa(const char* file, const CipherDesc& cipher) {
  const Bytes locked = first_packet(read_file(file));
  const Bytes clear = first_packet(read_file("dave-secret-clear.skr"));
  ASSERT_FALSE(locked.empty());
  ASSERT_FALSE(clear.empty());
  const size_t pub_end = skip_mpis(locked, 6, 2);  // RSA: n, e
  // With the cipher number as protection byte there is no specifier: the 8-byte IV follows at
  // once, and the encrypted data start at pub_end + 9.
  ASSERT_EQ(locked[pub_end], cipher.number);
  const StringToKey s2k = StringToKey::default_simple(nullptr);
  Bytes key(cipher.key_size);
  ASSERT_EQ(s2k.derive(std::string_view("owlk test"), key), 0);
  CfbContext cfb(cipher);
  cfb.init(key, std::span<const uint8_t>(locked).subspan(pub_end + 1, 8));
  Bytes secret(locked.begin() + static_cast<long>(pub_end + 9), locked.end());
  cfb.decrypt(secret);
  EXPECT_EQ(to_hex(secret), to_hex(std::span<const uint8_t>(clear).subspan(pub_end + 1)));
}

TEST(StringToKeyFixtures, SimpleMd5AndCast5UnlockDavesKey) { unlock_rsa("dave-secret-cast5-simple.skr", kCast5Desc); }
// The 24-byte key is longer than one 16-byte MD5 digest, so this also checks the second hash
// context against foreign data.
TEST(StringToKeyFixtures, SimpleMd5AndTripleDesUnlockDavesKey) { unlock_rsa("dave-secret-3des-simple.skr", k3DesDesc); }

}  // namespace
}  // namespace owl

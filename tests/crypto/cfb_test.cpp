#include "crypto/cfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/openssl_ref_util.h"
#include "crypto/vector_file_util.h"

namespace owl {
namespace {

using test::from_hex;
using test::to_hex;
using Bytes = std::vector<uint8_t>;

// OpenSSL as the reference for triple DES and CAST5 (CAST5 lives in the legacy provider).
using test::openssl_cipher;

Bytes openssl_run(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in) {
  if (openssl_cipher(name) == nullptr) {
    ADD_FAILURE() << "OpenSSL has no " << name;
    return {};
  }
  return test::openssl_encrypt(name, key, iv, in);
}

struct CipherSetup {
  const CipherDesc* desc;
  const char* openssl_cfb;
  const char* openssl_ecb;
};

class CfbDifferential : public ::testing::TestWithParam<CipherSetup> {};

// 64-bit CFB without resync is what OpenSSL calls CFB (CFB64); every length up to a few
// blocks, in one call and in uneven pieces, and decryption back.
TEST_P(CfbDifferential, MatchesOpenSslCfb64) {
  const CipherSetup s = GetParam();
  const Bytes key = test::test_bytes(s.desc->key_size, 5);
  const Bytes iv = test::test_bytes(8, 6);
  const Bytes data = test::test_bytes(1000, 7);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 100u, 1000u}) {
    const Bytes plain(data.begin(), data.begin() + n);
    const Bytes expect = openssl_run(s.openssl_cfb, key, iv, plain);
    CfbContext cfb(*s.desc);
    cfb.init(key, iv);
    Bytes out(n);
    cfb.encrypt(plain.data(), out.data(), n);
    ASSERT_EQ(to_hex(out), to_hex(expect)) << n << " bytes";

    CfbContext pieces(*s.desc);
    pieces.init(key, iv);
    Bytes out2 = plain;
    for (size_t pos = 0, step = 3; pos < n; pos += step, step = step % 11 + 2) {
      pieces.encrypt(out2.data() + pos, out2.data() + pos, std::min(step, n - pos));
    }
    ASSERT_EQ(to_hex(out2), to_hex(expect)) << n << " bytes in pieces";
    EXPECT_EQ(to_hex(pieces.reg()), to_hex(cfb.reg()));
    EXPECT_EQ(pieces.remaining(), cfb.remaining());

    CfbContext dec(*s.desc);
    dec.init(key, iv);
    dec.decrypt(out2);
    ASSERT_EQ(to_hex(out2), to_hex(plain));
  }
}

// The wash as this system defines it, written out on the reference block cipher:
// the key becomes a digest of the current key and the data, then the data is XORed into
// the register with an encryption after every block, padded with its length's low byte,
// and the register is encrypted once more.
class CfbWash : public ::testing::TestWithParam<CipherSetup> {};

Bytes ref_ecb(const CipherSetup& s, const Bytes& key, const Bytes& block) {
  if (s.openssl_ecb != nullptr) return openssl_run(s.openssl_ecb, key, {}, block);
  CipherContext c(*s.desc);  // IDEA: our own, held to the published vectors elsewhere
  c.set_key(key);
  Bytes out(8);
  c.encrypt_block(block.data(), out.data());
  return out;
}

Bytes cat(const Bytes& a, const Bytes& b, const Bytes& c = {}) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes xor8(const Bytes& a, const Bytes& b) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
  return out;
}

Bytes ref_key_wash(const CipherSetup& s, Bytes h, const Bytes& data) {
  std::vector<Bytes> blocks;
  size_t pos = 0;
  for (; data.size() - pos >= 8; pos += 8) blocks.emplace_back(data.begin() + pos, data.begin() + pos + 8);
  Bytes last(data.begin() + pos, data.end());
  last.push_back(0x80);
  if (last.size() > 6) {
    last.resize(8, 0);
    blocks.push_back(last);
    last.clear();
  }
  last.resize(6, 0);
  last.push_back(static_cast<uint8_t>(data.size() >> 8));
  last.push_back(static_cast<uint8_t>(data.size()));
  blocks.push_back(last);
  for (const Bytes& m : blocks) {
    if (s.desc->key_size == 16) {
      Bytes h1(h.begin(), h.begin() + 8), h2(h.begin() + 8, h.end());
      const Bytes t1 = ref_ecb(s, cat(h2, m), h1);
      const Bytes t2 = ref_ecb(s, cat(m, t1), h2);
      h = cat(xor8(h1, t1), xor8(h2, t2));
    } else {
      Bytes h1(h.begin(), h.begin() + 8), h2(h.begin() + 8, h.begin() + 16), h3(h.begin() + 16, h.end());
      const Bytes t1 = ref_ecb(s, cat(h3, h2, m), h1);
      h1 = xor8(h1, t1);
      const Bytes t2 = ref_ecb(s, cat(h3, m, t1), h2);
      h2 = xor8(h2, t2);
      const Bytes t3 = ref_ecb(s, cat(m, t2, t1), h3);
      h3 = xor8(h3, t3);
      h = cat(h1, h2, h3);
    }
  }
  return h;
}

Bytes ref_register_wash(const CipherSetup& s, const Bytes& key, Bytes r, const Bytes& data) {
  size_t j = 0;
  for (uint8_t d : data) {
    r[j++] ^= d;
    if (j == 8) {
      r = ref_ecb(s, key, r);
      j = 0;
    }
  }
  for (; j < 8; ++j) r[j] ^= static_cast<uint8_t>(data.size());
  return ref_ecb(s, key, r);
}

// The starting key of the wash, read from the schedule: IDEA's first eight subkeys, the
// raw key kept after the 3DES schedules, CAST5's first eight words' low 16 bits.
Bytes current_key(const CipherContext& c) {
  const auto s = c.schedule();
  if (c.desc().number == kCipher3Des) return Bytes(s.begin() + 384, s.end());
  Bytes h;
  for (int i = 0; i < 8; ++i) {
    uint32_t w = 0;
    if (c.desc().number == kCipherIdea) {
      uint16_t v;
      std::memcpy(&v, s.data() + 2 * i, 2);
      w = v;
    } else {
      std::memcpy(&w, s.data() + 4 * i, 4);
    }
    h.push_back(static_cast<uint8_t>(w >> 8));
    h.push_back(static_cast<uint8_t>(w));
  }
  return h;
}

// From a zero schedule (as the X9.17 generator starts), then from the washed key, over
// data lengths that leave 0 to 7 bytes in the last block, and no data at all.
TEST_P(CfbWash, MatchesTheReferenceConstruction) {
  const CipherSetup s = GetParam();
  for (size_t n : {0u, 1u, 5u, 6u, 7u, 8u, 13u, 14u, 32u, 300u}) {
    SCOPED_TRACE(std::to_string(n) + " bytes washed");
    const Bytes data = test::test_bytes(n, static_cast<uint32_t>(n + 40));
    CfbContext cfb(*s.desc);
    Bytes key(s.desc->key_size, 0);
    Bytes r(8, 0);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(to_hex(current_key(cfb.cipher())), to_hex(key));
      key = ref_key_wash(s, key, data);
      r = ref_register_wash(s, key, r, data);
      cfb.wash(data);
      CipherContext expect_cipher(*s.desc);
      expect_cipher.set_key(key);
      EXPECT_EQ(to_hex(cfb.cipher().schedule()), to_hex(expect_cipher.schedule()));
      EXPECT_EQ(to_hex(cfb.reg()), to_hex(r));
      EXPECT_EQ(cfb.remaining(), 0u);
      key = current_key(cfb.cipher());  // CAST5 reads its key back from the schedule
    }
  }
}

std::string setup_name(const ::testing::TestParamInfo<CipherSetup>& info) {
  return info.param.desc->number == kCipher3Des ? "TripleDes" : info.param.desc->name;
}

// OpenSSL has no IDEA here: its CFB rests on the vectors of CfbVectors below.
INSTANTIATE_TEST_SUITE_P(Ciphers, CfbDifferential,
                         ::testing::Values(CipherSetup{&k3DesDesc, "DES-EDE3-CFB", "DES-EDE3-ECB"},
                                           CipherSetup{&kCast5Desc, "CAST5-CFB", "CAST5-ECB"}),
                         setup_name);
INSTANTIATE_TEST_SUITE_P(Ciphers, CfbWash,
                         ::testing::Values(CipherSetup{&kIdeaDesc, nullptr, nullptr},
                                           CipherSetup{&k3DesDesc, "DES-EDE3-CFB", "DES-EDE3-ECB"},
                                           CipherSetup{&kCast5Desc, "CAST5-CFB", "CAST5-ECB"}),
                         setup_name);

TEST(CfbVectors, IdeaMatchesPublishedCfb) {
  const auto records = test::read_vector_file(test::test_data_path("crypto/cfb.txt"));
  ASSERT_EQ(records.size(), 5u);
  for (const auto& f : records) {
    ASSERT_EQ(f.size(), 5u);
    CfbContext cfb(kIdeaDesc);
    cfb.init(from_hex(f[1]), from_hex(f[2]));
    Bytes data = from_hex(f[3]);
    cfb.encrypt(data);
    EXPECT_EQ(to_hex(data), f[4]);
  }
}

// The edge cases of the mode itself, on each cipher.
class CfbMode : public ::testing::TestWithParam<const CipherDesc*> {
 protected:
  CfbContext make() {
    CfbContext c(*GetParam());
    c.init(test::test_bytes(GetParam()->key_size, 1), test::test_bytes(8, 2));
    return c;
  }
};

TEST_P(CfbMode, SplitCallsGiveTheSameCiphertextAndState) {
  const Bytes plain = test::test_bytes(13, 3);
  CfbContext one = make();
  Bytes a(13);
  one.encrypt(plain.data(), a.data(), 13);
  CfbContext three = make();
  Bytes b(13);
  three.encrypt(plain.data(), b.data(), 5);
  three.encrypt(plain.data() + 5, b.data() + 5, 1);
  three.encrypt(plain.data() + 6, b.data() + 6, 7);
  three.encrypt(plain.data() + 13, b.data() + 13, 0);
  EXPECT_EQ(to_hex(a), to_hex(b));
  EXPECT_EQ(to_hex(one.reg()), to_hex(three.reg()));
  EXPECT_EQ(to_hex(one.previous()), to_hex(three.previous()));
  EXPECT_EQ(one.remaining(), three.remaining());
  EXPECT_EQ(one.remaining(), 3u);

  CfbContext dec = make();
  dec.decrypt(b.data(), b.data(), 4);
  dec.decrypt(b.data() + 4, b.data() + 4, 9);
  EXPECT_EQ(to_hex(b), to_hex(plain));
}

TEST_P(CfbMode, ResyncMakesTheRegisterTheLastCiphertextBlock) {
  CfbContext c = make();
  CipherContext cipher = c.cipher();
  Bytes data = test::test_bytes(11, 4);
  const uint8_t last_plain = data[10];
  c.encrypt(data.data(), data.data(), 10);
  c.resync();
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_EQ(to_hex(c.reg()), to_hex(std::span<const uint8_t>(data).subspan(2, 8)));
  uint8_t block[8];
  std::memcpy(block, data.data() + 2, 8);
  cipher.encrypt_block(block, block);
  c.encrypt(data.data() + 10, data.data() + 10, 1);
  EXPECT_EQ(data[10], last_plain ^ block[0]);

  // The decrypting side resyncs at the same point and agrees.
  CfbContext d = make();
  Bytes back = data;
  d.decrypt(back.data(), back.data(), 10);
  d.resync();
  d.decrypt(back.data() + 10, back.data() + 10, 1);
  EXPECT_EQ(to_hex(back), to_hex(test::test_bytes(11, 4)));
}

TEST_P(CfbMode, ResyncAtABlockBoundaryChangesNothing) {
  CfbContext c = make();
  const Bytes before(c.reg().begin(), c.reg().end());
  c.resync();
  EXPECT_EQ(to_hex(c.reg()), to_hex(before));
  Bytes block = test::test_bytes(16, 5);
  c.encrypt(block);
  const Bytes after(c.reg().begin(), c.reg().end());
  c.resync();
  EXPECT_EQ(to_hex(c.reg()), to_hex(after));
}

TEST_P(CfbMode, EmptyWashStillRekeysAndEncryptsOnce) {
  CfbContext c = make();
  const Bytes schedule(c.cipher().schedule().begin(), c.cipher().schedule().end());
  c.wash({});
  EXPECT_NE(to_hex(c.cipher().schedule()), to_hex(schedule));
  // R was the IV; all of it takes the length byte 0, then one encryption.
  uint8_t expect[8];
  const Bytes iv = test::test_bytes(8, 2);
  c.cipher().encrypt_block(iv.data(), expect);
  EXPECT_EQ(to_hex(c.reg()), to_hex(expect));
}

TEST_P(CfbMode, CloneIsIndependentAndWipeClears) {
  CfbContext c = make();
  Bytes x = test::test_bytes(20, 6);
  c.encrypt(x.data(), x.data(), 3);
  CfbContext clone = c;
  Bytes y = x;
  c.encrypt(x.data() + 3, x.data() + 3, 17);
  clone.encrypt(y.data() + 3, y.data() + 3, 17);
  EXPECT_EQ(to_hex(x), to_hex(y));
  c.wipe();
  for (uint8_t b : c.cipher().schedule()) ASSERT_EQ(b, 0);
  for (uint8_t b : c.reg()) ASSERT_EQ(b, 0);
  for (uint8_t b : c.previous()) ASSERT_EQ(b, 0);
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_EQ(&c.desc(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CfbMode, ::testing::Values(&kIdeaDesc, &k3DesDesc, &kCast5Desc),
                         [](const auto& info) {
                           return std::string(info.param->number == 2 ? "TripleDes" : info.param->name);
                         });

TEST(CfbCreate, RefusesMissingAndOversizedCiphers) {
  EXPECT_EQ(CfbContext::create(nullptr), nullptr);
  EXPECT_EQ(CfbContext::create(cipher_by_number(0)), nullptr);
  CipherDesc wide = kCast5Desc;
  wide.block_size = 24;
  EXPECT_EQ(CfbContext::create(&wide), nullptr);
  auto ok = CfbContext::create(&kCast5Desc);
  ASSERT_NE(ok, nullptr);
  for (uint8_t b : ok->reg()) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace owl

#include "crypto/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha2.h"
#include "crypto/openssl_ref_util.h"
#include "crypto/vector_file_util.h"
#include "env/errors.h"

namespace owl {
namespace {

using test::from_hex;
using test::to_hex;

std::string digest_of(const HashDesc& desc, std::span<const uint8_t> data) {
  HashContext h(desc);
  h.update(data);
  return to_hex(h.final());
}

struct DigestVector {
  std::string algorithm;
  std::vector<uint8_t> message;
  std::string digest;
};

std::vector<DigestVector> load_digest_vectors(const char* file) {
  std::vector<DigestVector> out;
  for (const auto& f : test::read_vector_file(test::test_data_path(file))) {
    EXPECT_EQ(f.size(), 4u);
    if (f.size() != 4) continue;
    DigestVector v{f[0], {}, f[3]};
    const unsigned long repeat = std::stoul(f[1]);
    for (unsigned long i = 0; i < repeat; ++i) v.message.insert(v.message.end(), f[2].begin(), f[2].end());
    out.push_back(std::move(v));
  }
  return out;
}

// Every vector through every path: one shot, byte by byte, every split point (short
// messages, with an empty update at the split), and a clone taken in the middle and
// finished separately. `pick` maps a vector's algorithm name to the descriptor under test.
void check_digest_vectors(const std::vector<DigestVector>& vectors,
                          const HashDesc* (*pick)(std::string_view name)) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.algorithm + " of " + std::to_string(v.message.size()) + " bytes");
    const HashDesc* d = pick(v.algorithm);
    ASSERT_NE(d, nullptr);
    const std::span<const uint8_t> m(v.message);
    EXPECT_EQ(digest_of(*d, m), v.digest);

    if (m.size() <= 1000) {
      HashContext bytewise(*d);
      for (uint8_t b : m) bytewise.update(&b, 1);
      EXPECT_EQ(to_hex(bytewise.final()), v.digest);
      for (size_t split = 0; split <= m.size(); ++split) {
        HashContext h(*d);
        h.update(m.first(split));
        h.update(std::span<const uint8_t>());  // empty, with no data pointer at all
        h.update(m.subspan(split));
        ASSERT_EQ(to_hex(h.final()), v.digest) << "split at " << split;
      }
    }

    HashContext first(*d);
    first.update(m.first(m.size() / 2));
    HashContext clone(first);
    first.update(m.subspan(m.size() / 2));
    clone.update(m.subspan(m.size() / 2));
    EXPECT_EQ(to_hex(first.final()), v.digest);
    EXPECT_EQ(to_hex(clone.final()), v.digest);
  }
}

// The digests with a portable compression besides the dispatched one.
const HashDesc* const kPortableDescs[] = {&kSha256PortableDesc, &kSha384PortableDesc,
                                          &kSha512PortableDesc};

// The portable descriptor of that name if there is one, else the registered one.
const HashDesc* portable_by_name(std::string_view name) {
  for (const HashDesc* d : kPortableDescs) {
    if (name == d->name) return d;
  }
  return hash_by_name(name);
}

TEST(DigestVectors, AllPathsGiveTheStandardValues) {
  const auto vectors = load_digest_vectors("crypto/digests.txt");
  ASSERT_EQ(vectors.size(), 20u);
  check_digest_vectors(vectors, hash_by_name);
}

TEST(DigestVectors, Sha2AllPathsGiveTheStandardValues) {
  const auto vectors = load_digest_vectors("crypto/sha2_digests.txt");
  ASSERT_EQ(vectors.size(), 20u);
  check_digest_vectors(vectors, hash_by_name);
  // The portable compressions give the same values as the dispatched ones.
  check_digest_vectors(vectors, portable_by_name);
}

const EVP_MD* openssl_md(uint8_t number) {
  const HashDesc* d = hash_by_number(number);
  return d != nullptr ? test::openssl_md(d->name) : nullptr;
}

std::string openssl_digest(uint8_t number, std::span<const uint8_t> data) {
  const EVP_MD* md = openssl_md(number);
  if (md == nullptr) return "no such digest in OpenSSL";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return to_hex({out, len});
}

class DigestDifferential : public ::testing::TestWithParam<uint8_t> {};

// The descriptor a differential run checks: the registered one, or for 0x80 | number the
// portable form of that digest.
const HashDesc* differential_desc(uint8_t param) {
  if ((param & 0x80) == 0) return hash_by_number(param);
  for (const HashDesc* d : kPortableDescs) {
    if (d->number == (param & 0x7f)) return d;
  }
  return nullptr;
}

// Every length around the block and padding boundaries, and some long inputs, equal
// OpenSSL's digests; 55 and 56 bytes take one and two final blocks.
TEST_P(DigestDifferential, MatchesOpenSsl) {
  const HashDesc* d = differential_desc(GetParam());
  ASSERT_NE(d, nullptr);
  const uint8_t number = d->number;
  const auto data = test::test_bytes(70000, GetParam());
  const std::span<const uint8_t> all(data);
  for (size_t n = 0; n <= 300; ++n) {
    ASSERT_EQ(digest_of(*d, all.first(n)), openssl_digest(number, all.first(n))) << n;
  }
  for (size_t n : {1023u, 4096u, 65535u, 65536u, 70000u}) {
    ASSERT_EQ(digest_of(*d, all.first(n)), openssl_digest(number, all.first(n))) << n;
  }
  // Uneven chunks, so that partial blocks are completed from later calls.
  HashContext h(*d);
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 7 % 131 + 1) {
    h.update(all.subspan(pos, std::min(step, data.size() - pos)));
  }
  EXPECT_EQ(to_hex(h.final()), openssl_digest(number, all));
}

INSTANTIATE_TEST_SUITE_P(AllDigests, DigestDifferential,
                         ::testing::Values(kHashMd5, kHashSha1, kHashRipemd160, kHashSha224,
                                           kHashSha256, kHashSha384, kHashSha512,
                                           static_cast<uint8_t>(0x80 | kHashSha256),
                                           static_cast<uint8_t>(0x80 | kHashSha384),
                                           static_cast<uint8_t>(0x80 | kHashSha512)));

// SHA-384 and SHA-512 over random lengths up to a few blocks past 4 KiB, each fed in three
// updates split at every offset around a block boundary, so that whole blocks reach the
// compression in odd and even numbers, behind a partly filled buffer or not.
TEST(Sha512, SplitUpdatesMatchOpenSsl) {
  const auto data = test::test_bytes(4600, 512);
  const std::span<const uint8_t> all(data);
  std::vector<size_t> lengths = {0, 1, 111, 112, 127, 128, 129, 255, 256, 257, 384, 640, 4600};
  uint32_t x = 12345;
  for (int i = 0; i < 12; ++i) {
    x = x * 1103515245u + 12345u;
    lengths.push_back((x >> 8) % 4600);
  }
  for (const HashDesc* d :
       {&kSha384Desc, &kSha512Desc, &kSha384PortableDesc, &kSha512PortableDesc}) {
    for (size_t n : lengths) {
      const auto m = all.first(n);
      const std::string want = openssl_digest(d->number, m);
      ASSERT_EQ(digest_of(*d, m), want) << d->name << " " << n;
      // First cut at every offset within a byte of a block boundary, the second a few
      // blocks on.
      for (size_t edge = 0; edge <= n + 1; edge += 128) {
        for (size_t cut1 = edge > 0 ? edge - 1 : 0; cut1 <= std::min(edge + 1, n); ++cut1) {
          for (size_t blocks : {0u, 1u, 2u, 3u, 5u}) {
            const size_t cut2 = std::min(n, cut1 + 128 * blocks + (cut1 & 1));
            HashContext h(*d);
            h.update(m.first(cut1));
            h.update(m.subspan(cut1, cut2 - cut1));
            h.update(m.subspan(cut2));
            ASSERT_EQ(to_hex(h.final()), want)
                << d->name << " " << n << " cut at " << cut1 << " and " << cut2;
          }
        }
      }
    }
  }
}

// The dispatched compression equals the portable one from an arbitrary chaining value, for
// runs of whole blocks of every count up to nine and a long one.
template <typename Word>
void check_compress_paths(void (*dispatched)(Word*, const uint8_t*, size_t) noexcept,
                          void (*portable)(Word*, const uint8_t*, size_t) noexcept) {
  constexpr size_t kBlockSize = 16 * sizeof(Word);
  const auto data = test::test_bytes(kBlockSize * 50, 98);
  for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 50u}) {
    Word a[8], b[8];
    for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<Word>(0x0123456789abcdefull * (i + 1));
    dispatched(a, data.data(), blocks);
    portable(b, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << blocks;
  }
}

TEST(Sha1, InstructionPathEqualsPortable) {
  check_compress_paths<uint32_t>(sha1_compress, sha1_compress_portable);
}

TEST(Sha256, InstructionPathEqualsPortable) {
  check_compress_paths<uint32_t>(sha256_compress, sha256_compress_portable);
}

TEST(Sha512, VectorSchedulePathEqualsPortable) {
  if (!sha512_uses_vector_schedule()) GTEST_SKIP() << "no AVX2 here: only the portable path runs";
  check_compress_paths<uint64_t>(sha512_compress, sha512_compress_portable);
}

TEST(HashRegistry, ByNumberAndExactName) {
  EXPECT_EQ(hash_by_number(0), nullptr);
  EXPECT_EQ(hash_by_number(4), nullptr);
  EXPECT_EQ(hash_by_number(255), nullptr);
  EXPECT_EQ(hash_by_number(1), &kMd5Desc);
  EXPECT_EQ(hash_by_number(2), &kSha1Desc);
  EXPECT_EQ(hash_by_number(3), &kRipemd160Desc);
  EXPECT_EQ(hash_by_name(std::string_view("MD5", 3)), &kMd5Desc);
  EXPECT_EQ(hash_by_name(std::string_view("MD5", 2)), nullptr);
  EXPECT_EQ(hash_by_name("SHA1"), &kSha1Desc);
  EXPECT_EQ(hash_by_name("RIPEMD160"), &kRipemd160Desc);
  for (const char* wrong : {"sha1", "SHA-1", "SHA", "SHA1 ", "RIPEMD", "", "MD55"}) {
    EXPECT_EQ(hash_by_name(wrong), nullptr) << wrong;
  }
}

TEST(HashRegistry, DescriptorsCarryTheirDerPrefixes) {
  struct Row {
    const HashDesc* d;
    uint8_t number;
    unsigned digest, context;
    const char* der;
  };
  const Row rows[] = {
      {&kMd5Desc, 1, 16, 88, "3020300c06082a864886f70d020505000410"},
      {&kSha1Desc, 2, 20, 92, "3021300906052b0e03021a05000414"},
      {&kRipemd160Desc, 3, 20, 92, "3021300906052b2403020105000414"},
  };
  const Row sha2_rows[] = {
      {&kSha256Desc, 8, 32, 104, "3031300d060960864801650304020105000420"},
      {&kSha384Desc, 9, 48, 208, "3041300d060960864801650304020205000430"},
      {&kSha512Desc, 10, 64, 208, "3051300d060960864801650304020305000440"},
      {&kSha224Desc, 11, 28, 104, "302d300d06096086480165030402040500041c"},
  };
  for (const Row& r : sha2_rows) {
    EXPECT_EQ(hash_by_number(r.number), r.d);
    EXPECT_EQ(hash_by_name(r.d->name), r.d);
    EXPECT_EQ(r.d->digest_size, r.digest);
    EXPECT_EQ(r.d->context_size, r.context);
    EXPECT_LE(r.d->context_size, kMaxHashContextSize);
    EXPECT_LE(r.d->digest_size, kMaxHashDigestSize);
    EXPECT_EQ(to_hex({r.d->der_prefix, r.d->der_prefix_length}), r.der);
  }
  for (unsigned n : {4u, 5u, 6u, 7u, 12u}) EXPECT_EQ(hash_by_number(n), nullptr) << n;
  for (const Row& r : rows) {
    EXPECT_EQ(r.d->number, r.number);
    EXPECT_EQ(r.d->digest_size, r.digest);
    EXPECT_EQ(r.d->context_size, r.context);
    EXPECT_LE(r.d->context_size, kMaxHashContextSize);
    EXPECT_EQ(r.d->context_alignment, 4u);
    EXPECT_EQ(to_hex({r.d->der_prefix, r.d->der_prefix_length}), r.der);
  }
}

TEST(HashContext, FinalLeavesDigestReadableAndCloneDiverges) {
  const std::string a = "the common prefix, then tail A";
  HashContext h(kSha1Desc);
  h.update(a.data(), 18);
  HashContext clone = h;
  h.update(a.data() + 18, a.size() - 18);
  clone.update("tail B", 6);
  const auto dh = h.final();
  EXPECT_EQ(to_hex(dh), openssl_digest(kHashSha1, {reinterpret_cast<const uint8_t*>(a.data()), a.size()}));
  const std::string b = a.substr(0, 18) + "tail B";
  EXPECT_EQ(to_hex(clone.final()),
            openssl_digest(kHashSha1, {reinterpret_cast<const uint8_t*>(b.data()), b.size()}));
  // The digest stays in the state after final.
  EXPECT_EQ(0, std::memcmp(dh.data(), h.state().data() + 64, 20));

  HashContext copy(kSha1Desc);
  copy.update("unrelated", 9);
  copy.copy_state(clone);
  EXPECT_EQ(to_hex(copy.state()), to_hex(clone.state()));
}

TEST(HashContext, Md5TransformIsTheBlockFunction) {
  // One transform of the padded empty message gives MD5("").
  uint8_t block[64] = {0x80};
  uint32_t chain[4] = {kMd5Init[0], kMd5Init[1], kMd5Init[2], kMd5Init[3]};
  md5_transform_bytes(chain, std::span<const uint8_t, 64>(block));
  EXPECT_EQ(to_hex({reinterpret_cast<const uint8_t*>(chain), 16}), "d41d8cd98f00b204e9800998ecf8427e");
  uint32_t words[16] = {0x80};
  uint32_t chain2[4] = {kMd5Init[0], kMd5Init[1], kMd5Init[2], kMd5Init[3]};
  md5_transform(chain2, words);
  EXPECT_EQ(0, std::memcmp(chain, chain2, 16));
}

TEST(HashList, SkipsUnknownNumbersAndFindsByDescriptor) {
  HashList list;
  const uint8_t numbers[] = {2, 7, 1};
  EXPECT_EQ(hash_list_create(numbers, &list), 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(&list[0].desc(), &kSha1Desc);
  EXPECT_EQ(&list[1].desc(), &kMd5Desc);
  EXPECT_EQ(hash_list_find(list, &kMd5Desc), &list[1]);
  EXPECT_EQ(hash_list_find(list, &kRipemd160Desc), nullptr);
  hash_list_destroy(list);
  EXPECT_TRUE(list.empty());

  EXPECT_EQ(hash_list_create({}, &list), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(hash_list_create(numbers, nullptr), OWLERR_BADPARAM);
}

}  // namespace
}  // namespace owl

/*
 * Tests the pipeline modules that encrypt, decrypt and hash data on its way to a tail. Each test
 * installs a recording sink in a slot, builds the module in front of it, writes through the head
 * and then examines the sink's log. Encrypted packets are compared with OpenSSL where it has the
 * cipher, and are also decrypted again through the matching module. Other tests cover progress
 * callbacks that interrupt a write, refused construction, and digests when the tail accepts only
 * part of the data.
 */
#include "pipeline/cipher_module.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/openssl_ref_util.h"
#include "env/env.h"
#include "pipeline/hash_module.h"
#include "pipeline/packet_read_util.h"
#include "pipeline/pipeline_util.h"

namespace owl {
namespace {

using Bytes = std::vector<uint8_t>;
using test::pattern;
using test::read_packet;
using test::Sink;

// Repeatable test data: the same size and seed give the same bytes, each being the low 8 bits of
// one generator output.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// OpenSSL's 64-bit CFB, the reference for the standard part of the mode.
Bytes openssl_cfb(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EXPECT_NE(test::openssl_cipher(name), nullptr) << name;
  return test::openssl_encrypt(name, key, iv, in);
}

// Gives a fresh context with no IV supplied. The OpenSSL comparison below uses eight zero bytes
// for the same starting state.
std::unique_ptr<CfbContext> keyed(const CipherDesc& desc, const Bytes& key) {
  auto cfb = CfbContext::create(&desc);
  cfb->init(key, {});
  return cfb;
}

// Offers `data` in pieces until all of it is accepted (a tail may hold back).
void feed(PipeModule& head, const Bytes& data, size_t piece) {
  for (size_t done = 0; done < data.size();) {
    int32_t error = 0;
    // Advance by the accepted count, not the offered one. With pieces of 20000 and a tail limited
    // to 5000 per write, the next offer must start right behind what was really taken.
    done += head.write(std::span(data).subspan(done, std::min(piece, data.size() - done)), error);
    ASSERT_EQ(error, 0);
  }
}

struct CipherCase {
  const CipherDesc* desc;
  const char* openssl;  // null: OpenSSL has no such cipher
};

class CipherModules : public ::testing::TestWithParam<CipherCase> {};

// Encryption writes an encrypted-data packet: the prefix in plain 64-bit CFB from a zero
// IV, then the data in CFB again from the last 8 ciphertext bytes of the prefix (the
// resynchronization of RFC 2440 section 12.8). Decryption reads it back.
TEST_P(CipherModules, EncryptedPacketInteroperatesAndDecryptsBack) {
  const CipherCase c = GetParam();
  const Bytes key = random_bytes(c.desc->key_size, 1);
  const Bytes prefix_random = random_bytes(8, 2);
  for (int level : {3, 4}) {
    // The sizes cover an empty body, a single byte, exactly one 16384-byte chunk, and a length
    // that ends partway through a third chunk.
    for (size_t n : {size_t{0}, size_t{1}, size_t{16384}, size_t{40001}}) {
      const Bytes plain = random_bytes(n, 3 + static_cast<uint32_t>(n));
      Sink sink;
      std::unique_ptr<PipeModule> head;
      sink.install(&head);
      // The context is moved into the module, so the receiving side below has to key a new one.
      ASSERT_NE(create_cipher_encryption(&head, level, nullptr, keyed(*c.desc, key),
                                         std::span<const uint8_t, 8>(prefix_random.data(), 8), nullptr),
                nullptr);
      EXPECT_EQ(head->magic(), 0xC1FEC0DEu);
      EXPECT_STREQ(head->name(), "Cipher Encryption Module");
      feed(*head, plain, 7000);
      // An advice of 0 marks the end of the data. It comes before the head is destroyed, while the
      // chain can still finish the packet and report an error.
      ASSERT_EQ(head->sizeAdvise(0), 0);
      head.reset();

      auto packet = read_packet(sink.log->bytes);
      ASSERT_TRUE(packet);
      EXPECT_EQ(packet->tag, 9u);
      // Length type 0, raised as the size needs; the newer format has one header byte.
      if (level <= 3) {
        // An old-format header keeps the tag in bits 2 to 5 and the length type in the low two.
        // Masking those two leaves 0x80 | 9 << 2 = 0xA4, whatever length type was chosen.
        EXPECT_EQ(packet->tag_byte & 0xFC, 0xA4);
      } else {
        EXPECT_EQ(packet->tag_byte, 0xC9);
      }
      // The body is 10 bytes longer than the data: 8 random prefix bytes and 2 repeated ones.
      ASSERT_EQ(packet->body.size(), 10 + n);
      const Bytes body = packet->body;

      if (c.openssl != nullptr) {
        Bytes prefix = prefix_random;
        // The last two random bytes are repeated, so plaintext bytes 8 and 9 equal bytes 6 and 7.
        // A receiver can use that to detect a wrong key early.
        prefix.push_back(prefix_random[6]);
        prefix.push_back(prefix_random[7]);
        EXPECT_EQ(openssl_cfb(c.openssl, key, Bytes(8, 0), prefix), Bytes(body.begin(), body.begin() + 10));
        // Ciphertext bytes 2 to 9 are the last 8 of the 10-byte prefix and serve as the IV for the
        // data.
        Bytes iv(body.begin() + 2, body.begin() + 10);
        EXPECT_EQ(openssl_cfb(c.openssl, key, iv, plain), Bytes(body.begin() + 10, body.end())) << n;
      }

      // The receiving side: check the prefix under a fresh context, resync, decrypt.
      auto cfb = keyed(*c.desc, key);
      Bytes prefix(body.begin(), body.begin() + 10);
      // Decrypts in place, and in doing so moves the context past the 10 prefix bytes. The resync
      // has to follow this step and precede the data, or the first data bytes would be decrypted
      // with the wrong feedback.
      cfb->decrypt(prefix);
      EXPECT_EQ(Bytes(prefix.begin(), prefix.begin() + 8), prefix_random);
      EXPECT_EQ(prefix[8], prefix[6]);
      EXPECT_EQ(prefix[9], prefix[7]);
      cfb->resync();
      Sink out;
      std::unique_ptr<PipeModule> dec;
      out.install(&dec);
      ASSERT_NE(create_cipher_decryption(&dec, std::move(cfb), nullptr), nullptr);
      EXPECT_STREQ(dec->name(), "Cipher Decryption Module");
      out.script->max_per_write = 5000;  // a tail that holds back
      feed(*dec, Bytes(body.begin() + 10, body.end()), 20000);
      EXPECT_EQ(dec->sizeAdvise(0), 0);
      EXPECT_EQ(out.log->bytes, plain);
      // Although the tail held back many times, the end of data must reach it exactly once.
      EXPECT_EQ(out.log->events_with("advise"), std::vector<std::string>{"advise 0"});
    }
  }
}

// A null OpenSSL name skips only the comparison; the packet layout and round trip are still
// checked for that cipher. The generated test names use letters and digits because GoogleTest does
// not accept arbitrary characters there.
INSTANTIATE_TEST_SUITE_P(Ciphers, CipherModules,
                         ::testing::Values(CipherCase{&kCast5Desc, "CAST5-CFB"}, CipherCase{&k3DesDesc, "DES-EDE3-CFB"},
                                           CipherCase{&kIdeaDesc, nullptr}),
                         [](const auto& info) { return std::string("number") + std::to_string(info.param.desc->number); });

struct ProgressLog {
  std::vector<size_t> chunks;
  int stop_after = 1000;
};

int32_t record_progress(void* arg, size_t bytes) {
  auto* log = static_cast<ProgressLog*>(arg);
  log->chunks.push_back(bytes);
  // The current call is already in the list when it is compared, so with stop_after at 4 the
  // fourth call still returns 0 and the fifth returns -1.
  return static_cast<int>(log->chunks.size()) > log->stop_after ? -1 : 0;
}

TEST(CipherModules, ProgressCallbackSeesChunksAndCanStop) {
  EnvHandle env(env_create());
  ProgressLog log;
  // The callback is registered in the environment before the module is created from it. It keeps a
  // pointer to the log, so the log must outlive the writes.
  ASSERT_EQ(set_cipher_progress(env.get(), {record_progress, &log}), 0);
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_cipher_decryption(&head, keyed(kCast5Desc, Bytes(16, 1)), env.get()), nullptr);
  Bytes data = pattern(40000);
  int32_t error = 0;
  EXPECT_EQ(head->write(data, error), data.size());
  EXPECT_EQ(error, 0);
  // One large write is worked through in chunks of at most 16384 bytes, with one callback each:
  // 16384 + 16384 + 7232 = 40000.
  EXPECT_EQ(log.chunks, (std::vector<size_t>{16384, 16384, 7232}));

  log.stop_after = 4;
  // Three calls were made earlier. The fourth lets one chunk through and the fifth stops the
  // write, so the count covers only the 16384 bytes that reached the tail, alongside the error.
  EXPECT_EQ(head->write(data, error), 16384u);
  EXPECT_EQ(error, OWLERR_INTERRUPTED);
  EXPECT_EQ(sink.log->bytes.size(), 40000u + 16384u);

  ASSERT_EQ(set_cipher_progress(env.get(), {nullptr, nullptr}), 0);
  std::unique_ptr<PipeModule> other;
  Sink sink2;
  sink2.install(&other);
  ASSERT_NE(create_cipher_decryption(&other, keyed(kCast5Desc, Bytes(16, 1)), env.get()), nullptr);
  EXPECT_EQ(other->write(data, error), data.size());
  // The count stays at the 5 calls made so far, so the module built after the callback was cleared
  // reported nothing.
  EXPECT_EQ(log.chunks.size(), 5u);
}

TEST(CipherModules, RefusedConstructionLeavesTheSlot) {
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  EXPECT_EQ(create_cipher_decryption(&head, nullptr, nullptr), nullptr);
  EXPECT_EQ(create_cipher_decryption(nullptr, keyed(kCast5Desc, Bytes(16, 1)), nullptr), nullptr);
  Bytes r(8, 0);
  EXPECT_EQ(create_cipher_encryption(&head, 3, nullptr, nullptr, std::span<const uint8_t, 8>(r.data(), 8), nullptr),
            nullptr);
  // Neither refused call may disturb the slot: the sink is still there and can be used with
  // another module.
  EXPECT_EQ(head.get(), sink.module);
}

TEST(HashModule, DigestsCoverExactlyWhatTheTailAccepted) {
  HashList list;
  uint8_t numbers[] = {kHashMd5, kHashSha1};
  ASSERT_EQ(hash_list_create(numbers, &list), 2);
  Sink sink;
  std::unique_ptr<PipeModule> head;
  sink.install(&head);
  ASSERT_NE(create_hash_chain(&head, list), nullptr);
  EXPECT_STREQ(head->name(), "Hash Module");
  EXPECT_EQ(head->magic(), 0x8A5430D1u);
  sink.script->max_per_write = 3;
  // The tail takes 3 bytes at a time and fails at 1000, so 333 full writes are followed by one of
  // a single byte. Each write offers all the remaining data, far more than is accepted.
  sink.script->fail_at = 1000;
  Bytes data = pattern(5000);
  size_t done = 0;
  int32_t error = 0;
  while (error == 0 && done < data.size()) done += head->write(std::span(data).subspan(done), error);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(done, 1000u);
  ASSERT_EQ(sink.log->bytes.size(), 1000u);
  for (HashContext& h : list) {
    uint8_t expect[kMaxHashDigestSize];
    // The reference digest is taken over the bytes the sink recorded. A module that hashed what
    // was offered instead would count the refused bytes, again on each retry, and fail to match.
    hash_bytes(h.desc(), sink.log->bytes, expect);
    // The digests are read from the test's own list while the chain still exists, so the modules
    // work on these contexts and not on copies. Finalizing has to wait until the writing is over.
    std::span<const uint8_t> digest = h.final();
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), Bytes(expect, expect + h.desc().digest_size)) << h.desc().name;
  }
  EXPECT_EQ(head->sizeAdvise(0), 0);
  EXPECT_EQ(sink.log->events_with("advise"), std::vector<std::string>{"advise 0"});
  // No contexts: the chain is the slot itself.
  EXPECT_EQ(create_hash_chain(&head, {}), &head);
}

}  // namespace
}  // namespace owl

// Key material, signatures and encrypted session keys as they arrive in packets. Input:
// algorithm byte, packet version byte, then key material; the key objects built from it
// must check signatures, decrypt and unlock with defined results and never read outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/hash.h"
#include "crypto/pkcs1.h"
#include "crypto/pubkey.h"
#include "crypto/random_source.h"

namespace {

class CountingSource final : public owl::RandomSource {
 public:
  const char* name() const override { return "fuzz source"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned) override {
    for (uint8_t& b : out) b = static_cast<uint8_t>(++state_ * 167 + 13);
  }
  void stir() override {}
  void wipe() override {}

 private:
  unsigned state_ = 0;
};

constexpr size_t kMaxInput = 700;  // keeps exponentiations with absurd sizes short

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  const uint8_t algorithm = data[0];
  const uint8_t version = data[1];
  const std::span<const uint8_t> material(data + 2, size - 2);
  uint8_t out[1024];
  for (int type : {1, 2}) {
    int32_t n = owl::pkcs1_decode(material, type, std::span<uint8_t>(out, 16));
    if (n != owl::OWLERR_PK_CORRUPT && (n < 0 || static_cast<size_t>(n) > material.size() + 16)) std::abort();
  }
  uint8_t digest[64] = {1, 2, 3};
  auto pub = owl::create_public_key(algorithm, material);
  if (pub.ok()) {
    owl::PubKey& key = *pub.value();
    // The same bytes as signature material: valid or not, or an error, never a crash.
    int32_t v = key.verify(0, material, owl::kSha1Desc, std::span<const uint8_t>(digest, 20));
    if (v > 1) std::abort();
    // A digest longer than DSA's q is cut to it; RSA needs room for the longest DigestInfo.
    v = key.verify(0, material, owl::kSha512Desc, digest);
    if (v > 1) std::abort();
    int32_t max = key.max_encrypted_size();
    if (max > 0 && static_cast<size_t>(max) <= sizeof out) {
      CountingSource random;
      const uint8_t block[17] = {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      size_t len = 0;
      (void)key.encrypt(block, std::span<uint8_t>(out, static_cast<size_t>(max)), &len, random);
    }
  }
  auto sec = owl::create_secret_key(algorithm, material, version);
  if (sec.ok()) {
    owl::SecKey& key = *sec.value();
    const uint8_t pass[] = {'o', 'w', 'l', 'k', ' ', 't', 'e', 's', 't'};
    int32_t u = key.unlock(nullptr, pass);
    if (u > 1) std::abort();
    if (!key.is_locked()) {
      size_t len = 0;
      (void)key.decrypt(nullptr, material, std::span<uint8_t>(out, 64), &len, {});
      CountingSource random;
      int32_t max = key.max_signature_size();
      if (max > 0 && static_cast<size_t>(max) <= sizeof out) {
        (void)key.sign(owl::kSha1Desc, std::span<const uint8_t>(digest, 20),
                       std::span<uint8_t>(out, static_cast<size_t>(max)), &len, random);
      }
      if (key.reencode(nullptr, &random, pass) == 0) {
        auto again = owl::create_secret_key(algorithm, key.encoded(), version);
        if (!again.ok() || again.value()->unlock(nullptr, pass) != 1) std::abort();
      }
    }
  }
  return 0;
}

/*
 * Turns an ECDH shared secret into a key-encryption key and uses such a key to wrap or unwrap a
 * session key. The block from ecdh_kdf_param goes into ecdh_kdf as `param`, and the key that comes
 * out serves as `kek` for aes_key_wrap or aes_key_unwrap. Both sides must build that block byte
 * for byte alike, or their keys differ and the unwrap ends in its integrity check. The functions
 * share no state, and results other than the parameter block go into buffers the caller has sized.
 */
#include "crypto/ecdh_kdf.h"

#include "crypto/aes.h"

#include <algorithm>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/ec_curve.h"
#include "crypto/hash.h"
#include "crypto/pk_algorithm.h"
#include "env/errors.h"

namespace owl {

std::vector<uint8_t> ecdh_kdf_param(const EcPublicFields& fields, std::span<const uint8_t, 20> fingerprint) {
  static constexpr char kSender[] = "Anonymous Sender    ";  // 20 bytes
  // An empty result has to be caught by the caller, since ecdh_kdf hashes an empty `param` without
  // complaint.
  if (fields.kdf.size() < 3) return {};
  // An 8-byte OID and 3 KDF bytes give 1 + 8 + 2 + 3 + 20 + 20 = 54 bytes.
  std::vector<uint8_t> out(1 + fields.oid.size() + 2 + fields.kdf.size() + 20 + fingerprint.size());
  auto at = out.begin();
  *at++ = static_cast<uint8_t>(fields.oid.size());
  at = std::copy(fields.oid.begin(), fields.oid.end(), at);
  *at++ = kPkEcdh;
  *at++ = static_cast<uint8_t>(fields.kdf.size());
  at = std::copy(fields.kdf.begin(), fields.kdf.end(), at);
  // The count of 20 leaves out the string's terminating zero.
  at = std::copy(kSender, kSender + 20, at);
  std::copy(fingerprint.begin(), fingerprint.end(), at);
  return out;
}

int32_t ecdh_kdf(const HashDesc& hash, std::span<const uint8_t> shared, std::span<const uint8_t> param,
                 std::span<uint8_t> key) {
  // The hash runs once, with the counter fixed at 1, so one digest is all the key material there
  // is.
  if (key.size() > hash.digest_size) return OWLERR_BADPARAM;
  HashContext h(hash);
  static constexpr uint8_t kCounter[4] = {0, 0, 0, 1};
  h.update(kCounter, sizeof kCounter);
  h.update(shared);
  h.update(param);
  const std::span<const uint8_t> digest = h.final();
  std::copy_n(digest.begin(), key.size(), key.begin());
  return 0;
}

int32_t aes_key_wrap(std::span<const uint8_t> kek, std::span<const uint8_t> plain, std::span<uint8_t> out) {
  const CipherDesc* desc = kek.size() == 16   ? cipher_by_number(kCipherAes128)
                           : kek.size() == 24 ? cipher_by_number(kCipherAes192)
                           : kek.size() == 32 ? cipher_by_number(kCipherAes256)
                                              : nullptr;
  if (desc == nullptr || plain.size() % 8 != 0 || plain.size() < 16 || out.size() != plain.size() + 8) {
    return OWLERR_BADPARAM;
  }
  CipherContext aes(*desc);
  aes.set_key(kek);
  const size_t n = plain.size() / 8;
  // out = A || R[1] .. R[n]; each step encrypts A || R[i] and splits the block again.
  std::fill_n(out.begin(), 8, uint8_t{0xA6});
  std::copy(plain.begin(), plain.end(), out.begin() + 8);
  SecureArray<uint8_t, 16> block;
  for (uint64_t j = 0; j < 6; ++j) {
    for (size_t i = 1; i <= n; ++i) {
      std::copy_n(out.begin(), 8, block.begin());
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(8 * i), 8, block.begin() + 8);
      aes.encrypt_block(block.begin(), block.begin());
      // t counts the steps from 1 to 6 n across all rounds: with n = 4, round j = 1 starts at t =
      // 5. It is XORed into A big-endian, its low byte at block[7].
      const uint64_t t = n * j + i;
      for (int b = 0; b < 8; ++b) block[7 - b] ^= static_cast<uint8_t>(t >> (8 * b));
      std::copy_n(block.begin(), 8, out.begin());
      std::copy_n(block.begin() + 8, 8, out.begin() + static_cast<std::ptrdiff_t>(8 * i));
    }
  }
  return 0;
}

int32_t aes_key_unwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped, std::span<uint8_t> out) {
  const CipherDesc* desc = kek.size() == 16   ? cipher_by_number(kCipherAes128)
                           : kek.size() == 24 ? cipher_by_number(kCipherAes192)
                           : kek.size() == 32 ? cipher_by_number(kCipherAes256)
                                              : nullptr;
  // The test for 24 bytes comes before the subtraction, which therefore cannot wrap around.
  if (desc == nullptr || wrapped.size() % 8 != 0 || wrapped.size() < 24 || out.size() != wrapped.size() - 8) {
    return OWLERR_BADPARAM;
  }
  CipherContext aes(*desc);
  aes.set_key(kek);
  const size_t n = out.size() / 8;
  SecureArray<uint8_t, 8> a;
  std::copy_n(wrapped.begin(), 8, a.begin());
  std::copy(wrapped.begin() + 8, wrapped.end(), out.begin());
  SecureArray<uint8_t, 16> block;
  // The steps of the wrap are undone last to first, so t falls from 6 n to 1 and is XORed into A
  // before the decryption. A is kept apart in `a`, which puts R[i] at 8 (i - 1) in `out`, not at 8
  // i.
  for (uint64_t j = 6; j-- > 0;) {
    for (size_t i = n; i >= 1; --i) {
      const uint64_t t = n * j + i;
      std::copy_n(a.begin(), 8, block.begin());
      for (int b = 0; b < 8; ++b) block[7 - b] ^= static_cast<uint8_t>(t >> (8 * b));
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(8 * (i - 1)), 8, block.begin() + 8);
      aes_decrypt_block(aes.schedule().data(), block.begin(), block.begin());
      std::copy_n(block.begin(), 8, a.begin());
      std::copy_n(block.begin() + 8, 8, out.begin() + static_cast<std::ptrdiff_t>(8 * (i - 1)));
    }
  }
  // The differences of all 8 bytes are gathered before the one test, so the loop does not stop at
  // the first mismatch.
  uint8_t diff = 0;
  for (uint8_t b : a.data) diff |= static_cast<uint8_t>(b ^ 0xA6);
  if (diff != 0) {
    secure_wipe(out);
    return OWLERR_ESK_CHECKSUM;
  }
  return 0;
}

}  // namespace owl

/*
 * Builds version 4 RSA/SHA-256 signature packets from Dave's fixture keys. The body grows in
 * stages: header and hashed area first, then a separate buffer is hashed over key, target and that
 * partial body, and only then are the unhashed area, digest prefix and signature value added.
 */
#include "keydb/self_sig_util.h"

#include <openssl/evp.h>

#include "crypto/bignum.h"
#include "crypto/pk_algorithm.h"
#include "crypto/pk_util.h"
#include "crypto/pubkey.h"

namespace owl::test {

Bytes dave_key_body() { return nth_body(split_packets(read_keydb_file("dave-rsa1024.pkr")), 6); }
Bytes dave_user_id() { return nth_body(split_packets(read_keydb_file("dave-rsa1024.pkr")), 13); }

// Returns an empty result if the secret key cannot be loaded or signing fails, so a caller can
// tell failure from a packet.
Bytes dave_signature(const SigFields& fields, const Bytes& key_body, const Bytes& target) {
  const Bytes secret = nth_body(split_packets(read_keydb_file("dave-secret-clear.skr")), 5);
  auto sec = create_secret_key(kPkRsa, std::span<const uint8_t>(secret).subspan(6), 4);
  if (!sec.ok()) return {};
  const auto& c = sec.value()->components();
  EVP_PKEY* rsa = openssl_rsa_private(c[0], c[1], c[2], c[3], c[4]);
  if (rsa == nullptr) return {};

  const Bytes expiry = fields.key_expiry ? Bytes{static_cast<uint8_t>(*fields.key_expiry >> 24),
                                               static_cast<uint8_t>(*fields.key_expiry >> 16),
                                               static_cast<uint8_t>(*fields.key_expiry >> 8),
                                               static_cast<uint8_t>(*fields.key_expiry)}
                                       : Bytes{};
  Bytes hashed = subpacket(2, {static_cast<uint8_t>(fields.created >> 24), static_cast<uint8_t>(fields.created >> 16),
                               static_cast<uint8_t>(fields.created >> 8), static_cast<uint8_t>(fields.created)});
  if (fields.key_expiry && !fields.expiry_unhashed) append(hashed, subpacket(9, expiry));
  if (fields.key_flags) append(hashed, subpacket(27, {*fields.key_flags}));
  // The issuer key ID sits outside the hashed area, so the signature does not cover it.
  Bytes unhashed = subpacket(16, from_hex("11A847CD08E92B33"));
  if (fields.key_expiry && fields.expiry_unhashed) append(unhashed, subpacket(9, expiry));

  Bytes body = {4, fields.type, 1, 8, static_cast<uint8_t>(hashed.size() >> 8), static_cast<uint8_t>(hashed.size())};
  append(body, hashed);
  // Must be taken before the unhashed area is appended, since the trailer repeats it. With only a
  // creation time it is 6 + 6 = 12.
  const size_t hashed_length = body.size();
  Bytes data = {0x99, static_cast<uint8_t>(key_body.size() >> 8), static_cast<uint8_t>(key_body.size())};
  append(data, key_body);
  // Types 0x18 and 0x28 take a subkey body, framed like a key with a two-byte length. Other types
  // take a user ID with a four-byte length whose upper half is zero, so target must stay below
  // 65536 bytes.
  if (fields.type == 0x18 || fields.type == 0x28) {
    append(data, {0x99, static_cast<uint8_t>(target.size() >> 8), static_cast<uint8_t>(target.size())});
  } else {
    append(data, {0xB4, 0, 0, static_cast<uint8_t>(target.size() >> 8), static_cast<uint8_t>(target.size())});
  }
  append(data, target);
  append(data, body);
  append(data, {0x04, 0xFF, 0, 0, static_cast<uint8_t>(hashed_length >> 8), static_cast<uint8_t>(hashed_length)});
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(data.data(), data.size(), digest, &digest_length, EVP_sha256(), nullptr);
  append(body, {static_cast<uint8_t>(unhashed.size() >> 8), static_cast<uint8_t>(unhashed.size())});
  append(body, unhashed);
  append(body, {digest[0], digest[1]});
  const Bytes signature = openssl_sign_digest(rsa, EVP_sha256(), std::span<const uint8_t>(digest, digest_length));
  EVP_PKEY_free(rsa);
  BigNum s;
  if (signature.empty() || s.import_be(signature) != 0) return {};
  append(body, mpi_bytes(s));
  // Index 11 is six header bytes, the subpacket's length and type, then the fourth time byte.
  // Changing it after signing leaves the digest prefix and signature value those of the original.
  if (fields.corrupt) body[11] ^= 0x01;  // the creation time's last byte
  return packet(2, body);
}

}  // namespace owl::test

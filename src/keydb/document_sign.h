// Signatures over documents (RFC 4880 sections 5.2 and 5.4): the key that signs for a
// user's key (a signing subkey when it has one), its secret unlocked once, the one-pass
// signature that goes ahead of the signed data and the signature made over the digest of
// that data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/pubkey.h"
#include "env/result.h"
#include "keydb/key_db.h"
#include "keydb/key_ops.h"

namespace owl {

class HashContext;
struct HashDesc;

/// What signs documents for key: a subkey whose newest good binding grants signing (key
/// flag 0x02), that is neither revoked nor expired and whose secret is here, else the key
/// itself unless its key flags allow certifications only. nullptr for a deleted key and
/// for one that signs no data.
RingKey* document_signing_object(KeyHandle* key);

class DocumentSigner {
 public:
  /// Unlocks the secret of object (document_signing_object(key)) with pass_phrase:
  /// OWLERR_NO_SECKEY without one, OWLERR_KEYDB_BADPASSPHRASE for a wrong phrase,
  /// OWLERR_KEYDB_CERTIFYINGKEY_DEAD for a revoked or expired key, OWLERR_PUBKEY_UNIMP for
  /// a key that cannot sign.
  [[nodiscard]] int32_t open(KeyHandle* key, RingKey* object, PassPhrase pass_phrase);

  const HashDesc& hash() const { return *hash_; }
  const std::array<uint8_t, 8>& key_id() const { return key_id_; }

  /// The 13-byte one-pass signature body of a signature of `type` (0x00 binary, 0x01
  /// text), `last` set for the one next to the data.
  std::array<uint8_t, 13> one_pass_body(uint8_t type, bool last) const;
  /// The signature body of `type` over what `data` hashed (a clone is finished), version
  /// 4 with the issuer fingerprint when the key is version 4, made now. Returns 0 or a
  /// negative code.
  [[nodiscard]] int32_t sign(uint8_t type, const HashContext& data, std::vector<uint8_t>& body);

 private:
  KeyDB* db_ = nullptr;
  RingKey* object_ = nullptr;
  std::unique_ptr<SecKey> secret_;
  const HashDesc* hash_ = nullptr;
  std::array<uint8_t, 8> key_id_{};
  std::array<uint8_t, 20> fingerprint_{};
  bool has_fingerprint_ = false;
};

}  // namespace owl

// Looking into the keyrings a run of owlk left in its home: the packets as they stand in
// the file, and the keys opened in process to try pass phrases on their secrets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "keydb/key_db.h"
#include "keydb/ring_pool.h"

namespace owl::testing {

struct RawPacket {
  int tag = 0;
  std::vector<uint8_t> body;
};

/// The packets of a keyring file (old and new headers); an empty list when the bytes do
/// not split into whole packets.
std::vector<RawPacket> read_packets(const std::string& bytes);
/// The same without trust packets (tag 12).
std::vector<RawPacket> read_packets_without_trust(const std::string& bytes);
/// The packets of an old-format packet stream, each with its header, as they stand (a
/// packet cut short by the end is the rest of the bytes).
std::vector<std::string> split_packets(const std::string& ring);
/// The subpackets of a hashed area of a version 4 signature body as (type, data).
std::vector<std::pair<int, std::vector<uint8_t>>> hashed_subpackets(const std::vector<uint8_t>& sig_body);

/// A signature packet body as its fields: version, type, algorithms, issuer key ID (from
/// the version 3 field, or the issuer subpacket of either area), and the hashed
/// subpackets; size of the unhashed area (version 4).
struct SigView {
  int version = 0, type = -1, pk_algorithm = -1, hash = -1;
  std::vector<uint8_t> issuer;
  std::vector<std::pair<int, std::vector<uint8_t>>> hashed;
  size_t unhashed_size = 0;
  /// The data of the hashed subpacket of type, or null.
  const std::vector<uint8_t>* sub(int type) const;
};
SigView view_signature(const std::vector<uint8_t>& sig_body);
/// Every signature packet of a keyring by the signer with this 8-byte key ID.
std::vector<SigView> signatures_by(const std::string& ring, const std::vector<uint8_t>& key_id);
/// Every signature packet of a keyring, in order.
std::vector<SigView> signatures_of(const std::string& ring);

/// The pubring.pkr and secring.skr of a home directory opened in process (read as owlk
/// reads them at start-up).
class HomeKeyrings {
 public:
  explicit HomeKeyrings(const std::filesystem::path& home);
  int32_t code() const { return code_; }
  KeySet* db() const { return db_.get(); }
  /// The first key with a user ID containing text, or null.
  KeyHandle* key(const std::string& text);
  /// 0 when the secret unlocks with phrase, else the code (OWLERR_KEYDB_BADPASSPHRASE).
  int32_t unlock(KeyHandle* key, const std::string& phrase);
  int32_t unlock(SubKeyHandle* subkey, const std::string& phrase);

 private:
  RingPool pool_;
  Ref<KeySet> db_;
  int32_t code_ = 0;
};

/// Adds to the keyrings in home an RSA key of bits for "Olga Old <olga@example.org>", pass
/// phrase "olga pass", made 30 days ago and valid for 1 day, so expired now. A failure
/// fails the test: call it under ASSERT_NO_FATAL_FAILURE.
void add_expired_key(const std::filesystem::path& home, unsigned bits);

}  // namespace owl::testing

// A key database opened in process from data files copied into a fresh home: the public
// and secret keyrings, checked, with trust computed and committed, as owlk opens them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/owlk_run_util.h"
#include "keydb/key_db.h"
#include "keydb/ring_pool.h"

namespace owl::testing {

class OpenKeyrings {
 public:
  /// The result of opening is in code(); db() is null when it failed.
  OpenKeyrings(const std::vector<std::string>& pub_files, const std::vector<std::string>& sec_files);
  ~OpenKeyrings();

  int32_t code() const { return code_; }
  /// The home holding pubring.pkr and secring.skr.
  const OwlkHome& home() const { return home_; }
  KeySet* db() const { return db_.get(); }
  /// The key with that 8-byte key ID written in hex, or null.
  KeyHandle* key(const std::string& key_id_hex) const;

 private:
  OwlkHome home_;
  RingPool pool_;
  Ref<KeySet> db_;
  int32_t code_ = 0;
};

/// The low 32 bits of a key's ID as 8 hex digits.
std::string key_id_text(KeyHandle* key);
/// The text of a user ID.
std::string user_id_text(UserIdHandle* name);

}  // namespace owl::testing

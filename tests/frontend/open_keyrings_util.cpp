/*
 * Copies keyring data files into a temporary home, opens them in process as one key database, and
 * gives lookups and short texts for what it holds. The files must be in place and the pool's
 * context set before the open. A failed open leaves db_ null and its code in code_.
 */
#include "frontend/open_keyrings_util.h"

#include <cstdio>

#include "crypto/random_pool.h"

namespace owl::testing {

OpenKeyrings::OpenKeyrings(const std::vector<std::string>& pub_files,
                           const std::vector<std::string>& sec_files) {
  home_.put_all(pub_files, "pubring.pkr");
  home_.put_all(sec_files, "secring.skr");
  KeyDbContext context;  // the default settings; the process's random pool
  context.random = &global_random_pool();
  pool_.set_context(context);
  auto db = keydb_open_keyrings(pool_, (home_.dir() / "pubring.pkr").string(),
                                (home_.dir() / "secring.skr").string(), KeyringsOpenFlags{});
  code_ = db.ok() ? 0 : db.code();
  if (db.ok()) db_ = std::move(*db);
}

// The database goes first, while the pool and the home's files still exist.
OpenKeyrings::~OpenKeyrings() { db_.reset(); }

KeyHandle* OpenKeyrings::key(const std::string& hex) const {
  // The eight two-digit bytes below need exactly sixteen digits; another length gives null.
  if (!db_ || hex.size() != 16) return nullptr;
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return db_->lookup(id);
}

std::string key_id_text(KeyHandle* key) {
  auto id = get_number(key, kPropKeyId);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", id.ok() ? *id : 0u);
  return buf;
}

std::string user_id_text(UserIdHandle* name) {
  auto t = get_data(name, kPropUserIdText);
  return t.ok() ? std::string(t->begin(), t->end()) : "";
}

}  // namespace owl::testing

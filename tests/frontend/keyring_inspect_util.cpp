/*
 * Parses keyring bytes directly and, separately, opens the same keyrings through the key database,
 * so a test can compare what is on disk with what the library makes of it. On the parsing side,
 * ring bytes are split into packets, trust packets are dropped, and signature bodies become field
 * views that can be filtered by issuer. On the database side, a key looked up by text is passed to
 * an unlock attempt that reports a status code. A last helper writes to the keyrings, adding a key
 * that has already expired.
 */
#include "frontend/keyring_inspect_util.h"

#include <gtest/gtest.h>

#include <ctime>
#include <span>

#include "crypto/pubkey.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "env/errors.h"
#include "frontend/key_select.h"
#include "keydb/key_change.h"
#include "keydb/key_ops.h"

namespace owl::testing {

namespace {
PassPhrase bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

// Walks the bytes header by header, checking each length against the end. One bad header discards
// the packets already collected, so an empty result means either no input or malformed input.
std::vector<RawPacket> read_packets(const std::string& bytes) {
  std::vector<RawPacket> out;
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t lead = d[at];
    if ((lead & 0x80) == 0) return {};
    size_t len = 0;
    size_t head = 0;
    int tag = 0;
    if ((lead & 0x40) != 0) {  // new format: one-, two- or five-byte lengths
      tag = lead & 0x3F;
      if (at + 1 >= bytes.size()) return {};
      const uint8_t b = d[at + 1];
      if (b < 192) {
        len = b, head = 2;
      } else if (b < 224 && at + 2 < bytes.size()) {
        // Two-byte form: 0xC5 0x05 gives (197 - 192) * 256 + 5 + 192 = 1477. First bytes 224 to
        // 254, which mark partial lengths, end in the empty return below.
        len = ((b - 192u) << 8) + d[at + 2] + 192u, head = 3;
      } else if (b == 255 && at + 5 < bytes.size()) {
        len = (size_t(d[at + 2]) << 24) | (size_t(d[at + 3]) << 16) | (size_t(d[at + 4]) << 8) | d[at + 5];
        head = 6;
      } else {
        return {};
      }
    } else {
      tag = (lead >> 2) & 15;
      // The low two bits choose 1, 2 or 4 length bytes; 3 means no stated length and is refused.
      // Lead byte 0x99 is tag 6 with a two-byte length, so head is 3.
      const int width = 1 << (lead & 3);
      if ((lead & 3) == 3 || at + width >= bytes.size()) return {};
      for (int i = 0; i < width; ++i) len = (len << 8) | d[at + 1 + i];
      head = 1 + width;
    }
    if (at + head + len > bytes.size()) return {};
    out.push_back({tag, std::vector<uint8_t>(d + at + head, d + at + head + len)});
    at += head + len;
  }
  return out;
}

std::vector<RawPacket> read_packets_without_trust(const std::string& bytes) {
  std::vector<RawPacket> out;
  for (RawPacket& p : read_packets(bytes)) {
    if (p.tag != 12) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> split_packets(const std::string& ring) {
  std::vector<std::string> out;
  for (size_t at = 0; at < ring.size();) {
    const uint8_t h = static_cast<uint8_t>(ring[at]);
    const size_t len_bytes = size_t{1} << (h & 3);
    size_t len = 0;
    // The bound on ring.size() keeps a header cut off by the end from being read past it; substr
    // then clamps the piece in the same way.
    for (size_t i = 0; i < len_bytes && at + 1 + i < ring.size(); ++i) {
      len = len << 8 | static_cast<uint8_t>(ring[at + 1 + i]);
    }
    out.push_back(ring.substr(at, 1 + len_bytes + len));
    at += 1 + len_bytes + len;
  }
  return out;
}

std::vector<std::pair<int, std::vector<uint8_t>>> hashed_subpackets(const std::vector<uint8_t>& b) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  if (b.size() < 6 || b[0] != 4) return out;
  // Bytes 4 and 5 hold the size of the hashed area, which starts at byte 6. If end lies beyond the
  // body, the loop never runs and the list is empty.
  const size_t end = 6 + ((size_t(b[4]) << 8) | b[5]);
  size_t at = 6;
  while (at < end && end <= b.size()) {
    size_t len = b[at];
    if (len >= 192 || len == 0 || at + 1 + len > end) return {};  // short lengths suffice here
    // The length counts the type byte, so a length of 5 yields a type and 4 data bytes.
    out.push_back({b[at + 1], std::vector<uint8_t>(b.begin() + long(at) + 2, b.begin() + long(at + 1 + len))});
    at += 1 + len;
  }
  return out;
}

// The first match wins. The pointer refers into hashed, so it is valid only while this view lives
// and that vector is unchanged.
const std::vector<uint8_t>* SigView::sub(int type) const {
  for (const auto& [t, data] : hashed) {
    if (t == type) return &data;
  }
  return nullptr;
}

SigView view_signature(const std::vector<uint8_t>& b) {
  SigView v;
  if (b.empty()) return v;
  v.version = b[0];
  // Layout by offset: type at 2, key ID at 7 to 14, algorithms at 15 and 16, and two hash check
  // bytes ending at 18, hence the minimum of 19. A shorter body leaves with only its version set.
  if ((v.version == 2 || v.version == 3) && b.size() >= 19) {
    v.type = b[2];
    v.issuer.assign(b.begin() + 7, b.begin() + 15);
    v.pk_algorithm = b[15];
    v.hash = b[16];
    return v;
  }
  if (v.version != 4 || b.size() < 8) return v;
  v.type = b[1];
  v.pk_algorithm = b[2];
  v.hash = b[3];
  v.hashed = hashed_subpackets(b);
  if (const auto* id = v.sub(16)) v.issuer = *id;
  const size_t at = 6 + ((size_t(b[4]) << 8) | b[5]);
  if (at + 2 > b.size()) return v;
  v.unhashed_size = (size_t(b[at]) << 8) | b[at + 1];
  // The issuer key ID in the unhashed area (short lengths only).
  for (size_t i = at + 2; i < at + 2 + v.unhashed_size && i + 1 < b.size();) {
    const size_t len = b[i];
    if (len == 0 || len >= 192 || i + 1 + len > b.size()) break;
    // Length 9 is the type byte plus an 8-byte key ID. An issuer from the hashed area takes
    // precedence.
    if (b[i + 1] == 16 && len == 9 && v.issuer.empty()) v.issuer.assign(b.begin() + long(i) + 2, b.begin() + long(i) + 10);
    i += 1 + len;
  }
  return v;
}

std::vector<SigView> signatures_of(const std::string& ring) {
  std::vector<SigView> out;
  for (const auto& p : read_packets_without_trust(ring)) {
    if (p.tag == 2) out.push_back(view_signature(p.body));
  }
  return out;
}

std::vector<SigView> signatures_by(const std::string& ring, const std::vector<uint8_t>& key_id) {
  std::vector<SigView> out;
  for (SigView& v : signatures_of(ring)) {
    if (v.issuer == key_id) out.push_back(std::move(v));
  }
  return out;
}

// A failed open leaves db_ null and the reason in code_; key() then returns null.
HomeKeyrings::HomeKeyrings(const std::filesystem::path& home) {
  auto opened = keydb_open_keyrings(pool_, (home / "pubring.pkr").string(), (home / "secring.skr").string(),
                                    KeyringsOpenFlags{});
  if (!opened.ok()) {
    code_ = opened.code();
    return;
  }
  db_ = std::move(*opened);
}

KeyHandle* HomeKeyrings::key(const std::string& text) {
  if (!db_) return nullptr;
  auto set = match_keys(db_.get(), text);
  if (!set.ok() || (*set)->count() == 0) return nullptr;
  auto list = KeyList::create(set->get(), KeyOrder::none);
  return list.ok() ? (*list)->at(0) : nullptr;
}

// The null check comes before db_ is used, so the result of key() can be passed in unchecked.
int32_t HomeKeyrings::unlock(KeyHandle* key, const std::string& phrase) {
  if (key == nullptr) return OWLERR_BADPARAM;
  auto s = unlock_secret(db_->db(), key->ring(), bytes_of(phrase));
  return s.ok() ? 0 : s.code();
}

int32_t HomeKeyrings::unlock(SubKeyHandle* subkey, const std::string& phrase) {
  if (subkey == nullptr) return OWLERR_BADPARAM;
  auto s = unlock_secret(db_->db(), subkey->ring(), bytes_of(phrase));
  return s.ok() ? 0 : s.code();
}

void add_expired_key(const std::filesystem::path& home, unsigned bits) {
  // Locals are destroyed in reverse order, so even when an assertion returns early the key set
  // goes before the pool, and env, which the context points to, goes last.
  EnvHandle env(env_create());
  ASSERT_NE(env, nullptr);
  RingPool pool;
  KeyDbContext context;
  context.env = env.get();
  context.random = &global_random_pool();
  pool.set_context(context);
  auto db = keydb_open_keyrings(pool, (home / "pubring.pkr").string(), (home / "secring.skr").string(),
                                KeyringsOpenFlags{});
  ASSERT_TRUE(db.ok()) << db.code();
  // Made 30 days ago, valid for 1 day.
  (*db)->db()->set_fixed_time(static_cast<int64_t>(std::time(nullptr)) - 30 * 86400);
  KeyGenParams params;
  params.algorithm = 1;
  params.bits = bits;
  // Counted from the fixed time 30 days back, the validity ended 29 days ago.
  params.validity_days = 1;
  params.user_id = "Olga Old <olga@example.org>";
  // 9 is the length of the literal without its terminating zero; change both together.
  params.pass_phrase = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("olga pass"), 9);
  params.random = &global_random_pool();
  auto made = key_generate(db->get(), params);
  ASSERT_TRUE(made.ok()) << made.code();
  ASSERT_EQ((*db)->db()->commit(), 0);
  db->reset();
}

}  // namespace owl::testing

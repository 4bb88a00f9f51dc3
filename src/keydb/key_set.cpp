// Key sets: the whole database, or the keys of it whose user IDs contain a text or whose
// key IDs end with given bytes; key-ID texts; lookup by key ID.
#include <algorithm>
#include <new>

#include "keydb/key_db.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_props_internal.h"

namespace owl {

namespace {

constexpr size_t kMaxFilterText = 256;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Key-ID order: the low 4 bytes first, then the high 4.
uint64_t key_id_rank(const RingKey* k) {
  // Each step shifts the earlier bytes up, so bytes 4..7 end up on top: the ID 01 02 03 04 05 06
  // 07 08 ranks as 0x0506070801020304.
  uint64_t v = 0;
  for (int i = 4; i < 8; ++i) v = (v << 8) | k->keyid[i];
  for (int i = 0; i < 4; ++i) v = (v << 8) | k->keyid[i];
  return v;
}

}  // namespace

uint64_t key_order_rank(const KeyHandle* key) { return key_id_rank(key->ring()); }

namespace {
uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
}  // namespace

bool contains_ignoring_case(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  // The last start tried is hay.size() - needle.size(), so hay[i + j] stays in range. Only A to Z
  // fold; other bytes, UTF-8 ones included, must match exactly.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && ascii_lower(hay[i + j]) == ascii_lower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

KeySet* KeyDbAccess::make_set(KeyDB* db, KeySetKind kind, std::vector<uint8_t> filter) {
  auto* set = new KeySet();
  set->db_ = db;
  set->kind_ = kind;
  set->filter_ = std::move(filter);
  try {
    state(db).sets.push_back(set);
  } catch (...) {
    delete set;
    throw;
  }
  // The reference is taken only once the set is registered, so a failed push_back has just the set
  // to delete and no count to undo.
  db->add_ref();
  return set;
}

void KeySet::release() {
  if (refs_ == 0 || --refs_ != 0) return;
  auto& sets = KeyDbAccess::state(db_).sets;
  sets.erase(std::remove(sets.begin(), sets.end(), this), sets.end());
  // db_ is gone after delete this, so the pointer is copied first. The database is released last
  // because the list edited above belongs to its state.
  KeyDB* db = db_;
  delete this;
  db->release();
}

bool KeySet::is_member(const KeyHandle* key) const {
  if (key == nullptr || key->deleted() || key->db() != db_) return false;
  const RingSet* members = db_->members();
  if (members == nullptr || !members->is_member(key->ring())) return false;
  switch (kind_) {
    case KeySetKind::whole:
      return true;
    case KeySetKind::key_id: {
      const auto& id = key->ring()->keyid;
      // Compares the tail of the key ID: a 4-byte filter is matched against bytes 4..7, an 8-byte
      // one against all. filter_key_id admits only these two sizes, which keeps the start inside
      // the array.
      return std::equal(filter_.begin(), filter_.end(), id.end() - static_cast<long>(filter_.size()));
    }
    case KeySetKind::user_id: {
      for (UserIdHandle* n : const_cast<KeyHandle*>(key)->user_ids()) {
        if (n->deleted()) continue;
        // The bytes last only until the pool's next fetch, so they are compared at once. A user ID
        // that cannot be read counts as no match.
        auto text = user_id_bytes(n);
        if (text.ok() && contains_ignoring_case(text.value(), filter_)) return true;
      }
      return false;
    }
  }
  return false;
}

size_t KeySet::count() const {
  size_t n = 0;
  for (KeyHandle* k : db_->keys()) {
    if (is_member(k)) ++n;
  }
  return n;
}

KeyHandle* KeySet::lookup(std::span<const uint8_t, 8> key_id) {
  KeyDB::State& st = KeyDbAccess::state(db_);
  // The index covers all keys of the database, not just this set's, and is sorted only while the
  // flag is false. Code that changes st.keys must clear the flag, or the search runs on an
  // outdated order.
  if (!st.by_key_id_valid) {
    st.by_key_id = st.keys;
    std::sort(st.by_key_id.begin(), st.by_key_id.end(),
              [](const KeyHandle* a, const KeyHandle* b) { return key_order_rank(a) < key_order_rank(b); });
    st.by_key_id_valid = true;
  }
  RingKey probe;
  std::copy(key_id.begin(), key_id.end(), probe.keyid.begin());
  const uint64_t want = key_id_rank(&probe);
  auto it = std::lower_bound(st.by_key_id.begin(), st.by_key_id.end(), want,
                             [](const KeyHandle* h, uint64_t v) { return key_order_rank(h) < v; });
  // Several handles can share one rank, and the index also holds keys outside this set, so the
  // whole run of equals is tried until a member turns up.
  for (; it != st.by_key_id.end() && key_order_rank(*it) == want; ++it) {
    if (is_member(*it)) return *it;
  }
  return nullptr;
}

Result<Ref<KeySet>> KeySet::filter_user_id(std::string_view text) {
  // Only a whole set can be narrowed, so filters never stack. An empty text is accepted and
  // matches each key that has a readable, undeleted user ID.
  if (kind_ != KeySetKind::whole || text.size() > kMaxFilterText) {
    return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  }
  try {
    return Ref<KeySet>::adopt(KeyDbAccess::make_set(
        db_, KeySetKind::user_id, std::vector<uint8_t>(text.begin(), text.end())));
  } catch (const std::bad_alloc&) {
    return Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  }
}

Result<Ref<KeySet>> KeySet::filter_key_id(std::span<const uint8_t> id) {
  if (kind_ != KeySetKind::whole || (id.size() != 4 && id.size() != 8)) {
    return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  }
  try {
    return Ref<KeySet>::adopt(
        KeyDbAccess::make_set(db_, KeySetKind::key_id, std::vector<uint8_t>(id.begin(), id.end())));
  } catch (const std::bad_alloc&) {
    return Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  }
}

Result<Ref<KeySet>> KeySet::filter_text(std::string_view text) {
  // The 0x prefix alone decides: a malformed ID such as "0xZZ" fails here and is not searched for
  // as user ID text.
  if (is_key_id_text(text)) {
    auto id = parse_key_id_text(text);
    if (!id.ok()) return Result<Ref<KeySet>>::failure(id.code());
    return filter_key_id(id.value());
  }
  return filter_user_id(text);
}

bool is_key_id_text(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

Result<std::vector<uint8_t>> parse_key_id_text(std::string_view text) {
  if (!is_key_id_text(text) || text.size() == 2) {
    return Result<std::vector<uint8_t>>::failure(OWLERR_BADPARAM);
  }
  std::string_view digits = text.substr(2);
  // All digits are checked before the cut below, so a bad character fails even in the part that
  // would be dropped, and hex_value cannot return -1 in the later loop.
  for (char c : digits) {
    if (hex_value(c) < 0) return Result<std::vector<uint8_t>>::failure(OWLERR_BADPARAM);
  }
  if (digits.size() > 16) digits = digits.substr(digits.size() - 16);
  // Up to 8 digits give 4 bytes, 9 to 16 give 8. Unfilled leading bytes stay zero and count in the
  // match: "0x12345" becomes 00 01 23 45.
  std::vector<uint8_t> id(digits.size() <= 8 ? 4 : 8, 0);
  // Pairs from the end; an odd count leaves the first digit alone in the low nibble.
  size_t out = id.size();
  for (size_t end = digits.size(); end > 0;) {
    const size_t start = end >= 2 ? end - 2 : 0;
    int v = 0;
    for (size_t i = start; i < end; ++i) v = (v << 4) | hex_value(digits[i]);
    id[--out] = static_cast<uint8_t>(v);
    end = start;
  }
  return id;
}

}  // namespace owl

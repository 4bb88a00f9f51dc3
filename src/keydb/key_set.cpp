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
  // Candidates are the places holding the first byte in either case: most user IDs of a
  // large ring are passed over without a comparison of their bytes.
  const uint8_t first = ascii_lower(needle[0]);
  const uint8_t first_upper = (first >= 'a' && first <= 'z') ? static_cast<uint8_t>(first - 32) : first;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != first_upper) continue;
    size_t j = 1;
    while (j < needle.size() && ascii_lower(hay[i + j]) == ascii_lower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

namespace {

// The address of a user ID: between its last "<" and the next ">", or the whole text
// when it has no "<".
std::span<const uint8_t> address_of(std::span<const uint8_t> uid) {
  size_t open = uid.size();
  for (size_t i = uid.size(); i > 0; --i) {
    if (uid[i - 1] == '<') {
      open = i - 1;
      break;
    }
  }
  if (open == uid.size()) return uid;
  size_t close = open + 1;
  while (close < uid.size() && uid[close] != '>') ++close;
  if (close == uid.size()) return {};
  return uid.subspan(open + 1, close - open - 1);
}

bool address_is(std::span<const uint8_t> uid, const std::vector<uint8_t>& address) {
  const std::span<const uint8_t> a = address_of(uid);
  if (a.empty() || a.size() != address.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(address[i])) return false;
  }
  return true;
}

// Whether f holds for one of key's member user IDs (or, with subkeys, for the key or one
// of its member subkeys), read from the ring objects themselves: the same objects the
// key's handles stand for, but matching every key of a large ring does not make the
// handles of every user ID and certification in it.
template <typename F>
bool any_member_user_id(KeyDB* db, const RingSet* members, const KeyHandle* key, F&& f) {
  for (RingObject* c = key->ring()->first_child(); c != nullptr; c = c->next) {
    if (!c->is_user_id() || !members->is_member(c)) continue;
    auto text = db->pool().fetch(c);
    if (text.ok() && f(text.value())) return true;
  }
  return false;
}

template <typename F>
bool any_member_key(const RingSet* members, const KeyHandle* key, F&& f) {
  if (f(*key->ring())) return true;
  for (RingObject* c = key->ring()->first_child(); c != nullptr; c = c->next) {
    if (c->is_subkey() && members->is_member(c) && f(*as_key(c))) return true;
  }
  return false;
}

}  // namespace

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
      // A subkey's ID names the key it belongs to.
      return any_member_key(members, key, [this](const RingKey& k) {
        return std::equal(filter_.begin(), filter_.end(), k.keyid.end() - static_cast<long>(filter_.size()));
      });
    }
    case KeySetKind::fingerprint: {
      auto fp = get_data(const_cast<KeyHandle*>(key), kPropFingerprint);
      if (fp.ok() && *fp == filter_) return true;
      for (SubKeyHandle* sub : const_cast<KeyHandle*>(key)->subkeys()) {
        if (sub->deleted()) continue;
        auto sub_fp = get_data(sub, kPropFingerprint);
        if (sub_fp.ok() && *sub_fp == filter_) return true;
      }
      return false;
    }
    case KeySetKind::address:
      return any_member_user_id(db_, members, key,
                                [this](std::span<const uint8_t> text) { return address_is(text, filter_); });
    case KeySetKind::user_id:
      return any_member_user_id(db_, members, key, [this](std::span<const uint8_t> text) {
        return contains_ignoring_case(text, filter_);
      });
  }
  return false;
}

const std::vector<KeyHandle*>& KeySet::members_now() const {
  const RingSet* members = db_->members();  // may make the database's frozen set
  const uint32_t generation = KeyDbAccess::state(db_).generation;
  const RingPool& pool = db_->pool();
  if (memo_.valid && memo_.generation == generation && memo_.tree_changes == pool.tree_changes() &&
      memo_.frees == pool.free_count() && memo_.sets_made == pool.sets_made() && memo_.members == members &&
      members != nullptr) {
    return memo_.keys;
  }
  memo_.valid = false;
  memo_.keys.clear();
  for (KeyHandle* k : db_->keys()) {
    if (is_member(k)) memo_.keys.push_back(k);  // bad_alloc goes to the caller
  }
  memo_.generation = generation;
  memo_.tree_changes = pool.tree_changes();
  memo_.frees = pool.free_count();
  memo_.sets_made = pool.sets_made();
  memo_.members = members;
  memo_.valid = true;
  return memo_.keys;
}

size_t KeySet::count() const {
  try {
    return members_now().size();
  } catch (const std::bad_alloc&) {
    // No room for the list: counted as before it was kept.
    size_t n = 0;
    for (KeyHandle* k : db_->keys()) n += is_member(k) ? 1 : 0;
    return n;
  }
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

Result<Ref<KeySet>> KeySet::filter_fingerprint(std::span<const uint8_t> fp) {
  if (kind_ != KeySetKind::whole || (fp.size() != 16 && fp.size() != 20)) {
    return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  }
  try {
    return Ref<KeySet>::adopt(
        KeyDbAccess::make_set(db_, KeySetKind::fingerprint, std::vector<uint8_t>(fp.begin(), fp.end())));
  } catch (const std::bad_alloc&) {
    return Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  }
}

Result<Ref<KeySet>> KeySet::filter_address(std::string_view address) {
  if (kind_ != KeySetKind::whole || address.empty() || address.size() > kMaxFilterText) {
    return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  }
  try {
    return Ref<KeySet>::adopt(KeyDbAccess::make_set(
        db_, KeySetKind::address, std::vector<uint8_t>(address.begin(), address.end())));
  } catch (const std::bad_alloc&) {
    return Result<Ref<KeySet>>::failure(OWLERR_NOMEM);
  }
}

Result<Ref<KeySet>> KeySet::filter_text(std::string_view text) {
  if (text.size() > kMaxFilterText) return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  if (std::vector<uint8_t> fp = parse_fingerprint_text(text); !fp.empty()) return filter_fingerprint(fp);
  // "<alice@example.org>": that address exactly, not every user ID holding the text.
  if (text.size() > 2 && text.front() == '<' && text.back() == '>' &&
      text.substr(1, text.size() - 2).find_first_of("<>") == std::string_view::npos) {
    return filter_address(text.substr(1, text.size() - 2));
  }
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

std::vector<uint8_t> parse_fingerprint_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  std::vector<uint8_t> nibbles;
  for (; i < text.size(); ++i) {
    if (blank(text[i])) continue;
    const int v = hex_value(text[i]);
    if (v < 0 || nibbles.size() == 40) return {};
    nibbles.push_back(static_cast<uint8_t>(v));
  }
  if (nibbles.size() != 32 && nibbles.size() != 40) return {};
  std::vector<uint8_t> fp(nibbles.size() / 2);
  for (size_t b = 0; b < fp.size(); ++b) fp[b] = static_cast<uint8_t>(nibbles[2 * b] << 4 | nibbles[2 * b + 1]);
  return fp;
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

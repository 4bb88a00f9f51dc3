// Sorted key lists and the change notification that keeps them sorted.
#include <algorithm>
#include <new>

#include "keydb/key_db.h"
#include "keydb/key_db_internal.h"
#include "keydb/key_props_internal.h"

namespace owl {

namespace {

// Gives each key list its order and keeps it right while the database changes. KeyList::create
// fills a new list through fill_list, which takes the set's current members and sorts them by keys
// computed once per handle. When the database changes, notify refills each registered list and
// then has fix_iterators move the cursors from their old places to the new ones. The refill must
// come first, with a copy of the old order at hand, since cursors hold an index into it.
// Normalised user IDs are cached in the database state, so sorting again need not fetch them.
struct SortItem {
  KeyHandle* key;
  int64_t value;             // numeric orders
  const std::string* name;   // user-ID orders
  uint64_t rank;             // key-ID order
};

// The value a numeric order sorts by, arranged so that ascending value is list order.
int64_t order_value(KeyHandle* k, KeyOrder order) {
  const RingKey* r = k->ring();
  switch (order) {
    case KeyOrder::validity_highest:
    case KeyOrder::validity_lowest: {
      UserIdHandle* primary = k->primary_user_id();
      const int64_t v = primary != nullptr ? user_id_validity(primary) : 0;
      // The highest-first orders negate the value, so one ascending comparison serves both
      // directions: 4096 and 2048 bits become -4096 and -2048, and the larger key comes first. The
      // others widen before the minus, so that an unsigned value cannot wrap.
      return order == KeyOrder::validity_highest ? -v : v;
    }
    case KeyOrder::trust_highest:
      return -static_cast<int64_t>(owner_trust_value(k));
    case KeyOrder::trust_lowest:
      return owner_trust_value(k);
    case KeyOrder::bits_largest:
      return -static_cast<int64_t>(r->bits);
    case KeyOrder::bits_smallest:
      return r->bits;
    case KeyOrder::created_newest:
      return -static_cast<int64_t>(r->created);
    case KeyOrder::created_oldest:
      return r->created;
    default:
      return 0;
  }
}

void sort_keys(std::vector<KeyHandle*>& keys, KeyOrder order) {
  if (order == KeyOrder::none) return;
  std::vector<SortItem> items;
  items.reserve(keys.size());
  const bool by_name = order == KeyOrder::user_id_ascending || order == KeyOrder::user_id_descending;
  const bool by_id = order == KeyOrder::key_id_ascending || order == KeyOrder::key_id_descending;
  for (KeyHandle* k : keys) {
    // The rank is taken for each order, not just the key-ID ones, because it breaks ties between
    // equal names or values.
    SortItem it{k, 0, nullptr, key_order_rank(k)};
    if (by_name) {
      // Taking the address is sound while later calls add names: an unordered_map keeps its
      // elements in place when it grows.
      it.name = &KeyDbAccess::sort_name(k);
    } else if (!by_id) {
      it.value = order_value(k, order);
    }
    items.push_back(it);
  }
  auto less = [order, by_name, by_id](const SortItem& a, const SortItem& b) {
    if (by_name) {
      const int c = a.name->compare(*b.name);
      if (c != 0) return order == KeyOrder::user_id_ascending ? c < 0 : c > 0;
    } else if (by_id) {
      if (a.rank != b.rank) return order == KeyOrder::key_id_ascending ? a.rank < b.rank : a.rank > b.rank;
      return false;
    } else if (a.value != b.value) {
      return a.value < b.value;
    }
    // Ties go by ascending rank even in the descending orders, so equal names or values come out
    // in the same sequence after each refill.
    return a.rank < b.rank;
  };
  std::stable_sort(items.begin(), items.end(), less);
  for (size_t i = 0; i < items.size(); ++i) keys[i] = items[i].key;
}

}  // namespace

std::string user_id_sort_key(std::span<const uint8_t> text) {
  std::string out;
  out.reserve(text.size());
  for (uint8_t c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int compare_user_id_order(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return user_id_sort_key(a).compare(user_id_sort_key(b));
}

const std::string& KeyDbAccess::sort_name(KeyHandle* key) {
  auto& names = state(key->db()).sort_names;
  auto it = names.find(key);
  if (it != names.end()) return it->second;
  std::string normal;
  // A key without any user ID sorts as if its primary user ID were empty.
  if (UserIdHandle* primary = key->primary_user_id()) {
    auto text = user_id_bytes(primary);
    if (text.ok()) normal = user_id_sort_key(text.value());
  }
  return names.emplace(key, std::move(normal)).first->second;
}

void KeyDbAccess::fill_list(KeyList* list) {
  std::vector<KeyHandle*> keys = list->set_->members_now();
  sort_keys(keys, list->order_);
  list->keys_ = std::move(keys);
}

void KeyDbAccess::fix_iterators(KeyList* list, const std::vector<KeyHandle*>& before) {
  const auto& now = list->keys_;
  for (KeyIter* it : list->iters_) {
    // A cursor without a key that stood past the old end is moved past the new one, so that
    // stepping back still starts from the last key.
    if (it->key_ == nullptr) {
      if (it->index_ >= static_cast<long>(before.size())) it->index_ = static_cast<long>(now.size());
      continue;
    }
    auto found = std::find(now.begin(), now.end(), it->key_);
    if (found != now.end()) {
      it->index_ = found - now.begin();
      continue;
    }
    // The current key left the list: stand after the nearest earlier key that stayed,
    // so that the next key is the one that followed.
    const long old = std::min<long>(it->index_, static_cast<long>(before.size()));
    it->index_ = -1;
    it->key_ = nullptr;
    it->reset_lower();
    // Example: the cursor stands on C in A, B, C, D and C leaves. B is the nearest that stayed, so
    // the index becomes 1 and next_key() goes on to D. If no earlier key stayed, the index remains
    // -1 and the next key is the first one.
    for (long i = old - 1; i >= 0; --i) {
      auto kept = std::find(now.begin(), now.end(), before[static_cast<size_t>(i)]);
      if (kept != now.end()) {
        it->index_ = kept - now.begin();
        break;
      }
    }
  }
}

void KeyDbAccess::notify(KeyDB* db) {
  for (KeySet* set : state(db).sets) {
    for (KeyList* list : set->lists_) {
      std::vector<KeyHandle*> before = list->keys_;
      fill_list(list);
      fix_iterators(list, before);
    }
  }
}

void KeyDbAccess::unregister_list(KeyList* list) {
  auto& lists = list->set_->lists_;
  lists.erase(std::remove(lists.begin(), lists.end(), list), lists.end());
}

Result<Ref<KeyList>> KeyList::create(KeySet* set, KeyOrder order) {
  const int o = static_cast<int>(order);
  if (set == nullptr || o < 1 || o > 13) return Result<Ref<KeyList>>::failure(OWLERR_BADPARAM);
  KeyList* list = nullptr;
  try {
    list = new KeyList();
    list->set_ = set;
    list->order_ = order;
    KeyDbAccess::fill_list(list);
    // Registration is the last step that can throw, so a list deleted in the handler below is not
    // yet known to the set.
    set->lists_.push_back(list);
  } catch (const std::bad_alloc&) {
    delete list;
    return Result<Ref<KeyList>>::failure(OWLERR_NOMEM);
  }
  set->add_ref();
  return Ref<KeyList>::adopt(list);
}

void KeyList::release() {
  if (refs_ == 0 || --refs_ != 0) return;
  KeyDbAccess::unregister_list(this);
  // The set is remembered before the list is destroyed, and released last because the list's
  // reference may be what keeps it alive.
  KeySet* set = set_;
  delete this;
  set->release();
}

}  // namespace owl

// Cursors over key lists: keys, then a key's subkeys and user IDs, then the
// certifications on a user ID. Moving skips deleted handles; moving a level rewinds the
// levels below it.
#include <algorithm>
#include <new>

#include "keydb/key_db.h"
#include "keydb/key_db_internal.h"

namespace owl {

namespace {

// One step of dir (+1 or -1) from the current handle over v. The handle is looked up
// again first, since v may have been rebuilt since the last step; a handle that dropped
// out of v leaves the index where it stood.
template <typename H>
H* step(std::span<H* const> v, long& index, H*& cur, int dir) {
  long i = index;
  if (cur != nullptr) {
    auto found = std::find(v.begin(), v.end(), cur);
    if (found != v.end()) {
      i = found - v.begin();
    } else if (dir > 0) {
      i = index - 1;
    }
  }
  const long n = static_cast<long>(v.size());
  if (i > n) i = n;
  if (i < -1) i = -1;
  for (i += dir; i >= 0 && i < n; i += dir) {
    if (!v[static_cast<size_t>(i)]->deleted()) {
      index = i;
      cur = v[static_cast<size_t>(i)];
      return cur;
    }
  }
  index = dir > 0 ? n : -1;
  cur = nullptr;
  return nullptr;
}

}  // namespace

Result<Ref<KeyIter>> KeyIter::create(KeyList* list) {
  if (list == nullptr) return Result<Ref<KeyIter>>::failure(OWLERR_BADPARAM);
  KeyIter* it = nullptr;
  try {
    it = new KeyIter();
    it->list_ = list;
    list->iters_.push_back(it);
  } catch (const std::bad_alloc&) {
    delete it;
    return Result<Ref<KeyIter>>::failure(OWLERR_NOMEM);
  }
  list->add_ref();
  return Ref<KeyIter>::adopt(it);
}

Result<Ref<KeyIter>> KeyIter::copy() const {
  auto made = create(list_);
  if (!made.ok()) return made;
  KeyIter* it = made.value().get();
  it->index_ = index_;
  it->key_ = key_;
  it->sub_index_ = sub_index_;
  it->subkey_ = subkey_;
  it->name_index_ = name_index_;
  it->name_ = name_;
  it->cert_index_ = cert_index_;
  it->cert_ = cert_;
  return made;
}

void KeyIter::release() {
  if (refs_ == 0 || --refs_ != 0) return;
  auto& iters = list_->iters_;
  iters.erase(std::remove(iters.begin(), iters.end(), this), iters.end());
  KeyList* list = list_;
  delete this;
  list->release();
}

void KeyIter::reset_lower() {
  sub_index_ = -1;
  subkey_ = nullptr;
  name_index_ = -1;
  name_ = nullptr;
  cert_index_ = -1;
  cert_ = nullptr;
}

void KeyIter::rewind() {
  index_ = -1;
  key_ = nullptr;
  reset_lower();
}

int KeyIter::seek(KeyHandle* key) {
  auto found = std::find(list_->keys_.begin(), list_->keys_.end(), key);
  if (key == nullptr || found == list_->keys_.end()) return OWLERR_BADPARAM;
  index_ = found - list_->keys_.begin();
  key_ = key;
  reset_lower();
  return 0;
}

KeyHandle* KeyIter::next_key() {
  reset_lower();
  return step<KeyHandle>(list_->keys_, index_, key_, +1);
}

KeyHandle* KeyIter::previous_key() {
  reset_lower();
  return step<KeyHandle>(list_->keys_, index_, key_, -1);
}

SubKeyHandle* KeyIter::next_subkey() {
  if (key_ == nullptr || key_->deleted()) return nullptr;
  return step<SubKeyHandle>(key_->subkeys(), sub_index_, subkey_, +1);
}

SubKeyHandle* KeyIter::previous_subkey() {
  if (key_ == nullptr || key_->deleted()) return nullptr;
  return step<SubKeyHandle>(key_->subkeys(), sub_index_, subkey_, -1);
}

void KeyIter::rewind_subkey() {
  sub_index_ = -1;
  subkey_ = nullptr;
}

UserIdHandle* KeyIter::next_user_id() {
  rewind_cert();
  if (key_ == nullptr || key_->deleted()) return nullptr;
  return step<UserIdHandle>(key_->user_ids(), name_index_, name_, +1);
}

UserIdHandle* KeyIter::previous_user_id() {
  rewind_cert();
  if (key_ == nullptr || key_->deleted()) return nullptr;
  return step<UserIdHandle>(key_->user_ids(), name_index_, name_, -1);
}

void KeyIter::rewind_user_id() {
  name_index_ = -1;
  name_ = nullptr;
  rewind_cert();
}

CertHandle* KeyIter::next_cert() {
  if (name_ == nullptr || name_->deleted()) return nullptr;
  return step<CertHandle>(name_->certs(), cert_index_, cert_, +1);
}

CertHandle* KeyIter::previous_cert() {
  if (name_ == nullptr || name_->deleted()) return nullptr;
  return step<CertHandle>(name_->certs(), cert_index_, cert_, -1);
}

void KeyIter::rewind_cert() {
  cert_index_ = -1;
  cert_ = nullptr;
}

}  // namespace owl

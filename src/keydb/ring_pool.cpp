/*
 * Keeps packets from several open files in one tree of keys, user IDs, signatures, secrets and
 * unknown packets. An object's mask has a bit for each file or set holding it, and its where field
 * gives the packet's position per file. open_file takes a bit, the new_ methods and set_position
 * build the tree, locate picks a file to read from, and close_file or garbage_collect strips bits
 * and frees objects left without a holder. Two indexes cross the tree, key ID to key and signer to
 * signatures made, so code that links, moves or frees objects must keep both in step.
 */
#include "keydb/ring_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <new>
#include <random>

#include "env/env.h"
#include "keydb/ring_iterator.h"

namespace owl {

static_assert(sizeof(RingKey) <= 64, "key objects must stay compact");
static_assert(sizeof(RingSig) <= 56, "signature objects must stay compact");
static_assert(sizeof(RingName) <= 64, "user ID objects must stay compact");
static_assert(sizeof(RingSecret) <= 40 && sizeof(RingUnknown) <= 48);

namespace {

// Position list encoding in RingObject::where:
//   0                      no entry
//   value << 6 | slot << 2 | 2   exactly one entry, kept inline
//   RingPosEntry* | 1      a list of entries sorted by slot
constexpr uint64_t kInlineTag = 2;
constexpr uint64_t kListTag = 1;
// Six low bits go to the slot and the tag, which leaves 58 for the value. A larger value has to
// live in a list entry, even when it is the object's only one.
constexpr uint64_t kMaxInlineValue = (uint64_t{1} << 58) - 1;

bool is_list(uint64_t where) { return (where & kListTag) != 0; }
bool is_inline(uint64_t where) { return (where & 3) == kInlineTag; }
int inline_slot(uint64_t where) { return static_cast<int>((where >> 2) & 0x0F); }
uint64_t inline_value(uint64_t where) { return where >> 6; }
// Slot 3 with value 100 gives 6400 | 12 | 2 = 6414, and the readers above get back tag 2, slot 3
// and value 100. Position 0 in slot 0 becomes 2, so it stays distinct from the 0 that means no
// entry.
uint64_t make_inline(int slot, uint64_t value) {
  return (value << 6) | (static_cast<uint64_t>(slot) << 2) | kInlineTag;
}
// Entries are aligned to more than one byte, so bit 0 of their address is free to carry the tag
// and is cleared again here.
RingPosEntry* list_head(uint64_t where) {
  return reinterpret_cast<RingPosEntry*>(static_cast<uintptr_t>(where & ~kListTag));
}
uint64_t make_list(RingPosEntry* e) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e)) | kListTag; }

int kind_index(const RingObject* o) { return static_cast<int>(o->kind()); }

// free_object wipes this many bytes, so each size must be the one the matching new_ method passes
// to alloc_object.
size_t kind_size(int kind) {
  switch (static_cast<RingKind>(kind)) {
    case RingKind::key:
      return sizeof(RingKey);
    case RingKind::secret:
      return sizeof(RingSecret);
    case RingKind::name:
      return sizeof(RingName);
    case RingKind::sig:
      return sizeof(RingSig);
    default:
      return sizeof(RingUnknown);
  }
}

// index_head keeps only the low bits of the result, so the mixing has to let the whole key ID
// influence them. Without it, IDs that share their low bits would pile up in one chain.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Has to be a power of two: grow_index only doubles it, and index_head replaces the modulo by a
// mask with size - 1.
constexpr size_t kMinIndexSize = 256;

// The seed only shapes the bucket layout of this one pool, so it can differ on each run.
// std::random_device may throw when it has no source to read; the pool's address and the time then
// serve instead, so constructing a pool does not fail for this.
uint64_t index_seed(const void* pool) {
  try {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    return mix64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pool)) ^
                 static_cast<uint64_t>(std::time(nullptr)));
  }
}

bool keyid_equal(const std::array<uint8_t, 8>& a, std::span<const uint8_t, 8> b) {
  return std::memcmp(a.data(), b.data(), 8) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Objects.

int RingObject::level() const {
  int n = 1;
  for (const RingObject* o = this; o->parent() != nullptr; o = o->parent()) ++n;
  return n;
}

RingKey* RingObject::top_key() {
  // The climb goes through parent() and not through up, because the up field of a top-level key
  // holds the head of the list of signatures it made.
  RingObject* o = this;
  while (o->parent() != nullptr) o = o->parent();
  return as_key(o);
}

// ---------------------------------------------------------------------------------
// Pool lifetime and settings.

RingPool::RingPool() : index_seed_(index_seed(this)) {
  arena_.set_purge_hook(&RingPool::purge_hook, this);
  key_arena_.set_purge_hook(&RingPool::purge_hook, this);
  // Slots are fixed for the life of the pool. A slot's number is at once its index in files_, its
  // bit in the masks and the slot stored in position entries.
  for (int i = 0; i < kRingSlots; ++i) {
    RingFile& f = files_[i];
    f.pool_ = this;
    f.slot_ = i;
    f.mask_ = static_cast<RingMask>(1u << i);
    f.state_ = RingSetState::freed;
    f.strings_.set_purge_hook(&RingPool::purge_hook, this);
    f.trouble_arena_.set_purge_hook(&RingPool::purge_hook, this);
    f.positions_.set_purge_hook(&RingPool::purge_hook, this);
  }
  // The memory file counts as a file from the start; allocate_bit leaves its bit out, so open_file
  // cannot hand out this slot.
  files_[kMemoryFileSlot].state_ = RingSetState::file;
}

RingPool::~RingPool() {
  // Run every close hook once; the memory is released by the arenas' destructors.
  for (int i = 0; i < kRingSlots; ++i) {
    RingFile& f = files_[i];
    if (f.state_ == RingSetState::file && f.close_hook_ != nullptr) {
      // The hook is detached before it is called, so that code reached from the hook finds nothing
      // left to run a second time.
      RingFile::CloseHook hook = f.close_hook_;
      f.close_hook_ = nullptr;
      hook(&f, f.close_arg_);
    }
  }
}

// After this, close_file takes its short path: it runs the hook and drops the file from
// file_mask_, but leaves the tree alone. Objects then still carry bits and positions of closed
// files.
void RingPool::begin_teardown() {
  tearing_down_ = true;
  arena_.set_holds_secrets(false);
  key_arena_.set_holds_secrets(false);
  for (int i = 0; i < kRingSlots; ++i) {
    files_[i].positions_.set_holds_secrets(false);
    files_[i].trouble_arena_.set_holds_secrets(false);
    // The memory file's arena holds packets made in this run, secret keys among them.
    if (i != kMemoryFileSlot) files_[i].strings_.set_holds_secrets(false);
  }
}

RingPool::RingPool(const Env* env) : RingPool() {
  context_.env = env;
  // The delegated constructor has already set up a complete pool, so without an environment the
  // trust settings simply keep their initial values.
  if (env == nullptr) return;
  set_trust_settings(env_get_int(env, ENV_CERT_DEPTH), env_get_int(env, ENV_MARGINALS_NEEDED),
                     env_get_int(env, ENV_COMPLETES_NEEDED));
}

// The two counts are limited to 0..255, so 300 becomes 255 and -1 becomes 0. The depth is stored
// as given.
void RingPool::set_trust_settings(int cert_depth, int marginals_needed, int completes_needed) {
  cert_depth_ = cert_depth;
  marginals_needed_ = std::clamp(marginals_needed, 0, 255);
  completes_needed_ = std::clamp(completes_needed, 0, 255);
}

// Records the latest error, replacing the one before it, and hands the code back so that callers
// can fail and return in one statement.
int32_t RingPool::fail(int32_t code, const RingFile* file, int64_t position, int sys_errno) {
  error_.file = file;
  error_.position = position;
  error_.code = code;
  error_.sys_errno = sys_errno;
  return code;
}

// ---------------------------------------------------------------------------------
// Bits.

int RingPool::allocate_bit() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const RingMask free_bits = static_cast<RingMask>(~in_use_ & ~kMemoryFileMask);
    if (free_bits != 0) {
      const int bit = std::countr_zero(static_cast<unsigned>(free_bits));
      in_use_ |= static_cast<RingMask>(1u << bit);
      return bit;
    }
    if (attempt == 0) garbage_collect();
  }
  return fail(OWLERR_NO_KEYBITS);
}

// Only marks the bit as free and visits no object. garbage_collect looks at bits in in_use_ alone,
// so it will not strip this one from objects afterwards; the caller must know that none carries
// it.
void RingPool::release_bit(int bit) {
  if (bit >= 0 && bit < kMemoryFileSlot) in_use_ = static_cast<RingMask>(in_use_ & ~(1u << bit));
}

// ---------------------------------------------------------------------------------
// Object allocation.

void* RingPool::alloc_object(size_t size, int kind) {
  void* p = nullptr;
  if (free_lists_[kind] != nullptr) {
    FreeNode* n = free_lists_[kind];
    free_lists_[kind] = n->next;
    p = n;
  } else {
    // Keys in an arena of their own: the lookups of every signature's signer, the signer
    // lists and the walks of the key list touch keys only, packed together instead of
    // strewn among the signatures and user IDs of a large ring.
    ChunkArena& arena = static_cast<RingKind>(kind) == RingKind::key ? key_arena_ : arena_;
    p = arena.allocate(size, alignof(RingKey));
  }
  if (p == nullptr) {
    fail(OWLERR_NOMEM);
    return nullptr;
  }
  ++object_count_;
  ++tree_changes_;
  return p;
}

// Returns the block to the free list of its kind. The caller must already have taken the object
// out of its parent's list and out of the indexes, because nothing here looks for links that still
// lead to it.
void RingPool::free_object(RingObject* o) {
  // Must come before the wipe, which destroys the where field that leads to the entries.
  free_positions(o);
  const int kind = kind_index(o);
  const size_t size = kind_size(kind);
  // The insertion hints are plain pointers into the tree. One that outlived its object, or its
  // object's parent, would make a later new_sig or new_name write into a freed block.
  if (sig_hint_ == o || sig_hint_parent_ == o) {
    sig_hint_ = nullptr;
    sig_hint_parent_ = nullptr;
  }
  if (name_hint_ == o || (name_hint_ != nullptr && name_hint_->up == o)) name_hint_ = nullptr;
  secure_wipe(o, size);
  // The free-list link shares the object's first bytes, so it can be written only after the wipe.
  FreeNode* n = reinterpret_cast<FreeNode*>(o);
  n->next = free_lists_[kind];
  free_lists_[kind] = n;
  --object_count_;
  ++free_count_;
  ++tree_changes_;
}

// ---------------------------------------------------------------------------------
// Key index and signer index.

RingKey** RingPool::index_head(std::span<const uint8_t, 8> keyid) const {
  uint64_t v = 0;
  std::memcpy(&v, keyid.data(), 8);
  return &index_[mix64(v ^ index_seed_) & (index_size_ - 1)];
}

// Doubles the table and relinks the existing keys, with no allocation per key. Moving each key to
// the front of its new chain can reverse the order of keys with equal IDs, so a caller must not
// count on which of them a lookup meets first.
void RingPool::grow_index() {
  const size_t size = index_size_ == 0 ? kMinIndexSize : index_size_ * 2;
  std::unique_ptr<RingKey*[]> grown(new (std::nothrow) RingKey*[size]());
  if (!grown) return;  // longer chains, nothing lost
  std::unique_ptr<RingKey*[]> old = std::move(index_);
  const size_t old_size = index_size_;
  // The new table and size must be in place before the loop, since index_head computes its bucket
  // from these two members.
  index_ = std::move(grown);
  index_size_ = size;
  for (size_t i = 0; i < old_size; ++i) {
    for (RingKey* k = old[i]; k != nullptr;) {
      RingKey* next = k->index_next;
      RingKey** head = index_head(k->keyid);
      k->index_next = *head;
      *head = k;
      k = next;
    }
  }
}

void RingPool::link_into_index(RingKey* k) {
  // Keeps the average chain at one key or less as long as growing succeeds: the first key creates
  // 256 buckets, and the 257th makes it 512.
  if (indexed_ >= index_size_) grow_index();
  if (index_size_ == 0) {
    k->index_next = nullptr;  // no room for a table at all: found by no lookup
    return;
  }
  RingKey** head = index_head(k->keyid);
  k->index_next = *head;
  *head = k;
  ++indexed_;
}

// p points at the link that leads to the current key, so the first key of a chain needs no case of
// its own. The count drops only when the key was really found.
void RingPool::unlink_from_index(RingKey* k) {
  if (index_size_ == 0) return;
  for (RingKey** p = index_head(k->keyid); *p != nullptr; p = &(*p)->index_next) {
    if (*p == k) {
      *p = k->index_next;
      k->index_next = nullptr;
      --indexed_;
      return;
    }
  }
}

// Ignores masks, so it also finds placeholder keys that no file or set holds; find_or_make_signer
// relies on that to avoid making a second one. Both algorithm numbers pass through lookup_pkalg,
// so numbers it maps to one value match each other.
RingKey* RingPool::find_key_in_pool(uint8_t pkalg, std::span<const uint8_t, 8> keyid) const {
  if (index_size_ == 0) return nullptr;
  const uint8_t alg = lookup_pkalg(pkalg);
  for (RingKey* k = *index_head(keyid); k != nullptr; k = k->index_next) {
    if (lookup_pkalg(k->pkalg) == alg && keyid_equal(k->keyid, keyid)) return k;
  }
  return nullptr;
}

// With a null set this finds what find_key_in_pool finds. With a set, the search goes on past keys
// outside it, since another key with the same ID further along the chain may be a member.
RingKey* RingPool::find_key(const RingSet* set, uint8_t pkalg,
                            std::span<const uint8_t, 8> keyid) const {
  if (index_size_ == 0) return nullptr;
  const uint8_t alg = lookup_pkalg(pkalg);
  for (RingKey* k = *index_head(keyid); k != nullptr; k = k->index_next) {
    if (lookup_pkalg(k->pkalg) == alg && keyid_equal(k->keyid, keyid) &&
        (set == nullptr || set->is_member(k))) {
      return k;
    }
  }
  return nullptr;
}

// Empties the buckets but keeps the table at its size, then enters top-level keys and their
// subkeys afresh.
void RingPool::rebuild_key_index() {
  if (index_size_ > 0) std::fill(index_.get(), index_.get() + index_size_, nullptr);
  indexed_ = 0;
  for (RingKey* k = keys_; k != nullptr; k = as_key(k->next)) {
    link_into_index(k);
    for (RingObject* c = k->down; c != nullptr; c = c->next) {
      if (c->is_subkey()) link_into_index(as_key(c));
    }
  }
}

namespace {
// Calls f(sig) for every signature in the tree, in depth-first order.
template <typename F>
void for_each_sig(RingKey* keys, F&& f) {
  for (RingObject* k = keys; k != nullptr; k = k->next) {
    for (RingObject* c = k->down; c != nullptr; c = c->next) {
      // A signature hangs either directly on a top-level key or one step lower, under one of its
      // children. The callbacks may rewrite signer_next and a key's up, but must leave the next
      // and down links being walked alone.
      if (c->is_sig()) {
        f(as_sig(c));
      } else if (c->can_have_children()) {
        for (RingObject* g = c->down; g != nullptr; g = g->next) {
          if (g->is_sig()) f(as_sig(g));
        }
      }
    }
  }
}
}  // namespace

void RingPool::rebuild_signer_index() {
  // The lists are kept up to date by every change that makes, moves or frees an object;
  // only their order may drift from the tree's. With no change to the tree since the
  // last rebuild they are already what a rebuild would make: opening calls this once
  // per file read and once more for the trust computation, each a walk of every
  // signature to a signer anywhere in memory.
  if (signer_index_changes_ == tree_changes_) return;
  // For a top-level key, up is not a parent but the head of the list of signatures it made. That
  // reuse explains the casts between RingObject and RingSig pointers here and below.
  for (RingKey* k = keys_; k != nullptr; k = as_key(k->next)) k->up = nullptr;
  subkey_signed_ = 0;
  // Build each list in reverse tree order, then turn it round, so that each signer's
  // list follows the tree (deleting in tree order then unlinks at the head).
  for_each_sig(keys_, [this](RingSig* s) {
    RingKey* signer = s->signer();
    s->signer_next = nullptr;
    if (signer == nullptr) return;
    if (signer->is_top_key()) {
      s->signer_next = reinterpret_cast<RingSig*>(signer->up);
      signer->up = s;
    } else {
      // Signatures made by a subkey are in no list, because a subkey's up is needed for its
      // parent. They are only counted, and rescue_subkey_signer uses the count to skip its search.
      ++subkey_signed_;
    }
  });
  // Pushing s1, s2, s3 to the front left s3, s2, s1; this pass turns it back into s1, s2, s3.
  for (RingKey* k = keys_; k != nullptr; k = as_key(k->next)) {
    RingSig* prev = nullptr;
    RingSig* s = reinterpret_cast<RingSig*>(k->up);
    while (s != nullptr) {
      RingSig* n = s->signer_next;
      s->signer_next = prev;
      prev = s;
      s = n;
    }
    k->up = prev;
  }
  // Remembering the counter is what lets the next call return at once while the tree stays
  // unchanged.
  signer_index_changes_ = tree_changes_;
}

// Takes a signature out of its signer's bookkeeping: off the list for a top-level signer, off the
// count for a subkey. It reads the signer from the signature, so it has to run before the
// signature is freed.
void RingPool::unlink_signature(RingSig* s) {
  RingKey* signer = s->signer();
  if (signer == nullptr) return;
  if (!signer->is_top_key()) {
    if (subkey_signed_ > 0) --subkey_signed_;
    return;
  }
  for (RingSig** p = reinterpret_cast<RingSig**>(&signer->up); *p != nullptr;
       p = &(*p)->signer_next) {
    if (*p == s) {
      *p = s->signer_next;
      s->signer_next = nullptr;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------
// Making objects.

RingKey* RingPool::new_key(uint8_t pkalg, std::span<const uint8_t, 8> keyid, RingKey* parent) {
  void* p = alloc_object(sizeof(RingKey), static_cast<int>(RingKind::key));
  if (p == nullptr) return nullptr;
  RingKey* k = new (p) RingKey();
  k->pkalg = pkalg;
  std::memcpy(k->keyid.data(), keyid.data(), 8);
  if (parent == nullptr) {
    k->flags = kRingKindKey;
    k->next = keys_;
    keys_ = k;
  } else {
    k->flags = kRingKindSubkey;
    k->up = parent;
    RingObject** tail = &parent->down;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = k;
  }
  link_into_index(k);
  return k;
}

// Lets a signature name a signer whose key has not been read. The key made for it is a top-level
// placeholder with just an algorithm and a key ID, and it is null when memory runs out.
RingKey* RingPool::find_or_make_signer(uint8_t pkalg, std::span<const uint8_t, 8> keyid) {
  RingKey* k = find_key_in_pool(pkalg, keyid);
  if (k != nullptr) return k;
  return new_key(pkalg, keyid, nullptr);
}

// Turns a top-level key, typically a placeholder made for a signature, into a subkey of parent. It
// must have no children. Its entry in the key index stays valid, since neither the algorithm nor
// the key ID changes.
int RingPool::make_subkey(RingKey* key, RingKey* parent) {
  if (key == nullptr || parent == nullptr || !key->is_top_key() || key->down != nullptr ||
      key == parent || !parent->is_key()) {
    return fail(OWLERR_BADPARAM);
  }
  // Its signatures now have a subkey as signer: those are not indexed.
  for (RingSig* s = key->sigs_made(); s != nullptr;) {
    RingSig* n = s->signer_next;
    s->signer_next = nullptr;
    ++subkey_signed_;
    s = n;
  }
  for (RingObject** p = reinterpret_cast<RingObject**>(&keys_); *p != nullptr; p = &(*p)->next) {
    if (*p == key) {
      *p = key->next;
      break;
    }
  }
  key->next = nullptr;
  // Signatures moved from a list to the count, so a signer index built earlier no longer counts as
  // current.
  ++tree_changes_;
  key->flags = static_cast<uint8_t>((key->flags & ~kRingKindMask) | kRingKindSubkey);
  key->up = parent;
  RingObject** tail = &parent->down;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = key;
  return 0;
}

RingSecret* RingPool::new_secret(RingKey* key, uint32_t crc) {
  void* p = alloc_object(sizeof(RingSecret), static_cast<int>(RingKind::secret));
  if (p == nullptr) return nullptr;
  RingSecret* s = new (p) RingSecret();
  s->flags = kRingKindSecret;
  s->crc = crc;
  s->up = key;
  // Secrets go to the front of the children. new_sig treats them as part of the signature run, so
  // the key's own signatures still end up behind them.
  s->next = key->down;
  key->down = s;
  return s;
}

RingName* RingPool::new_name(RingKey* key, uint32_t length, uint32_t crc, bool attribute) {
  void* p = alloc_object(sizeof(RingName), static_cast<int>(RingKind::name));
  if (p == nullptr) return nullptr;
  RingName* n = new (p) RingName();
  n->flags = kRingKindName;
  if (attribute) n->packet_tag = RingName::kAttributePacketTag;
  n->length = length;
  n->crc = crc;
  n->up = key;
  // After the last user ID, signature or secret, and after an unknown packet that came
  // before the subkeys, so that objects keep the order their packets were read in.
  // Reading appends user ID after user ID to one key: the last one is the hint.
  RingObject** at = &key->down;
  // The hint holds only while the remembered user ID is the last child or is followed by a subkey.
  // Otherwise the walk looks for the spot before the first subkey: with children signature, A,
  // subkey, a new user ID lands between A and the subkey.
  if (name_hint_ != nullptr && name_hint_->up == key &&
      (name_hint_->next == nullptr || name_hint_->next->is_subkey())) {
    at = &name_hint_->next;
  } else {
    for (RingObject** q = &key->down; *q != nullptr; q = &(*q)->next) {
      RingObject* c = *q;
      if (c->is_subkey()) break;
      at = &c->next;
    }
  }
  n->next = *at;
  *at = n;
  name_hint_ = n;
  return n;
}

RingSig* RingPool::new_sig(RingObject* parent, RingKey* signer) {
  void* p = alloc_object(sizeof(RingSig), static_cast<int>(RingKind::sig));
  if (p == nullptr) return nullptr;
  RingSig* s = new (p) RingSig();
  s->flags = static_cast<uint8_t>(kRingKindSig | (parent->is_key() ? kRingFlagSigOnKey : 0));
  s->up = parent;
  // A signature has no children, and its down field points to its signer instead. Code that walks
  // the tree must not follow down from a signature, or it would leave this subtree.
  s->down = signer;
  // Insert after the parent's last signature or secret child. Reading appends signature
  // after signature to one parent, so the last insertion is remembered as a hint.
  // An unknown packet among them keeps its place: the signature goes after it.
  const auto in_run = [](const RingObject* c) { return c->is_sig() || c->is_secret() || c->is_unknown(); };
  RingObject** at = &parent->down;
  // Inserting at the hint is right only if the run of signatures, secrets and unknown packets ends
  // there. With children secret, s1, user ID, a new signature goes between s1 and the user ID,
  // with or without the hint.
  if (sig_hint_parent_ == parent && sig_hint_ != nullptr &&
      (sig_hint_->next == nullptr || !in_run(sig_hint_->next))) {
    at = &sig_hint_->next;
  } else {
    for (RingObject** q = &parent->down; *q != nullptr; q = &(*q)->next) {
      RingObject* c = *q;
      if (!in_run(c)) break;  // user IDs and subkeys follow the signatures
      at = &c->next;
    }
  }
  s->next = *at;
  *at = s;
  sig_hint_parent_ = parent;
  sig_hint_ = s;
  if (signer != nullptr) {
    if (signer->is_top_key()) {
      // Added at the front to avoid a walk, so the list is out of tree order until
      // rebuild_signer_index runs.
      s->signer_next = reinterpret_cast<RingSig*>(signer->up);
      signer->up = s;
    } else {
      ++subkey_signed_;
    }
  }
  return s;
}

RingUnknown* RingPool::new_unknown(RingObject* parent, uint8_t tag, uint32_t crc) {
  void* p = alloc_object(sizeof(RingUnknown), static_cast<int>(RingKind::unknown));
  if (p == nullptr) return nullptr;
  RingUnknown* u = new (p) RingUnknown();
  u->flags = kRingKindUnknown;
  u->tag = tag;
  u->crc = crc;
  u->up = parent;
  // The next new_name for this parent walks the children again, and so places its user ID behind
  // this packet if no subkey comes first.
  if (name_hint_ != nullptr && name_hint_->up == parent) name_hint_ = nullptr;
  RingObject** tail = &parent->down;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = u;
  return u;
}

// Moves the user ID in front of the key's first one, together with its own signatures, which hang
// below it and need no change. Signatures and secrets that precede the user IDs keep their place.
void RingPool::make_primary_name(RingName* name) {
  if (name == nullptr || name->up == nullptr) return;
  RingObject* key = name->up;
  RingObject** first = &key->down;
  while (*first != nullptr && !(*first)->is_name()) first = &(*first)->next;
  if (*first == nullptr || *first == name) return;
  name_hint_ = nullptr;
  ++tree_changes_;
  // first stays usable across this call: the link it points to leads to a different user ID, so it
  // is not the link that gets rewritten.
  unlink_from_parent(name);
  name->next = *first;
  *first = name;
}

// ---------------------------------------------------------------------------------
// Deleting objects.

void RingPool::unlink_from_parent(RingObject* o) {
  RingObject** head = nullptr;
  // Top-level keys need their own branch, since following their up would lead to a signature and
  // not to a parent.
  if (o->is_top_key()) {
    head = reinterpret_cast<RingObject**>(&keys_);
  } else if (o->up != nullptr) {
    head = &o->up->down;
  }
  if (head == nullptr) return;
  ++tree_changes_;
  if (name_hint_ != nullptr && (name_hint_ == o || name_hint_->up == o->up)) name_hint_ = nullptr;
  for (RingObject** p = head; *p != nullptr; p = &(*p)->next) {
    if (*p == o) {
      *p = o->next;
      o->next = nullptr;
      return;
    }
  }
}

// A subkey about to be deleted may still be named as signer by signatures elsewhere.
// Such a subkey becomes a top-level placeholder instead. Returns true when it did.
bool RingPool::rescue_subkey_signer(RingKey* k) {
  // With no signature made by any subkey, the walk of the whole tree can be skipped for each
  // subkey being deleted.
  if (subkey_signed_ == 0) return false;
  bool named = false;
  for_each_sig(keys_, [&](RingSig* s) {
    if (s->signer() == k) named = true;
  });
  if (!named) return false;
  unlink_from_parent(k);
  k->flags = static_cast<uint8_t>((k->flags & ~kRingKindMask) | kRingKindKey);
  // From here up is the head of a signature list again. It has to be empty before the second walk
  // fills it with the signatures that were only counted until now: with a count of 3 and two of
  // them naming k, the count falls to 1.
  k->up = nullptr;
  k->next = keys_;
  keys_ = k;
  for_each_sig(keys_, [&](RingSig* s) {
    if (s->signer() == k) {
      if (subkey_signed_ > 0) --subkey_signed_;
      s->signer_next = reinterpret_cast<RingSig*>(k->up);
      k->up = s;
    }
  });
  return true;
}

// Returns true only when the object was freed, and false when a key stayed behind as a
// placeholder. Deleting a signature does not take its placeholder signer along, even if it was the
// last one; a later sweep_unheld removes that key.
bool RingPool::delete_one(RingObject* o) {
  // o has no children left. Keys that are still named as signers stay as placeholders.
  if (o->is_key()) {
    RingKey* k = as_key(o);
    if (k->is_subkey() && rescue_subkey_signer(k)) {
      placeholder_from(k);
      return false;
    }
    if (k->is_top_key() && k->sigs_made() != nullptr) {
      placeholder_from(k);
      return false;
    }
    unlink_from_index(k);
  } else if (o->is_sig()) {
    unlink_signature(as_sig(o));
  } else if (o->is_name()) {
    uncache_name(as_name(o));
  }
  unlink_from_parent(o);
  free_object(o);
  return true;
}

// Changes only the mask and the positions. The key keeps its place in the key list and in the
// index, so lookups by signature still reach it.
void RingPool::placeholder_from(RingKey* k) {
  // Keep only what names the signer: algorithm and key ID (and fields already read).
  RingMask keep = static_cast<RingMask>(k->mask & kMemoryFileMask);
  if (keep == 0) {
    free_positions(k);
    k->mask = 0;
  } else {
    // Still a memory-file key: drop only the other bits.
    k->mask = keep;
  }
}

// Has three modes. With force, everything below and including o goes. With freed bits, only
// objects that carried one of them, and are members of only if it is given, are considered. With
// freed at 0, each object is judged by its present mask. The result counts freed objects, not keys
// kept as placeholders.
size_t RingPool::delete_subtree(RingObject* o, bool force, RingMask freed, const RingSet* only) {
  // Post-order: children first; o goes when it is doomed and has no children left.
  size_t n = 0;
  // The down of a signature is its signer, so descending there would delete a key elsewhere in the
  // tree.
  if (!o->is_sig()) {
    RingObject* c = o->down;
    while (c != nullptr) {
      // Read before the recursion, which may free c or move it to the top-level list and change
      // its next.
      RingObject* next = c->next;
      n += delete_subtree(c, force, freed, only);
      c = next;
    }
  }
  bool doomed;
  if (force) {
    doomed = true;
  } else {
    bool touched = freed == 0;
    if ((o->mask & freed) != 0 && (only == nullptr || only->is_member(o))) {
      touched = true;
      o->mask = static_cast<RingMask>(o->mask & ~freed);
    }
    // The memory file's bit does not keep an object alive. With freed 0b0100, a mask of 0b0110
    // shrinks to 0b0010 and the object stays, while a mask of 0b0100 becomes 0 and dooms it.
    doomed = touched && (o->mask & ~kMemoryFileMask) == 0;
  }
  // A surviving child keeps its parent in the tree, even when the parent has lost its last bit.
  if (doomed && o->first_child() == nullptr) {
    if (delete_one(o)) ++n;
  }
  return n;
}

// Deletes whatever the masks say, but a key still named as signer by a signature elsewhere remains
// as a placeholder.
void RingPool::delete_object(RingObject* o) {
  if (o == nullptr) return;
  delete_subtree(o, true, 0);
}

size_t RingPool::sweep_unheld() {
  size_t n = 0;
  // Everything below the top-level keys first, so that no key is kept as a placeholder
  // only for signatures that go in the same sweep.
  for (RingObject* k = keys_; k != nullptr; k = k->next) {
    for (RingObject* c = k->down; c != nullptr;) {
      RingObject* next = c->next;
      n += delete_subtree(c, false, 0);
      c = next;
    }
  }
  // Then the top-level keys, unlinked in one walk of the key list: unlinking them one by
  // one from the list's head would make closing a large keyring quadratic.
  for (RingObject** p = reinterpret_cast<RingObject**>(&keys_); *p != nullptr;) {
    RingObject* k = *p;
    RingKey* key = as_key(k);
    if ((k->mask & ~kMemoryFileMask) == 0 && k->down == nullptr) {
      if (key->sigs_made() == nullptr) {
        *p = k->next;
        k->next = nullptr;
        unlink_from_index(key);
        free_object(k);
        ++n;
        // p is not advanced, because the link it points to already leads to the next key.
        continue;
      }
      placeholder_from(key);  // still named as the signer of signatures held elsewhere
    }
    p = &k->next;
  }
  release_memory_file_if_empty();
  return n;
}

// ---------------------------------------------------------------------------------
// Positions.

RingPosEntry* RingPool::alloc_pos_entry(RingFile* f) {
  RingPosEntry* e = f->free_positions_;
  if (e != nullptr) {
    f->free_positions_ = e->next;
  } else {
    e = f->positions_.allocate_for<RingPosEntry>();
    if (e == nullptr) {
      fail(OWLERR_NOMEM);
      return nullptr;
    }
  }
  *e = RingPosEntry{};
  e->slot = static_cast<uint8_t>(f->slot_);
  return e;
}

void RingPool::free_pos_entry(RingPosEntry* e) {
  RingFile& f = files_[e->slot];
  e->value = 0;
  e->next = f.free_positions_;
  f.free_positions_ = e;
}

// Stores one value per slot and moves between the encodings as needed. An object with slot 2 at 10
// that gets slot 5 at 20 goes from inline to the list 2:10, 5:20. A value too large for inline use
// goes into a list even for a single slot.
int RingPool::set_entry(RingObject* o, RingFile* f, uint64_t value) {
  const int slot = f->slot_;
  const uint64_t w = o->where;
  if (w == 0) {
    if (value <= kMaxInlineValue) {
      o->where = make_inline(slot, value);
    } else {
      RingPosEntry* e = alloc_pos_entry(f);
      if (e == nullptr) return OWLERR_NOMEM;
      e->value = value;
      o->where = make_list(e);
    }
  } else if (is_inline(w) && inline_slot(w) == slot && value <= kMaxInlineValue) {
    o->where = make_inline(slot, value);
  } else {
    RingPosEntry* head;
    if (is_inline(w)) {
      // Going from one entry to two: both move into their files' position arenas.
      RingPosEntry* first = alloc_pos_entry(&files_[inline_slot(w)]);
      if (first == nullptr) return OWLERR_NOMEM;
      first->value = inline_value(w);
      head = first;
    } else {
      head = list_head(w);
    }
    RingPosEntry** p = &head;
    while (*p != nullptr && (*p)->slot < slot) p = &(*p)->next;
    if (*p != nullptr && (*p)->slot == slot) {
      (*p)->value = value;
    } else {
      RingPosEntry* e = alloc_pos_entry(f);
      if (e == nullptr) {
        // Only the entry made from the inline value has to go back. The object's where has not
        // been written yet, so it keeps its old position.
        if (is_inline(w)) free_pos_entry(head);
        return OWLERR_NOMEM;
      }
      e->value = value;
      e->next = *p;
      *p = e;
    }
    // Written back in each list case, since an entry inserted in front changes the head.
    o->where = make_list(head);
  }
  // Set only after the entry is stored, so a failed call does not make the object claim a file it
  // has no position in.
  o->mask |= static_cast<RingMask>(1u << slot);
  return 0;
}

// The result says whether there is an entry; the value cannot, because 0 is a valid position.
bool RingPool::entry(const RingObject* o, int slot, uint64_t* out) const {
  const uint64_t w = o->where;
  if (w == 0) return false;
  if (is_inline(w)) {
    if (inline_slot(w) != slot) return false;
    *out = inline_value(w);
    return true;
  }
  for (const RingPosEntry* e = list_head(w); e != nullptr; e = e->next) {
    if (e->slot == slot) {
      *out = e->value;
      return true;
    }
  }
  return false;
}

bool RingPool::remove_position(RingObject* o, int slot) {
  const uint64_t w = o->where;
  // The bit is cleared even if no entry for the slot exists.
  o->mask = static_cast<RingMask>(o->mask & ~(1u << slot));
  if (w == 0) return false;
  if (is_inline(w)) {
    if (inline_slot(w) != slot) return false;
    o->where = 0;
    return true;
  }
  RingPosEntry* head = list_head(w);
  bool found = false;
  for (RingPosEntry** p = &head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->slot == slot) {
      RingPosEntry* e = *p;
      *p = e->next;
      free_pos_entry(e);
      found = true;
      break;
    }
  }
  // A list reduced to one small value returns to the inline form: removing slot 5 from 2:10, 5:20
  // leaves 640 | 8 | 2 = 650. The entry is freed after its value is copied, because free_pos_entry
  // clears it.
  if (head == nullptr) {
    o->where = 0;
  } else if (head->next == nullptr && head->value <= kMaxInlineValue) {
    o->where = make_inline(head->slot, head->value);
    free_pos_entry(head);
  } else {
    o->where = make_list(head);
  }
  return found;
}

// Leaves the mask alone, so a caller that keeps the object must adjust the mask itself.
void RingPool::free_positions(RingObject* o) {
  const uint64_t w = o->where;
  if (w != 0 && is_list(w)) {
    RingPosEntry* e = list_head(w);
    while (e != nullptr) {
      RingPosEntry* n = e->next;
      free_pos_entry(e);
      e = n;
    }
  }
  o->where = 0;
}

// The memory file is refused because its entries hold packet addresses and not offsets;
// set_memory_packet writes those.
int RingPool::set_position(RingObject* o, RingFile* f, int64_t position) {
  if (o == nullptr || f == nullptr || f->is_memory_file() || position < 0 ||
      f->state_ != RingSetState::file) {
    return fail(OWLERR_BADPARAM);
  }
  const int rc = set_entry(o, f, static_cast<uint64_t>(position));
  // Reports the error again to add the file and position, which alloc_pos_entry did not record.
  if (rc < 0) return fail(rc, f, position);
  return 0;
}

bool RingPool::position(const RingObject* o, int slot, int64_t* out) const {
  // The memory slot is excluded, as its value is an address that would make no sense as an offset.
  // A null out merely asks whether a position exists.
  if (o == nullptr || slot < 0 || slot >= kMemoryFileSlot) return false;
  uint64_t v = 0;
  if (!entry(o, slot, &v)) return false;
  if (out != nullptr) *out = static_cast<int64_t>(v);
  return true;
}

// Copies the body, so the caller's buffer is free again on return. The packet record's address
// becomes the entry's value. Replacing an object's packet does not give back the old bytes; they
// stay until the memory file's arena is released.
int RingPool::set_memory_packet(RingObject* o, std::span<const uint8_t> body) {
  if (o == nullptr || body.size() > UINT32_MAX) return fail(OWLERR_BADPARAM);
  RingFile* m = memory_file();
  auto* pkt = m->strings_.allocate_for<RingMemPacket>();
  uint8_t* bytes = nullptr;
  if (pkt != nullptr && !body.empty()) {
    bytes = static_cast<uint8_t*>(m->strings_.allocate(body.size(), 1));
  }
  if (pkt == nullptr || (!body.empty() && bytes == nullptr)) return fail(OWLERR_NOMEM);
  if (!body.empty()) std::memcpy(bytes, body.data(), body.size());
  pkt->length = static_cast<uint32_t>(body.size());
  pkt->body = bytes;
  const int rc = set_entry(o, m, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pkt)));
  if (rc < 0) return fail(rc);
  return 0;
}

const RingMemPacket* RingPool::memory_packet(const RingObject* o) const {
  if (o == nullptr || (o->mask & kMemoryFileMask) == 0) return nullptr;
  uint64_t v = 0;
  if (!entry(o, kMemoryFileSlot, &v)) return nullptr;
  return reinterpret_cast<const RingMemPacket*>(static_cast<uintptr_t>(v));
}

// ---------------------------------------------------------------------------------
// User ID cache.

int RingPool::cache_name(RingName* name, RingFile* f, std::span<const uint8_t> body) {
  // The cache keeps no length of its own: name->length describes the copy, so the two must agree.
  if (name == nullptr || f == nullptr || body.size() != name->length) return fail(OWLERR_BADPARAM);
  uncache_name(name);
  // An empty user ID still gets one byte, so that its cached pointer is not null.
  uint8_t* copy = static_cast<uint8_t*>(f->strings_.allocate(body.empty() ? 1 : body.size(), 1));
  if (copy == nullptr) return fail(OWLERR_NOMEM);
  if (!body.empty()) std::memcpy(copy, body.data(), body.size());
  name->cached = copy;
  name->depth |= RingName::kCached;
  // The slot records whose arena owns the copy. close_file and purge use it to drop the pointer
  // before that arena is released.
  name->flags = static_cast<uint8_t>((name->flags & ~kRingFlagNameSlotMask) | f->slot_);
  return 0;
}

// Drops only the pointer; the bytes remain in the file's arena until it is released as a whole.
void RingPool::uncache_name(RingName* name) {
  if (!name->is_cached()) return;
  name->cached = nullptr;
  name->depth = static_cast<uint8_t>(name->depth & ~RingName::kCached);
  name->flags = static_cast<uint8_t>(name->flags & ~kRingFlagNameSlotMask);
}

// ---------------------------------------------------------------------------------
// Choosing the file to read from.

RingFile* RingPool::choose_file(const RingObject* o, RingMask exclude) const {
  if (o == nullptr) return nullptr;
  const RingMask candidates = static_cast<RingMask>(o->mask & file_mask_ & ~exclude);
  for (RingMask m = candidates; m != 0; m = static_cast<RingMask>(m & (m - 1))) {
    const int slot = std::countr_zero(static_cast<unsigned>(m));
    const RingFile& f = files_[slot];
    if ((f.opened_before_ & candidates) == 0) return const_cast<RingFile*>(&f);
  }
  return nullptr;
}

RingMask RingPool::files_with_secret(const RingKey* key) const {
  if (key == nullptr) return 0;
  RingMask m = 0;
  for (const RingObject* c = key->down; c != nullptr; c = c->next) {
    if (c->is_secret()) m |= c->mask;
  }
  // Secrets may also carry bits of sets; the last mask leaves only open files that hold the key as
  // well.
  return static_cast<RingMask>(m & key->mask & file_mask_);
}

// Finds which file to read and where. The returned object can differ from the one asked for,
// because a key may be answered by one of its secret children. A null file means nothing can be
// read, even if the object is filled in.
RingLocation RingPool::locate(const RingObject* o, RingMask exclude) const {
  RingLocation loc;
  if (o == nullptr) return loc;
  const RingObject* src = o;
  RingFile* f = nullptr;
  if (o->is_key()) {
    // The public packet from the earliest file that holds the key without its secret;
    // when every file holding it also holds a secret, the earliest such secret packet.
    const RingMask with_secret = files_with_secret(as_key(o));
    f = choose_file(o, static_cast<RingMask>(exclude | with_secret));
    if (f == nullptr) {
      const RingObject* best = nullptr;
      RingFile* best_file = nullptr;
      for (const RingObject* c = o->down; c != nullptr; c = c->next) {
        if (!c->is_secret()) continue;
        RingFile* cf = choose_file(c, exclude);
        if (cf == nullptr) continue;
        // Each secret offers its own earliest file, and the loop keeps the one opened before the
        // others.
        if (best_file == nullptr ||
            (best_file->opened_before_ & static_cast<RingMask>(1u << cf->slot_)) != 0) {
          best = c;
          best_file = cf;
        }
      }
      src = best;
      f = best_file;
    }
  } else {
    f = choose_file(o, exclude);
  }
  if (f == nullptr || src == nullptr) return loc;
  loc.file = f;
  loc.object = src;
  if (f->is_memory_file()) {
    loc.memory = memory_packet(src);
    if (loc.memory == nullptr) loc.file = nullptr;
  } else if (!position(src, f->slot_, &loc.position)) {
    loc.file = nullptr;
  }
  return loc;
}

void RingPool::wipe_packet_buffer() {
  // packet_dirty_ is the largest size asked for since the last wipe, so only bytes that may have
  // been used are cleared. After requests for 1000 and then 100 bytes it is still 1000.
  if (packet_dirty_ > 0) secure_wipe(std::span<uint8_t>(packet_buf_.data(), packet_dirty_));
  packet_dirty_ = 0;
}

// The pointer is valid until a later request grows the buffer. Growth at least doubles the size,
// from 512 to 1024 for a request of 600. If that fails, purge frees memory and exactly n bytes are
// tried; cached user IDs of files may be gone afterwards.
uint8_t* RingPool::packet_buffer(size_t n) {
  if (packet_buf_.size() < n) {
    try {
      // SecureBytes wipes the old block when it grows.
      size_t cap = std::max<size_t>(n, 512);
      if (cap < packet_buf_.size() * 2) cap = packet_buf_.size() * 2;
      packet_buf_.resize(cap);
    } catch (const std::bad_alloc&) {
      purge();
      try {
        packet_buf_.resize(n);
      } catch (const std::bad_alloc&) {
        fail(OWLERR_NOMEM);
        return nullptr;
      }
    }
  }
  packet_dirty_ = std::max(packet_dirty_, n);
  return packet_buf_.data();
}

// ---------------------------------------------------------------------------------
// Files.

RingFile* RingPool::open_file(ByteSource* stream) {
  // A reused slot may hold leftovers of its last file, so the fields are set afresh. On failure
  // allocate_bit has already recorded the error.
  const int bit = allocate_bit();
  if (bit < 0) return nullptr;
  RingFile& f = files_[bit];
  f.next_ = nullptr;
  f.state_ = RingSetState::file;
  f.stream_ = stream;
  f.close_hook_ = nullptr;
  f.close_arg_ = nullptr;
  f.troubles_ = f.troubles_tail_ = nullptr;
  f.trouble_count_ = 0;
  f.free_positions_ = nullptr;
  f.file_flags_ = 0;
  f.opened_before_ = file_mask_;  // every file already open (the memory file too)
  // Added only after opened_before_ was taken, or the file would count as older than itself and
  // choose_file would pass it over.
  file_mask_ |= static_cast<RingMask>(1u << bit);
  return &f;
}

// Iterators are linked into the same chain, so their masks count here too.
RingMask RingPool::live_set_mask() const {
  RingMask m = 0;
  for (const RingSet* s = sets_; s != nullptr; s = s->next_) m |= s->mask_;
  return m;
}

// Closes in a fixed order: collect, check for refusal, detach the objects, release the arenas, run
// the hook, and give the bit back last. A refusal returns -1 and leaves the file open. A null file
// is accepted and does nothing.
int RingPool::close_file(RingFile* f) {
  if (f == nullptr) return 0;
  if (f->pool_ != this || f->state_ != RingSetState::file) return fail(OWLERR_BADPARAM);
  if (f->is_memory_file()) return fail(OWLERR_BADPARAM);
  if (tearing_down_) {
    // Nothing reads the objects again: they go with the arenas when the pool does.
    wipe_packet_buffer();
    RingFile::CloseHook hook = f->close_hook_;
    void* arg = f->close_arg_;
    f->close_hook_ = nullptr;
    f->close_arg_ = nullptr;
    if (hook != nullptr) hook(f, arg);
    f->stream_ = nullptr;
    f->state_ = RingSetState::freed;
    file_mask_ = static_cast<RingMask>(file_mask_ & ~f->mask_);
    return 0;
  }
  // Bits of released sets still on objects would keep them alive: collect them first.
  garbage_collect();
  const RingMask bit = f->mask_;
  const RingMask live = live_set_mask();
  const RingMask others = static_cast<RingMask>(file_mask_ & ~bit);
  // A live set carrying this file's bit would see whatever a later owner of the bit
  // holds; an object held by a live set and by this file alone would lose its packet.
  bool refused = (live & bit) != 0;
  for (RingObject* k = keys_; k != nullptr && !refused; k = k->next) {
    walk_tree(k, [&](RingObject* o) {
      // With bit 0b001 and a live set 0b100, an object with mask 0b101 blocks the close. One with
      // mask 0b111 does not if 0b010 is another open file, as its packet can still be read there.
      if ((o->mask & bit) != 0 && (o->mask & live) != 0 && (o->mask & others) == 0) refused = true;
    });
  }
  if (refused) return -1;

  f->clear_troubles();
  wipe_packet_buffer();
  const int slot = f->slot_;
  // An object that keeps another holder (a newer file of the same keyring, after a
  // commit) stays: when every one does, nothing is swept and the indexes stand as they are.
  bool orphans = false;
  for (RingObject* k = keys_; k != nullptr; k = k->next) {
    walk_tree(k, [&](RingObject* o) {
      if ((o->mask & bit) != 0) {
        // Tested while the bit is still set. An object left with nothing but the memory file's bit
        // counts as an orphan, in line with sweep_unheld.
        if ((o->mask & static_cast<RingMask>(~(bit | kMemoryFileMask))) == 0) orphans = true;
        remove_position(o, slot);
      }
      if (o->is_name()) {
        RingName* n = as_name(o);
        if (n->is_cached() && (n->flags & kRingFlagNameSlotMask) == slot) uncache_name(n);
      }
    });
  }
  sig_hint_ = nullptr;
  sig_hint_parent_ = nullptr;
  name_hint_ = nullptr;
  if (orphans) {
    sweep_unheld();
    rebuild_signer_index();
    rebuild_key_index();
  }

  // Possible only now that no object has an entry or a cached user ID in these arenas. The free
  // list of entries pointed into positions_, so it has to be emptied along with it.
  f->strings_.release();
  f->trouble_arena_.release();
  f->positions_.release();
  f->free_positions_ = nullptr;
  if (keys_ == nullptr && sets_ == nullptr) release_structures();

  RingFile::CloseHook hook = f->close_hook_;
  void* arg = f->close_arg_;
  f->close_hook_ = nullptr;
  f->close_arg_ = nullptr;
  // The hook runs while stream_ is still set and the slot still in use, so it can reach the stream
  // and the slot cannot be handed out meanwhile.
  if (hook != nullptr) hook(f, arg);

  f->stream_ = nullptr;
  f->file_flags_ = 0;
  f->opened_before_ = 0;
  f->state_ = RingSetState::freed;
  file_mask_ = static_cast<RingMask>(file_mask_ & ~bit);
  in_use_ = static_cast<RingMask>(in_use_ & ~bit);
  // If the bit stayed in these masks, the next file to get this slot would look older than files
  // opened long before it, and choose_file would pick wrongly.
  for (RingFile& other : files_) other.opened_before_ = static_cast<RingMask>(other.opened_before_ & ~bit);
  return 0;
}

// The free lists and index chains point into the arenas and must be emptied with them. It is meant
// for a moment when no key, set or iterator exists; the table itself is kept for reuse.
void RingPool::release_structures() {
  // Nothing lives in the structure arenas any more: give them back whole.
  arena_.release();
  key_arena_.release();
  free_lists_.fill(nullptr);
  free_sets_ = nullptr;
  free_iters_ = nullptr;
  if (index_size_ > 0) std::fill(index_.get(), index_.get() + index_size_, nullptr);
  indexed_ = 0;
  object_count_ = 0;
  ++free_count_;
  ++tree_changes_;
  sig_hint_ = nullptr;
  sig_hint_parent_ = nullptr;
  name_hint_ = nullptr;
}

// The memory file is not closed, so its space is recovered here once no object carries its bit.
// Packets are not freed one by one: a single remaining holder keeps them all.
void RingPool::release_memory_file_if_empty() {
  bool any = false;
  for (RingObject* k = keys_; k != nullptr && !any; k = k->next) {
    walk_tree(k, [&](RingObject* o) {
      if ((o->mask & kMemoryFileMask) != 0) any = true;
    });
  }
  if (any) return;
  RingFile& m = files_[kMemoryFileSlot];
  m.strings_.release();
  m.positions_.release();
  m.free_positions_ = nullptr;
}

// Leaves out cached user IDs, the key index table and the memory file.
size_t RingPool::structure_bytes() const {
  size_t n = arena_.bytes_held() + key_arena_.bytes_held();
  for (int i = 0; i < kMemoryFileSlot; ++i) n += files_[i].positions_.bytes_held();
  return n;
}

// ---------------------------------------------------------------------------------
// Garbage collection and the purge.

bool RingPool::garbage_collect() {
  const RingMask now = static_cast<RingMask>(file_mask_ | live_set_mask());
  const RingMask freed = static_cast<RingMask>(in_use_ & ~now);
  in_use_ = now;
  if (freed == 0) return false;
  RingObject* k = keys_;
  while (k != nullptr) {
    RingObject* next = k->next;
    (void)delete_subtree(k, false, freed);
    k = next;
  }
  release_memory_file_if_empty();
  return true;
}

// Gives up the cheapest memory first: cached user IDs, whose packets are still in their files.
// Only when there are none does it collect garbage. True means something was released, so a retry
// may succeed. Pointers to cached user IDs do not survive this call.
bool RingPool::purge() {
  bool cached = false;
  for (int i = 0; i < kMemoryFileSlot && !cached; ++i) {
    if (files_[i].state_ == RingSetState::file && !files_[i].strings_.empty()) cached = true;
  }
  if (cached) {
    for (RingObject* k = keys_; k != nullptr; k = k->next) {
      walk_tree(k, [&](RingObject* o) {
        if (o->is_name()) {
          RingName* n = as_name(o);
          // The memory file is spared, since its arena also holds the packets themselves.
          if (n->is_cached() && (n->flags & kRingFlagNameSlotMask) != kMemoryFileSlot) {
            uncache_name(n);
          }
        }
      });
    }
    for (int i = 0; i < kMemoryFileSlot; ++i) files_[i].strings_.release();
    return true;
  }
  return garbage_collect();
}

bool RingPool::purge_hook(void* arg) { return static_cast<RingPool*>(arg)->purge(); }

// ---------------------------------------------------------------------------------
// Set and iterator records.

RingSet* RingPool::alloc_set_record(RingMask mask, RingSetState state) {
  void* p = free_sets_;
  if (p != nullptr) {
    // The link has to be read before the record is constructed over it.
    free_sets_ = free_sets_->next;
  } else {
    p = arena_.allocate(sizeof(RingSet), alignof(RingSet));
  }
  if (p == nullptr) {
    fail(OWLERR_NOMEM);
    return nullptr;
  }
  RingSet* s = new (p) RingSet();
  ++sets_made_;
  s->pool_ = this;
  s->mask_ = mask;
  s->state_ = state;
  s->next_ = sets_;
  sets_ = s;
  return s;
}

RingIterator* RingPool::alloc_iterator_record() {
  void* p = free_iters_;
  if (p != nullptr) {
    free_iters_ = free_iters_->next;
  } else {
    // Iterators are larger records than sets need to be, so they have a free list of their own,
    // though both hang in the sets_ chain.
    p = arena_.allocate(sizeof(RingIterator), alignof(RingIterator));
  }
  if (p == nullptr) {
    fail(OWLERR_NOMEM);
    return nullptr;
  }
  RingIterator* it = new (p) RingIterator();
  it->pool_ = this;
  it->state_ = RingSetState::iterator;
  it->next_ = sets_;
  sets_ = it;
  return it;
}

void RingPool::unlink_set(RingSet* s) {
  for (RingSet** p = &sets_; *p != nullptr; p = &(*p)->next_) {
    if (*p == s) {
      *p = s->next_;
      return;
    }
  }
}

// The record is unlinked while its next_ is still intact. Its bit stays on the objects and in
// in_use_ until garbage_collect finds that no live set carries it.
void RingPool::free_set_record(RingSet* s) {
  unlink_set(s);
  s->~RingSet();
  FreeNode* n = reinterpret_cast<FreeNode*>(s);
  n->next = free_sets_;
  free_sets_ = n;
}

void RingPool::free_iterator_record(RingIterator* it) {
  // Iterators share the chain of sets, so the same unlinking serves both.
  unlink_set(it);
  it->~RingIterator();
  FreeNode* n = reinterpret_cast<FreeNode*>(it);
  n->next = free_iters_;
  free_iters_ = n;
}

}  // namespace owl

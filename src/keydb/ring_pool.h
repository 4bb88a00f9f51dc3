// The RingPool: the in-memory key database, one per process. It owns one graph of ring
// objects built from every keyring file opened into it, the 16 file slots (slot 15 is
// the memory file), every set and iterator, and the one packet buffer into which
// packets are re-read. Membership in files and sets is one 16-bit mask per object.
//
// Operations that return an object or set report failure by returning nullptr and
// leaving the code in last_error(); operations that return a code also store it there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "env/result.h"
#include "env/secure_mem.h"
#include "keydb/chunk_arena.h"
#include "keydb/keydb_context.h"
#include "keydb/ring_file.h"
#include "keydb/ring_object.h"
#include "keydb/ring_set.h"

namespace owl {

class RingIterator;
struct Env;

/// The last failure of a pool operation.
struct RingError {
  const RingFile* file = nullptr;
  int64_t position = 0;
  int32_t code = 0;
  int sys_errno = 0;  // the system error number at that time
};

/// Where an object's packet can be re-read from.
struct RingLocation {
  RingFile* file = nullptr;  // nullptr: no file (other than the excluded) holds it
  int64_t position = 0;      // packet header position in a real file
  const RingMemPacket* memory = nullptr;  // packet of the memory file
  /// The object whose packet lies there: the object itself, or for a key whose files all
  /// hold its secret, that secret (read in place of the public packet).
  const RingObject* object = nullptr;
};

// Largest bodies accepted when re-reading packets from a file.
/// Signatures reach a few kilobytes (8192-bit keys, long notations); a larger packet of
/// the signature tag is kept as an opaque packet.
inline constexpr uint32_t kMaxSigBody = 65536;
inline constexpr uint32_t kMaxSecretBody = 5120;
inline constexpr uint32_t kMaxKeyBody = 4096;
inline constexpr uint32_t kMaxNameBody = 1024;
/// User attributes (photo IDs) are kept up to 1 MiB, as unknown packets are.
inline constexpr uint32_t kMaxAttributeBody = 1u << 20;
/// Unknown packets are kept opaque up to 1 MiB.
inline constexpr uint32_t kMaxUnknownBody = 1u << 20;

class RingPool {
 public:
  /// A pool with the default trust settings (cert depth 4, marginals 2, completes 1).
  RingPool();
  /// A pool with the trust settings of env (the options cert_depth, marginals_needed and
  /// completes_needed) and env as its context's settings; null gives the defaults.
  explicit RingPool(const Env* env);
  /// Closes every file (running each close hook once) and frees everything.
  ~RingPool();
  RingPool(const RingPool&) = delete;
  RingPool& operator=(const RingPool&) = delete;

  /// The process is ending: from now on the pool is only closed and destroyed. Closing a
  /// file then runs its close hook and nothing else (no object is unlinked one by one),
  /// and at destruction the arenas go back as wholes, wiped only where secrets may have
  /// been (the memory file's packets; the packet buffer always is).
  void begin_teardown();
  bool tearing_down() const { return tearing_down_; }

  // ---- Trust settings (the options cert_depth, marginals_needed, completes_needed).
  int cert_depth() const { return cert_depth_; }
  int marginals_needed() const { return marginals_needed_; }
  int completes_needed() const { return completes_needed_; }
  /// Marginals and completes are clamped to 0..255.
  void set_trust_settings(int cert_depth, int marginals_needed, int completes_needed);

  // ---- What the databases over this pool take from their caller (keydb_context.h).
  const KeyDbContext& context() const { return context_; }
  void set_context(const KeyDbContext& context) { context_ = context; }
  /// The backup names claimed by the keyrings open over this pool (keyring_backend.cpp).
  std::multiset<std::string>& backup_claims() { return backup_claims_; }

  // ---- Last error.
  const RingError& last_error() const { return error_; }
  /// Stores a failure and returns code (so callers can `return pool.fail(...)`).
  int32_t fail(int32_t code, const RingFile* file = nullptr, int64_t position = 0,
               int sys_errno = 0);
  void clear_error() { error_ = RingError{}; }

  // ---- Masks and bits.
  /// Bits held by files, sets and iterators (the memory file's bit always).
  RingMask in_use_mask() const { return in_use_; }
  /// Bits held by files (the memory file's bit always).
  RingMask file_mask() const { return file_mask_; }
  /// The lowest clear bit of the in-use mask, now marked in use; garbage collection runs
  /// when none is clear. Returns the bit number or OWLERR_NO_KEYBITS.
  [[nodiscard]] int allocate_bit();
  /// Gives back a bit from allocate_bit that no object carries and no set owns.
  void release_bit(int bit);

  // ---- Files.
  RingFile* file(int slot) { return (slot >= 0 && slot < kRingSlots) ? &files_[slot] : nullptr; }
  const RingFile* file(int slot) const {
    return (slot >= 0 && slot < kRingSlots) ? &files_[slot] : nullptr;
  }
  RingFile* memory_file() { return &files_[kMemoryFileSlot]; }
  /// Takes the lowest free bit as a new file slot, attaches stream and makes the file
  /// the latest-opened one (lowest fetch priority). nullptr with OWLERR_NO_KEYBITS when
  /// no bit is free.
  RingFile* open_file(ByteSource* stream);
  /// Closes a file: refused with -1 while some object (or a descendant of it) held by
  /// this file alone is still held by a live set or iterator. Otherwise drops the
  /// troubles, removes the file's bit and positions from every object (uncaching user
  /// IDs cached in its arena), deletes objects left in no other file and without
  /// children (keys heading a list of signatures stay as placeholders), rebuilds the
  /// indexes, releases the arenas, runs the close hook once and frees the slot. The
  /// memory file cannot be closed (OWLERR_BADPARAM); nullptr is ignored.
  [[nodiscard]] int close_file(RingFile* file);

  // ---- Keys, the key index and the signer index.
  /// Head of the list of top-level keys (newest read first).
  RingKey* keys() const { return keys_; }
  /// The key or subkey with that algorithm (2 and 3 count as 1) and key ID that is a
  /// member of set; nullptr when none.
  RingKey* find_key(const RingSet* set, uint8_t pkalg, std::span<const uint8_t, 8> keyid) const;
  /// Any key object with that algorithm and key ID, in a set or not (placeholders too).
  RingKey* find_key_in_pool(uint8_t pkalg, std::span<const uint8_t, 8> keyid) const;
  /// Rebuilds the key index (a hash on the whole key ID, grown with the number of keys
  /// so that a lookup costs the same at any size) from the key tree.
  void rebuild_key_index();
  /// Rebuilds every top-level key's list of the signatures it made. Signatures whose
  /// signer is a subkey are not indexed.
  void rebuild_signer_index();
  /// Keys in the key index (trust computation borrows the index links as a work list
  /// and rebuilds the index afterwards).
  size_t indexed_keys() const { return indexed_; }

  // ---- Making objects. Each returns nullptr with OWLERR_NOMEM when memory is short. A
  // new object has mask 0 until a file or set takes it.
  /// A new key object with that algorithm and key ID, entered in the key index: with
  /// parent == nullptr a top-level key at the head of the key list, else a subkey at
  /// the end of parent's children.
  RingKey* new_key(uint8_t pkalg, std::span<const uint8_t, 8> keyid, RingKey* parent = nullptr);
  /// The signer of a signature: the key object with that algorithm and key ID, or a new
  /// placeholder top-level key holding only them (mask 0).
  RingKey* find_or_make_signer(uint8_t pkalg, std::span<const uint8_t, 8> keyid);
  /// Moves a top-level key that has no children (a placeholder made for a signer) under
  /// parent as its last child, turning it into a subkey. OWLERR_BADPARAM otherwise.
  [[nodiscard]] int make_subkey(RingKey* key, RingKey* parent);
  /// A new secret of key, put first among its children.
  RingSecret* new_secret(RingKey* key, uint32_t crc);
  /// A new user ID (or with attribute, a user attribute) of key, after its last user ID,
  /// attribute, signature, secret or unknown child before the subkeys.
  RingName* new_name(RingKey* key, uint32_t length, uint32_t crc, bool attribute = false);
  /// A new signature made by signer on parent (a key, subkey or user ID), after the
  /// parent's first run of signature, secret and unknown children. The caller fills in the fields; the kind
  /// bits, the signature-on-key bit and the signer link are set here, and a top-level
  /// signer gets the signature on its list.
  RingSig* new_sig(RingObject* parent, RingKey* signer);
  /// A new unknown packet object appended to parent's children.
  RingUnknown* new_unknown(RingObject* parent, uint8_t tag, uint32_t crc);
  /// Makes name the first user ID of its key (its signatures go with it).
  void make_primary_name(RingName* name);
  /// Unlinks o and all its descendants and frees them (failure paths, removal). A key
  /// that still heads a list of signatures it made is kept as a placeholder instead.
  void delete_object(RingObject* o);

  // ---- Positions: where each file holding an object has its packet.
  /// Adds f's bit to o and records the packet header position of o in f (replacing an
  /// earlier one of the same file). OWLERR_NOMEM when an entry cannot be allocated.
  [[nodiscard]] int set_position(RingObject* o, RingFile* f, int64_t position);
  /// The packet header position of o in the file of slot; false when none is recorded.
  bool position(const RingObject* o, int slot, int64_t* out) const;
  /// Copies body into the memory file's arena as o's packet and adds the memory file's
  /// bit to o (replacing an earlier memory packet).
  [[nodiscard]] int set_memory_packet(RingObject* o, std::span<const uint8_t> body);
  /// o's packet in the memory file, or nullptr.
  const RingMemPacket* memory_packet(const RingObject* o) const;

  // ---- User ID cache.
  /// Copies body into f's string arena and marks the user ID cached there.
  [[nodiscard]] int cache_name(RingName* name, RingFile* f, std::span<const uint8_t> body);
  /// Drops the cached copy (the CRC-32 stays).
  void uncache_name(RingName* name);

  // ---- Choosing a file and fetching a packet back.
  /// Among the files holding o, minus exclude, the one opened earliest; nullptr if none.
  RingFile* choose_file(const RingObject* o, RingMask exclude = 0) const;
  /// File bits of the files that hold key and also hold a secret of it.
  RingMask files_with_secret(const RingKey* key) const;
  /// Where fetch() reads o's packet from (see fetch for the rule for keys).
  RingLocation locate(const RingObject* o, RingMask exclude = 0) const;
  /// Re-reads o's packet body and checks that it still describes o. The bytes stay valid
  /// until the next fetch (or until a cached user ID is uncached). A key whose every
  /// file also holds its secret is read from the secret packet and only the public part
  /// is returned. Failure: OWLERR_KEYIO_* with the file and position in last_error().
  /// The stream's read position is left after the packet: a caller in the middle of
  /// reading the same stream saves and restores its position.
  Result<std::span<const uint8_t>> fetch(const RingObject* o);

  /// The pool's packet buffer, grown to at least n bytes (never shrunk); nullptr with
  /// OWLERR_NOMEM. The buffer is wiped when it grows and when the pool goes.
  uint8_t* packet_buffer(size_t n);
  size_t packet_length() const { return packet_length_; }
  void set_packet_length(size_t n) { packet_length_ = n; }
  /// Overwrites with zeros whatever packets were read into the packet buffer (the last
  /// may be an unprotected secret key). Every fetch starts with it, reading a file and
  /// closing one end with it, and a caller that fetched a secret calls it (or keeps a
  /// PacketBufferWipe) once done with the bytes.
  void wipe_packet_buffer();
  /// Leading bytes of the packet buffer that may still hold packet data (0 after a wipe);
  /// tests ask it to see that a secret was not left behind.
  size_t packet_dirty_length() const { return packet_dirty_; }

  // ---- Memory.
  /// Recomputes the in-use mask from files, sets and iterators; when bits were freed,
  /// clears them from every object and deletes objects left with no bit other than the
  /// memory file's (except top-level keys heading a list of signatures). Returns true
  /// when anything was freed.
  bool garbage_collect();
  /// The arenas' purge hook: drops cached user IDs of real files when there are any,
  /// else collects garbage. Returns true when memory was freed.
  bool purge();
  /// The structure arena (objects other than keys, sets, iterators).
  ChunkArena& structure_arena() { return arena_; }
  /// The arena of the key and subkey objects.
  ChunkArena& key_arena() { return key_arena_; }
  size_t object_count() const { return object_count_; }
  /// How many objects were freed since the pool was made: a caller that keeps pointers
  /// to objects across pool operations knows them stale when it changed.
  uint64_t free_count() const { return free_count_; }
  /// Counts every change to the tree's links (an object made, moved, unlinked or freed).
  uint64_t tree_changes() const { return tree_changes_; }
  /// Counts the trust bytes stored into existing objects (checks, trust computation, a
  /// trust packet read): with tree_changes, what a memo of derived facts is valid for.
  uint64_t trust_changes() const { return trust_changes_; }
  void note_trust_change() { ++trust_changes_; }
  /// Counts the set records made: a set at an address seen before may be another set.
  uint64_t sets_made() const { return sets_made_; }

  /// The newest good self-signature of one key, as last found (see trust.cpp), valid
  /// while key and both counters match.
  struct SelfSignatureMemo {
    const RingKey* key = nullptr;
    uint64_t tree_changes = 0;
    uint64_t trust_changes = 0;
    const RingSig* newest = nullptr;
  };
  SelfSignatureMemo& self_signature_memo() { return self_signature_memo_; }

  /// What children_where collects.
  enum class ChildQuery : uint8_t { revocations, secrets, count };
  /// The children of parent that select picks, collected once and kept while the tree
  /// does not change (one parent per query): a question asked of every certification or
  /// user ID of a flooded key in turn walks its children once, not once per question.
  /// select must give the same answer for a child as long as the tree is unchanged, and
  /// must be the same for every call with one query. nullptr when memory is short.
  template <typename Select>
  const std::vector<const RingObject*>* children_where(ChildQuery query, const RingObject* parent,
                                                       Select&& select) {
    ChildMemo& memo = child_memos_[static_cast<size_t>(query)];
    if (memo.parent == parent && memo.tree_changes == tree_changes_) return &memo.children;
    memo.parent = nullptr;
    memo.children.clear();
    try {
      for (const RingObject* c = parent->first_child(); c != nullptr; c = c->next) {
        if (select(c)) memo.children.push_back(c);
      }
    } catch (const std::bad_alloc&) {
      memo.children.clear();
      return nullptr;
    }
    memo.parent = parent;
    memo.tree_changes = tree_changes_;
    return &memo.children;
  }
  /// Bytes held by the structure arena and the real files' position arenas (user ID
  /// caches not included).
  size_t structure_bytes() const;

  /// The sets and iterators alive (linked through RingSet::next_in_pool).
  RingSet* sets() const { return sets_; }

  // Internal: used by sets and iterators.
  RingSet* alloc_set_record(RingMask mask, RingSetState state);
  void set_record_mask(RingSet* s, RingMask mask) { s->mask_ = mask; }
  RingIterator* alloc_iterator_record();
  void free_set_record(RingSet* s);
  void free_iterator_record(RingIterator* it);
  /// Deletes every object whose mask (minus the memory file's bit) is empty, except
  /// top-level keys heading a list of signatures; returns how many were deleted.
  size_t sweep_unheld();

 private:
  friend class RingSet;
  friend class RingIterator;
  struct FreeNode {
    FreeNode* next;
  };
  void* alloc_object(size_t size, int kind_index);
  void free_object(RingObject* o);
  void unlink_from_parent(RingObject* o);
  void unlink_from_index(RingKey* k);
  void link_into_index(RingKey* k);
  RingKey** index_head(std::span<const uint8_t, 8> keyid) const;
  void grow_index();
  void unlink_signature(RingSig* s);
  bool rescue_subkey_signer(RingKey* k);
  bool delete_one(RingObject* o);
  void placeholder_from(RingKey* k);
  /// Post-order over o's subtree: with force every object goes; otherwise objects that
  /// carry a bit of freed (and, when only is given, are members of only) lose those bits,
  /// and those left with no bit other than the memory file's go. Objects go only once
  /// they have no children left. Returns how many were freed.
  size_t delete_subtree(RingObject* o, bool force, RingMask freed,
                        const RingSet* only = nullptr);
  RingPosEntry* alloc_pos_entry(RingFile* f);
  void free_pos_entry(RingPosEntry* e);
  int set_entry(RingObject* o, RingFile* f, uint64_t value);
  bool entry(const RingObject* o, int slot, uint64_t* out) const;
  void free_positions(RingObject* o);
  bool remove_position(RingObject* o, int slot);
  RingMask live_set_mask() const;
  void release_structures();
  void release_memory_file_if_empty();
  void unlink_set(RingSet* s);
  static bool purge_hook(void* arg);

  ChunkArena arena_;
  ChunkArena key_arena_;  // key and subkey objects only
  RingKey* keys_ = nullptr;
  std::array<FreeNode*, 6> free_lists_{};
  RingSet* sets_ = nullptr;
  FreeNode* free_sets_ = nullptr;
  FreeNode* free_iters_ = nullptr;
  SecureBytes packet_buf_;
  size_t packet_length_ = 0;
  size_t packet_dirty_ = 0;  // leading bytes of the buffer that may hold packet data
  RingMask in_use_ = kMemoryFileMask;
  RingMask file_mask_ = kMemoryFileMask;
  int cert_depth_ = 4;
  int marginals_needed_ = 2;
  int completes_needed_ = 1;
  KeyDbContext context_;
  std::multiset<std::string> backup_claims_;
  RingError error_;
  std::unique_ptr<RingKey*[]> index_;  // index_size_ chains through RingKey::index_next
  size_t index_size_ = 0;               // a power of two, or 0 before the first key
  size_t indexed_ = 0;
  uint64_t index_seed_ = 0;             // per pool: chosen key IDs cannot aim at one chain
  RingFile files_[kRingSlots];  // a plain array: RingFile is constructed only here
  RingMask latest_opened_ = 0;  // file bits in order of opening (for opened_before)
  size_t object_count_ = 0;
  uint64_t free_count_ = 0;
  bool tearing_down_ = false;
  uint64_t tree_changes_ = 0;
  uint64_t trust_changes_ = 0;
  uint64_t sets_made_ = 0;
  uint64_t signer_index_changes_ = ~uint64_t{0};  // tree_changes_ at the last rebuild
  SelfSignatureMemo self_signature_memo_;
  struct ChildMemo {
    const RingObject* parent = nullptr;
    uint64_t tree_changes = 0;
    std::vector<const RingObject*> children;
  };
  std::array<ChildMemo, static_cast<size_t>(ChildQuery::count)> child_memos_;
  size_t subkey_signed_ = 0;  // signatures whose signer is a subkey (not indexed)
  RingObject* sig_hint_parent_ = nullptr;  // where the last signature was inserted
  RingSig* sig_hint_ = nullptr;
  RingName* name_hint_ = nullptr;  // where the last user ID was inserted
};

/// Wipes the pool's packet buffer when it goes out of scope: held by whoever fetches a
/// secret packet.
class PacketBufferWipe {
 public:
  explicit PacketBufferWipe(RingPool& pool) : pool_(pool) {}
  ~PacketBufferWipe() { pool_.wipe_packet_buffer(); }
  PacketBufferWipe(const PacketBufferWipe&) = delete;
  PacketBufferWipe& operator=(const PacketBufferWipe&) = delete;

 private:
  RingPool& pool_;
};

/// Calls f(o) for o and every descendant of o, parents before children.
template <typename F>
void walk_tree(RingObject* o, F&& f) {
  f(o);
  if (o->is_sig()) return;
  for (RingObject* c = o->down; c != nullptr;) {
    RingObject* next = c->next;
    walk_tree(c, f);
    c = next;
  }
}

/// Calls f(o) for every object of the pool, depth first in tree order.
template <typename F>
void walk_pool(const RingPool& pool, F&& f) {
  for (RingObject* k = pool.keys(); k != nullptr;) {
    RingObject* next = k->next;
    walk_tree(k, f);
    k = next;
  }
}

}  // namespace owl

#include "keydb/ring_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ctime>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "env/errors.h"
#include "env/secure_mem.h"
#include "keydb/crc32.h"
#include "keydb/key_packet.h"
#include "keydb/packet_header.h"
#include "keydb/sig_packet.h"

namespace owl {
namespace {

// Bits of the skip mask, and the handler results that become it.
constexpr unsigned kSkipTrust = 1;
constexpr unsigned kSkipSigs = 2;
constexpr unsigned kSkipNames = 4;
// The results are sums of mask bits: 3 is 1 + 2, trust and signatures, and 15 includes 4, so names
// go as well.
constexpr int32_t kResultDuplicate = 1;       // skip its trust packet
constexpr int32_t kResultSkipSigs = 3;        // and the signatures that follow
constexpr int32_t kResultSkipAll = 15;        // and the user IDs too
// A handler result meaning: a read failure ended the reading, the file is kept.
constexpr int32_t kStopReading = 0x100;

// Troubles that do not make the file worth rewriting.
bool is_benign(int32_t code) {
  return code == OWLERR_TROUBLE_BAREKEY || code == OWLERR_TROUBLE_VERSION_BUG_PREV ||
         code == OWLERR_TROUBLE_OLDSEC || code == OWLERR_TROUBLE_NEWSEC;
}

// A null file gives a null source, which read_stored reports as OWLERR_KEYIO_BADPKT.
ByteSource* source_of(RingFile* f) { return f == nullptr ? nullptr : f->stream(); }

// Needs at least 4 bytes, which the caller checks. The bytes 00 01 51 80 give 0x00015180, or
// 86400.
uint32_t be32(std::span<const uint8_t> d) {
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

// Compares a new packet body with a stored one: 0 equal; this packet's first byte (2 or
// 3) when only the version bytes differ, as 2 against 3; 1 for any other difference.
int32_t compare_bodies(std::span<const uint8_t> mine, std::span<const uint8_t> stored) {
  if (mine.size() != stored.size()) return 1;
  // Without this, size() - 1 below would wrap round to a huge length for two empty bodies.
  if (mine.empty()) return 0;
  if (std::memcmp(mine.data() + 1, stored.data() + 1, mine.size() - 1) != 0) return 1;
  if (mine[0] == stored[0]) return 0;
  if ((mine[0] == 2 && stored[0] == 3) || (mine[0] == 3 && stored[0] == 2)) return mine[0];
  return 1;
}

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t pointer_bits(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// What a signature, user ID or unknown packet already read is first matched on.
uint64_t sig_fields(const RingKey* signer, uint32_t created, uint8_t type) {
  return mix64(pointer_bits(signer) ^ (uint64_t{created} << 8) ^ type);
}
uint64_t name_fields(uint32_t length, bool attribute) { return mix64((uint64_t{length} << 1) ^ attribute); }
uint64_t unknown_fields(uint8_t tag) { return mix64(tag); }

// A digest of a packet body under a seed of the run, so that bodies made to collide
// in it cannot be prepared in advance.
uint64_t body_digest(uint64_t seed, std::span<const uint8_t> body) {
  uint64_t h = mix64(seed ^ body.size());
  size_t i = 0;
  for (; i + 8 <= body.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, body.data() + i, 8);
    h = mix64(h ^ w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, body.data() + i, body.size() - i);
  return mix64(h ^ tail ^ (uint64_t{0xA5} << 56));
}

// The digest of the body just read, made when first asked for: most parents have short
// lists of children, are never entered in an index and need no digest at all.
class LazyDigest {
 public:
  LazyDigest(uint64_t seed, std::span<const uint8_t> body) : seed_(seed), body_(body) {}
  uint64_t operator()() {
    if (!made_) {
      value_ = body_digest(seed_, body_);
      made_ = true;
    }
    return value_;
  }

 private:
  uint64_t seed_;
  std::span<const uint8_t> body_;
  uint64_t value_ = 0;
  bool made_ = false;
};

uint64_t run_seed(const void* self) {
  try {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    return mix64(pointer_bits(self) ^ static_cast<uint64_t>(std::time(nullptr)));
  }
}

// The children of one kind already read, found by their fields and the digest of their
// body instead of by a walk of the parent's list, so that a key flooded with
// certifications or user IDs reads in linear time. A parent is entered once its list is
// found long (each child already there read back once for its digest); everything is
// dropped when the pool frees an object (a pointer held here could go stale).
struct ChildIndex {
  static constexpr size_t kWalkLimit = 32;
  std::unordered_set<const RingObject*> parents;
  std::unordered_multimap<uint64_t, RingObject*> children;
  uint64_t frees_seen = 0;

  static uint64_t slot(const RingObject* parent, uint64_t fields, uint64_t digest) {
    return mix64(pointer_bits(parent) ^ fields) ^ digest;
  }
  void drop_if_stale(const RingPool& pool) {
    if (frees_seen == pool.free_count()) return;
    parents.clear();
    children.clear();
    frees_seen = pool.free_count();
  }
  // Enters a new child of parent when parent is indexed.
  void note(const RingPool& pool, const RingObject* parent, uint64_t fields, LazyDigest& digest, RingObject* child) {
    drop_if_stale(pool);
    if (parents.contains(parent)) children.emplace(slot(parent, fields, digest()), child);
  }
};

class Reader {
 public:
  Reader(RingPool& pool, RingFile* file, ByteSource& in, bool trusted)
      : pool_(pool), file_(file), in_(in), trusted_(trusted), seed_(run_seed(this)) {}

  // 0 or the read failure that ended reading (file kept); fatal failures are negative
  // and returned through fatal_.
  int32_t run();
  int32_t stop_code() const { return stop_code_; }
  /// Where the packet being read when reading ended starts.
  int64_t position() const { return hdr_.position; }

 private:
  // The key, name, signature and unknown handlers return a negative fatal code, kStopReading, or a
  // skip mask of 0, 1, 3 or 15, which dispatch() stores in skip_.
  int32_t dispatch();
  int32_t handle_key(bool secret, bool sub);
  int32_t handle_name(bool attribute);
  int32_t handle_sig();
  // Keeps the packet as an opaque object and records the trouble code with number.
  int32_t handle_unknown(int32_t code, uint32_t number);
  int32_t handle_trust();

  int32_t read_body();
  int32_t skip();
  int32_t read_failure(int32_t code);
  int32_t trouble(int32_t code, RingObject* object, uint32_t number = 0) {
    int rc = file_->add_trouble(code, object, hdr_.position, number);
    return rc < 0 ? OWLERR_NOMEM : 0;
  }
  int32_t reject_key(int32_t code, RingObject* key, bool sub);
  // Reads the stored body of o (the packet of loc.object) into stored_; returns its
  // span through out, or a fatal code.
  int32_t read_stored(const RingLocation& loc, uint32_t limit, std::span<const uint8_t>& out);
  int32_t compare_stored(const RingObject* o, std::span<const uint8_t> mine, uint32_t limit);
  int32_t compare_stored_key(const RingKey* k, std::span<const uint8_t> mine_public);
  void finish();
  // The child of parent with those fields and that body digest for which same() gives
  // 1 (0: another; < 0: a failure, returned). fields_of(c) gives a child's fields, or
  // nothing for another kind; limit bounds a stored body read back for its digest.
  template <typename FieldsOf, typename Same>
  int32_t find_child(ChildIndex& index, RingObject* parent, uint64_t fields, LazyDigest& digest,
                     FieldsOf&& fields_of, uint32_t limit, Same&& same, RingObject** out);

  std::span<const uint8_t> body() const { return {pool_.packet_buffer(0), hdr_.length}; }

  RingPool& pool_;
  RingFile* file_;
  ByteSource& in_;
  const bool trusted_;
  const uint64_t seed_;

  PacketHeader hdr_;
  RingObject* stack_[3] = {nullptr, nullptr, nullptr};
  int depth_ = 0;
  unsigned skip_ = 0;
  bool after_object_ = false;
  bool missing_trust_ = false;
  // The object just read is a key's revocation by the key itself, which keyrings write
  // without a trust packet: none following it is not missing.
  bool trust_optional_ = false;
  bool trust_changed_ = false;
  bool anything_skipped_ = false;
  bool seen_key_ = false;
  // Set when a top-level key packet was rejected: what follows up to the next top-level
  // key belongs to it and must not be attached to the key read before.
  bool skip_to_next_key_ = false;
  // The same for a rejected subkey, up to the next key or subkey packet: an unknown
  // packet in between would otherwise clear the skip mask and hand the rejected
  // subkey's signatures to the subkey read before it.
  bool skip_to_next_subkey_ = false;
  int32_t stop_code_ = 0;
  size_t keys_read_ = 0;  // key packets, for the progress hook
  SecureBytes stored_;  // a stored packet being compared (may be a secret key)
  ChildIndex sig_index_, name_index_, unknown_index_;
};

template <typename FieldsOf, typename Same>
int32_t Reader::find_child(ChildIndex& index, RingObject* parent, uint64_t fields, LazyDigest& digest,
                           FieldsOf&& fields_of, uint32_t limit, Same&& same, RingObject** out) {
  *out = nullptr;
  index.drop_if_stale(pool_);
  if (!index.parents.contains(parent)) {
    size_t walked = 0;
    RingObject* c = parent->first_child();
    for (; c != nullptr && walked < ChildIndex::kWalkLimit; c = c->next, ++walked) {
      const std::optional<uint64_t> f = fields_of(c);
      if (!f || *f != fields) continue;
      const int32_t r = same(c);
      if (r < 0) return r;
      if (r > 0) {
        *out = c;
        return 0;
      }
    }
    if (c == nullptr) return 0;
    // A long list: every child of the kind is entered with the digest of its body.
    const uint64_t frees = pool_.free_count();
    for (RingObject* d = parent->first_child(); d != nullptr; d = d->next) {
      const std::optional<uint64_t> f = fields_of(d);
      if (!f) continue;
      std::span<const uint8_t> stored;
      if (d->is_name() && as_name(d)->is_cached()) {
        stored = std::span<const uint8_t>(as_name(d)->cached, as_name(d)->length);
      } else {
        const RingLocation loc = pool_.locate(d);
        if (loc.file == nullptr) continue;  // nothing to compare with: never a duplicate
        const int32_t rc = read_stored(loc, limit, stored);
        if (rc < 0) {
          index.children.clear();
          return rc;
        }
      }
      index.children.emplace(ChildIndex::slot(parent, *f, body_digest(seed_, stored)), d);
    }
    if (pool_.free_count() != frees) {
      index.children.clear();
      return OWLERR_NOMEM;
    }
    index.parents.insert(parent);
  }
  auto [it, end] = index.children.equal_range(ChildIndex::slot(parent, fields, digest()));
  for (; it != end; ++it) {
    RingObject* c = it->second;
    if (c->up != parent) continue;
    const std::optional<uint64_t> f = fields_of(c);
    if (!f || *f != fields) continue;
    const int32_t r = same(c);
    if (r < 0) return r;
    if (r > 0) {
      *out = c;
      return 0;
    }
  }
  return 0;
}

int32_t Reader::run() {
  for (;;) {
    int32_t rc = read_packet_header(in_, hdr_);
    if (rc == 0) break;
    if (rc < 0) {
      if (!seen_key_) return rc;
      rc = read_failure(rc);
      if (rc < 0) return rc;
      break;
    }
    const uint8_t tag = packet_tag(hdr_.tag_byte);
    rc = dispatch();
    if (rc < 0) return rc;
    if (rc == kStopReading) break;
    if (tag == kTagPublicKey || tag == kTagSecretKey) {
      const KeyDbContext& context = pool_.context();
      if (context.check_progress != nullptr) context.check_progress(context.check_progress_arg, ++keys_read_, 0);
    }
  }
  finish();
  return 0;
}

// Turns a read error into a file that is kept but incomplete: the code is recorded as a trouble
// with the system error as its number, stop_code_ holds it for open_ring_file, and kStopReading
// travels up to run(). Only a failure to record the trouble is fatal.
int32_t Reader::read_failure(int32_t code) {
  int32_t rc = trouble(code, nullptr, static_cast<uint32_t>(in_.system_error()));
  if (rc < 0) return rc;
  stop_code_ = code;
  anything_skipped_ = true;
  return kStopReading;
}

int32_t Reader::read_body() {
  // A request for 0 is how body() gets at the buffer already filled, so an empty packet asks for 1
  // byte instead.
  uint8_t* buf = pool_.packet_buffer(hdr_.length == 0 ? 1 : hdr_.length);
  if (buf == nullptr) return OWLERR_NOMEM;
  pool_.set_packet_length(hdr_.length);
  int32_t rc = read_exact(in_, std::span<uint8_t>(buf, hdr_.length));
  if (rc < 0) return read_failure(rc);
  return 0;
}

// Passes over a packet that leaves no object. anything_skipped_ later makes finish() mark the file
// dirty.
int32_t Reader::skip() {
  if (after_object_ && !trust_optional_) missing_trust_ = true;
  trust_optional_ = false;
  anything_skipped_ = true;
  after_object_ = false;
  int32_t rc = skip_bytes(in_, hdr_.length);
  if (rc < 0) return read_failure(rc);
  return 0;
}

int32_t Reader::dispatch() {
  const uint8_t tag = packet_tag(hdr_.tag_byte);
  const uint32_t len = hdr_.length;
  const bool object_packet = tag == kTagSignature || tag == kTagSecretKey || tag == kTagPublicKey ||
                             tag == kTagSecretSubkey || tag == kTagUserId || tag == kTagPublicSubkey ||
                             tag == kTagUserAttribute;
  if (object_packet) {
    if (after_object_ && !trust_optional_) missing_trust_ = true;
    trust_optional_ = false;
    after_object_ = true;
  }
  int32_t rc = 0;
  switch (tag) {
    case kTagSignature:
      if (skip_ & kSkipSigs) return skip();
      if (depth_ == 0) {
        if ((rc = trouble(OWLERR_TROUBLE_UNXSIG, nullptr)) < 0) return rc;
        skip_ = kResultDuplicate;
        return skip();
      }
      if (len > kMaxSigBody) {
        if (len > kMaxUnknownBody) {
          if ((rc = trouble(OWLERR_TROUBLE_SIG2BIG, nullptr, len)) < 0) return rc;
          skip_ = kResultDuplicate;
          return skip();
        }
        // Too large to be checked here, but nothing valid is dropped: it is kept opaque,
        // in its place, and written back as it came. Its trust packet has no object.
        rc = handle_unknown(OWLERR_TROUBLE_SIG2BIG, len);
        if (rc >= 0 && rc != kStopReading) rc = kResultDuplicate;
        break;
      }
      rc = handle_sig();
      break;
    case kTagSecretKey:
    case kTagSecretSubkey:
    case kTagPublicKey:
    case kTagPublicSubkey: {
      const bool secret = tag == kTagSecretKey || tag == kTagSecretSubkey;
      const bool sub = tag == kTagSecretSubkey || tag == kTagPublicSubkey;
      if (!sub) seen_key_ = true;
      if (len > (secret ? kMaxSecretBody : kMaxKeyBody)) {
        if ((rc = trouble(OWLERR_TROUBLE_KEY2BIG, nullptr, len)) < 0) return rc;
        skip_ = kResultSkipAll;
        (sub ? skip_to_next_subkey_ : skip_to_next_key_) = true;
        return skip();
      }
      if (sub && skip_to_next_key_) return skip();
      rc = handle_key(secret, sub);
      // The body of a secret key may be unprotected: it stays in no buffer.
      if (secret) pool_.wipe_packet_buffer();
      break;
    }
    case kTagTrust:
      return handle_trust();
    case kTagUserId:
    case kTagUserAttribute: {
      // A user attribute stands where a user ID stands, and so do its certifications.
      const bool attribute = tag == kTagUserAttribute;
      if (skip_ & kSkipNames) return skip();
      if (depth_ == 0) {
        if ((rc = trouble(OWLERR_TROUBLE_UNXNAME, nullptr)) < 0) return rc;
        skip_ = kResultSkipSigs;
        return skip();
      }
      if (len > (attribute ? kMaxAttributeBody : kMaxNameBody)) {
        if ((rc = trouble(attribute ? OWLERR_TROUBLE_UNK2BIG : OWLERR_TROUBLE_NAME2BIG, nullptr, len)) < 0) return rc;
        skip_ = kResultSkipSigs;
        return skip();
      }
      rc = handle_name(attribute);
      break;
    }
    default:
      if (tag == kTagNewFormIgnored && is_new_form(hdr_.tag_byte)) return skip();
      if (skip_to_next_key_ || skip_to_next_subkey_) return skip();
      if (depth_ == 0) {
        if ((rc = trouble(OWLERR_TROUBLE_UNXUNK, nullptr)) < 0) return rc;
        skip_ = kResultDuplicate;
        return skip();
      }
      if (len > kMaxUnknownBody) {
        if ((rc = trouble(OWLERR_TROUBLE_UNK2BIG, nullptr, len)) < 0) return rc;
        skip_ = kResultDuplicate;
        return skip();
      }
      rc = handle_unknown(OWLERR_TROUBLE_UNKPKTBYTE, hdr_.tag_byte);
      break;
  }
  if (rc < 0 || rc == kStopReading) return rc;
  skip_ = static_cast<unsigned>(rc);
  return 0;
}

// Checks the header at the stored position against the packet type that loc.object calls for, so a
// position that no longer fits gives OWLERR_KEYIO_BADPKT instead of a false comparison. A span
// into stored_ lasts only until the next call, while the packet being read stays untouched in the
// pool's buffer.
int32_t Reader::read_stored(const RingLocation& loc, uint32_t limit, std::span<const uint8_t>& out) {
  if (loc.memory != nullptr) {
    out = std::span<const uint8_t>(loc.memory->body, std::min(loc.memory->length, limit));
    return 0;
  }
  ByteSource* src = source_of(loc.file);
  if (src == nullptr) return OWLERR_KEYIO_BADPKT;
  // Reading from the file being read: keep its read position.
  const bool self = src == &in_;
  int64_t saved = 0;
  if (self) {
    saved = in_.tell();
    if (saved < 0) return OWLERR_KEYIO_FTELL;
  }
  int32_t rc = src->seek(loc.position);
  PacketHeader h;
  if (rc == 0) rc = read_packet_header(*src, h);
  // No packet at all at a recorded position is an error here, unlike in run().
  if (rc == 0) rc = OWLERR_KEYIO_EOF;
  if (rc > 0) {
    const RingObject* o = loc.object;
    uint8_t want = 0;
    if (o->is_unknown()) {
      want = packet_tag(as_unknown(o)->tag);
    } else if (o->is_secret()) {
      // A secret object does not say which kind it is; the key above it decides the tag.
      want = o->parent() != nullptr && o->parent()->is_subkey() ? kTagSecretSubkey : kTagSecretKey;
    } else if (o->is_top_key()) {
      want = kTagPublicKey;
    } else if (o->is_subkey()) {
      want = kTagPublicSubkey;
    } else if (o->is_name()) {
      want = o->is_attribute() ? kTagUserAttribute : kTagUserId;
    } else if (o->is_sig()) {
      want = kTagSignature;
    }
    rc = packet_tag(h.tag_byte) == want ? 0 : OWLERR_KEYIO_BADPKT;
  }
  if (rc == 0) {
    stored_.resize(std::min(h.length, limit));
    rc = read_exact(*src, stored_);
  }
  // The position is restored even after a failure, and an earlier error takes precedence over a
  // failed seek.
  if (self && in_.seek(saved) < 0 && rc == 0) rc = OWLERR_KEYIO_SEEKING;
  if (rc < 0) return rc;
  out = stored_;
  return 0;
}

int32_t Reader::compare_stored(const RingObject* o, std::span<const uint8_t> mine, uint32_t limit) {
  RingLocation loc = pool_.locate(o);
  // An object with no place in a file has nothing to compare with and counts as different.
  if (loc.file == nullptr) return 1;
  std::span<const uint8_t> stored;
  int32_t rc = read_stored(loc, limit, stored);
  if (rc < 0) return rc;
  // Only the copy in stored_ may be altered, so a body held in memory is left out. handle_key
  // gives a version 3 packet the same change, and the two then compare as equal.
  if (o->is_secret() && o->bad_parse() && !stored.empty() && stored[0] == 3 && loc.memory == nullptr) {
    stored_[0] = 2;  // kept as version 3 on disk, known by its version 2 form
  }
  return compare_bodies(mine.first(std::min<size_t>(mine.size(), limit)), stored);
}

// The located packet may be a secret one standing in for the key. Its public part is then cut out
// first, so that like is compared with like and the secret fields play no role.
int32_t Reader::compare_stored_key(const RingKey* k, std::span<const uint8_t> mine_public) {
  RingLocation loc = pool_.locate(k);
  if (loc.file == nullptr || loc.object == nullptr) return 1;
  std::span<const uint8_t> stored;
  int32_t rc = read_stored(loc, loc.object->is_secret() ? kMaxSecretBody : kMaxKeyBody, stored);
  if (rc < 0) return rc;
  if (loc.object->is_secret()) stored = stored.first(public_part_length(stored));
  return compare_bodies(mine_public, stored);
}

// Records the trouble and has everything that belongs to the rejected key passed over. For a
// subkey the stack stays as it is, so the next subkey still finds its parent.
int32_t Reader::reject_key(int32_t code, RingObject* key, bool sub) {
  int32_t rc = trouble(code, key);
  if (rc < 0) return rc;
  if (!sub) {
    // The key read before is no longer current: it was checked for a user ID when this
    // packet started, and must not be checked again when the next key starts.
    skip_to_next_key_ = true;
    depth_ = 0;
  } else {
    skip_to_next_subkey_ = true;
  }
  return kResultSkipAll;
}

// Finds or makes the key object for the packet, then gives it a position in this file. A key no
// file holds yet takes its fields from the packet; one already held must agree in those compared
// and in its public bytes, apart from the two version byte cases, or the packet is rejected. A
// secret packet also gets a secret object below the key, shared between files when the bytes
// match.
int32_t Reader::handle_key(bool secret, bool sub) {
  int32_t rc = read_body();
  if (rc != 0) return rc;
  if (!sub) skip_to_next_key_ = false;
  skip_to_next_subkey_ = false;
  std::span<uint8_t> buf(pool_.packet_buffer(0), hdr_.length);
  KeyInfo info;
  // A packet that does not parse is still kept, with kRingFlagBadParse set; a later copy must then
  // fail to parse as well.
  const bool bad = parse_key(buf, secret, info) < 0;

  if (sub && depth_ == 0) {
    if ((rc = trouble(OWLERR_TROUBLE_UNXSUBKEY, nullptr)) < 0) return rc;
    return kResultSkipSigs;
  }
  if (!sub && depth_ > 0) {
    RingObject* current = stack_[0];
    bool has_name = false;
    for (RingObject* c = current->first_child(); c != nullptr && !has_name; c = c->next) has_name = c->is_user_id();
    if (!has_name) {
      int64_t pos = 0;
      pool_.position(current, file_->slot(), &pos);
      // The previous key is complete only now that the next one starts. add_trouble is called
      // directly because trouble() would report this packet's position, not that key's.
      if (file_->add_trouble(OWLERR_TROUBLE_BAREKEY, current, pos, 0) < 0) return OWLERR_NOMEM;
    }
  }
  RingKey* parent = sub ? as_key(stack_[0]) : nullptr;
  RingKey* k = pool_.find_key_in_pool(info.algorithm, info.key_id);
  bool is_new = false;
  if (k == nullptr) {
    k = pool_.new_key(info.algorithm, info.key_id, parent);
    if (k == nullptr) return OWLERR_NOMEM;
    is_new = true;
  }
  const uint32_t length = hdr_.length;
  bool version_bug_cur = false;
  if ((k->mask & pool_.file_mask()) == 0) {
    // New, or known only as the signer of something.
    if (sub && k->is_top_key()) {
      // A key known only as a signer can stand at top level. Now that its subkey packet has turned
      // up, it has to move below its parent.
      if ((rc = trouble(OWLERR_TROUBLE_SIGSUBKEY, k)) < 0) return rc;
      if (pool_.make_subkey(k, parent) < 0) return reject_key(OWLERR_TROUBLE_DUPKEYID, k, sub);
    } else if (sub != k->is_subkey() || k->parent() != parent) {
      return reject_key(OWLERR_TROUBLE_KEYSUBKEY, k, sub);
    }
    k->pkalg = info.algorithm;
    k->created = info.created;
    k->validity = info.validity;
    k->bits = info.bits;
    k->trust = 0;
    k->flags = static_cast<uint8_t>((k->flags & ~(kRingFlagBadParse | kRingFlagTrustValid | kRingFlagTrustChanged)) |
                                    (bad ? kRingFlagBadParse : 0));
  } else {
    if (sub != k->is_subkey()) return reject_key(OWLERR_TROUBLE_KEYSUBKEY, k, sub);
    if (k->bits != info.bits || k->pkalg != info.algorithm || k->created != info.created ||
        k->parent() != parent || k->bad_parse() != bad) {
      return reject_key(OWLERR_TROUBLE_DUPKEYID, k, sub);
    }
    std::span<const uint8_t> mine = buf;
    if (secret) mine = mine.first(public_part_length(buf));
    int32_t cmp = compare_stored_key(k, mine);
    if (cmp < 0) return cmp;
    const RingMask holding = static_cast<RingMask>(k->mask & pool_.file_mask());
    // True when no trust byte is recorded for the key and the files holding it are exactly those
    // holding a secret of it.
    const bool only_with_secrets = !k->trust_valid() && holding == pool_.files_with_secret(k);
    if (cmp == 2 && only_with_secrets && (secret || trusted_)) {
      // Stored as version 3 before, here as 2: the earlier copy was written with the
      // wrong version byte; its secrets are to be written back as version 3.
      if ((rc = trouble(OWLERR_TROUBLE_VERSION_BUG_PREV, k)) < 0) return rc;
      for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
        if (c->is_secret()) c->flags |= kRingFlagBadParse;
      }
    } else if (cmp == 3 && secret && (k->trust_valid() || pool_.files_with_secret(k) != 0)) {
      if ((rc = trouble(OWLERR_TROUBLE_VERSION_BUG_CUR, k)) < 0) return rc;
      // Remembered until the secret object exists, which is then flagged so that compare_stored
      // makes the same change to the copy on disk.
      version_bug_cur = true;
      buf[0] = 2;  // the secret is known by its version 2 form
    } else if (cmp != 0) {
      return reject_key(OWLERR_TROUBLE_DUPKEYID, k, sub);
    }
  }

  const int level = sub ? 1 : 0;
  int32_t result = 0;
  const RingMask mine_bit = file_->mask();
  if (!secret) {
    if (k->mask & mine_bit) {
      // The position from the earlier packet is kept. Only the trust packet is skipped, so the
      // signatures and names that follow are still merged in.
      if ((rc = trouble(OWLERR_TROUBLE_DUPKEY, k)) < 0) return rc;
      result = kResultDuplicate;
    } else if (pool_.set_position(k, file_, hdr_.position) < 0) {
      if (is_new) pool_.delete_object(k);
      return OWLERR_NOMEM;
    }
    stack_[level] = k;
    depth_ = level + 1;
    return result;
  }

  // Computed after buf[0] may have become 2, so a version 3 copy gets the CRC of its version 2
  // form and finds the same secret.
  const uint32_t crc = ring_crc32(std::span<const uint8_t>(buf.data(), length));
  RingSecret* s = nullptr;
  for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
    if (!c->is_secret() || as_secret(c)->crc != crc) continue;
    int32_t cmp = compare_stored(c, buf, kMaxSecretBody);
    if (cmp < 0) return cmp;
    if (cmp == 0) {
      s = as_secret(c);
      break;
    }
  }
  bool secret_is_new = false;
  if (s == nullptr) {
    s = pool_.new_secret(k, crc);
    if (s == nullptr) {
      if (is_new) pool_.delete_object(k);
      return OWLERR_NOMEM;
    }
    secret_is_new = true;
  }
  if (version_bug_cur) s->flags |= kRingFlagBadParse;
  if (s->mask & mine_bit) {
    if ((rc = trouble(OWLERR_TROUBLE_DUPSEC, s)) < 0) return rc;
    result = kResultDuplicate;
  } else {
    // Must be noted before the key is given its position below, or it would look like a duplicate
    // each time.
    const bool key_here = (k->mask & mine_bit) != 0;
    if (pool_.set_position(s, file_, hdr_.position) < 0) {
      if (secret_is_new) pool_.delete_object(s);
      if (is_new) pool_.delete_object(k);
      return OWLERR_NOMEM;
    }
    if (key_here) {
      if ((rc = trouble(OWLERR_TROUBLE_DUPKEY, k)) < 0) return rc;
      result = kResultDuplicate;
    }
    // The secret packet contains the public part, so it serves as the key's own position too.
    if (pool_.set_position(k, file_, hdr_.position) < 0) return OWLERR_NOMEM;
  }
  stack_[level] = k;
  stack_[level + 1] = s;
  depth_ = level + 2;
  return result;
}

int32_t Reader::handle_name(bool attribute) {
  int32_t rc = read_body();
  if (rc != 0) return rc;
  auto buf = body();
  RingKey* key = as_key(stack_[0]);
  const uint32_t crc = ring_crc32(buf);
  const uint64_t fields = name_fields(static_cast<uint32_t>(buf.size()), attribute);
  LazyDigest digest(seed_, buf);
  const auto fields_of = [](const RingObject* c) -> std::optional<uint64_t> {
    if (!c->is_name()) return std::nullopt;
    const RingName* m = as_name(c);
    return name_fields(m->length, m->attribute());
  };
  const auto same = [&](RingObject* c) -> int32_t {
    RingName* cand = as_name(c);
    if (cand->attribute() != attribute || cand->length != buf.size() || cand->crc != crc) return 0;
    if (cand->is_cached()) return std::memcmp(cand->cached, buf.data(), buf.size()) == 0 ? 1 : 0;
    const int32_t cmp = compare_stored(cand, buf, attribute ? kMaxAttributeBody : kMaxNameBody);
    return cmp < 0 ? cmp : (cmp == 0 ? 1 : 0);
  };
  RingObject* found = nullptr;
  rc = find_child(name_index_, key, fields, digest, fields_of, attribute ? kMaxAttributeBody : kMaxNameBody, same,
                  &found);
  if (rc < 0) return rc;
  RingName* n = found != nullptr ? as_name(found) : nullptr;
  bool is_new = false;
  if (n == nullptr) {
    n = pool_.new_name(key, static_cast<uint32_t>(buf.size()), crc, attribute);
    if (n == nullptr) return OWLERR_NOMEM;
    is_new = true;
    name_index_.note(pool_, key, fields, digest, n);
    // A cache that cannot be made costs only a re-read later.
    if (!file_->is_memory_file() && !attribute) (void)pool_.cache_name(n, file_, buf);
  }
  int32_t result = 0;
  if (n->mask & file_->mask()) {
    if ((rc = trouble(OWLERR_TROUBLE_DUPNAME, n)) < 0) return rc;
    result = kResultDuplicate;
  } else if (pool_.set_position(n, file_, hdr_.position) < 0) {
    if (is_new) pool_.delete_object(n);
    return OWLERR_NOMEM;
  }
  stack_[1] = n;
  depth_ = 2;
  return result;
}

int32_t Reader::handle_sig() {
  int32_t rc = read_body();
  if (rc != 0) return rc;
  auto buf = body();
  SigInfo si;
  const bool bad = parse_signature(buf, si, kWantAll) < 0;
  const bool extra = !((si.version == 2 || si.version == 3) && si.hashed_length == 5);
  RingObject* parent = stack_[0];
  int plevel = 0;
  if (depth_ >= 2 && (stack_[1]->is_name() || stack_[1]->is_subkey())) {
    parent = stack_[1];
    plevel = 1;
  }
  RingKey* signer = pool_.find_or_make_signer(si.algorithm, si.signer);
  if (signer == nullptr) return OWLERR_NOMEM;
  const uint64_t fields = sig_fields(signer, si.created, si.type);
  LazyDigest digest(seed_, buf);
  const auto fields_of = [](const RingObject* c) -> std::optional<uint64_t> {
    if (!c->is_sig()) return std::nullopt;
    const RingSig* g = as_sig(c);
    return sig_fields(g->signer(), g->created, g->type);
  };
  const auto same = [&](RingObject* c) -> int32_t {
    RingSig* cand = as_sig(c);
    if (cand->signer() != signer || cand->created != si.created || cand->type != si.type ||
        cand->version != si.version || cand->validity != si.validity || cand->hashalg != si.hash_algorithm ||
        cand->bad_parse() != bad || ((cand->flags & kRingFlagSigExtraLen) != 0) != extra ||
        lookup_algorithm(si.algorithm) != lookup_algorithm(signer->pkalg)) {
      return 0;
    }
    const int32_t cmp = compare_stored(cand, buf, kMaxSigBody);
    return cmp < 0 ? cmp : (cmp == 0 ? 1 : 0);
  };
  RingObject* found = nullptr;
  rc = find_child(sig_index_, parent, fields, digest, fields_of, kMaxSigBody, same, &found);
  if (rc < 0) return rc;
  RingSig* s = found != nullptr ? as_sig(found) : nullptr;
  bool is_new = false;
  if (s == nullptr) {
    s = pool_.new_sig(parent, signer);
    if (s == nullptr) return OWLERR_NOMEM;
    is_new = true;
    sig_index_.note(pool_, parent, fields, digest, s);
    s->type = si.type;
    s->hashalg = si.hash_algorithm;
    s->version = si.version;
    s->validity = si.validity;
    s->created = si.created;
    s->trust = 0;
    s->flags = static_cast<uint8_t>(s->flags | (bad ? kRingFlagBadParse : 0) | (extra ? kRingFlagSigExtraLen : 0));
  }
  int32_t result = 0;
  if (s->mask & file_->mask()) {
    if ((rc = trouble(OWLERR_TROUBLE_DUPSIG, s)) < 0) return rc;
    result = kResultDuplicate;
  } else if (pool_.set_position(s, file_, hdr_.position) < 0) {
    if (is_new) pool_.delete_object(s);
    return OWLERR_NOMEM;
  }
  stack_[plevel + 1] = s;
  depth_ = plevel + 2;
  trust_optional_ = si.type == 0x20 && plevel == 0 && signer == parent;

  if (is_new && !bad && si.version == 4) {
    // What a self-signature says of its key: only the hashed area counts. Which
    // signature decides (the newest good self-signature) is asked when it matters; the
    // key (or subkey) on the signature's path is marked as having such signatures.
    RingKey* subject = parent->is_key() ? as_key(parent) : parent->top_key();
    const bool own = signer == parent->top_key();
    auto expiry = find_subpacket(buf, kSubKeyExpiration, 0);
    if (expiry.match && expiry.match->hashed && expiry.match->data.size() == 4 && be32(expiry.match->data) != 0) {
      s->held = static_cast<uint8_t>(s->held | RingSig::kSigHasKeyExpiry);
      if (own) subject->self_sig_marks = static_cast<uint8_t>(subject->self_sig_marks | RingKey::kSelfSigExpiry);
    }
    auto usage = find_subpacket(buf, kSubKeyUsage, 0);
    if (usage.match && usage.match->hashed && !usage.match->data.empty()) {
      s->key_flags = usage.match->data[0];
      s->held = static_cast<uint8_t>(s->held | RingSig::kSigHasKeyFlags);
      if (own) subject->self_sig_marks = static_cast<uint8_t>(subject->self_sig_marks | RingKey::kSelfSigFlags);
    }
  }
  return result;
}

int32_t Reader::handle_unknown(int32_t code, uint32_t number) {
  int32_t rc = read_body();
  if (rc != 0) return rc;
  auto buf = body();
  RingObject* parent = nullptr;
  for (int i = depth_ - 1; i >= 0 && parent == nullptr; --i) {
    if (stack_[i]->is_key() || stack_[i]->is_name()) parent = stack_[i];
  }
  const uint32_t crc = ring_crc32(buf);
  const uint64_t fields = unknown_fields(hdr_.tag_byte);
  LazyDigest digest(seed_, buf);
  const auto fields_of = [](const RingObject* c) -> std::optional<uint64_t> {
    if (!c->is_unknown()) return std::nullopt;
    return unknown_fields(as_unknown(c)->tag);
  };
  const auto same = [&](RingObject* c) -> int32_t {
    if (as_unknown(c)->tag != hdr_.tag_byte || as_unknown(c)->crc != crc) return 0;
    const int32_t cmp = compare_stored(c, buf, kMaxUnknownBody);
    return cmp < 0 ? cmp : (cmp == 0 ? 1 : 0);
  };
  RingObject* found = nullptr;
  rc = find_child(unknown_index_, parent, fields, digest, fields_of, kMaxUnknownBody, same, &found);
  if (rc < 0) return rc;
  RingUnknown* u = found != nullptr ? as_unknown(found) : nullptr;
  bool is_new = false;
  if (u == nullptr) {
    u = pool_.new_unknown(parent, hdr_.tag_byte, crc);
    if (u == nullptr) return OWLERR_NOMEM;
    is_new = true;
    unknown_index_.note(pool_, parent, fields, digest, u);
  }
  int32_t result = 0;
  if (u->mask & file_->mask()) {
    if ((rc = trouble(OWLERR_TROUBLE_DUPUNK, u)) < 0) return rc;
    result = kResultDuplicate;
  } else if (pool_.set_position(u, file_, hdr_.position) < 0) {
    if (is_new) pool_.delete_object(u);
    return OWLERR_NOMEM;
  }
  if ((rc = trouble(code, u, number)) < 0) return rc;
  return result;
}

int32_t Reader::handle_trust() {
  int32_t rc = 0;
  if (!after_object_) {
    if ((rc = trouble(OWLERR_TROUBLE_UNXTRUST, nullptr)) < 0) return rc;
    return skip();
  }
  after_object_ = false;
  trust_optional_ = false;
  if (skip_ & kSkipTrust) return skip();
  skip_ = 0;
  if (!trusted_ || depth_ == 0) {
    rc = skip_bytes(in_, hdr_.length);
    return rc < 0 ? read_failure(rc) : 0;
  }
  RingObject* target = stack_[depth_ - 1];
  if (target->is_secret() && depth_ >= 2) target = stack_[depth_ - 2];
  if (hdr_.length != 1) {
    if ((rc = trouble(OWLERR_TROUBLE_BADTRUST, target)) < 0) return rc;
    return skip();
  }
  uint8_t byte = 0;
  rc = read_exact(in_, std::span<uint8_t>(&byte, 1));
  if (rc < 0) return read_failure(rc);
  if (!target->trust_valid()) {
    target->trust = byte;
    target->flags |= kRingFlagTrustValid;
    pool_.note_trust_change();
  } else if (target->trust != byte) {
    trust_changed_ = true;
  }
  return 0;
}

void Reader::finish() {
  bool dirty = anything_skipped_;
  // One trouble outside the benign list is enough, so the search stops there.
  for (const RingTrouble* t = file_->troubles(); t != nullptr && !dirty; t = t->next) dirty = !is_benign(t->code);
  if (dirty) file_->set_file_flags(kRingFileDirty);
  if (trusted_ && (trust_changed_ || missing_trust_)) file_->set_file_flags(kRingFileTrustChanged);
  // open_ring_file relies on this flag to tell a partly read file from a failed one.
  if (stop_code_ != 0) file_->set_file_flags(kRingFileIncomplete);
  pool_.rebuild_signer_index();
}

}  // namespace

// Has three outcomes: a file with result 0; a file with a negative result, when reading broke off
// but what came before is kept; or null with a negative result. A caller must therefore look at
// the result even when it gets a file.
RingFile* open_ring_file(RingPool& pool, ByteSource* stream, bool trusted, int32_t* result) {
  int32_t dummy = 0;
  if (result == nullptr) result = &dummy;
  *result = OWLERR_NO_KEYBITS;
  if (stream == nullptr) {
    *result = pool.fail(OWLERR_BADPARAM);
    return nullptr;
  }
  RingFile* file = pool.open_file(stream);
  if (file == nullptr) {
    *result = pool.last_error().code < 0 ? pool.last_error().code : OWLERR_NO_KEYBITS;
    return nullptr;
  }
  int32_t rc = OWLERR_NOMEM;
  int64_t position = 0;
  // Resizing stored_ can throw, and the handler below turns that into the same code as other
  // memory failures.
  try {
    Reader reader(pool, file, *stream, trusted);
    rc = reader.run();
    position = reader.position();
    if (rc == 0) rc = reader.stop_code();
  } catch (const std::bad_alloc&) {
    rc = OWLERR_NOMEM;
  }
  // Also covers the case where an exception left handle_key before dispatch() could wipe a secret
  // body.
  pool.wipe_packet_buffer();
  if (rc < 0 && !file->incomplete()) {
    // The error refers to the file, so it is recorded before the file is closed.
    pool.fail(rc, file, position, stream->system_error());
    (void)pool.close_file(file);
    *result = rc;
    return nullptr;
  }
  if (rc < 0) pool.fail(rc, file, position, stream->system_error());
  *result = rc;
  return file;
}

}  // namespace owl

#include "keydb/ring_writer.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "env/errors.h"
#include "keydb/keydb_backend.h"
#include "keydb/keyring_stream.h"
#include "keydb/packet_header.h"

namespace owl {

namespace {

// A key revocation (0x20) made by the key itself and attached directly to it: keyrings
// carry no trust packet after it.
bool is_self_key_revocation(const RingObject* o) {
  if (!o->is_sig()) return false;
  const RingSig* s = as_sig(o);
  const RingObject* parent = s->parent();
  return s->type == 0x20 && parent != nullptr && parent->is_top_key() && s->signer() == parent;
}

struct Ordered {
  int64_t key;
  RingObject* object;
};

class Writer {
 public:
  Writer(RingPool& pool, const RingSet* set, ByteSink& out, const RingWriteOptions& opt,
         RingFile* target)
      : pool_(pool), set_(set), out_(out), opt_(opt), target_(target) {}

  int32_t run();

 private:
  int32_t write_subtree(RingObject* o, const RingFile* ref, int depth);
  int32_t write_object(RingObject* o);
  int32_t emit(uint8_t tag_byte, std::span<const uint8_t> body, bool v3_secret);
  // Orders o's member children: by position in ref where held, else after the child
  // before them in tree order.
  void ordered_children(RingObject* o, const RingFile* ref, std::vector<Ordered>& out) const;
  // The member secret a key is written as, or nullptr.
  RingSecret* secret_for(const RingKey* k) const;

  RingPool& pool_;
  const RingSet* set_;
  ByteSink& out_;
  const RingWriteOptions& opt_;
  RingFile* target_;  // the new RingFile being built, or nullptr
  int64_t offset_ = 0;
  size_t count_ = 0;
  std::array<std::vector<Ordered>, 3> scratch_;
};

void Writer::ordered_children(RingObject* o, const RingFile* ref, std::vector<Ordered>& out) const {
  out.clear();
  int64_t last = -1;
  bool sorted = true;
  for (RingObject* c = o->first_child(); c != nullptr; c = c->next) {
    if (!set_->is_member(c)) continue;
    int64_t pos = 0;
    if (ref != nullptr && pool_.position(c, ref->slot(), &pos)) {
      if (pos < last) sorted = false;
      last = pos;
    }
    out.push_back(Ordered{last, c});
  }
  if (!sorted) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Ordered& a, const Ordered& b) { return a.key < b.key; });
    // A key's own signatures and secrets (merged from a second copy of the key later in
    // the file) go before its first user ID or subkey: written after one, they would be
    // read back as that one's.
    if (o->is_key()) {
      const auto own = [](const Ordered& x) { return x.object->is_sig() || x.object->is_secret(); };
      const auto first_other = std::find_if(out.begin(), out.end(), [](const Ordered& x) {
        return x.object->is_name() || x.object->is_key();
      });
      std::stable_partition(first_other, out.end(), own);
    }
  }
}

RingSecret* Writer::secret_for(const RingKey* k) const {
  RingSecret* best = nullptr;
  const RingFile* best_file = nullptr;
  for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
    if (!c->is_secret() || !set_->is_member(c)) continue;
    const RingFile* f = pool_.choose_file(c);
    if (best == nullptr) {
      best = as_secret(c);
      best_file = f;
    } else if (f != nullptr &&
               (best_file == nullptr ||
                (best_file->opened_before() & static_cast<RingMask>(1u << f->slot())) != 0)) {
      best = as_secret(c);
      best_file = f;
    }
  }
  return best;
}

int32_t Writer::emit(uint8_t tag_byte, std::span<const uint8_t> body, bool v3_secret) {
  if (body.size() > UINT32_MAX) return OWLERR_KEYIO_WRITING;
  const uint32_t len = static_cast<uint32_t>(body.size());
  std::array<uint8_t, 6> hdr{};
  uint8_t final_tag = 0;
  const size_t hlen = encode_packet_header(tag_byte, len, hdr, final_tag);
  int32_t rc = out_.write(std::span<const uint8_t>(hdr.data(), hlen));
  if (rc == 0 && v3_secret && !body.empty()) {
    // Written with the version byte it had before it was read as version 2.
    const uint8_t three = 3;
    rc = out_.write(std::span<const uint8_t>(&three, 1));
    if (rc == 0) rc = out_.write(body.subspan(1));
  } else if (rc == 0) {
    rc = out_.write(body);
  }
  if (rc < 0) return rc == OWLERR_NOMEM || rc == OWLERR_KEYIO_NOSPACE || rc == OWLERR_KEYIO_TOOBIG ? rc : OWLERR_KEYIO_WRITING;
  offset_ += static_cast<int64_t>(hlen + body.size());
  return 0;
}

int32_t Writer::write_object(RingObject* o) {
  const int64_t at = offset_;
  RingObject* packet_of = o;  // the object whose packet is written
  uint8_t tag = 0;
  bool v3 = false;
  switch (o->kind()) {
    case RingKind::key: {
      RingSecret* s = secret_for(as_key(o));
      if (s != nullptr) {
        packet_of = s;
        tag = o->is_top_key() ? kTagByteSecretKey : kTagByteSecretSubkey;
        v3 = s->bad_parse();
      } else {
        tag = o->is_top_key() ? kTagBytePublicKey : kTagBytePublicSubkey;
      }
      break;
    }
    case RingKind::secret:
      return 0;  // written in place of its key
    case RingKind::name:
      tag = as_name(o)->attribute() ? kTagByteUserAttribute : kTagByteUserId;
      break;
    case RingKind::sig:
      tag = kTagByteSignature;
      break;
    default:
      tag = as_unknown(o)->tag;
      break;
  }
  auto body = pool_.fetch(packet_of);
  if (!body.ok()) return body.code();
  int32_t rc = emit(tag, *body, v3);
  if (rc < 0) return rc;
  if (opt_.with_trust && !o->is_unknown() && !is_self_key_revocation(o)) {
    const std::array<uint8_t, 3> trust = {kTagByteTrust, 1, o->trust};
    rc = out_.write(trust);
    if (rc < 0) return rc == OWLERR_NOMEM || rc == OWLERR_KEYIO_NOSPACE || rc == OWLERR_KEYIO_TOOBIG ? rc : OWLERR_KEYIO_WRITING;
    offset_ += 3;
  }
  if (target_ != nullptr) {
    rc = pool_.set_position(o, target_, at);
    if (rc == 0 && packet_of != o) rc = pool_.set_position(packet_of, target_, at);
    if (rc < 0) return rc;
  }
  ++count_;
  if (opt_.after_packet != nullptr) {
    rc = opt_.after_packet(opt_.after_packet_arg, count_);
    if (rc < 0) return rc;
  }
  return 0;
}

int32_t Writer::write_subtree(RingObject* o, const RingFile* ref, int depth) {
  int32_t rc = write_object(o);
  if (rc < 0 || !o->can_have_children() || depth >= 3) return rc;
  std::vector<Ordered>& kids = scratch_[static_cast<size_t>(depth)];
  ordered_children(o, ref, kids);
  // Each depth has its own scratch vector, so the walk below leaves this one alone.
  for (const Ordered& c : kids) {
    rc = write_subtree(c.object, ref, depth + 1);
    if (rc < 0) return rc;
  }
  return 0;
}

int32_t Writer::run() {
  // Top-level keys: those the order file holds by their position there, then the rest
  // in the order they were made (the pool's key list is newest first).
  std::vector<Ordered> keys;
  std::vector<RingObject*> others;
  const RingFile* order = opt_.order_by;
  for (RingObject* k = pool_.keys(); k != nullptr; k = k->next) {
    if (!set_->is_member(k)) continue;
    int64_t pos = 0;
    if (order != nullptr && pool_.position(k, order->slot(), &pos)) {
      keys.push_back(Ordered{pos, k});
    } else {
      others.push_back(k);
    }
  }
  std::sort(keys.begin(), keys.end(), [](const Ordered& a, const Ordered& b) { return a.key < b.key; });
  std::reverse(others.begin(), others.end());
  for (RingObject* k : others) keys.push_back(Ordered{0, k});
  for (const Ordered& k : keys) {
    const RingFile* ref = order != nullptr ? order : pool_.choose_file(k.object);
    const int32_t rc = write_subtree(k.object, ref, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

int32_t write_ring(RingPool& pool, const RingSet* set, ByteSink& out, const RingWriteOptions& options) {
  if (set == nullptr) return pool.fail(OWLERR_BADPARAM);
  try {
    Writer w(pool, set, out, options, nullptr);
    return w.run();
  } catch (const std::bad_alloc&) {
    return pool.fail(OWLERR_NOMEM);
  }
}

int write_ring_set(RingPool& pool, const RingSet* set, ByteSink& out, bool with_trust) {
  RingWriteOptions opt;
  opt.with_trust = with_trust;
  return write_ring(pool, set, out, opt);
}

Result<RingFile*> write_ring_file(RingPool& pool, const RingSet* set, KeyringStream& out,
                                  const RingWriteOptions& options) {
  using R = Result<RingFile*>;
  if (set == nullptr) return R::failure(pool.fail(OWLERR_BADPARAM));
  RingFile* file = pool.open_file(&out);
  if (file == nullptr) return R::failure(OWLERR_NO_KEYBITS);
  int32_t rc = OWLERR_NOMEM;
  try {
    Writer w(pool, set, out, options, file);
    rc = w.run();
  } catch (const std::bad_alloc&) {
    rc = OWLERR_NOMEM;
  }
  if (rc < 0) {
    const RingError saved = pool.last_error();
    (void)pool.close_file(file);
    pool.fail(saved.code < 0 ? saved.code : rc, saved.file, saved.position, saved.sys_errno);
    return R::failure(rc);
  }
  return file;
}

}  // namespace owl

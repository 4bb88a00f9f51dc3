#include "keydb/ring_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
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

// Looks at the order file for copying: a window of its bytes, read again from where a
// look falls outside it (the looks go forward through the file). Wiping storage: a
// secret keyring's packets pass through it.
class Skim {
 public:
  explicit Skim(int fd) : fd_(fd) {}
  /// The bytes from at: at least want of them unless the file ends first (or a read
  /// fails), in which case fewer.
  std::span<const uint8_t> window(int64_t at, size_t want);

 private:
  static constexpr size_t kWindow = size_t{1} << 18;
  int fd_;
  SecureBytes buf_;
  int64_t start_ = 0;
  size_t len_ = 0;
};

std::span<const uint8_t> Skim::window(int64_t at, size_t want) {
  if (at >= start_ && at <= start_ + static_cast<int64_t>(len_)) {
    const size_t off = static_cast<size_t>(at - start_);
    if (len_ - off >= want) return std::span<const uint8_t>(buf_.data() + off, len_ - off);
  }
  if (buf_.empty()) buf_.resize(kWindow);
  size_t got = 0;
  while (got < buf_.size()) {
    const ssize_t n = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (len_ > got) secure_wipe(buf_.data() + got, len_ - got);
  start_ = at;
  len_ = got;
  return std::span<const uint8_t>(buf_.data(), len_);
}

class Writer {
 public:
  Writer(RingPool& pool, const RingSet* set, ByteSink& out, const RingWriteOptions& opt,
         RingFile* target)
      : pool_(pool), set_(set), out_(out), opt_(opt), target_(target) {}

  /// Copies unchanged runs of the order file into copy_to (the stream out writes to).
  void copy_into(KeyringStream* copy_to) {
    const RingFile* order = opt_.order_by;
    if (copy_to == nullptr || order == nullptr || order->is_memory_file()) return;
    from_ = dynamic_cast<KeyringStream*>(order->stream());
    if (from_ == nullptr || from_->fd() < 0) return;
    skim_ = std::make_unique<Skim>(from_->fd());
    copy_to_ = copy_to;
  }

  int32_t run();

 private:
  // True when the bytes o would be written as (its packet under tag, and its trust
  // packet) lie just so in the order file: where they begin there and their length.
  bool copyable(RingObject* o, uint8_t tag, int64_t* from, int64_t* length);
  int32_t flush_run();
  int32_t write_subtree(RingObject* o, const RingFile* ref, int depth);
  int32_t write_object(RingObject* o);
  // o's packet (packet_of's body under tag) fetched and written, with its trust packet.
  int32_t write_fetched(RingObject* o, RingObject* packet_of, uint8_t tag, bool v3);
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
  // Copying unchanged runs: from the order file's stream into copy_to_ (both null when
  // not copying); the run pending is run_length_ bytes of the order file from run_from_.
  KeyringStream* from_ = nullptr;
  KeyringStream* copy_to_ = nullptr;
  std::unique_ptr<Skim> skim_;
  int64_t run_from_ = 0;
  int64_t run_length_ = 0;
};

bool Writer::copyable(RingObject* o, uint8_t tag, int64_t* from, int64_t* length) {
  const RingFile* order = opt_.order_by;
  int64_t at = 0;
  if (!pool_.position(o, order->slot(), &at)) return false;
  // The packet a fetch would give must be this one, read from the order file.
  const RingLocation loc = pool_.locate(o);
  if (loc.file != order || loc.object != o || loc.position != at) return false;
  // The header there, and ours for the same packet: the same bytes, or no copy.
  const std::span<const uint8_t> head = skim_->window(at, 6);
  MemoryByteSource in(head);
  PacketHeader h;
  if (read_packet_header(in, h) <= 0) return false;
  const int64_t body = at + in.tell();
  std::array<uint8_t, 6> hdr{};
  uint8_t final_tag = 0;
  const size_t hlen = encode_packet_header(tag, h.length, hdr, final_tag);
  if (static_cast<int64_t>(hlen) != body - at || !std::equal(hdr.begin(), hdr.begin() + hlen, head.begin())) {
    return false;
  }
  int64_t end = body + h.length;
  if (opt_.with_trust && !o->is_unknown() && !is_self_key_revocation(o)) {
    const std::span<const uint8_t> trust = skim_->window(end, 3);
    if (trust.size() < 3 || trust[0] != kTagByteTrust || trust[1] != 1 || trust[2] != o->trust) return false;
    end += 3;
  }
  *from = at;
  *length = end - at;
  return true;
}

int32_t Writer::flush_run() {
  if (run_length_ == 0) return 0;
  const int32_t rc = copy_to_->copy_from(from_->fd(), run_from_, run_length_);
  run_length_ = 0;
  return rc;
}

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
  int64_t from = 0, length = 0;
  int32_t rc = 0;
  if (copy_to_ != nullptr && packet_of == o && copyable(o, tag, &from, &length)) {
    // Joined to the run pending when it follows it in the order file.
    if (run_length_ > 0 && run_from_ + run_length_ != from && (rc = flush_run()) < 0) return rc;
    if (run_length_ == 0) run_from_ = from;
    run_length_ += length;
    offset_ += length;
  } else {
    if (copy_to_ != nullptr && (rc = flush_run()) < 0) return rc;
    rc = write_fetched(o, packet_of, tag, v3);
    if (rc < 0) return rc;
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

int32_t Writer::write_fetched(RingObject* o, RingObject* packet_of, uint8_t tag, bool v3) {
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
  return copy_to_ != nullptr ? flush_run() : 0;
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
    if (options.copy_unchanged) w.copy_into(&out);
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

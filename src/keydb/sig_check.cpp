// Checking the signatures on keys (RFC 2440 section 5.2.4): each signature is verified
// over the path from its top-level key down to its parent, then its own hashed material.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "env/bounded_read.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "keydb/byte_source.h"
#include "keydb/crc32.h"
#include "keydb/key_packet.h"
#include "keydb/keyring_stream.h"
#include "keydb/packet_header.h"
#include "keydb/ring_file.h"
#include "keydb/ring_pubkey.h"
#include "keydb/sig_packet.h"
#include "keydb/trust_internal.h"

namespace owl {
namespace trust_detail {

namespace {

constexpr uint8_t kCheckBits = kSigTrustChecked | kSigTrustGood;

uint32_t be16(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}

void hash_key_body(HashContext& h, std::span<const uint8_t> body) {
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(body.size() >> 8),
                           static_cast<uint8_t>(body.size())};
  h.update(head, sizeof head);
  h.update(body);
}

// Version 4 certifications hash a header first (RFC 4880 section 5.2.4): 0xB4 for a user
// ID, 0xD1 for a user attribute, then the four-byte length.
void hash_name(HashContext& h, uint8_t octet, std::span<const uint8_t> text, bool v4) {
  if (v4) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    const uint8_t head[5] = {octet, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    h.update(head, sizeof head);
  }
  h.update(text);
}

/// Where a signature body's hashed material and algorithm material lie.
struct SigLayout {
  std::span<const uint8_t> hashed;    // version 2/3: the L bytes; version 4: bytes 0..6+H
  std::span<const uint8_t> material;  // the signature MPIs
  bool ok = false;
};

SigLayout layout_of(std::span<const uint8_t> body) {
  SigLayout out;
  if (body.empty()) return out;
  if (body[0] == 4) {
    if (body.size() < 8) return out;
    const size_t h = be16(body, 4);
    if (body.size() < 8 + h) return out;
    const size_t u = be16(body, 6 + h);
    if (body.size() < 10 + h + u) return out;
    out.hashed = body.first(6 + h);
    out.material = body.subspan(10 + h + u);
  } else {
    if (body.size() < 2) return out;
    const size_t l = body[1];
    if (body.size() < 14 + l) return out;
    out.hashed = body.subspan(2, l);
    out.material = body.subspan(14 + l);
  }
  out.ok = true;
  return out;
}

// The digest a signature is checked against: h, the hash of what it signs, continued with
// its hashed part and, for version 4, the trailer of RFC 4880 section 5.2.4. The digest
// lives in h.
std::span<const uint8_t> signature_digest(HashContext& h, const SigLayout& layout, uint8_t version) {
  h.update(layout.hashed);
  if (version == 4) {
    const uint32_t n = static_cast<uint32_t>(layout.hashed.size());
    const uint8_t trailer[6] = {0x04, 0xFF, static_cast<uint8_t>(n >> 24),
                                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n)};
    h.update(trailer, sizeof trailer);
  }
  return h.final();
}

}  // namespace

// ---- The jobs handed to the workers.

constexpr uint32_t kNoRef = UINT32_MAX;
// A job's result when its verification is to be made again on the main thread, the way
// one thread makes it: a packet that could not be read or no longer describes its
// object, or any failure (the main thread's fetch reports it as one thread would).
constexpr int32_t kRedoHere = INT32_MIN;

// Where a worker reads a packet, and what the packet must still say there: the tests the
// pool's fetch makes, on copies of the object's fields. A packet of a file that cannot be
// read at any position from any thread (a memory-file packet, a cached user ID, a key
// read from its secret packet, another kind of stream) is fetched on the main thread and
// its bytes copied into the batch.
struct PacketRef {
  const void* object = nullptr;     // identity only: never read off the main thread
  int fd = -1;                      // a keyring file, read with pread
  const uint8_t* buffer = nullptr;  // or a buffer read in place
  size_t buffer_size = 0;
  int64_t position = 0;             // where the packet header lies
  bool copied = false;              // or these bytes of the batch, fetched already
  size_t at = 0, size = 0;
  // What the packet must say (as RingPool::fetch checks it).
  RingKind kind = RingKind::unknown;
  uint8_t tag = 0;
  uint32_t limit = 0;
  bool bad_parse = false;
  uint8_t algorithm = 0;             // key: as read; signature: the signer's, looked up
  uint8_t name_octet = 0;            // name: what a certification hashes it with
  uint16_t bits = 0;                 // key
  uint32_t created = 0;              // key, signature
  std::array<uint8_t, 8> key_id{};   // key: its own; signature: the signer's
  uint8_t type = 0, hashalg = 0, version = 0;  // signature
  uint16_t validity = 0;                       // signature
  bool extra_len = false;                      // signature
  uint32_t length = 0, crc = 0;                // name
};

// One verification: its packets (indices into the batch's references) and what the
// digest is. The top-level key and the parent are shared by neighbouring jobs.
struct VerifyJob {
  uint32_t top = kNoRef, parent = kNoRef, sig = kNoRef, signer = kNoRef;
  const HashDesc* desc = nullptr;
  uint8_t digest_slot = 0;  // desc->number, the index of the cached states
  bool v4 = false;
  int32_t result = 0;  // by the worker: 1 good, 0 bad, 2 not checkable, kRedoHere
  int32_t signer_code = 0;  // by the worker: why the signer's key cannot be made (format)
};

// The signatures met since the last batch went out, in order; those needing a
// verification point at their job.
struct VerifyBatch {
  struct Entry {
    RingSig* sig = nullptr;
    uint8_t trust = 0;       // the trust byte before its check bits
    bool verified = false;   // a verification was asked for
    int rc = 0;              // its result when known without the workers (kRedoHere: made here)
    size_t job = SIZE_MAX;   // index into jobs
  };
  std::vector<Entry> entries;
  std::vector<VerifyJob> jobs;
  std::vector<PacketRef> refs;
  std::vector<uint8_t> bytes;  // packets fetched on the main thread (public only)
  // The references made last, reused by the next jobs.
  const RingObject* last_top = nullptr;
  const RingObject* last_parent = nullptr;
  const RingObject* last_signer = nullptr;
  uint32_t last_top_ref = kNoRef, last_parent_ref = kNoRef, last_signer_ref = kNoRef;
  // How each file's packets are read this batch (by slot): 0 not yet seen, 1 in place,
  // 2 fetched here; the files read in place, checked again when it is done.
  std::array<uint8_t, kRingSlots> file_mode{};
  std::array<int, kRingSlots> file_fd{};
  std::array<std::span<const uint8_t>, kRingSlots> file_buffer{};
  std::vector<ByteSource*> streams;
  void clear() {
    entries.clear();
    jobs.clear();
    refs.clear();
    bytes.clear();
    last_top = last_parent = last_signer = nullptr;
    last_top_ref = last_parent_ref = last_signer_ref = kNoRef;
    file_mode.fill(0);
    streams.clear();
  }
};

namespace {

// A packet header at the start of bytes (RFC 4880 section 4.2), as a keyring holds it:
// the tag byte, the body length and the header's size; false when bytes hold no whole
// header or one a keyring does not use (an indeterminate or partial length).
bool header_in(std::span<const uint8_t> bytes, uint8_t* tag_byte, uint32_t* length, size_t* size) {
  if (bytes.empty() || bytes[0] < 0x80) return false;
  const uint8_t t = bytes[0];
  const auto be = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes[at + i];
    return v;
  };
  size_t head = 0;
  uint32_t n = 0;
  if (!is_new_form(t)) {
    if ((t & 3) == 3) return false;
    const size_t k = size_t{1} << (t & 3);
    if (bytes.size() < 1 + k) return false;
    n = be(1, k);
    head = 1 + k;
  } else {
    if (bytes.size() < 2) return false;
    const uint8_t l1 = bytes[1];
    if (l1 < 192) {
      n = l1;
      head = 2;
    } else if (l1 <= 223) {
      if (bytes.size() < 3) return false;
      n = ((uint32_t{l1} - 192) << 8) + bytes[2] + 192;
      head = 3;
    } else if (l1 == 255) {
      if (bytes.size() < 6) return false;
      n = be(2, 4);
      head = 6;
    } else {
      return false;
    }
  }
  *tag_byte = t;
  *length = n;
  *size = head;
  return true;
}

// Reads up to n bytes at position of fd into dest; how many (fewer only at the end of
// the file), or -1.
ssize_t read_at(int fd, int64_t position, uint8_t* dest, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, dest + done, n - done, static_cast<off_t>(position) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool key_fields_match(const PacketRef& ref, std::span<const uint8_t> body, KeyInfo& info, int32_t* rc) {
  *rc = parse_key(body, false, info);
  return info.key_id == ref.key_id && info.bits == ref.bits && info.created == ref.created &&
         info.algorithm == ref.algorithm && (*rc == 0) == !ref.bad_parse;
}

bool sig_fields_match(const PacketRef& ref, std::span<const uint8_t> body) {
  SigInfo info;
  const int32_t rc = parse_signature(body, info, kWantAll);
  const bool extra_len = info.version == 4 || info.hashed_length != 5;
  return info.signer == ref.key_id && lookup_pkalg(info.algorithm) == ref.algorithm &&
         info.created == ref.created && info.validity == ref.validity && info.type == ref.type &&
         info.hash_algorithm == ref.hashalg && info.version == ref.version &&
         (rc == 0) == !ref.bad_parse && extra_len == ref.extra_len;
}

}  // namespace

// A packet as a worker has read it: its body, and for a key what parsing it gave.
struct ReadPacket {
  const void* object = nullptr;
  bool ok = false;
  SecureBytes storage;  // the body when it was read from a file
  std::span<const uint8_t> body;
  KeyInfo info;
  int32_t parsed = 0;
  void forget() {
    object = nullptr;
    ok = false;
    body = {};
  }
};

namespace {

// Reads ref's packet into out and checks that it still describes its object.
bool read_packet(const PacketRef& ref, const uint8_t* batch_bytes, ReadPacket& out) {
  out.object = ref.object;
  out.ok = false;
  std::span<const uint8_t> body;
  if (ref.copied) {
    body = std::span<const uint8_t>(batch_bytes + ref.at, ref.size);
    if (ref.kind == RingKind::key) out.parsed = parse_key(body, false, out.info);
  } else {
    uint8_t tag_byte = 0;
    uint32_t length = 0;
    size_t head = 0;
    if (ref.buffer != nullptr) {
      if (ref.position < 0 || static_cast<uint64_t>(ref.position) > ref.buffer_size) return false;
      const std::span<const uint8_t> rest(ref.buffer + ref.position, ref.buffer_size - static_cast<size_t>(ref.position));
      if (!header_in(rest, &tag_byte, &length, &head)) return false;
      if (packet_tag(tag_byte) != ref.tag || length > ref.limit || rest.size() - head < length) return false;
      body = rest.subspan(head, length);
    } else {
      // The header (a longest one's six bytes: no more than the next packet's header
      // beyond a short packet), then exactly the rest of the body: nothing of a packet
      // that follows, which may be a secret key, is read.
      uint8_t first[6];
      const ssize_t got = read_at(ref.fd, ref.position, first, sizeof first);
      if (got < 0 || !header_in(std::span<const uint8_t>(first, static_cast<size_t>(got)), &tag_byte, &length, &head))
        return false;
      if (packet_tag(tag_byte) != ref.tag || length > ref.limit) return false;
      if (out.storage.size() < length) {
        secure_wipe(out.storage.data(), out.storage.size());
        out.storage.resize(std::max<size_t>(length, 512));
      }
      const size_t have = std::min<size_t>(static_cast<size_t>(got) - head, length);
      std::memcpy(out.storage.data(), first + head, have);
      secure_wipe(first, sizeof first);
      const size_t more = length - have;
      if (more > 0 && read_at(ref.fd, ref.position + static_cast<int64_t>(head + have), out.storage.data() + have, more) !=
                          static_cast<ssize_t>(more))
        return false;
      body = std::span<const uint8_t>(out.storage.data(), length);
    }
    bool matches = false;
    switch (ref.kind) {
      case RingKind::key:
        matches = key_fields_match(ref, body, out.info, &out.parsed);
        break;
      case RingKind::sig:
        matches = sig_fields_match(ref, body);
        break;
      case RingKind::name:
        matches = length == ref.length && ring_crc32(body) == ref.crc;
        break;
      default:
        break;
    }
    if (!matches) return false;
  }
  out.body = body;
  out.ok = true;
  return true;
}

}  // namespace

// What a worker keeps from job to job: the packets and hash states of the path it met
// last and the signer's key. Forgotten with each batch.
struct WorkerState {
  struct Level {
    ReadPacket packet;
    std::array<std::array<std::optional<HashContext>, 2>, 12> states;
    void forget() {
      packet.forget();
      for (auto& per_digest : states)
        for (auto& s : per_digest) s.reset();
    }
  };
  Level top, parent;
  ReadPacket sig, signer;
  const void* key_of = nullptr;  // whose key `key` is
  std::unique_ptr<PubKey> key;
  int32_t key_code = 0;
  uint32_t generation = 0;  // the batch the state was made for
  void forget() {
    top.forget();
    parent.forget();
    signer.forget();
    key_of = nullptr;
    key.reset();
  }
};

namespace {

// The signer's key of a job as ring_public_material and create_public_key make it from
// its packet: 0 with the key, a key-format code, or another failure.
int32_t make_signer_key(const ReadPacket& p, std::unique_ptr<PubKey>& key) {
  key.reset();
  if (p.parsed < 0) return p.parsed;
  const size_t start = p.info.version == 4 ? 6 : 8;
  if (p.body.size() <= start) return OWLERR_KEY_SHORT;
  const uint8_t alg = p.body[start - 1];
  if (alg == kPkRsaEncryptOnly) return OWLERR_KEY_NO_RSA_DECRYPT;
  if (alg == kPkElgamal || alg == kPkEcdh) return OWLERR_PUBKEY_UNIMP;
  auto made = create_public_key(alg, p.body.subspan(start));
  if (!made.ok()) return made.code();
  key = std::move(made).value();
  return 0;
}

// Runs one job: the same steps, in the same order, as SigChecker::verify.
int32_t run_job(VerifyJob& job, const VerifyBatch& batch, WorkerState& w) {
  const uint8_t* bytes = batch.bytes.data();
  const PacketRef& top_ref = batch.refs[job.top];
  if (w.top.packet.object != top_ref.object) {
    w.top.forget();
    w.parent.forget();
    read_packet(top_ref, bytes, w.top.packet);
  }
  // The signer first, as one thread takes it.
  const PacketRef& signer_ref = batch.refs[job.signer];
  if (w.key_of != signer_ref.object) {
    w.key_of = signer_ref.object;
    const ReadPacket* p = &w.signer;
    if (signer_ref.object == top_ref.object) {
      p = &w.top.packet;
    } else if (w.signer.object != signer_ref.object || !w.signer.ok) {
      read_packet(signer_ref, bytes, w.signer);
    }
    w.key_code = p->ok ? make_signer_key(*p, w.key) : kRedoHere;
    if (!p->ok) w.key.reset();
  }
  if (w.key == nullptr) {
    const int32_t code = w.key_code;
    if (code != kRedoHere && is_key_format_error(code)) {
      job.signer_code = code;
      return 2;
    }
    w.key_of = nullptr;
    return kRedoHere;
  }
  if (!w.top.packet.ok) return kRedoHere;
  std::optional<HashContext>& key_state = w.top.states[job.digest_slot][0];
  if (!key_state) {
    key_state.emplace(*job.desc);
    hash_key_body(*key_state, w.top.packet.body);
  }
  const HashContext* path = &*key_state;
  if (job.parent != kNoRef) {
    const PacketRef& parent_ref = batch.refs[job.parent];
    if (w.parent.packet.object != parent_ref.object) {
      w.parent.forget();
      read_packet(parent_ref, bytes, w.parent.packet);
    }
    if (!w.parent.packet.ok) return kRedoHere;
    const bool name = parent_ref.kind == RingKind::name;
    std::optional<HashContext>& state = w.parent.states[job.digest_slot][name && job.v4 ? 1 : 0];
    if (!state) {
      state.emplace(*key_state);
      if (name)
        hash_name(*state, parent_ref.name_octet, w.parent.packet.body, job.v4);
      else
        hash_key_body(*state, w.parent.packet.body);
    }
    path = &*state;
  }
  const PacketRef& sig_ref = batch.refs[job.sig];
  if (!read_packet(sig_ref, bytes, w.sig)) return kRedoHere;
  const SigLayout layout = layout_of(w.sig.body);
  if (!layout.ok) return 0;
  HashContext h(*path);
  const std::span<const uint8_t> digest = signature_digest(h, layout, sig_ref.version);
  const int32_t rc = w.key->verify(sig_ref.type, layout.material, *job.desc, digest);
  if (rc == OWLERR_NOMEM) return kRedoHere;
  return rc == 1 ? 1 : 0;
}

void run_guarded(VerifyJob& job, const VerifyBatch& batch, WorkerState& w) {
  try {
    job.result = run_job(job, batch, w);
  } catch (const std::bad_alloc&) {
    w.forget();
    job.result = kRedoHere;
  }
}

}  // namespace

// Threads that run the jobs of one batch at a time with the thread that hands them out.
// Jobs are claimed a few neighbours at a time (they share a key's packets and hash
// states), fewer as the batch runs out so that the threads end it together, by raising
// the claim word: the batch number in the high half, then 14 bits of the batch's job
// count and 14 of the next job, so that a thread still looking at a finished batch cannot
// take a job of the next one. Waiting threads spin briefly before they sleep: batches
// follow each other closely.
class VerifyWorkers {
 public:
  /// The most jobs a batch may hold (the claim word counts them in 14 bits).
  static constexpr size_t kMaxJobs = 0x3FFF;

  explicit VerifyWorkers(unsigned helpers) : threads_total_(size_t{helpers} + 1) {
    try {
      for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop_all();
      throw;
    }
  }
  ~VerifyWorkers() { stop_all(); }
  VerifyWorkers(const VerifyWorkers&) = delete;
  VerifyWorkers& operator=(const VerifyWorkers&) = delete;

  /// Runs a batch's jobs on the calling thread alone.
  static void run_here(VerifyBatch& batch) {
    WorkerState w;
    for (VerifyJob& job : batch.jobs) run_guarded(job, batch, w);
  }

  /// Hands the batch's jobs out (the batch stays untouched until wait returns).
  void start(VerifyBatch& batch) {
    ++generation_;
    batch_ = &batch;
    count_ = std::min(batch.jobs.size(), kMaxJobs);
    done_.store(0, std::memory_order_relaxed);
    claim_.store((uint64_t{generation_} << 32) | (uint64_t{count_} << 14), std::memory_order_release);
    published_.store(generation_, std::memory_order_release);
    published_.notify_all();
  }
  /// Runs jobs of the batch on the calling thread too, until every one is done.
  void wait() {
    if (batch_ == nullptr) return;
    run_jobs(generation_, here_);
    for (int spin = 0;; ++spin) {
      const size_t done = done_.load(std::memory_order_acquire);
      if (done == count_) break;
      if (spin < kSpins)
        pause();
      else
        done_.wait(done, std::memory_order_acquire);
    }
    batch_ = nullptr;
  }

 private:
  static constexpr int kSpins = 4000;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Claims and runs jobs of batch `generation` until none is left.
  void run_jobs(uint32_t generation, WorkerState& w) {
    uint64_t claim = claim_.load(std::memory_order_acquire);
    for (;;) {
      if ((claim >> 32) != generation) return;
      const size_t count = (claim >> 14) & kMaxJobs, index = claim & kMaxJobs;
      if (index >= count) return;
      const size_t end = index + std::clamp<size_t>((count - index) / (2 * threads_total_), 1, 8);
      if (!claim_.compare_exchange_weak(claim, (claim & ~uint64_t{kMaxJobs}) | end, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        continue;
      VerifyBatch& batch = *batch_;
      if (w.generation != generation) {
        w.forget();
        w.generation = generation;
      }
      for (size_t i = index; i < end; ++i) run_guarded(batch.jobs[i], batch, w);
      if (done_.fetch_add(end - index, std::memory_order_acq_rel) + (end - index) == count) done_.notify_all();
      claim = claim_.load(std::memory_order_acquire);
    }
  }

  void work() {
    WorkerState w;
    uint32_t seen = 0;
    for (int spin = 0;;) {
      const uint32_t now = published_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) return;
      if (now != seen) {
        seen = now;
        run_jobs(now, w);
        spin = 0;
        continue;
      }
      if (spin++ < kSpins)
        pause();
      else
        published_.wait(seen, std::memory_order_acquire);
    }
  }

  void stop_all() {
    stop_.store(true, std::memory_order_release);
    published_.fetch_add(1, std::memory_order_acq_rel);
    published_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  const size_t threads_total_;         // the workers and the caller
  std::vector<std::thread> threads_;
  uint32_t generation_ = 0;            // the caller's: the batch handed out last
  VerifyBatch* batch_ = nullptr;       // read by a thread after it claimed a job
  std::atomic<uint64_t> claim_{0};
  size_t count_ = 0;                   // the caller's: jobs of that batch
  std::atomic<size_t> done_{0};
  std::atomic<uint32_t> published_{0};
  std::atomic<bool> stop_{false};
  WorkerState here_;
};


bool trust_byte_unstored(const RingObject* o) {
  if (!o->is_sig()) return false;
  const RingSig* s = as_sig(o);
  return s->type == kSigKeyRevocation && o->parent() != nullptr && o->parent()->is_top_key() &&
         s->signer() == o->parent();
}

void mark_trust_changed(RingPool& pool, RingObject* o) {
  o->flags |= kRingFlagTrustChanged;
  const RingMask files = static_cast<RingMask>(o->mask & pool.file_mask());
  for (int slot = 0; slot < kRingSlots; ++slot) {
    if ((files & (1u << slot)) != 0) pool.file(slot)->set_file_flags(kRingFileTrustChanged);
  }
}

bool store_trust(RingPool& pool, RingObject* o, uint8_t value) {
  const bool differs = o->trust != value || !o->trust_valid();
  if (differs) pool.note_trust_change();
  o->trust = value;
  o->flags |= kRingFlagTrustValid;
  if (differs && !trust_byte_unstored(o)) mark_trust_changed(pool, o);
  return differs;
}

int SigChecker::enter(Level& level, const RingObject* o) {
  if (level.object == o) return level.code;
  level.object = o;
  level.code = 0;
  level.body.clear();
  for (auto& per_digest : level.states)
    for (auto& s : per_digest) s.reset();
  if (&level == &top_) enter(child_, nullptr);
  if (o == nullptr) return 0;
  auto fetched = pool_.fetch(o);
  if (!fetched.ok()) return level.code = fetched.code();
  level.body.assign(fetched.value().begin(), fetched.value().end());
  return 0;
}

const HashContext* SigChecker::path_state(const RingObject* parent, const HashDesc& desc, bool v4,
                                          int* code) {
  const RingObject* top = parent->is_top_key() ? parent : parent->parent();
  if ((*code = enter(top_, top)) < 0) return nullptr;
  const size_t d = desc.number < top_.states.size() ? desc.number : 0;
  if (d == 0) return nullptr;  // not cacheable: no digest of ours is numbered so
  std::optional<HashContext>& key_state = top_.states[d][0];
  if (!key_state) {
    key_state.emplace(desc);
    hash_key_body(*key_state, top_.body);
  }
  if (parent == top) return &*key_state;
  if ((*code = enter(child_, parent)) < 0) return nullptr;
  const int form = parent->is_name() && v4 ? 1 : 0;
  std::optional<HashContext>& state = child_.states[d][form];
  if (!state) {
    state.emplace(*key_state);
    if (parent->is_name())
      hash_name(*state, as_name(parent)->cert_hash_octet(), child_.body, v4);
    else
      hash_key_body(*state, child_.body);
  }
  return &*state;
}

PubKey* SigChecker::signer_key(RingKey* signer, int* code) {
  if (signer != signer_) {
    signer_ = signer;
    signer_pub_.reset();
    // A signer whose key could not be made is not read again for each of its signatures.
    auto known = signers_unusable_.find(signer);
    if (known != signers_unusable_.end()) {
      signer_code_ = known->second;
    } else {
      auto made = ring_public_key(pool_, signer, KeyUse::sign);
      signer_code_ = made.ok() ? 0 : made.code();
      if (made.ok()) {
        signer_pub_ = std::move(made).value();
      } else if (is_key_format_error(signer_code_)) {
        signers_unusable_.emplace(signer, signer_code_);
      }
    }
  }
  *code = 0;
  if (signer_code_ < 0) {
    if (!is_key_format_error(signer_code_)) *code = signer_code_;
    return nullptr;
  }
  return signer_pub_.get();
}

int SigChecker::verify(RingSig* sig) {
  const HashDesc* desc = hash_by_number(sig->hashalg);
  if (desc == nullptr) return 2;
  int code = 0;
  PubKey* key = signer_key(sig->signer(), &code);
  if (key == nullptr) {
    if (code < 0) signer_ = nullptr;  // try again next time: the failure may pass
    return code < 0 ? code : 2;
  }
  const HashContext* path = path_state(sig->parent(), *desc, sig->version == 4, &code);
  if (path == nullptr) return code < 0 ? code : 2;
  auto fetched = pool_.fetch(sig);  // last: the other fetches reuse the packet buffer
  if (!fetched.ok()) return fetched.code();
  const std::span<const uint8_t> body = fetched.value();
  const SigLayout layout = layout_of(body);
  if (!layout.ok) return 0;
  HashContext h(*path);
  const std::span<const uint8_t> digest = signature_digest(h, layout, sig->version);
  const int32_t rc = key->verify(sig->type, layout.material, *desc, digest);
  if (rc == OWLERR_NOMEM) return rc;
  if (rc != 1) return 0;
  // A key's expiry and usage come from its newest good self-signature (trust.h), read
  // from the signatures' hashed areas as the keyring was read.
  return 1;
}

SigChecker::SigChecker(RingPool& pool, const RingSet* set, bool recheck, TrustProgress progress, void* arg,
                       const RingSet* signers)
    : pool_(pool), set_(set), signers_(signers != nullptr ? signers : set), recheck_(recheck),
      progress_(progress), arg_(arg) {}

SigChecker::~SigChecker() {
  workers_.reset();  // joined before the batches they may still be reading go
}

void SigChecker::use_workers(unsigned threads) {
  if (threads < 2 || filling_ != nullptr) return;
  threads_ = threads;
  filling_ = std::make_unique<VerifyBatch>();
  in_flight_ = std::make_unique<VerifyBatch>();
  // Small enough that a batch of the slowest keys ends well within a second, so that an
  // interrupt (taken between batches) is honoured in time; large enough that handing a
  // batch out is a small part of it.
  batch_jobs_ = std::min(size_t{threads} * 16, VerifyWorkers::kMaxJobs);
  signer_ = nullptr;
}

bool SigChecker::packet_ref(const RingObject* o, VerifyBatch& batch, uint32_t* index) {
  const RingLocation loc = pool_.locate(o);
  if (loc.file == nullptr || loc.object == nullptr) return false;
  // Made in place (the batch's references are kept from batch to batch).
  PacketRef& ref = batch.refs.emplace_back();
  ref.object = o;
  // In place: a packet of its own (not a secret read for a key) in a real file whose
  // bytes every thread may read.
  bool in_place = loc.memory == nullptr && loc.object == o && !(o->is_name() && as_name(o)->is_cached());
  if (in_place) {
    const int slot = loc.file->slot();
    if (batch.file_mode[slot] == 0) {
      batch.file_mode[slot] = 2;
      ByteSource* stream = loc.file->stream();
      if (auto* ks = dynamic_cast<KeyringStream*>(stream); ks != nullptr) {
        // A file changed since it was read is left to the fetch, which says so.
        if (ks->fd() >= 0 && !ks->changed_now()) {
          batch.file_mode[slot] = 1;
          batch.file_fd[slot] = ks->fd();
          batch.file_buffer[slot] = {};
          batch.streams.push_back(ks);
        }
      } else if (auto* kf = dynamic_cast<KeyFileSource*>(stream); kf != nullptr) {
        if (kf->regular() && kf->fd() >= 0 && !kf->modified()) {
          batch.file_mode[slot] = 1;
          batch.file_fd[slot] = kf->fd();
          batch.file_buffer[slot] = {};
          batch.streams.push_back(kf);
        }
      } else if (auto* ms = dynamic_cast<MemoryByteSource*>(stream); ms != nullptr) {
        batch.file_mode[slot] = 1;
        batch.file_fd[slot] = -1;
        batch.file_buffer[slot] = ms->bytes();
      }
    }
    in_place = batch.file_mode[slot] == 1;
    if (in_place) {
      ref.fd = batch.file_fd[slot];
      ref.buffer = batch.file_buffer[slot].data();
      ref.buffer_size = batch.file_buffer[slot].size();
      ref.position = loc.position;
    }
  }
  if (!in_place) {
    auto fetched = pool_.fetch(o);
    if (!fetched.ok()) {
      batch.refs.pop_back();
      return false;
    }
    ref.copied = true;
    ref.at = batch.bytes.size();
    ref.size = fetched.value().size();
    batch.bytes.insert(batch.bytes.end(), fetched.value().begin(), fetched.value().end());
  }
  ref.kind = o->kind();
  ref.bad_parse = o->bad_parse();
  if (o->is_key()) {
    const RingKey* k = as_key(o);
    ref.tag = k->is_top_key() ? kTagPublicKey : kTagPublicSubkey;
    ref.limit = kMaxKeyBody;
    ref.algorithm = k->pkalg;
    ref.bits = k->bits;
    ref.created = k->created;
    ref.key_id = k->keyid;
  } else if (o->is_name()) {
    const RingName* n = as_name(o);
    ref.tag = n->attribute() ? kTagUserAttribute : kTagUserId;
    ref.limit = n->attribute() ? kMaxAttributeBody : kMaxNameBody;
    ref.name_octet = n->cert_hash_octet();
    ref.length = n->length;
    ref.crc = n->crc;
  } else if (o->is_sig()) {
    const RingSig* s = as_sig(o);
    ref.tag = kTagSignature;
    ref.limit = kMaxSigBody;
    ref.key_id = s->signer()->keyid;
    ref.algorithm = lookup_pkalg(s->signer()->pkalg);
    ref.created = s->created;
    ref.validity = s->validity;
    ref.type = s->type;
    ref.hashalg = s->hashalg;
    ref.version = s->version;
    ref.extra_len = (s->flags & kRingFlagSigExtraLen) != 0;
  } else {
    batch.refs.pop_back();
    return false;
  }
  *index = static_cast<uint32_t>(batch.refs.size() - 1);
  return true;
}

int SigChecker::prepare(RingSig* sig, VerifyBatch& batch) {
  const HashDesc* desc = hash_by_number(sig->hashalg);
  if (desc == nullptr) return 2;
  // Digests whose states are not kept are left to verify, as is every job whose
  // packets cannot be handed out.
  if (desc->number == 0 || desc->number >= top_.states.size()) return kRedoHere;
  RingObject* parent = sig->parent();
  RingObject* top = parent->is_top_key() ? parent : parent->parent();
  RingKey* signer = sig->signer();
  // A signer a worker found unusable (its key cannot be made) is not read again for each
  // of its signatures: they stay unchecked.
  if (!signers_unusable_.empty() && signers_unusable_.count(signer) != 0) return 2;
  VerifyJob job;
  job.desc = desc;
  job.digest_slot = desc->number;
  job.v4 = sig->version == 4;
  if (top != batch.last_top) {
    batch.last_top = nullptr;
    batch.last_parent = nullptr;
    if (!packet_ref(top, batch, &batch.last_top_ref)) return kRedoHere;
    batch.last_top = top;
  }
  job.top = batch.last_top_ref;
  if (parent != top) {
    if (parent != batch.last_parent) {
      batch.last_parent = nullptr;
      if (!packet_ref(parent, batch, &batch.last_parent_ref)) return kRedoHere;
      batch.last_parent = parent;
    }
    job.parent = batch.last_parent_ref;
  }
  if (signer == top) {
    job.signer = job.top;
  } else {
    if (signer != batch.last_signer) {
      batch.last_signer = nullptr;
      if (!packet_ref(signer, batch, &batch.last_signer_ref)) return kRedoHere;
      batch.last_signer = signer;
    }
    job.signer = batch.last_signer_ref;
  }
  if (!packet_ref(sig, batch, &job.sig)) return kRedoHere;
  batch.jobs.push_back(job);
  return 1;
}

int SigChecker::conclude(RingSig* sig, uint8_t t, bool verified, int rc) {
  if (verified) {
    if (rc < 0) return rc;
    if (rc == 1) t |= kSigTrustChecked | kSigTrustGood;
    if (rc == 0) t |= kSigTrustChecked;
  }
  RingObject* parent = sig->parent();
  // A user ID's approval is forgotten when its certifications are examined anew: on a
  // recheck of all, or when one is verified. A signature that again could not be
  // verified (no such digest, a signer that cannot sign) changes nothing, so it must not
  // take the user's approval at every opening.
  if (parent->is_name() && (parent->trust & kNameTrustApproved) != 0 &&
      (recheck_ || (t & kSigTrustChecked) != 0))
    store_trust(pool_, parent, static_cast<uint8_t>(parent->trust & ~kNameTrustApproved));
  store_trust(pool_, sig, t);
  if (progress_ != nullptr) progress_(arg_, sig);
  return 0;
}

bool SigChecker::collect(VerifyBatch& batch) {
  if (workers_ != nullptr) workers_->wait();
  // A file read in place that changed meanwhile: its packets are fetched again here,
  // where the change is reported.
  for (ByteSource* in : batch.streams) {
    auto* ks = dynamic_cast<KeyringStream*>(in);
    if (ks != nullptr ? ks->changed_now() : in->modified()) return false;
  }
  return true;
}

int SigChecker::apply_batch(VerifyBatch& batch, bool results_hold) {
  int rc = 0;
  const size_t n = batch.entries.size();
  for (size_t i = 0; i < n && rc >= 0; ++i) {
    // The signatures were met a batch ago: their objects are asked for ahead.
    if (i + 8 < n) __builtin_prefetch(batch.entries[i + 8].sig);
    VerifyBatch::Entry& e = batch.entries[i];
    int result = e.rc;
    if (e.job != SIZE_MAX) {
      const VerifyJob& job = batch.jobs[e.job];
      result = results_hold ? job.result : kRedoHere;
      ++job_counts_.handed_out;
      if (result == kRedoHere) ++job_counts_.made_again;
      if (results_hold && job.signer_code != 0) signers_unusable_.emplace(e.sig->signer(), job.signer_code);
    }
    if (e.verified && result == kRedoHere) result = verify(e.sig);
    // A key's expiry comes from its newest good self-signature when asked (trust.h).
    rc = conclude(e.sig, e.trust, e.verified, result);
  }
  batch.clear();
  return rc;
}

int SigChecker::finish() {
  if (filling_ == nullptr) return 0;
  if (workers_ != nullptr) {
    const bool held = collect(*in_flight_);
    const int rc = apply_batch(*in_flight_, held);
    if (rc < 0) return rc;
    run_read_interrupt_check();
    if (filling_->jobs.empty()) return apply_batch(*filling_, true);
    workers_->start(*filling_);
  } else {
    // Never a whole batch: not worth starting the threads.
    VerifyWorkers::run_here(*filling_);
  }
  const bool held = collect(*filling_);
  return apply_batch(*filling_, held);
}

int SigChecker::check(RingSig* sig) {
  uint8_t t = sig->trust;
  // A signature the policy refuses (its digest at its time) is unverified, whatever an
  // earlier check found, as one whose signer is missing.
  if (!signers_->is_member(sig->signer()) ||
      !pool_.context().signature_policy().accepts(sig->hashalg, sig->created)) {
    store_trust(pool_, sig, static_cast<uint8_t>(t & ~kCheckBits));
    return 0;
  }
  if (!recheck_ && (t & kCheckBits) != 0) return 0;
  t = static_cast<uint8_t>(t & ~kCheckBits);
  const bool classic = sig->version == 4 || (sig->flags & kRingFlagSigExtraLen) == 0;
  const bool verifiable = !sig->bad_parse() && !sig->signer()->bad_parse() && classic;
  if (filling_ != nullptr) {
    VerifyBatch& batch = *filling_;
    VerifyBatch::Entry e;
    e.sig = sig;
    e.trust = t;
    e.verified = verifiable;
    if (verifiable) {
      // Before the threads are started (a check of a few signatures), the interrupt is
      // taken between verifications as without them.
      if (workers_ == nullptr && ++verified_ % 16 == 0) run_read_interrupt_check();
      e.rc = prepare(sig, batch);
      if (e.rc == 1) e.job = batch.jobs.size() - 1;
    }
    batch.entries.push_back(e);
    if (batch.jobs.size() < batch_jobs_) return 0;
    // The batch is full. Once the one with the workers is done (no worker busy), the
    // interrupt is checked and this one goes out; the finished one is applied while it
    // runs.
    if (workers_ == nullptr) {
      try {
        workers_ = std::make_unique<VerifyWorkers>(threads_ - 1);
      } catch (const std::system_error&) {
        // No threads to be had: this batch is verified here, as one thread would.
        VerifyWorkers::run_here(batch);
        run_read_interrupt_check();
        return apply_batch(batch, collect(batch));
      }
    }
    const bool held = collect(*in_flight_);
    run_read_interrupt_check();
    std::swap(filling_, in_flight_);
    workers_->start(*in_flight_);
    return apply_batch(*filling_, held);
  }
  RingObject* parent = sig->parent();
  if (verifiable) {
    // Checking a large keyring takes seconds: an interrupt is honoured between
    // verifications (the check has written nothing yet; the run leaves without a commit).
    if (++verified_ % 16 == 0) run_read_interrupt_check();
    const int rc = verify(sig);
    if (rc < 0) return rc;
    if (rc == 1) t |= kSigTrustChecked | kSigTrustGood;
    if (rc == 0) t |= kSigTrustChecked;
  }
  // A user ID's approval is forgotten when its certifications are examined anew: on a
  // recheck of all, or when one is verified. A signature that again could not be
  // verified (no such digest, a signer that cannot sign) changes nothing, so it must not
  // take the user's approval at every opening.
  if (parent->is_name() && (parent->trust & kNameTrustApproved) != 0 &&
      (recheck_ || (t & kSigTrustChecked) != 0))
    store_trust(pool_, parent, static_cast<uint8_t>(parent->trust & ~kNameTrustApproved));
  store_trust(pool_, sig, t);
  if (progress_ != nullptr) progress_(arg_, sig);
  return 0;
}

int SigChecker::check_tree(RingKey* top) {
  int rc = 0;
  walk_tree(top, [&](RingObject* o) {
    if (rc < 0 || !o->is_sig() || !set_->is_member(o)) return;
    rc = check(as_sig(o));
  });
  return rc;
}

}  // namespace trust_detail

// The threads that verify: the setting threads (0: as many as the machine has).
unsigned trust_detail::check_threads(const RingPool& pool) {
  const Env* env = pool.context().env;
  const int32_t wanted = env != nullptr ? env_get_int(env, ENV_THREADS) : 0;
  if (wanted > 0) return static_cast<unsigned>(wanted);
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

namespace {

// The keyring files' identities are looked at once after a check that fetched packets
// back from them, not at every packet fetched (a system call for each of a ring's
// hundreds of thousands of signatures): a file changed since it was read fails the check
// as it would have failed at the fetch that met the change.
class IdentityHold {
 public:
  explicit IdentityHold(RingPool& pool) : pool_(pool) {
    for (int slot = 0; slot < kRingSlots; ++slot) {
      ByteSource* in = stream(slot);
      if (in == nullptr) continue;
      was_[slot] = in->hold_identity(true);
      held_ |= RingMask(1u << slot);
    }
  }
  ~IdentityHold() { (void)release(); }
  IdentityHold(const IdentityHold&) = delete;
  IdentityHold& operator=(const IdentityHold&) = delete;

  /// Ends the hold; 0, or the failure of a file found changed (stored in the pool).
  int release() {
    int rc = 0;
    for (int slot = 0; slot < kRingSlots; ++slot) {
      if ((held_ & (1u << slot)) == 0) continue;
      ByteSource* in = stream(slot);
      if (in == nullptr) continue;
      (void)in->hold_identity(was_[slot]);
      if (was_[slot] || rc < 0) continue;
      const int32_t changed = in->recheck_identity();
      if (changed < 0) rc = pool_.fail(changed, pool_.file(slot), in->tell(), in->system_error());
    }
    held_ = 0;
    return rc;
  }

 private:
  ByteSource* stream(int slot) {
    if (slot == kMemoryFileSlot || (pool_.file_mask() & (1u << slot)) == 0) return nullptr;
    return pool_.file(slot)->stream();
  }
  RingPool& pool_;
  RingMask held_ = 0;
  bool was_[kRingSlots] = {};
};

// Asks for the objects of the signers of top's signatures and the few lines after each,
// where its first children lie (locating a key's packet looks at them): no more than a
// look at the tree's links, which the check reads next anyway.
void prefetch_signers(const RingKey* top) {
  const auto ask = [](const RingObject* sig) {
    const char* signer = reinterpret_cast<const char*>(sig->down);
    if (signer == nullptr) return;
    for (int line = 0; line < 4; ++line) __builtin_prefetch(signer + 64 * line);
  };
  for (const RingObject* c = top->down; c != nullptr; c = c->next) {
    if (c->is_sig()) {
      ask(c);
      continue;
    }
    for (const RingObject* s = c->first_child(); s != nullptr; s = s->next)
      if (s->is_sig()) ask(s);
  }
}

int check_member_trees(RingPool& pool, const RingSet* set, const RingSet* signers, bool recheck,
                       TrustProgress progress, void* arg) {
  if (set == nullptr || signers == nullptr) return pool.fail(OWLERR_BADPARAM);
  IdentityHold hold(pool);
  try {
    trust_detail::SigChecker checker(pool, set, recheck, progress, arg, signers);
    checker.use_workers(trust_detail::check_threads(pool));
    const KeyDbContext& context = pool.context();
    size_t total = 0, done = 0;
    if (context.check_progress != nullptr) {
      for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) total += set->is_member(k) ? 1 : 0;
    }
    // The signers of a key's signatures lie anywhere in memory: those of the key after
    // next are asked for ahead, so that their reads overlap the work on this one.
    RingKey* ahead = pool.keys();
    for (int i = 0; i < 2 && ahead != nullptr; ++i) ahead = as_key(ahead->next);
    for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) {
      if (ahead != nullptr) {
        prefetch_signers(ahead);
        ahead = as_key(ahead->next);
      }
      if (!set->is_member(k)) continue;
      const int rc = checker.check_tree(k);
      if (rc < 0) return pool.fail(rc);
      if (context.check_progress != nullptr) context.check_progress(context.check_progress_arg, ++done, total);
    }
    const int rc = checker.finish();
    if (rc < 0) return pool.fail(rc);
  } catch (const std::bad_alloc&) {
    return pool.fail(OWLERR_NOMEM);
  }
  return hold.release();
}

}  // namespace

int check_signatures(RingPool& pool, const RingSet* set, bool recheck, TrustProgress progress,
                     void* arg) {
  return check_member_trees(pool, set, set, recheck, progress, arg);
}

int check_signatures_of(RingPool& pool, const RingSet* set, const RingSet* signers, bool recheck) {
  return check_member_trees(pool, set, signers, recheck, nullptr, nullptr);
}

}  // namespace owl

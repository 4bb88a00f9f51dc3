// Checking the signatures on keys (RFC 2440 section 5.2.4): each signature is verified
// over the path from its top-level key down to its parent, then its own hashed material.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "env/bounded_read.h"
#include "env/env.h"
#include "env/errors.h"
#include "keydb/byte_source.h"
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
void hash_name(HashContext& h, const RingName* name, std::span<const uint8_t> text, bool v4) {
  if (v4) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    const uint8_t head[5] = {name->cert_hash_octet(), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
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

// One verification as the workers see it: copies only (no pool object is touched off
// the main thread). The signer's public material is copied into each job, and each
// worker makes its own key object from it.
struct VerifyJob {
  const void* signer = nullptr;  // identity only, for a worker's key of the last signer
  uint8_t algorithm = 0;
  uint8_t sig_type = 0;
  const HashDesc* desc = nullptr;
  std::array<uint8_t, 64> digest{};
  size_t digest_size = 0;
  // The signer's public material and the signature's, in the batch's bytes (offsets: the
  // bytes grow while the batch fills).
  size_t key_at = 0, key_size = 0, material_at = 0, material_size = 0;
  int32_t result = 0;  // by the worker: 1 good, 0 bad, 2 not checkable, < 0 a failure
};

// The signatures met since the last batch went out, in order; those needing a
// verification point at their job.
struct VerifyBatch {
  struct Entry {
    RingSig* sig = nullptr;
    uint8_t trust = 0;       // the trust byte before its check bits
    bool verified = false;   // a verification was asked for
    int rc = 0;              // its result when known without the workers
    size_t job = SIZE_MAX;   // index into jobs
  };
  std::vector<Entry> entries;
  std::vector<VerifyJob> jobs;
  std::vector<uint8_t> bytes;  // public material only; kept from batch to batch
  void clear() {
    entries.clear();
    jobs.clear();
    bytes.clear();
  }
};

// A few threads that run the jobs of one batch at a time.
class VerifyWorkers {
 public:
  explicit VerifyWorkers(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop_all();
      throw;
    }
  }
  ~VerifyWorkers() { stop_all(); }
  VerifyWorkers(const VerifyWorkers&) = delete;
  VerifyWorkers& operator=(const VerifyWorkers&) = delete;

  /// Runs jobs on the calling thread (a batch too small to be worth the threads).
  static void run_here(VerifyBatch& batch) {
    OwnKey own;
    for (VerifyJob& job : batch.jobs) {
      try {
        run(job, own, batch.bytes.data());
      } catch (const std::bad_alloc&) {
        job.result = OWLERR_NOMEM;
      }
    }
  }

  void start(VerifyBatch& batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_ = &batch.jobs;
      bytes_ = batch.bytes.data();
      next_ = 0;
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return jobs_ == nullptr || done_ == jobs_->size(); });
    jobs_ = nullptr;
  }

 private:
  // A key object of the worker's own, made from the material of the last signer it met.
  struct OwnKey {
    const void* signer = nullptr;
    std::vector<uint8_t> material;
    std::unique_ptr<PubKey> key;
    int32_t code = 0;
  };

  static void run(VerifyJob& job, OwnKey& own, const uint8_t* bytes) {
    const std::span<const uint8_t> key_material(bytes + job.key_at, job.key_size);
    if (own.signer != job.signer ||
        !std::equal(own.material.begin(), own.material.end(), key_material.begin(), key_material.end())) {
      own.signer = job.signer;
      own.material.assign(key_material.begin(), key_material.end());
      own.key.reset();
      auto made = create_public_key(job.algorithm, key_material);
      own.code = made.ok() ? 0 : made.code();
      if (made.ok()) own.key = std::move(made).value();
    }
    if (own.key == nullptr) {
      job.result = is_key_format_error(own.code) ? 2 : own.code;
      return;
    }
    const int32_t rc = own.key->verify(job.sig_type, std::span<const uint8_t>(bytes + job.material_at, job.material_size),
                                       *job.desc,
                                       std::span<const uint8_t>(job.digest.data(), job.digest_size));
    job.result = rc == OWLERR_NOMEM ? rc : (rc == 1 ? 1 : 0);
  }

  void work() {
    OwnKey own;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (jobs_ != nullptr && generation_ != seen && next_ < jobs_->size()); });
      if (stop_) return;
      std::vector<VerifyJob>& jobs = *jobs_;
      while (next_ < jobs.size()) {
        VerifyJob& job = jobs[next_++];
        const uint8_t* bytes = bytes_;
        lock.unlock();
        try {
          run(job, own, bytes);
        } catch (const std::bad_alloc&) {
          job.result = OWLERR_NOMEM;
        }
        lock.lock();
        if (++done_ == jobs.size()) finished_.notify_all();
      }
      seen = generation_;
    }
  }

  void stop_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<VerifyJob>* jobs_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  size_t next_ = 0, done_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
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
      hash_name(*state, as_name(parent), child_.body, v4);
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
    auto known = signers_seen_.find(signer);
    if (known != signers_seen_.end()) {
      signer_code_ = known->second.code;
    } else {
      auto made = ring_public_key(pool_, signer, KeyUse::sign);
      signer_code_ = made.ok() ? 0 : made.code();
      if (made.ok()) {
        signer_pub_ = std::move(made).value();
      } else if (is_key_format_error(signer_code_)) {
        signers_seen_.emplace(signer, SignerMaterial{signer_code_, 0, {}});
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
  // interrupt (taken between batches) is honoured in time; large enough that waking the
  // threads is a small part of a batch.
  batch_jobs_ = size_t{threads} * 16;
  signer_ = nullptr;
}

int SigChecker::prepare(RingSig* sig, VerifyJob& job, std::vector<uint8_t>& bytes) {
  const HashDesc* desc = hash_by_number(sig->hashalg);
  if (desc == nullptr) return 2;
  RingKey* signer = sig->signer();
  if (signer != signer_) {
    // Each signer's public material is read once: certifications by many signers come
    // in no order, and re-reading a signer's packet would cost more than its share of
    // the verification the threads do.
    auto known = signers_seen_.find(signer);
    if (known != signers_seen_.end()) {
      signer_ = signer;
      signer_code_ = known->second.code;
      signer_algorithm_ = known->second.algorithm;
      signer_known_ = &known->second.material;
    } else {
      signer_known_ = nullptr;
      signer_ = signer;
      signer_material_.clear();
      auto made = ring_public_material(pool_, signer, KeyUse::sign);
      signer_code_ = made.ok() ? 0 : made.code();
      if (made.ok()) {
        signer_algorithm_ = made.value().algorithm;
        signer_material_.assign(made.value().material.begin(), made.value().material.end());
        // A signer whose key cannot be made is known now, once: its signatures are
        // settled as not checkable here, not after their digests were made for a worker
        // that would find the same (at every opening, since they stay unchecked).
        auto key = create_public_key(signer_algorithm_, signer_material_);
        if (!key.ok()) signer_code_ = key.code();
      }
      if ((signer_code_ == 0 || is_key_format_error(signer_code_)) && signers_bytes_ < kSignerCacheBytes) {
        signers_bytes_ += signer_material_.size() + 64;
        signers_seen_.emplace(signer, SignerMaterial{signer_code_, signer_algorithm_, signer_material_});
      }
    }
  }
  if (signer_code_ < 0) {
    const int code = is_key_format_error(signer_code_) ? 0 : signer_code_;
    if (code < 0) signer_ = nullptr;  // try again next time: the failure may pass
    return code < 0 ? code : 2;
  }
  int code = 0;
  const HashContext* path = path_state(sig->parent(), *desc, sig->version == 4, &code);
  if (path == nullptr) return code < 0 ? code : 2;
  auto fetched = pool_.fetch(sig);
  if (!fetched.ok()) return fetched.code();
  const std::span<const uint8_t> body = fetched.value();
  const SigLayout layout = layout_of(body);
  if (!layout.ok) return 0;
  HashContext h(*path);
  const std::span<const uint8_t> digest = signature_digest(h, layout, sig->version);
  const std::vector<uint8_t>& key_material = signer_known_ != nullptr ? *signer_known_ : signer_material_;
  job.signer = signer;
  job.algorithm = signer_algorithm_;
  job.sig_type = sig->type;
  job.desc = desc;
  job.digest_size = std::min(digest.size(), job.digest.size());
  std::copy_n(digest.begin(), job.digest_size, job.digest.begin());
  job.key_at = bytes.size();
  job.key_size = key_material.size();
  bytes.insert(bytes.end(), key_material.begin(), key_material.end());
  job.material_at = bytes.size();
  job.material_size = layout.material.size();
  bytes.insert(bytes.end(), layout.material.begin(), layout.material.end());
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

int SigChecker::apply_batch(VerifyBatch& batch) {
  int rc = 0;
  for (VerifyBatch::Entry& e : batch.entries) {
    if (rc < 0) break;
    int result = e.rc;
    if (e.job != SIZE_MAX) result = batch.jobs[e.job].result;
    // A key's expiry comes from its newest good self-signature when asked (trust.h).
    rc = conclude(e.sig, e.trust, e.verified, result);
  }
  batch.clear();
  return rc;
}

int SigChecker::finish() {
  if (filling_ == nullptr) return 0;
  if (workers_ != nullptr) {
    workers_->wait();
    const int rc = apply_batch(*in_flight_);
    if (rc < 0) return rc;
    run_read_interrupt_check();
    if (!filling_->jobs.empty()) {
      workers_->start(*filling_);
      workers_->wait();
    }
  } else {
    // Never a whole batch: not worth starting the threads.
    VerifyWorkers::run_here(*filling_);
  }
  return apply_batch(*filling_);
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
      VerifyJob job;
      e.rc = prepare(sig, job, batch.bytes);
      if (e.rc < 0) {
        // A failure that ends the check: what came before it is applied first.
        const int before = finish();
        return before < 0 ? before : e.rc;
      }
      if (e.rc == 1) {
        e.job = batch.jobs.size();
        batch.jobs.push_back(std::move(job));
      }
    }
    batch.entries.push_back(e);
    if (batch.jobs.size() < batch_jobs_) return 0;
    // The batch is full: the one with the workers is applied, then this one goes out.
    // No worker is busy while the interrupt is checked.
    if (workers_ == nullptr) {
      try {
        workers_ = std::make_unique<VerifyWorkers>(threads_);
      } catch (const std::system_error&) {
        // No threads to be had: this batch is verified here, as one thread would.
        VerifyWorkers::run_here(batch);
        run_read_interrupt_check();
        return apply_batch(batch);
      }
    }
    workers_->wait();
    int rc = apply_batch(*in_flight_);
    if (rc < 0) return rc;
    run_read_interrupt_check();
    std::swap(filling_, in_flight_);
    workers_->start(*in_flight_);
    return 0;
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
    for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) {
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

// Pieces shared by the signature checker and the trust computation: storing trust bytes,
// the expiry rules, and one checker that verifies signatures with hash states kept per
// level of the path above them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "keydb/ring_pool.h"
#include "keydb/trust.h"

namespace owl::trust_detail {

inline constexpr int64_t kSecondsPerDay = 86400;

/// A trust byte that is never written to a keyring: a key's revocation of itself
/// carries no trust packet, so its byte must not make the keyring look changed.
bool trust_byte_unstored(const RingObject* o);

/// Stores a computed trust byte: marks it valid and, when it differs, changed (and the
/// files that hold the object trust-changed). Returns true when it differed.
bool store_trust(RingPool& pool, RingObject* o, uint8_t value);
/// Marks o's trust byte changed (and its files trust-changed) without making it valid.
void mark_trust_changed(RingPool& pool, RingObject* o);

inline bool sig_checked_good(const RingSig* s) {
  return (s->trust & (kSigTrustChecked | kSigTrustGood)) == (kSigTrustChecked | kSigTrustGood);
}

/// Created before now and at least validity whole days ago (64-bit: no wrap).
inline bool period_over(uint32_t created, uint16_t validity_days, int64_t now) {
  if (validity_days == 0) return false;
  const int64_t start = created;
  return start < now && now - start >= int64_t{validity_days} * kSecondsPerDay;
}
inline bool sig_expired(const RingSig* s, int64_t now) {
  return period_over(s->created, s->validity, now);
}

/// Verifies signatures of set's members, keeping the hash state of the path above each
/// signature per level (one per digest and form) and the signer's public key of the last
/// signature, so neighbouring signatures share them.
struct VerifyJob;
struct VerifyBatch;
class VerifyWorkers;

/// The threads that verify signatures: the setting threads (0: as many as the machine has).
unsigned check_threads(const RingPool& pool);

class SigChecker {
 public:
  /// Checks member signatures of set; signers are looked up in signers (set when null).
  SigChecker(RingPool& pool, const RingSet* set, bool recheck, TrustProgress progress = nullptr,
             void* arg = nullptr, const RingSet* signers = nullptr);

  /// Every member signature of top's tree (top must be a member top-level key).
  [[nodiscard]] int check_tree(RingKey* top);
  /// One signature (a member). 0, or a failure that ends the check.
  [[nodiscard]] int check(RingSig* sig);

  /// From now on verifications are made by `threads` threads (2 or more: the caller's and
  /// threads - 1 workers): check notes them and applies their results in the order it
  /// was called, in batches; finish() applies what is still outstanding. What is stored
  /// and reported is what one thread gives. The workers see only copies: where each
  /// packet lies (a file read at a position, or bytes fetched here) and what it must
  /// still say there, never a pool object, a hash state of another thread or a secret.
  void use_workers(unsigned threads);
  /// Applies every outstanding result (in deferred mode); 0 or the first failure.
  [[nodiscard]] int finish();
  /// Jobs handed to the threads, and those of them made again on the calling thread (a
  /// packet that could not be read there or no longer matched, a failure).
  struct JobCounts {
    size_t handed_out = 0, made_again = 0;
  };
  const JobCounts& job_counts() const { return job_counts_; }
  ~SigChecker();

 private:
  struct Level {
    const RingObject* object = nullptr;
    int code = 0;                        // why its packet could not be re-read
    std::vector<uint8_t> body;           // key body or user ID bytes
    // [digest number][form: 0 old, 1 version 4 user ID header]
    std::array<std::array<std::optional<HashContext>, 2>, 12> states;
  };
  /// Loads the level's object (re-reading its packet when it is another object).
  int enter(Level& level, const RingObject* o);
  /// The hash state over the path down to parent for a digest and form, or nullptr
  /// (with *code set on a failure that ends the check).
  const HashContext* path_state(const RingObject* parent, const HashDesc& desc, bool v4,
                                int* code);
  /// The signer's public key for verifying; nullptr with *code 0 when the key cannot be
  /// used so (the signature stays unchecked), or with *code < 0 to end the check.
  PubKey* signer_key(RingKey* signer, int* code);
  /// Verifies sig's packet against the path: 1 good, 0 bad, 2 not checkable, < 0 fail.
  int verify(RingSig* sig);
  /// Notes sig's verification in the filling batch: 1 when a job is to be run, else
  /// verify's result (a job that cannot be made is verified here when it is applied).
  int prepare(RingSig* sig, VerifyBatch& batch);
  /// A packet reference of the filling batch for o (reused for the objects met last);
  /// false when o's packet cannot be handed out (its verification is made here).
  bool packet_ref(const RingObject* o, VerifyBatch& batch, uint32_t* index);
  /// The part of check after the verification (rc as verify gives it).
  int conclude(RingSig* sig, uint8_t t, bool verified, int rc);
  int apply_batch(VerifyBatch& batch, bool results_hold);
  /// Waits for the batch with the workers; true when its results may be applied (the
  /// files it read in place are unchanged), false when its jobs are to be made here.
  bool collect(VerifyBatch& batch);

  RingPool& pool_;
  const RingSet* set_;
  const RingSet* signers_;
  bool recheck_;
  unsigned verified_ = 0;  // verifications made, for the interrupt check every 16th
  TrustProgress progress_;
  void* arg_;
  Level top_;
  Level child_;
  RingKey* signer_ = nullptr;
  std::unique_ptr<PubKey> signer_pub_;
  int signer_code_ = 0;
  std::vector<uint8_t> sig_body_;
  // Deferred mode.
  std::unique_ptr<VerifyWorkers> workers_;
  std::unique_ptr<VerifyBatch> filling_;    // being prepared
  std::unique_ptr<VerifyBatch> in_flight_;  // with the workers
  size_t batch_jobs_ = 0;                          // jobs per batch
  unsigned threads_ = 0;
  JobCounts job_counts_;
  /// Signers whose key cannot be made (a key-format code), found once.
  std::unordered_map<const RingKey*, int32_t> signers_unusable_;
};

}  // namespace owl::trust_detail

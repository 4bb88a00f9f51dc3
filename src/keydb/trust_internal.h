// Pieces shared by the signature checker and the trust computation: storing trust bytes,
// the expiry rules, and one checker that verifies signatures with hash states kept per
// level of the path above them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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
class SigChecker {
 public:
  /// Checks member signatures of set; signers are looked up in signers (set when null).
  SigChecker(RingPool& pool, const RingSet* set, bool recheck, TrustProgress progress = nullptr,
             void* arg = nullptr, const RingSet* signers = nullptr)
      : pool_(pool), set_(set), signers_(signers != nullptr ? signers : set), recheck_(recheck),
        progress_(progress), arg_(arg) {}

  /// Every member signature of top's tree (top must be a member top-level key).
  [[nodiscard]] int check_tree(RingKey* top);
  /// One signature (a member). 0, or a failure that ends the check.
  [[nodiscard]] int check(RingSig* sig);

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
};

}  // namespace owl::trust_detail

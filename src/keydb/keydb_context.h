// What the key database takes from its caller rather than from process-wide state: the
// settings (an Env), the randomness of operations that are given none of their own, the
// policy that judges signatures, the commit hook, where notices go and how long a
// keyring's lock is waited for. The caller builds
// one and hands it to the ring pool (RingPool::set_context); every database over that
// pool uses it. All members are borrowed and must outlive the pool's use of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace owl {

struct Env;
class RandomPool;
enum class CommitStep : uint8_t;  // keyring_file.h

/// Called at each step of a keyring commit; a negative result makes the commit fail there
/// with that code, as a failed system call would.
using CommitHook = int32_t (*)(void* arg, CommitStep step, size_t count);

/// Messages the keyring files give the user while they work: waiting for another run's
/// lock, a keyring that is damaged or was changed behind our back, a refused commit. The
/// text names the file and says what happened and what was left as it was; level is 0
/// for information, else the negative code the operation returns.
using KeyDbNoticeFn = void (*)(void* arg, int32_t level, std::string_view text);

/// Which signatures count. The standard policy accepts every digest at every time; a
/// SHA-1 cut-off makes SHA-1 signatures created at or after it unverified when the
/// database is checked (as signatures whose signer is missing), so they certify nothing.
class SignaturePolicy {
 public:
  /// Seconds since 1970 from which SHA-1 signatures are weak; 0: never.
  uint32_t sha1_weak_from = 0;

  /// Whether a signature of that digest algorithm (RFC 4880 section 9.4) made at that
  /// time may be verified.
  bool accepts(uint8_t hash_algorithm, uint32_t created) const {
    return !(hash_algorithm == 2 && sha1_weak_from != 0 && created >= sha1_weak_from);
  }
};

struct KeyDbContext {
  /// hashnum (the digest of new signatures), tzfix (hours added to the clock for the
  /// times written into them), version (packet version of new RSA keys), myname (the
  /// default signing key). Null: the defaults of each.
  const Env* env = nullptr;
  /// Randomness for operations not given a source of their own (signatures, new
  /// protection of a secret, key generation, whose need is compared with its estimate).
  /// Null: such operations fail with OWLERR_KEYDB_NEEDMOREBITS.
  RandomPool* random = nullptr;
  /// Null: the standard policy.
  const SignaturePolicy* policy = nullptr;
  /// Seconds since 1970 for expiry and trust and the times of new packets (before tzfix).
  /// Null: the system clock.
  int64_t (*clock)() = nullptr;
  /// The steps of every keyring commit over the pool are told to it (tests make a commit
  /// fail or the process end at a chosen step). Null: none.
  CommitHook commit_hook = nullptr;
  void* commit_hook_arg = nullptr;
  /// Told after each key a long pass over keys has gone through: a signature check, the
  /// reading of a key stream (total 0: not known while reading) and the adding of keys to
  /// a database (done of total keys). The front end shows a progress line. Null: none.
  void (*check_progress)(void* arg, size_t done, size_t total) = nullptr;
  void* check_progress_arg = nullptr;
  /// Where the keyring files' notices go (keydb_notice.h). Null: standard error.
  KeyDbNoticeFn notice = nullptr;
  void* notice_arg = nullptr;
  /// Whether the file names in notices may show valid UTF-8 as it is; false: every byte
  /// outside printable ASCII is shown escaped.
  bool notice_utf8 = false;
  /// How long opening a keyring for writing waits for another run's lock before it fails
  /// with OWLERR_FILE_WRITELOCKED, in milliseconds; 0 or less: not at all.
  int lock_wait_ms = 20000;

  const SignaturePolicy& signature_policy() const {
    static constexpr SignaturePolicy standard{};
    return policy != nullptr ? *policy : standard;
  }
};

}  // namespace owl

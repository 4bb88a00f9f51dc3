// Message digests: constant descriptor records looked up by the number found in packets
// (or by the name used in armor headers), and running digests over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace owl {

/// One message digest algorithm. Contexts hold no interior pointers, so a byte copy of a
/// state is a clone.
struct HashDesc {
  const char* name;            // as in armor "Hash:" headers
  uint8_t number;              // as in packets
  const uint8_t* der_prefix;   // DigestInfo header preceding the digest in RSA blocks
  unsigned der_prefix_length;
  unsigned digest_size;
  unsigned context_size;       // bytes of state of one running digest
  unsigned context_alignment;
  void (*init)(void* state);
  void (*update)(void* state, const uint8_t* bytes, size_t length);
  /// Completes the digest and returns it (digest_size bytes inside the state). The state
  /// is not reset: the digest stays readable until the next update or init.
  const uint8_t* (*final)(void* state);
};

inline constexpr uint8_t kHashMd5 = 1;
inline constexpr uint8_t kHashSha1 = 2;
inline constexpr uint8_t kHashRipemd160 = 3;
inline constexpr uint8_t kHashSha256 = 8;
inline constexpr uint8_t kHashSha384 = 9;
inline constexpr uint8_t kHashSha512 = 10;
inline constexpr uint8_t kHashSha224 = 11;

/// Largest context_size and digest_size of any registered digest.
inline constexpr size_t kMaxHashContextSize = 208;
inline constexpr size_t kMaxHashDigestSize = 64;

extern const HashDesc kMd5Desc;
extern const HashDesc kSha1Desc;
extern const HashDesc kRipemd160Desc;
extern const HashDesc kSha224Desc;
extern const HashDesc kSha256Desc;
extern const HashDesc kSha384Desc;
extern const HashDesc kSha512Desc;

/// The descriptor for a packet's algorithm number (1 to 3, and 8 to 11 for the SHA-2
/// digests of RFC 4880 section 9.4), or null for any other number.
const HashDesc* hash_by_number(unsigned number) noexcept;
/// The descriptor whose name equals `name` exactly (case-sensitive, full length), or null.
const HashDesc* hash_by_name(std::string_view name) noexcept;

/// A running digest: a descriptor plus its state. The state lives inside the object,
/// so a context never fails to be made and copying it clones the digest in progress.
/// The state is wiped when the context is destroyed or overwritten.
class HashContext {
 public:
  /// Starts a digest (runs init). `desc` must be one of the registered descriptors.
  explicit HashContext(const HashDesc& desc) noexcept;
  HashContext(const HashContext& other) noexcept;  // clone: byte copy of the state
  HashContext& operator=(const HashContext& other) noexcept;
  ~HashContext();

  const HashDesc& desc() const noexcept { return *desc_; }

  /// Restarts the digest.
  void init() noexcept { desc_->init(state_); }
  void update(std::span<const uint8_t> bytes) noexcept {
    desc_->update(state_, bytes.data(), bytes.size());
  }
  void update(const void* bytes, size_t length) noexcept {
    desc_->update(state_, static_cast<const uint8_t*>(bytes), length);
  }
  /// Completes the digest. The returned bytes stay valid until the next update, init or
  /// destruction; final does not reset the state.
  std::span<const uint8_t> final() noexcept {
    return {desc_->final(state_), desc_->digest_size};
  }
  /// Copies the state of `source`, which must run the same algorithm.
  void copy_state(const HashContext& source) noexcept;

  /// Raw state bytes (context_size of them).
  std::span<const uint8_t> state() const noexcept { return {state_, desc_->context_size}; }
  /// The state for the crypto library's own kernels that run a digest beside other work.
  void* raw_state() noexcept { return state_; }

 private:
  const HashDesc* desc_;
  alignas(8) uint8_t state_[kMaxHashContextSize];
};

/// Several digests of the same data at once.
using HashList = std::vector<HashContext>;

/// Makes one context per byte of `numbers` that names a registered digest, in order;
/// unknown numbers are skipped. Returns the number of contexts made, OWLERR_BADPARAM for a
/// null `out`, OWLERR_NOMEM when the list cannot be allocated (then `out` is left empty).
[[nodiscard]] int32_t hash_list_create(std::span<const uint8_t> numbers, HashList* out);
/// Destroys the contexts from the last to the first.
void hash_list_destroy(HashList& list) noexcept;
/// The first context of `list` running `desc`, or null.
HashContext* hash_list_find(HashList& list, const HashDesc* desc) noexcept;

/// One-shot digest of `data` into `out` (desc.digest_size bytes).
void hash_bytes(const HashDesc& desc, std::span<const uint8_t> data, uint8_t* out) noexcept;

}  // namespace owl

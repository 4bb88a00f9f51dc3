// Wiping memory: the one place where buffers that held key material, pass phrases,
// session keys or random output are cleared before release.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace owl {

/// Overwrites n bytes at p with zeros in a way the compiler may not elide.
void secure_wipe(void* p, size_t n) noexcept;

inline void secure_wipe(std::span<uint8_t> bytes) noexcept { secure_wipe(bytes.data(), bytes.size()); }

/// Blocks of at least this many bytes get pages of their own (secure_map).
inline constexpr size_t kSecurePagesFrom = 4096;
/// Pages of their own for n bytes: a private mapping, locked in memory where the system
/// allows it (mlock, best effort: a limit on locked memory only leaves it unlocked) and
/// left out of core dumps (MADV_DONTDUMP). nullptr when no memory is left.
void* secure_map(size_t n) noexcept;
/// Returns pages from secure_map (wiped by the caller first).
void secure_unmap(void* p, size_t n) noexcept;

/// Allocator that wipes every block before handing it back, so that growth of a
/// container never leaves an unwiped copy behind. Blocks of a page or more have locked
/// pages of their own that no core dump holds; smaller ones come from the heap (locking
/// them page by page would split the heap's mapping and cost a system call each).
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes >= kSecurePagesFrom) {
      void* p = secure_map(bytes);
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    secure_wipe(p, bytes);
    if (bytes >= kSecurePagesFrom) {
      secure_unmap(p, bytes);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using SecureVector = std::vector<T, WipingAllocator<T>>;
using SecureBytes = SecureVector<uint8_t>;

/// Fixed-size secret buffer on the stack, wiped in its destructor.
template <typename T, size_t N>
struct SecureArray {
  static_assert(std::is_trivially_copyable_v<T>);
  std::array<T, N> data{};

  SecureArray() = default;
  SecureArray(const SecureArray&) = default;
  SecureArray& operator=(const SecureArray&) = default;
  ~SecureArray() { secure_wipe(data.data(), sizeof(T) * N); }

  T& operator[](size_t i) { return data[i]; }
  const T& operator[](size_t i) const { return data[i]; }
  T* begin() { return data.data(); }
  T* end() { return data.data() + N; }
  const T* begin() const { return data.data(); }
  const T* end() const { return data.data() + N; }
  static constexpr size_t size() { return N; }
  std::span<T, N> span() { return std::span<T, N>(data); }
  std::span<const T, N> span() const { return std::span<const T, N>(data); }
};

}  // namespace owl

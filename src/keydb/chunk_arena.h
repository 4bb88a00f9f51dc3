// A chunk arena: many small blocks carved out of a few large chunks, released all at
// once. Blocks are never freed one by one. Every chunk is overwritten with zeros before
// it goes back to the system, so an arena may hold user IDs and packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace owl {

class ChunkArena {
 public:
  /// Called when a chunk cannot be allocated. Returns true when it may have freed
  /// memory (the allocation is then retried), false when there is nothing left to free.
  using PurgeHook = bool (*)(void* arg);

  static constexpr size_t kBaseChunkSize = 1024;

  /// Where an arena stood at mark(); roll_back() returns to it.
  struct Mark {
    void* chunk = nullptr;  // newest chunk at the time
    size_t left = 0;        // bytes left in it
    size_t used_total = 0;
    uint64_t generation = 0;  // releases before the mark
  };

  ChunkArena() = default;
  ~ChunkArena() { release(); }
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  /// A block of size bytes aligned to align (a power of two, at most 16), or nullptr
  /// when memory is exhausted even after the purge hook has had its chances. The block
  /// is not cleared: chunks start zeroed, and a roll-back re-zeroes what it returns.
  void* allocate(size_t size, size_t align = alignof(std::max_align_t));

  /// Typed convenience: room for one T, not constructed.
  template <typename T>
  T* allocate_for() {
    return static_cast<T*>(allocate(sizeof(T), alignof(T)));
  }

  /// Wipes and frees every chunk (frees only, for an arena marked as holding no
  /// secrets). The arena can be used again afterwards.
  void release();
  /// Whether chunks are wiped when they go back to the system (the default). An arena
  /// that only ever holds public data (object links, positions, user IDs) may skip it.
  void set_holds_secrets(bool holds) { holds_secrets_ = holds; }

  /// The current position; blocks allocated later can be given back with roll_back.
  Mark mark() const;
  /// Wipes every byte allocated since m and frees the chunks allocated after it. When
  /// the arena was released after m (a purge, say), everything it holds now came after
  /// m and is released.
  void roll_back(const Mark& m);

  void set_purge_hook(PurgeHook hook, void* arg) {
    purge_ = hook;
    purge_arg_ = arg;
  }

  /// Bytes held in chunks, headers included.
  size_t bytes_held() const { return total_; }
  /// Bytes handed out by allocate() since the last release (padding included).
  size_t bytes_used() const { return used_total_; }
  bool empty() const { return chunks_ == nullptr; }

  /// Test hook: chunk allocations that would raise bytes_held() above limit fail as if
  /// the system were out of memory (0 = no limit).
  void set_limit(size_t limit) { limit_ = limit; }

 private:
  struct Chunk;
  void* new_chunk(size_t size);
  void free_chunk(Chunk* c);

  Chunk* chunks_ = nullptr;  // newest first
  uint8_t* next_ = nullptr;  // next free byte in the newest chunk
  size_t left_ = 0;          // bytes left in the newest chunk
  size_t total_ = 0;
  size_t used_total_ = 0;
  size_t limit_ = 0;
  uint64_t generation_ = 0;
  bool holds_secrets_ = true;
  PurgeHook purge_ = nullptr;
  void* purge_arg_ = nullptr;
};

}  // namespace owl

#include "keydb/chunk_arena.h"

#include <cstdlib>
#include <new>

#include "env/secure_mem.h"

namespace owl {

// A chunk is a header followed by its data; the header is padded to 16 bytes so that
// the data start is aligned for every block alignment the arena accepts.
struct ChunkArena::Chunk {
  Chunk* next;
  size_t size;  // whole chunk, header included
};

namespace {
constexpr size_t kHeader = (sizeof(void*) + sizeof(size_t) + 15) & ~size_t{15};
constexpr size_t kMaxAlign = 16;
}  // namespace

void* ChunkArena::new_chunk(size_t size) {
  if (limit_ != 0 && (size > limit_ || total_ > limit_ - size)) return nullptr;
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  // Chunks start zeroed, so blocks never show what an earlier owner of the memory left.
  secure_wipe(p, size);
  return p;
}

void ChunkArena::free_chunk(Chunk* c) {
  const size_t size = c->size;
  if (holds_secrets_) secure_wipe(c, size);
  std::free(c);
  total_ -= size;
}

void* ChunkArena::allocate(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0 || align > kMaxAlign) return nullptr;
  if (size == 0) size = 1;
  if (chunks_ != nullptr) {
    const size_t pad = (align - (reinterpret_cast<uintptr_t>(next_) & (align - 1))) & (align - 1);
    if (pad <= left_ && size <= left_ - pad) {
      uint8_t* p = next_ + pad;
      next_ = p + size;
      left_ -= pad + size;
      used_total_ += pad + size;
      return p;
    }
  }
  if (size > (SIZE_MAX / 4) - kHeader) return nullptr;
  const size_t need = kHeader + size;
  size_t chunk_size = kBaseChunkSize;
  while (chunk_size < need) chunk_size *= 2;

  void* raw = nullptr;
  for (;;) {
    raw = new_chunk(chunk_size);
    while (raw == nullptr && purge_ != nullptr && purge_(purge_arg_)) {
      raw = new_chunk(chunk_size);
    }
    if (raw != nullptr || chunk_size == need) break;
    chunk_size = chunk_size / 2 < need ? need : chunk_size / 2;
  }
  if (raw == nullptr) return nullptr;

  Chunk* c = static_cast<Chunk*>(raw);
  c->next = chunks_;
  c->size = chunk_size;
  chunks_ = c;
  total_ += chunk_size;
  uint8_t* p = static_cast<uint8_t*>(raw) + kHeader;
  next_ = p + size;
  left_ = chunk_size - need;
  used_total_ += size;
  return p;
}

void ChunkArena::release() {
  ++generation_;
  while (chunks_ != nullptr) {
    Chunk* c = chunks_;
    chunks_ = c->next;
    free_chunk(c);
  }
  next_ = nullptr;
  left_ = 0;
  used_total_ = 0;
}

ChunkArena::Mark ChunkArena::mark() const {
  return Mark{chunks_, left_, used_total_, generation_};
}

void ChunkArena::roll_back(const Mark& m) {
  if (m.generation != generation_) {
    release();
    return;
  }
  while (chunks_ != nullptr && chunks_ != m.chunk) {
    Chunk* c = chunks_;
    chunks_ = c->next;
    free_chunk(c);
  }
  if (chunks_ == nullptr) {
    next_ = nullptr;
    left_ = 0;
    used_total_ = 0;
    return;
  }
  uint8_t* end = reinterpret_cast<uint8_t*>(chunks_) + chunks_->size;
  uint8_t* at_mark = end - m.left;
  // Whatever was handed out of the marked chunk after the mark goes back zeroed (its
  // fill level is not known once a newer chunk took over, so wipe to the chunk's end).
  secure_wipe(at_mark, m.left);
  next_ = at_mark;
  left_ = m.left;
  used_total_ = m.used_total;
}

}  // namespace owl

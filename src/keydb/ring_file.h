// A RingFile is one keyring file (or buffer of key packets) opened into the pool. It is
// a set whose members are the objects the file holds, and it keeps what the pool needs
// to re-read those objects: the stream, and per object the position of its packet
// header (kept by the pool, see RingPool::position). Slot 15 is the memory file, whose
// packets live in memory.
#pragma once

#include <cstdint>

#include "keydb/chunk_arena.h"
#include "keydb/ring_set.h"

namespace owl {

class ByteSource;

/// One problem found while reading a file, in the order found.
struct RingTrouble {
  RingTrouble* next = nullptr;
  RingObject* object = nullptr;  // the object concerned, or nullptr
  int64_t position = 0;          // file position of the packet header concerned
  uint32_t number = 0;  // packet length (oversize), tag byte (unknown), errno (read failure)
  int32_t code = 0;     // OWLERR_TROUBLE_* or OWLERR_KEYIO_*
};

/// One entry of an object's position list when more than one file holds it; allocated
/// from the position arena of the file it belongs to.
struct RingPosEntry {
  RingPosEntry* next = nullptr;
  uint64_t value = 0;  // file position, or for the memory file a RingMemPacket pointer
  uint8_t slot = 0;
};

/// A packet of the memory file: its body lives in the memory file's string arena.
struct RingMemPacket {
  uint32_t length = 0;
  const uint8_t* body = nullptr;
};

inline constexpr uint8_t kRingFileDirty = 0x01;         // should be rewritten
inline constexpr uint8_t kRingFileTrustChanged = 0x02;  // trust bytes differ from the file
/// Reading stopped early (a read failure after the first key): the objects after that
/// point were never seen, so the file must not be rewritten from this read.
inline constexpr uint8_t kRingFileIncomplete = 0x04;
/// Key data being imported (a key file), not a keyring: a secret it holds does not keep
/// the public key out of the public keyring.
inline constexpr uint8_t kRingFileImported = 0x08;

class RingFile : public RingSet {
 public:
  using CloseHook = void (*)(RingFile* file, void* arg);

  int slot() const { return slot_; }
  bool is_memory_file() const { return slot_ == kMemoryFileSlot; }
  /// The stream the packets are read from, or nullptr (memory file, or detached).
  ByteSource* stream() const { return stream_; }
  void set_stream(ByteSource* s) { stream_ = s; }
  /// Runs once when the file is closed, after its bit has been cleared from every
  /// object.
  void set_close_hook(CloseHook hook, void* arg) {
    close_hook_ = hook;
    close_arg_ = arg;
  }

  uint8_t file_flags() const { return file_flags_; }
  void set_file_flags(uint8_t bits) { file_flags_ |= bits; }
  void clear_file_flags(uint8_t bits) { file_flags_ &= static_cast<uint8_t>(~bits); }
  bool dirty() const { return (file_flags_ & kRingFileDirty) != 0; }
  bool trust_changed() const { return (file_flags_ & kRingFileTrustChanged) != 0; }
  bool incomplete() const { return (file_flags_ & kRingFileIncomplete) != 0; }
  bool imported() const { return (file_flags_ & kRingFileImported) != 0; }

  /// Files opened before this one (fetch priority: the earliest-opened file wins).
  RingMask opened_before() const { return opened_before_; }

  /// Appends a trouble record; OWLERR_NOMEM when it cannot be allocated.
  [[nodiscard]] int add_trouble(int32_t code, RingObject* object, int64_t position,
                                uint32_t number);
  const RingTrouble* troubles() const { return troubles_; }
  size_t trouble_count() const { return trouble_count_; }
  /// Drops every trouble record (and the trouble arena).
  void clear_troubles();

  /// Arena for cached user IDs (and, for the memory file, packet bodies).
  ChunkArena& strings() { return strings_; }

 private:
  friend class RingPool;
  RingFile() = default;
  ~RingFile() = default;

  int slot_ = -1;
  ByteSource* stream_ = nullptr;
  CloseHook close_hook_ = nullptr;
  void* close_arg_ = nullptr;
  ChunkArena strings_;
  ChunkArena trouble_arena_;
  RingTrouble* troubles_ = nullptr;
  RingTrouble* troubles_tail_ = nullptr;
  size_t trouble_count_ = 0;
  ChunkArena positions_;
  RingPosEntry* free_positions_ = nullptr;
  RingMask opened_before_ = 0;
  uint8_t file_flags_ = 0;
};

}  // namespace owl

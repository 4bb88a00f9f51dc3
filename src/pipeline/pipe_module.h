// The pipeline module: one streaming stage of a chain. A module receives bytes and
// annotations from the stage in front of it and passes its output to its tail.
//
// Ownership: a chain is owned from its head. Each module owns its tail through a
// std::unique_ptr<PipeModule>; tearing down the head (teardown(), or simply releasing the
// pointer) tears down the tail first and then the module itself, all the way down. The
// record of every module is overwritten with zeros before its memory is returned.
//
// Building: a chain is built from its output end toward its input end through slots. A
// slot (PipeSlot) is the address of a module pointer. Every constructor of a module with a
// tail takes a slot, takes the module currently in it as its tail, stores itself in the
// slot and returns the address of its own tail slot, so that further modules can be
// inserted between it and its tail. On failure it returns nullptr and leaves the slot as
// it was. End modules (no tail) require an empty slot and return the module itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "env/errors.h"

namespace owl {

// Magic numbers of the module kinds. Stored at creation, never checked, useful in a
// debugger and to recognise a module kind from outside.
inline constexpr uint32_t kMagicWriteMemory = 0xFEEDBABE;
inline constexpr uint32_t kMagicDevNull = 0xDE557711;
inline constexpr uint32_t kMagicCopy = 0x0C09430D;
inline constexpr uint32_t kMagicJoin = 0x00112233;
inline constexpr uint32_t kMagicSplit = 0x11223344;
inline constexpr uint32_t kMagicWriteFile = 0xFEEDF11E;
inline constexpr uint32_t kMagicTextFilter = 0x1E81F111;
inline constexpr uint32_t kMagicArmorWrite = 0xA4904F11;
inline constexpr uint32_t kMagicArmorParse = 0x0DEA4304;
inline constexpr uint32_t kMagicAnnotationReader = 0x00F00B0B;
inline constexpr uint32_t kMagicMessageParser = 0xFEEDF00D;
inline constexpr uint32_t kMagicSigHead = 0x519C43C7;
inline constexpr uint32_t kMagicTextHead = 0x519C43C8;
inline constexpr uint32_t kMagicFileHeader = 0x4EADE640;
inline constexpr uint32_t kMagicCipher = 0xC1FEC0DE;
inline constexpr uint32_t kMagicHash = 0x8A5430D1;
inline constexpr uint32_t kMagicAddHeader = 0xADD0B11E;
inline constexpr uint32_t kMagicDeflate = 0x0DEF1A1E;
inline constexpr uint32_t kMagicInflate = 0x01258AEF;

class PipeModule {
 public:
  PipeModule(uint32_t magic, const char* name) noexcept : magic_(magic), name_(name) {}
  /// Teardown: releases the tail first (if the module has one), then the module's state.
  /// Never fails; errors of the tail during teardown are ignored.
  virtual ~PipeModule() = default;
  PipeModule(const PipeModule&) = delete;
  PipeModule& operator=(const PipeModule&) = delete;

  /// Offers bytes; returns how many were accepted (possibly fewer than offered, with or
  /// without an error) and sets error to 0 or a negative OWLERR_* code. The producer keeps
  /// what was not accepted and offers it again later; after an error it stops writing and
  /// passes the error up.
  virtual size_t write(std::span<const uint8_t> bytes, int32_t& error) = 0;

  /// Pushes everything held inside the module downstream, then flushes the tail.
  [[nodiscard]] virtual int32_t flush() = 0;

  /// Passes a control message. origin is the module that created the annotation; a module
  /// that forwards one passes origin on unchanged. Returns an error code, or for the query
  /// annotations the answer. The query annotations ANN_MEM_CAPACITY and ANN_MEM_TOTAL carry
  /// a writable 4-byte integer that the answering module fills in (see annotation_out).
  [[nodiscard]] virtual int32_t annotate(PipeModule* origin, int type,
                                         std::span<const uint8_t> data) = 0;

  /// Promises that exactly `bytes` more bytes will be written; 0 means end of data.
  [[nodiscard]] virtual int32_t sizeAdvise(uint64_t bytes) = 0;

  uint32_t magic() const { return magic_; }
  const char* name() const { return name_; }

  /// Module records are wiped before their memory is returned.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  void set_name(const char* name) { name_ = name; }

 private:
  uint32_t magic_;
  const char* name_;
};

/// The address of a module pointer: the place where the next constructor installs itself.
using PipeSlot = std::unique_ptr<PipeModule>*;

/// Tears down the chain whose head is in `head` (tail first, in order) and empties it.
inline void teardown(std::unique_ptr<PipeModule>& head) noexcept { head.reset(); }

/// The writable bytes behind the data of a query annotation (ANN_MEM_CAPACITY,
/// ANN_MEM_TOTAL). The sender passes a span over an object of its own that it may write to.
inline std::span<uint8_t> annotation_out(std::span<const uint8_t> data) {
  return {const_cast<uint8_t*>(data.data()), data.size()};
}

/// Sends a query annotation that answers through a 4-byte integer. Returns the module's
/// result; `out` holds the answer when the module filled it in.
[[nodiscard]] int32_t annotate_query_u32(PipeModule& module, PipeModule* origin, int type,
                                         uint32_t& out);

/// Offers in a row that a module may take nothing without an error before the stage that
/// waits on it gives up with OWLERR_GENERIC: nothing else runs between the offers, so a
/// pipeline that keeps holding back that long never recovers.
inline constexpr int kMaxStalls = 64;

/// Repeats `step` (an operation that hands held bytes on and returns an error code) until
/// `held()` is 0 or a step fails. Steps that leave `held()` unchanged kMaxStalls times in a
/// row give OWLERR_GENERIC. Used where a flush, an annotation or an advice must not
/// overtake bytes that a module still holds.
template <typename Step, typename Held>
[[nodiscard]] int32_t drain_fully(Step&& step, Held&& held) {
  for (int stalls = 0;;) {
    size_t before = held();
    int32_t e = step();
    if (e != 0) return e;
    size_t after = held();
    if (after == 0) return 0;
    stalls = after == before ? stalls + 1 : 0;
    if (stalls > kMaxStalls) return OWLERR_GENERIC;
  }
}

/// Writes all of `bytes` to `module`, offering the remainder again while it makes progress.
/// Returns the count accepted; `error` receives the first error (or 0). Stops early when
/// the module accepts nothing without reporting an error.
size_t write_all(PipeModule& module, std::span<const uint8_t> bytes, int32_t& error);

/// A module with one tail, owned through tail_. install() is the common part of the slot
/// constructors of such modules.
class FilterModule : public PipeModule {
 public:
  using PipeModule::PipeModule;
  ~FilterModule() override { tail_.reset(); }

  PipeSlot tail_slot() { return &tail_; }

 protected:
  /// Error returned by operations of a module whose tail has not been attached.
  static constexpr int32_t kNoTail = OWLERR_BADPARAM;

  std::unique_ptr<PipeModule> tail_;
};

/// Creates a module of type M with the given arguments and installs it in `slot` in front
/// of the module there. Returns M's tail slot, or nullptr (slot unchanged) when the slot is
/// null or memory runs out.
template <typename M, typename... Args>
PipeSlot install_filter(PipeSlot slot, Args&&... args) noexcept {
  if (slot == nullptr) return nullptr;
  try {
    auto module = std::make_unique<M>(std::forward<Args>(args)...);
    M* raw = module.get();
    raw->tail_slot()->swap(*slot);
    *slot = std::move(module);
    return raw->tail_slot();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

/// Creates an end module of type M (no tail) in the empty `slot`. Returns the module, or
/// nullptr (slot unchanged) when the slot is null or occupied or memory runs out.
template <typename M, typename... Args>
M* install_end(PipeSlot slot, Args&&... args) noexcept {
  if (slot == nullptr || *slot != nullptr) return nullptr;
  try {
    auto module = std::make_unique<M>(std::forward<Args>(args)...);
    M* raw = module.get();
    *slot = std::move(module);
    return raw;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace owl

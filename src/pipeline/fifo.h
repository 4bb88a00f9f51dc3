// Byte fifos for modules that must hold data. A FifoDesc describes one fifo
// implementation; modules take a FifoDesc at construction, and where the caller passes
// null the byte fifo (byte_fifo.h) is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace owl {

/// One fifo: bytes go in at the back and come out at the front, in order.
/// Destroying a fifo discards (and wipes) what it still holds.
class Fifo {
 public:
  virtual ~Fifo() = default;
  /// Copies up to out.size() bytes out of the front; returns the count copied.
  virtual size_t read(std::span<uint8_t> out) = 0;
  /// Appends bytes; returns the count stored (fewer only when memory runs out).
  virtual size_t write(std::span<const uint8_t> bytes) = 0;
  /// The longest contiguous run of readable bytes at the front (empty when the fifo is).
  virtual std::span<const uint8_t> peek() = 0;
  /// Discards n bytes from the front; n is at most the length peek() returned.
  virtual void consume(size_t n) = 0;
  /// Discards everything.
  virtual void clear() = 0;
  /// The number of unread bytes.
  virtual size_t size() const = 0;
};

/// Describes a fifo implementation: its name and how to create one.
struct FifoDesc {
  const char* name;
  /// A new empty fifo, or nullptr when memory runs out.
  std::unique_ptr<Fifo> (*create)();
};

/// The byte fifo ("Byte Fifo").
extern const FifoDesc kByteFifoDesc;

/// `desc`, or the byte fifo when `desc` is null.
inline const FifoDesc& fifo_desc_or_default(const FifoDesc* desc) {
  return desc != nullptr ? *desc : kByteFifoDesc;
}

}  // namespace owl

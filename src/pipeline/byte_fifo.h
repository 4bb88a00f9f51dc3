// The byte fifo: a singly linked list of blocks of 16380 data bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pipeline/fifo.h"

namespace owl {

class ByteFifo final : public Fifo {
 public:
  /// Data bytes per block (a block of 16384 bytes, less its link word).
  static constexpr size_t kBlockData = 16380;

  ByteFifo() = default;
  ~ByteFifo() override;
  ByteFifo(const ByteFifo&) = delete;
  ByteFifo& operator=(const ByteFifo&) = delete;

  size_t read(std::span<uint8_t> out) override;
  size_t write(std::span<const uint8_t> bytes) override;
  std::span<const uint8_t> peek() override;
  void consume(size_t n) override;
  void clear() override;
  size_t size() const override;

  /// The number of blocks currently allocated (0 when empty).
  size_t blocks() const { return blocks_; }

 private:
  struct Block {
    Block* next;
    uint8_t data[kBlockData];
  };

  /// Frees the first block (wiping it) and moves the read position to the next one.
  void pop_block();

  Block* first_ = nullptr;
  Block* last_ = nullptr;
  size_t write_pos_ = 0;  // in last_
  size_t read_pos_ = 0;   // in first_
  size_t blocks_ = 0;
};

}  // namespace owl

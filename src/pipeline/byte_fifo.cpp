/*
 * Keeps bytes in arrival order: writes fill the last block and append another when it is full,
 * while reads take from the first block and free it once it is used up. read() is peek(), a copy
 * and consume() in a loop. No call leaves a block without unread bytes in the list, so an empty
 * peek() means an empty fifo.
 */
#include "pipeline/byte_fifo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "env/secure_mem.h"

namespace owl {

namespace {

std::unique_ptr<Fifo> create_byte_fifo() { return std::unique_ptr<Fifo>(new (std::nothrow) ByteFifo()); }

}  // namespace

const FifoDesc kByteFifoDesc = {"Byte Fifo", &create_byte_fifo};

ByteFifo::~ByteFifo() { clear(); }

void ByteFifo::pop_block() {
  Block* block = first_;
  first_ = block->next;
  if (first_ == nullptr) last_ = nullptr;
  // The block is wiped before it is freed, so next must already have been read from it; callers
  // make sure first_ is not null.
  secure_wipe(block, sizeof(Block));
  delete block;
  --blocks_;
  read_pos_ = 0;
  if (blocks_ == 0) write_pos_ = 0;
}

size_t ByteFifo::write(std::span<const uint8_t> bytes) {
  size_t stored = 0;
  while (stored < bytes.size()) {
    if (last_ == nullptr || write_pos_ == kBlockData) {
      Block* block = new (std::nothrow) Block;
      if (block == nullptr) break;  // out of memory: report what was stored
      block->next = nullptr;
      if (last_ == nullptr) {
        first_ = block;
        read_pos_ = 0;
      } else {
        last_->next = block;
      }
      last_ = block;
      write_pos_ = 0;
      ++blocks_;
    }
    // Writing 20000 bytes to an empty fifo puts 16380 in one block and 3620 in a second, leaving
    // write_pos_ at 3620.
    size_t n = std::min(kBlockData - write_pos_, bytes.size() - stored);
    std::memcpy(last_->data + write_pos_, bytes.data() + stored, n);
    write_pos_ += n;
    stored += n;
  }
  return stored;
}

std::span<const uint8_t> ByteFifo::peek() {
  if (first_ == nullptr) return {};
  size_t end = first_ == last_ ? write_pos_ : kBlockData;
  return {first_->data + read_pos_, end - read_pos_};
}

void ByteFifo::consume(size_t n) {
  while (n > 0 && first_ != nullptr) {
    size_t end = first_ == last_ ? write_pos_ : kBlockData;
    size_t step = std::min(n, end - read_pos_);
    read_pos_ += step;
    n -= step;
    // A block read to its end is freed at once; the last one read empty empties the fifo.
    if (read_pos_ == end) pop_block();
  }
}

size_t ByteFifo::read(std::span<uint8_t> out) {
  size_t copied = 0;
  while (copied < out.size()) {
    std::span<const uint8_t> run = peek();
    if (run.empty()) break;
    size_t n = std::min(run.size(), out.size() - copied);
    std::memcpy(out.data() + copied, run.data(), n);
    consume(n);
    copied += n;
  }
  return copied;
}

void ByteFifo::clear() {
  while (first_ != nullptr) pop_block();
  read_pos_ = 0;
  write_pos_ = 0;
}

size_t ByteFifo::size() const {
  if (blocks_ == 0) return 0;
  // With 3 blocks, read_pos_ 100 and write_pos_ 50 this gives 2 * 16380 - 100 + 50 = 32710.
  return (blocks_ - 1) * kBlockData - read_pos_ + write_pos_;
}

}  // namespace owl

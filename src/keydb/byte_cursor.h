// A bounded cursor over a packet body: every read checks the bytes left first, so no
// parser can step past the end of what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace owl {

class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t left() const { return bytes_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return left() == 0; }
  /// The bytes not read yet.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  /// Takes n bytes, or nothing (and no move) when fewer are left.
  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (n > left()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  std::optional<uint8_t> peek_u8() const {
    if (left() < 1) return std::nullopt;
    return bytes_[pos_];
  }
  std::optional<uint8_t> get_u8() {
    if (left() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<uint16_t> get_u16() {
    if (left() < 2) return std::nullopt;
    uint16_t v = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> get_u32() {
    if (left() < 4) return std::nullopt;
    uint32_t v = (uint32_t{bytes_[pos_]} << 24) | (uint32_t{bytes_[pos_ + 1]} << 16) |
                 (uint32_t{bytes_[pos_ + 2]} << 8) | uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return v;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace owl

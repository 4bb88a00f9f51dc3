/*
 * Frames a stream as one packet without knowing its length in advance. Bytes gather in a one-piece
 * buffer that begins with the packet's fields, and send_piece passes the buffer to the tail behind
 * a length. The caller decides the form of that length: write asks for a partial one when more
 * bytes follow, sizeAdvise(0) for the definite one that closes the packet.
 */
#include "pipeline/literal_packet.h"

#include <algorithm>
#include <cstring>

#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr uint8_t kLiteralHeader = 0xC0 | 11;
constexpr uint8_t kPartialPiece = 0xE0 | 16;  // 2^16 bytes

class LiteralPacket final : public FilterModule {
 public:
  explicit LiteralPacket(std::span<const uint8_t> fields)
      : FilterModule(kMagicAddHeader, "Literal Packet"), piece_(kLiteralPiece) {
    // The fields count towards the first piece: 6 bytes of them leave room for 65530 data bytes.
    std::memcpy(piece_.data(), fields.data(), fields.size());
    held_ = fields.size();
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    size_t taken = 0;
    while (taken < bytes.size()) {
      if (held_ == piece_.size()) {
        // More is coming: the held piece is not the last.
        if ((error = send_piece(true)) != 0) return taken;
      }
      const size_t n = std::min(bytes.size() - taken, piece_.size() - held_);
      std::memcpy(piece_.data() + held_, bytes.data() + taken, n);
      held_ += n;
      taken += n;
    }
    return taken;
  }

  // The held piece stays back, as its length form is open until more data or the end arrives.
  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (!tail_) return kNoTail;
    if (bytes != 0) return 0;
    // The last piece goes out even if no data came; a repeated end only reaches the tail.
    if (!ended_) {
      ended_ = true;
      if (int32_t e = send_piece(false); e != 0) return e;
    }
    return tail_->sizeAdvise(0);
  }

 private:
  int32_t send_piece(bool partial) {
    uint8_t head[7];
    size_t n = 0;
    if (first_) head[n++] = kLiteralHeader;
    first_ = false;
    if (partial) {
      head[n++] = kPartialPiece;
    } else if (held_ < 192) {
      head[n++] = static_cast<uint8_t>(held_);
    } else if (held_ < 8384) {
      // Two-byte form: 1000 held bytes less 192 are 808 = 3 * 256 + 40, so the bytes are 3 + 192 =
      // 195 and 40.
      head[n++] = static_cast<uint8_t>(((held_ - 192) >> 8) + 192);
      head[n++] = static_cast<uint8_t>(held_ - 192);
    } else {
      head[n++] = 0xFF;
      for (int shift = 24; shift >= 0; shift -= 8) head[n++] = static_cast<uint8_t>(held_ >> shift);
    }
    int32_t error = 0;
    if (write_all(*tail_, std::span<const uint8_t>(head, n), error) != n && error == 0) error = OWLERR_GENERIC;
    if (error == 0 && write_all(*tail_, std::span<const uint8_t>(piece_.data(), held_), error) != held_ && error == 0) {
      error = OWLERR_GENERIC;
    }
    held_ = 0;
    return error;
  }

  SecureBytes piece_;  // plaintext: wiped when released
  size_t held_ = 0;
  bool first_ = true;
  bool ended_ = false;
};

}  // namespace

PipeSlot create_literal_packet(PipeSlot slot, std::span<const uint8_t> fields) {
  // The constructor's copy relies on this bound; fields that fill a piece exactly are refused too.
  if (fields.size() >= kLiteralPiece) return nullptr;
  return install_filter<LiteralPacket>(slot, fields);
}

}  // namespace owl

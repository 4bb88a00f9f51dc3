// Packet framing for the message parser: finds the packets of a byte stream (RFC 1991
// and RFC 2440 section 4.2) and hands their headers, body bytes, partial-length fields
// and ends to the router behind it (FrameEvents), which decides what each packet is.
//
// One state machine: kHeader reads a header (old format: 1, 2 or 4 length bytes or
// none for "to the end"; new format: one-, two- or five-byte lengths and partial body
// lengths), kBody passes a piece of the body, kLength reads the length of the next
// partial piece, kLookahead waits for the byte after a document signature, kNonPacket
// and kRest pass everything to the end of the input, kEnded ignores what comes. The
// router moves the framer between packets (restart, look_ahead, end).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace owl {

/// What the framer tells the router. Every call returns 0 or an error that stops the run.
class FrameEvents {
 public:
  virtual ~FrameEvents() = default;
  /// Before a header's first byte: true when the router takes the rest of the input as
  /// one unframed run (the framer then passes it to body()).
  virtual bool takes_rest() = 0;
  /// A byte below 0x80 where a header was expected: non-packet data to the end.
  virtual int32_t non_packet_begins() = 0;
  /// A header is complete (header holds its bytes); the body follows.
  virtual int32_t packet_begins(std::span<const uint8_t> header) = 0;
  /// Bytes of the body (or of the non-packet data or the rest).
  virtual int32_t body(std::span<const uint8_t> bytes) = 0;
  /// The length field in front of a further partial piece.
  virtual int32_t length_field(std::span<const uint8_t> field) = 0;
  /// The body has ended (after its last piece).
  virtual int32_t packet_ends() = 0;
  /// In kLookahead: the byte after a signature, or -1 at the end of the input.
  virtual int32_t after_signature(int next) = 0;
};

class PacketFramer {
 public:
  enum class State { kHeader, kLength, kBody, kLookahead, kNonPacket, kRest, kEnded };
  static constexpr uint64_t kOpenEnded = std::numeric_limits<uint64_t>::max();

  explicit PacketFramer(FrameEvents& events) : events_(events) {}

  /// Runs the states over `in` until it is used and nothing changes.
  [[nodiscard]] int32_t run(std::span<const uint8_t> in);

  State state() const { return state_; }
  /// The tag and format of the packet whose header was read last.
  unsigned tag() const { return tag_; }
  bool new_format() const { return new_format_; }
  /// The current piece is partial: more pieces follow it.
  bool more_pieces() const { return more_pieces_; }
  /// The packet (or the non-packet data) runs to the end of the input.
  bool open_ended() const { return open_ended_; }
  /// Some bytes of a header have been read.
  bool in_header() const { return hdr_len_ != 0; }

  /// Limits an open-ended body to `bytes` more.
  void advise_size(uint64_t bytes) {
    if (state_ == State::kBody && piece_left_ == kOpenEnded) piece_left_ = bytes;
  }
  /// The input has ended: a lookahead no longer waits for a byte.
  void set_eof() { eof_ = true; }

  /// Back to reading a header (unless the input has ended).
  void restart() {
    if (state_ != State::kEnded) state_ = State::kHeader;
    hdr_len_ = 0;
  }
  /// Waits for the next byte and hands it to after_signature().
  void look_ahead() { state_ = State::kLookahead; }
  void end() { state_ = State::kEnded; }

 private:
  int32_t read_header(std::span<const uint8_t> rest, size_t& pos);
  int32_t header_complete();
  int32_t read_length(std::span<const uint8_t> rest, size_t& pos);
  void decode_new_length(std::span<const uint8_t> field);

  FrameEvents& events_;
  State state_ = State::kHeader;
  std::array<uint8_t, 6> hdr_{};
  size_t hdr_len_ = 0;
  size_t hdr_need_ = 0;
  std::array<uint8_t, 5> len_{};
  size_t len_len_ = 0;
  size_t len_need_ = 0;
  bool new_format_ = false;
  unsigned tag_ = 0;
  uint64_t piece_left_ = 0;
  bool more_pieces_ = false;
  bool open_ended_ = false;
  bool eof_ = false;
};

}  // namespace owl

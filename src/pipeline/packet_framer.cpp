/*
 * Cuts a byte stream that arrives in arbitrary chunks into packets and reports each part to the
 * router through FrameEvents. run() dispatches on the state until the chunk is used up, an event
 * returns an error or the state is kEnded. Partly read headers and lengths stay in members, so a
 * field split between two calls resumes where it stopped. The router steers from inside its
 * callbacks by changing the state, which the next turn of the loop obeys.
 */
#include "pipeline/packet_framer.h"

#include <algorithm>

namespace owl {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

int32_t PacketFramer::run(std::span<const uint8_t> in) {
  size_t pos = 0;
  for (;;) {
    int32_t e = 0;
    std::span<const uint8_t> rest = in.subspan(pos);
    switch (state_) {
      case State::kEnded:
        return 0;
      case State::kLookahead:
        if (rest.empty() && !eof_) return 0;
        // The byte is only shown, not consumed, so whichever state the router chooses next reads
        // it again.
        e = events_.after_signature(rest.empty() ? -1 : rest[0]);
        break;
      case State::kHeader:
        if (rest.empty()) return 0;
        e = read_header(rest, pos);
        break;
      case State::kLength:
        if (rest.empty()) return 0;
        e = read_length(rest, pos);
        break;
      case State::kBody: {
        // Tested before the empty-input check, so a packet whose last byte ends the chunk, or
        // whose length is 0, finishes in this same call.
        if (piece_left_ == 0) {
          // The piece is done: the next one's length, or the packet's end.
          if (more_pieces_) {
            state_ = State::kLength;
          } else {
            // The state stays kBody here, so the router has to move the framer on in this call or
            // packet_ends() is raised again.
            e = events_.packet_ends();
          }
          break;
        }
        if (rest.empty()) return 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece_left_, rest.size()));
        // kOpenEnded is a marker, not a count, and must not be decremented.
        if (piece_left_ != kOpenEnded) piece_left_ -= n;
        pos += n;
        e = events_.body(rest.first(n));
        break;
      }
      case State::kNonPacket:
      case State::kRest:
        if (rest.empty()) return 0;
        pos = in.size();
        e = events_.body(rest);
        break;
    }
    if (e != 0) return e;
  }
}

int32_t PacketFramer::read_header(std::span<const uint8_t> rest, size_t& pos) {
  uint8_t b = rest[0];
  if (hdr_len_ == 0) {
    if (events_.takes_rest()) {
      state_ = State::kRest;
      return 0;
    }
    if (b < 0x80) {
      int32_t e = events_.non_packet_begins();
      if (e != 0) return e;
      state_ = State::kNonPacket;
      open_ended_ = true;
      return 0;
    }
    hdr_[hdr_len_++] = b;
    ++pos;
    new_format_ = (b & 0xC0) == 0xC0;
    // For example, 0x99 is old format with tag 6 and length type 1, so the header needs 3 bytes.
    tag_ = new_format_ ? (b & 0x3F) : ((b >> 2) & 0x0F);
    if (!new_format_) {
      unsigned type = b & 3;
      hdr_need_ = type == 3 ? 1 : 1 + (1u << type);
    } else {
      hdr_need_ = 2;
    }
    return hdr_len_ == hdr_need_ ? header_complete() : 0;
  }
  ++pos;
  hdr_[hdr_len_++] = b;
  if (new_format_ && hdr_len_ == 2) {
    if (b >= 192 && b < 224) hdr_need_ = 3;
    else if (b == 255) hdr_need_ = 6;
  }
  return hdr_len_ == hdr_need_ ? header_complete() : 0;
}

// Decodes the length of the header in hdr_ and starts the packet.
int32_t PacketFramer::header_complete() {
  more_pieces_ = false;
  if (!new_format_) {
    switch (hdr_[0] & 3) {
      case 0: piece_left_ = hdr_[1]; break;
      case 1: piece_left_ = (uint64_t{hdr_[1]} << 8) | hdr_[2]; break;
      case 2: piece_left_ = be32(&hdr_[1]); break;
      default: piece_left_ = kOpenEnded; break;
    }
  } else {
    decode_new_length(std::span<const uint8_t>(hdr_.data() + 1, hdr_len_ - 1));
  }
  open_ended_ = piece_left_ == kOpenEnded;
  const size_t length = hdr_len_;
  hdr_len_ = 0;
  // Set before the event so that a state chosen by the router in packet_begins() stands.
  state_ = State::kBody;
  return events_.packet_begins(std::span<const uint8_t>(hdr_.data(), length));
}

// A new-format length field (RFC 2440 section 4.2.2): 192..223 two bytes, 224..254 a
// partial body of 2^(b & 31) bytes, 255 a four-byte length.
void PacketFramer::decode_new_length(std::span<const uint8_t> f) {
  uint8_t b = f[0];
  if (b < 192) {
    piece_left_ = b;
  } else if (b < 224) {
    // For example, 0xC1 0x05 gives 256 + 5 + 192 = 453.
    piece_left_ = ((uint64_t{b} - 192) << 8) + f[1] + 192;
  } else if (b < 255) {
    piece_left_ = uint64_t{1} << (b & 0x1F);
    more_pieces_ = true;
  } else {
    piece_left_ = be32(&f[1]);
  }
}

int32_t PacketFramer::read_length(std::span<const uint8_t> rest, size_t& pos) {
  uint8_t b = rest[0];
  ++pos;
  len_[len_len_++] = b;
  if (len_len_ == 1) {
    len_need_ = b < 192 ? 1 : b < 224 ? 2 : b < 255 ? 1 : 5;
  }
  if (len_len_ < len_need_) return 0;
  std::span<const uint8_t> field(len_.data(), len_len_);
  // The router sees the raw field while more_pieces() still describes the previous piece.
  int32_t e = events_.length_field(field);
  if (e != 0) return e;
  more_pieces_ = false;
  decode_new_length(field);
  len_len_ = 0;
  state_ = State::kBody;
  return 0;
}

}  // namespace owl

/*
 * Puts an OpenPGP packet header in front of the data that passes through a filter module. In the
 * older format, data is held until sizeAdvise gives the total the header must state, unless the
 * length is indeterminate; later writes go straight to the tail, counted against the promised
 * size. In the newer format, data is cut into 4096-byte partial pieces, and sizeAdvise(0) writes
 * the last one with a normal length. Headers and pieces queue in out_ and are drained before later
 * data, so a tail that takes only part of a run loses nothing.
 */
#include "pipeline/add_header.h"

#include <algorithm>
#include <array>
#include <utility>

#include "env/secure_mem.h"
#include "pipeline/annotation.h"

namespace owl {

namespace {

constexpr size_t kPiece = 4096;          // a full partial piece
constexpr uint8_t kPieceLength = 0xEC;   // partial length 2^12
constexpr uint64_t kMaxOldLength = 0xFFFFFFFF;

class AddHeader final : public FilterModule {
 public:
  // The older header has four bits for the type, so types from 16 up get the newer format at any
  // level, and length_type then plays no part.
  AddHeader(int level, const FifoDesc& desc, uint8_t type, int length_type, std::span<const uint8_t> first)
      : FilterModule(kMagicAddHeader, "Add Header Module"),
        out_(desc.create()),
        held_(desc.create()),
        old_format_(level <= 3 && type < 16),
        type_(type),
        length_type_(length_type) {
    if (!out_ || !held_) throw std::bad_alloc();
    if (!old_format_) {
      put(uint8_t(0xC0 + type));
      take_into_piece(first);
    } else if (length_type == 3) {
      // Length type 3 carries no length field, so the header is already complete: type 11 gives
      // 0x80 + 44 + 3 = 0xAF.
      size_known_ = true;
      put(uint8_t(0x80 + 4 * type + 3));
      put(first);
    } else if (held_->write(first) != first.size()) {
      throw std::bad_alloc();
    }
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    if (old_format_ && !size_known_) {
      size_t n = held_->write(bytes);
      if (n < bytes.size()) error = OWLERR_NOMEM;
      return n;
    }
    // Earlier output must leave first. If the tail stalls, the result is 0 bytes without an error,
    // and the caller still owns the bytes it offered.
    if ((error = drain()) != 0 || pending() > 0) return 0;
    return old_format_ ? write_old(bytes, error) : write_new(bytes, error);
  }

  int32_t flush() override {
    if (!tail_) return kNoTail;
    if (old_format_ && !size_known_) return OWLERR_ADDHDR_FLUSH;
    if (!old_format_) {
      if (piece_waiting_) send_full_piece();
      // What is held goes as partial pieces of decreasing powers of two (RFC 2440
      // section 4.2.2.4), so that nothing waits behind the flush.
      size_t offset = 0;
      // The set bits of the count choose the pieces: 300 bytes go as 256, 32, 8 and 4, with length
      // bytes 0xE8, 0xE5, 0xE3 and 0xE2. After a full piece the count is 0 and the loop adds
      // nothing.
      for (int k = 11; k >= 0; --k) {
        size_t size = size_t{1} << k;
        if ((piece_count_ & size) == 0) continue;
        put(uint8_t(0xE0 + k));
        put({piece_.data() + offset, size});
        offset += size;
      }
      clear_piece();
    }
    int32_t e = drain_all();
    return e != 0 ? e : tail_->flush();
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    if (!tail_) return kNoTail;
    if (size_known_ || !old_format_) {
      int32_t e = drain_all();
      if (e != 0) return e;
    }
    int32_t result = tail_->annotate(origin, type, data);
    // Counted only once the tail accepts it, so a refused annotation leaves the depth that
    // sizeAdvise tests unchanged.
    if (result == 0) depth_.count(type);
    return result;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    // Advice inside an open scope is dropped, so a 0 given there does not end this packet.
    if (depth_.open()) return 0;
    if (!tail_) return kNoTail;
    return old_format_ ? advise_old(bytes) : advise_new(bytes);
  }

 private:
  void put(uint8_t byte) { put({&byte, 1}); }
  // A failed write is only noted in error_; the next drain reports it once and clears it.
  void put(std::span<const uint8_t> bytes) {
    if (out_->write(bytes) != bytes.size()) error_ = OWLERR_NOMEM;
  }

  // Held data counts only when the size is known, because until then it may not leave. Bytes in
  // the piece buffer are not included.
  size_t pending() const { return out_->size() + (size_known_ ? held_->size() : 0); }

  /// Hands the queued header and pieces, then (older format) the held data, to the tail.
  int32_t drain() {
    int32_t e = std::exchange(error_, 0);
    if (e != 0) return e;
    for (Fifo* f : {out_.get(), held_.get()}) {
      if (f == held_.get() && !size_known_) break;
      while (f->size() > 0) {
        std::span<const uint8_t> run = f->peek();
        size_t n = std::min(tail_->write(run, e), run.size());
        f->consume(n);
        if (e != 0) return e;
        // The tail takes no more for now; the rest stays queued, and callers see it through
        // pending().
        if (n == 0) return 0;
      }
    }
    return 0;
  }
  int32_t drain_all() {
    return drain_fully([this] { return drain(); }, [this] { return pending(); });
  }

  // ---- older format --------------------------------------------------------------------

  size_t write_old(std::span<const uint8_t> bytes, int32_t& error) {
    std::span<const uint8_t> take = bytes;
    // With 10 bytes remaining and 15 offered, 10 go to the tail and the call returns 10 with
    // OWLERR_SIZEADVISE.
    bool over = promised_ && take.size() > remaining_;
    if (over) take = take.first(static_cast<size_t>(remaining_));
    size_t n = std::min(tail_->write(take, error), take.size());
    if (promised_) remaining_ -= n;
    if (error == 0 && over && n == take.size()) error = OWLERR_SIZEADVISE;
    return n;
  }

  int32_t advise_old(uint64_t bytes) {
    uint64_t held = held_->size();
    if (!size_known_) {
      uint64_t total = bytes + held;
      if (total > kMaxOldLength) return OWLERR_SIZEADVISE;
      // The requested length type is a minimum, widened when the total needs it. Type 6 with 300
      // bytes and length type 0 becomes length type 1: 0x99, then 0x01 0x2C.
      int type = length_type_;
      if (total >= 65536) {
        type = 2;
      } else if (total >= 256 && type == 0) {
        type = 1;
      }
      put(uint8_t(0x80 + 4 * type_ + type));
      for (int i = (1 << type) - 1; i >= 0; --i) put(uint8_t(total >> (8 * i)));
      size_known_ = true;
    }
    // The promise covers what is still to be written; held bytes are written already.
    if (!promised_) {
      promised_ = true;
      remaining_ = bytes;
    } else if (bytes != remaining_) {
      // Repeated advice must match what is still unwritten, since the header cannot be changed any
      // more.
      return OWLERR_SIZEADVISE;
    }
    // The tail also receives the header and held bytes: 100 held and 200 advised make 303 with a
    // three-byte header.
    uint64_t whole = bytes + pending();
    int32_t e = 0;
    if (whole > 0 && (e = tail_->sizeAdvise(whole)) != 0) return e;
    if ((e = drain_all()) != 0) return e;
    return bytes == 0 ? tail_->sizeAdvise(0) : 0;
  }

  // ---- newer format --------------------------------------------------------------------

  void clear_piece() {
    secure_wipe(piece_.data(), piece_count_);
    piece_count_ = 0;
    piece_waiting_ = false;
  }

  void send_full_piece() {
    put(kPieceLength);
    put({piece_.data(), kPiece});
    clear_piece();
  }

  /// Copies into the piece buffer as much as fits; a full piece waits for the next byte.
  size_t take_into_piece(std::span<const uint8_t> bytes) {
    size_t n = std::min(bytes.size(), kPiece - piece_count_);
    std::copy_n(bytes.data(), n, piece_.data() + piece_count_);
    piece_count_ += n;
    if (piece_count_ == kPiece) piece_waiting_ = true;
    if (n < bytes.size()) {
      // Only at creation can more come than one piece holds: queue full pieces now.
      send_full_piece();
      return n + take_into_piece(bytes.subspan(n));
    }
    return n;
  }

  size_t write_new(std::span<const uint8_t> bytes, int32_t& error) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A full piece is sent only when another byte follows, because the last piece must not carry
      // a partial length.
      if (piece_waiting_) {
        send_full_piece();
        if ((error = drain()) != 0 || pending() > 0) return done;
      }
      size_t n = std::min(bytes.size() - done, kPiece - piece_count_);
      std::copy_n(bytes.data() + done, n, piece_.data() + piece_count_);
      piece_count_ += n;
      done += n;
      if (piece_count_ == kPiece) piece_waiting_ = true;
    }
    return done;
  }

  int32_t advise_new(uint64_t bytes) {
    // Partial lengths need no total in advance, so only the end matters here.
    if (bytes != 0) return 0;
    // Keeps a repeated call, such as one after a failed drain, from writing a second final length.
    if (!ended_) {
      ended_ = true;
      // The last piece, a full one included, with a normal length (RFC 2440 section
      // 4.2.2): one byte below 192, else two.
      size_t n = piece_count_;
      if (n < 192) {
        put(uint8_t(n));
      } else {
        // 1000 bytes give 808 = 0x328, so 0xC3 0x28; a full piece of 4096 gives 0xCF 0x40.
        put(uint8_t(((n - 192) >> 8) + 0xC0));
        put(uint8_t((n - 192) & 0xFF));
      }
      put({piece_.data(), n});
      clear_piece();
    }
    int32_t e = drain_all();
    return e != 0 ? e : tail_->sizeAdvise(0);
  }

  std::unique_ptr<Fifo> out_;   // header and pieces ready for the tail
  std::unique_ptr<Fifo> held_;  // older format: the data until the size is known
  bool old_format_;
  uint8_t type_;
  int length_type_;
  bool size_known_ = false;
  bool promised_ = false;
  uint64_t remaining_ = 0;  // bytes the first advice still allows to be written
  bool ended_ = false;
  int32_t error_ = 0;
  ScopeDepth depth_;

  std::array<uint8_t, kPiece> piece_;
  size_t piece_count_ = 0;
  bool piece_waiting_ = false;
};

}  // namespace

PipeSlot create_add_header(PipeSlot slot, int compatibility_level, const FifoDesc* fifo,
                           uint8_t packet_type, int length_type, std::span<const uint8_t> first_data) {
  if (packet_type > 63 || length_type < 0 || length_type > 3) return nullptr;
  return install_filter<AddHeader>(slot, compatibility_level, fifo_desc_or_default(fifo), packet_type,
                                   length_type, first_data);
}

}  // namespace owl

#include "pipeline/armor_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "env/env.h"
#include "env/secure_mem.h"
#include "pipeline/annotation.h"
#include "pipeline/crc24.h"
#include "pipeline/holding_filter.h"
#include "pipeline/join.h"
#include "pipeline/radix64.h"
#include "pipeline/split.h"

namespace owl {

namespace {

constexpr size_t kLineBytes = 48;  // raw bytes per armor line (64 characters)
constexpr size_t kBatch = 16384;   // encoded output collected before it goes to the tail
constexpr size_t kQpMax = 76;      // quoted-printable line, soft break included (RFC 2045)

constexpr std::string_view kVersionLine = "Version: OWL 5.0i\n";
// RFC 2046 boundary "=--": its delimiter line and its closing delimiter line.
constexpr std::string_view kBoundary = "--=--\n";
constexpr std::string_view kClosingBoundary = "\n--=----\n";

constexpr std::string_view kMimeTextHeader =
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n";

// RFC 2015 section 4: the multipart/encrypted body up to the encrypted data.
constexpr std::string_view kMimeEncryptedPreamble =
    "Mime-Version: 1.0\n"
    "Content-Type: multipart/encrypted; boundary=\"=--\";\n"
    "  protocol=\"application/pgp-encrypted\"\n"
    "\n"
    "--=--\n"
    "Content-Type: application/pgp-encrypted\n"
    "\n"
    "Version: 1\n"
    "\n"
    "--=--\n"
    "Content-Type: application/octet-stream\n"
    "\n";

// RFC 2015 section 5: what separates the signed text part from the signature part.
constexpr std::string_view kMimeSignatureLead =
    "\n--=--\n"
    "Content-Type: application/pgp-signature\n"
    "\n";

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

/// An option text cut at its first line end, so that a setting can never start a header
/// line of its own.
std::string header_value(const char* text) {
  if (text == nullptr) return {};
  std::string_view v(text);
  return std::string(v.substr(0, v.find_first_of("\r\n")));
}

class ArmorWriter final : public FilterModule {
 public:
  ArmorWriter(const Env* env, int level, const FifoDesc& desc, unsigned lines_per_part, int mode)
      : FilterModule(kMagicArmorWrite, "ASCII Armor Write Module"),
        in_(desc.create()),
        out_(desc.create()),
        level_(level),
        mode_(mode),
        lines_per_part_(single_part(mode) ? 0 : lines_per_part),
        total_(lines_per_part_ == 0 ? 1 : 0),
        comment_(header_value(env_get_string(env, ENV_COMMENT))) {
    if (!in_ || !out_) throw std::bad_alloc();
    switch (mode) {
      case kArmorSignature:
        type_word_ = "SIGNATURE";
        break;
      case kArmorMessage:
      case kArmorMimeSignature:
        type_word_ = "MESSAGE";
        break;
      case kArmorMimeText:
        emit(kMimeTextHeader);
        break;
      default:
        break;
    }
  }

  ~ArmorWriter() override {
    // Packet bytes (a secret key among them) and their encoding wait here between writes.
    secure_wipe(raw_.data(), raw_.size());
    secure_wipe(held_.data(), held_.size());
    secure_wipe(qp_line_.data(), qp_line_.size());
    secure_wipe(batch_.data(), batch_.size());
  }

  static bool valid_mode(int mode) {
    switch (mode) {
      case kArmorAuto:
      case kArmorClearSigned:
      case kArmorSignature:
      case kArmorMessage:
      case kArmorMimeText:
      case kArmorMimeEncrypted:
      case kArmorMimeSignature:
        return true;
      default:
        return false;
    }
  }

  void set_message_id(RandomSource& random) {
    SecureArray<uint8_t, 24> raw;
    random.get(raw.span(), 0);
    radix64_encode(raw.span(), message_id_.data());
    has_message_id_ = true;
  }

  void set_charset(const char* charset) { charset_ = header_value(charset); }

  /// The clear-signed header: RFC 2440 section 7, with a "Hash:" line unless MD5 alone is
  /// used (the RFC 1991 default that every reader assumes).
  void start_clear_signed(std::span<const uint8_t> hashes) {
    emit("-----BEGIN PGP SIGNED MESSAGE-----\n");
    std::string names;
    for (uint8_t number : hashes) {
      const HashDesc* h = hash_by_number(number);
      if (h == nullptr) continue;
      if (!names.empty()) names += ", ";
      names += h->name;
    }
    bool md5_alone = hashes.size() == 1 && hashes[0] == kHashMd5;
    if (!names.empty() && !md5_alone) {
      emit("Hash: ");
      emit(names);
      emit("\n");
    }
    emit("\n");
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    int32_t e = drain();
    if (e != 0) {
      error = e;
      return 0;
    }
    if (mode_ == kArmorClearSigned) {
      dash_escape(bytes);
    } else if (mode_ == kArmorMimeText) {
      for (uint8_t c : bytes) qp_byte(c);
    } else if (total_ != 0 && in_->size() == 0) {
      encode(bytes);
    } else {
      if (in_->write(bytes) != bytes.size()) {
        error = OWLERR_NOMEM;
        return 0;
      }
      if (total_ != 0) {
        encode_held(SIZE_MAX);
      } else if (level_ > 3) {
        encode_held_parts();
      }
    }
    push_batch();
    error = take_error();
    // Part markers hold back what follows them: hand on as much as the tail takes now.
    if (error == 0) error = drain();
    return bytes.size();
  }

  int32_t flush() override {
    if (!tail_) return kNoTail;
    push_batch();
    int32_t e = take_error();
    if (e == 0) e = drain_all();
    return e != 0 ? e : tail_->flush();
  }

  int32_t annotate(PipeModule*, int type, std::span<const uint8_t>) override {
    depth_.count(type);
    return 0;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (depth_.open()) return 0;
    if (!tail_) return kNoTail;
    if (total_ == 0) count_parts(bytes);
    if (bytes != 0) return 0;
    if (!ended_) {
      ended_ = true;
      finish();
    }
    push_batch();
    int32_t e = take_error();
    if (e == 0) e = drain_all();
    return e != 0 ? e : tail_->sizeAdvise(0);
  }

 private:
  struct Marker {
    uint64_t at;  // offset in the output stream before which the annotation goes
    int type;
    uint32_t part;
  };

  static bool single_part(int mode) {
    return mode == kArmorClearSigned || mode == kArmorMimeText || mode == kArmorMimeEncrypted ||
           mode == kArmorMimeSignature;
  }
  bool mime_armor() const { return mode_ == kArmorMimeEncrypted || mode_ == kArmorMimeSignature; }

  // ---- output queue: batch, then the tail, then the fifo for what the tail left -------

  void emit(std::string_view text) { emit(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  void emit(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (batch_len_ == kBatch) push_batch();
      size_t take = std::min(n, kBatch - batch_len_);
      std::memcpy(batch_.data() + batch_len_, p, take);
      batch_len_ += take;
      p += take;
      n -= take;
    }
  }
  void emit_byte(uint8_t c) {
    if (batch_len_ == kBatch) push_batch();
    batch_[batch_len_++] = c;
  }

  /// Moves the batch on: straight to the tail while nothing is queued ahead of it, else
  /// (and for what the tail does not take) into the output fifo.
  void push_batch() {
    if (batch_len_ == 0) return;
    std::span<const uint8_t> data(batch_.data(), batch_len_);
    if (tail_ && error_ == 0 && out_->size() == 0 && markers_.empty()) {
      int32_t e = 0;
      size_t n = std::min(tail_->write(data, e), data.size());
      sent_ += n;
      data = data.subspan(n);
      if (e != 0) error_ = e;
    }
    if (!data.empty() && out_->write(data) != data.size()) error_ = OWLERR_NOMEM;
    produced_ += batch_len_;
    batch_len_ = 0;
  }

  void emit_marker(int type, uint32_t part) {
    push_batch();
    markers_.push_back({produced_, type, part});
  }

  int32_t take_error() { return std::exchange(error_, 0); }

  /// Hands queued output and part markers to the tail, in order, until it is all gone, the
  /// tail holds back or fails.
  int32_t drain() {
    for (;;) {
      if (!markers_.empty() && markers_.front().at == sent_) {
        const Marker& m = markers_.front();
        uint8_t data[4];
        std::memcpy(data, &m.part, 4);
        std::span<const uint8_t> d = m.type == ANN_ARMORPART_BEGIN ? std::span<const uint8_t>(data, 4)
                                                                   : std::span<const uint8_t>();
        int32_t e = tail_->annotate(this, m.type, d);
        if (e != 0) return e;
        markers_.pop_front();
        continue;
      }
      if (out_->size() == 0) return 0;
      std::span<const uint8_t> run = out_->peek();
      if (!markers_.empty()) run = run.first(std::min<uint64_t>(run.size(), markers_.front().at - sent_));
      int32_t e = 0;
      size_t n = std::min(tail_->write(run, e), run.size());
      out_->consume(n);
      sent_ += n;
      if (e != 0) return e;
      if (n == 0) return 0;
    }
  }

  int32_t drain_all() {
    return drain_fully([this] { return drain(); },
                       [this] { return out_->size() + markers_.size(); });
  }

  // ---- radix-64 armor ------------------------------------------------------------------

  /// Fixes the part count from the bytes still to come: the lines they and the held bytes
  /// make, added to the lines already in the current part.
  void count_parts(uint64_t bytes) {
    uint64_t lines = (bytes + in_->size() + raw_fill_ + kLineBytes - 1) / kLineBytes;
    uint64_t l = lines_per_part_;
    uint64_t total = (lines + lines_in_part_ + l - 1) / l + part_ - 1;
    total_ = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  }

  void encode(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    if (raw_fill_ > 0) {
      size_t take = std::min(n, kLineBytes - raw_fill_);
      std::memcpy(raw_.data() + raw_fill_, p, take);
      raw_fill_ += take;
      p += take;
      n -= take;
      if (raw_fill_ < kLineBytes) return;
      raw_fill_ = 0;
      emit_line(raw_.data(), kLineBytes);
    }
    for (; n >= kLineBytes; n -= kLineBytes, p += kLineBytes) emit_line(p, kLineBytes);
    if (n > 0) {
      std::memcpy(raw_.data(), p, n);
      raw_fill_ = n;
    }
  }

  /// Encodes up to `limit` bytes from the input fifo.
  void encode_held(size_t limit) {
    while (limit > 0 && in_->size() > 0) {
      std::span<const uint8_t> run = in_->peek();
      run = run.first(std::min(run.size(), limit));
      encode(run);
      in_->consume(run.size());
      limit -= run.size();
    }
  }

  /// With the part count unknown: encodes whole parts while the fifo holds more than the
  /// current part needs, so that the last part (which must carry the count) stays behind
  /// until the end of the data is known.
  void encode_held_parts() {
    for (;;) {
      size_t need = (lines_per_part_ - lines_in_part_) * kLineBytes - raw_fill_;
      if (in_->size() <= need) return;
      encode_held(need);
    }
  }

  void emit_line(const uint8_t* p, size_t n) {
    if (!part_open_) open_part(p[0]);
    crc_ = crc24_update(crc_, {p, n});
    if (kBatch - batch_len_ < 65) push_batch();
    size_t k = radix64_encode({p, n}, reinterpret_cast<char*>(batch_.data() + batch_len_));
    batch_[batch_len_ + k] = '\n';
    batch_len_ += k + 1;
    if (++lines_in_part_ == lines_per_part_) close_part();
  }

  /// ", PART nn" and, where the count may be written, "/tt" (RFC 2440 section 6.2).
  void emit_part_suffix() {
    if (total_ == 1) return;
    char text[40];
    bool with_total = total_ != 0 && (level_ <= 3 || part_ == total_);
    int n = with_total ? std::snprintf(text, sizeof text, ", PART %02u/%02u", part_, total_)
                       : std::snprintf(text, sizeof text, ", PART %02u", part_);
    emit(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
  }

  void open_part(uint8_t first_byte) {
    if (type_word_ == nullptr) {
      // The tag of an old-format (bits 5..2) or new-format (bits 5..0) packet header.
      unsigned tag = (first_byte & 0xC0) == 0x80 ? (first_byte >> 2) & 0x0F
                     : (first_byte & 0xC0) == 0xC0 ? first_byte & 0x3F
                                                   : 0;
      type_word_ = tag == 6 ? "PUBLIC KEY BLOCK" : "MESSAGE";
    }
    if (total_ != 1) emit_marker(ANN_ARMORPART_BEGIN, part_);
    if (mode_ == kArmorMimeEncrypted && part_ == 1) emit(kMimeEncryptedPreamble);
    emit("-----BEGIN PGP ");
    emit(type_word_);
    emit_part_suffix();
    emit("-----\n");
    emit(kVersionLine);
    if (has_message_id_) {
      emit("MessageID: ");
      emit(std::string_view(message_id_.data(), message_id_.size()));
      emit("\n");
    }
    if (!comment_.empty()) {
      emit("Comment: ");
      emit(comment_);
      emit("\n");
    }
    if (!charset_.empty()) {
      emit("Charset: ");
      emit(charset_);
      emit("\n");
    }
    emit("\n");
    part_open_ = true;
    lines_in_part_ = 0;
  }

  void close_part() {
    uint8_t crc[3] = {static_cast<uint8_t>(crc_ >> 16), static_cast<uint8_t>(crc_ >> 8),
                      static_cast<uint8_t>(crc_)};
    char line[6] = {'='};
    radix64_encode(crc, line + 1);
    line[5] = '\n';
    emit(reinterpret_cast<const uint8_t*>(line), sizeof line);
    emit("-----END PGP ");
    emit(type_word_);
    emit_part_suffix();
    emit("-----\n");
    if (mime_armor()) emit(kClosingBoundary);
    if (total_ != 1) emit_marker(ANN_ARMORPART_END, part_);
    ++part_;
    part_open_ = false;
    lines_in_part_ = 0;
    crc_ = kCrc24Init;
  }

  void finish() {
    if (mode_ == kArmorClearSigned) {
      release_held();
      if (line_state_ == kAfterCr) emit_byte('\n');
      line_state_ = kLineStart;
      return;
    }
    if (mode_ == kArmorMimeText) {
      qp_finish();
      return;
    }
    encode_held(SIZE_MAX);
    if (raw_fill_ > 0) {
      size_t n = std::exchange(raw_fill_, 0);
      emit_line(raw_.data(), n);
    }
    if (part_open_) close_part();
  }

  // ---- clear-signed text (RFC 2440 section 7.1) ---------------------------------------

  enum LineState : uint8_t { kLineStart, kInLine, kAfterCr };
  static constexpr std::string_view kFrom = "From ";

  void release_held() {
    emit(held_.data(), held_count_);
    held_count_ = 0;
  }

  void dash_escape(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      uint8_t c = bytes[i];
      if (line_state_ == kAfterCr) {
        line_state_ = kLineStart;
        if (c == '\n') {
          emit_byte(c);
          ++i;
          continue;
        }
      }
      if (line_state_ == kLineStart) {
        if (held_count_ == 0 && c == '-') {
          emit("- -");
          line_state_ = kInLine;
          ++i;
          continue;
        }
        if (c == static_cast<uint8_t>(kFrom[held_count_])) {
          held_[held_count_++] = c;
          ++i;
          if (held_count_ == kFrom.size()) {
            held_count_ = 0;
            emit("- From ");
            line_state_ = kInLine;
          }
          continue;
        }
        release_held();
        line_state_ = kInLine;
      }
      // Inside a line: pass everything up to and including the next line end.
      size_t j = i;
      while (j < bytes.size() && bytes[j] != '\n' && bytes[j] != '\r') ++j;
      if (j < bytes.size()) {
        line_state_ = bytes[j] == '\n' ? kLineStart : kAfterCr;
        ++j;
      }
      emit(bytes.data() + i, j - i);
      i = j;
    }
  }

  // ---- quoted-printable (RFC 2045 section 6.7) ----------------------------------------

  void qp_end_line() {
    emit(reinterpret_cast<const uint8_t*>(qp_line_.data()), qp_len_);
    emit_byte('\n');
    qp_len_ = 0;
    qp_last_unit_ = 0;
  }

  /// Ends a full line with a soft break. A line of kQpMax characters gives up its last
  /// character, or its last escape as a whole, to the next line to make room for the "=".
  void qp_soft_break() {
    char moved[3];
    size_t moved_len = 0;
    if (qp_len_ == kQpMax) {
      moved_len = qp_last_unit_;
      qp_len_ -= moved_len;
      std::memcpy(moved, qp_line_.data() + qp_len_, moved_len);
    }
    qp_line_[qp_len_++] = '=';
    qp_end_line();
    std::memcpy(qp_line_.data(), moved, moved_len);
    qp_len_ = moved_len;
    qp_last_unit_ = moved_len;
  }

  void qp_plain(uint8_t c) {
    if (qp_len_ >= kQpMax) qp_soft_break();
    qp_line_[qp_len_++] = static_cast<char>(c);
    qp_last_unit_ = 1;
  }

  void qp_escape(uint8_t c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (qp_len_ > kQpMax - 3) qp_soft_break();
    qp_line_[qp_len_++] = '=';
    qp_line_[qp_len_++] = kHex[c >> 4];
    qp_line_[qp_len_++] = kHex[c & 15];
    qp_last_unit_ = 3;
  }

  /// A blank that turned out not to end its line. After "From" at the start of a line it
  /// is escaped, so that no mail system mistakes the line for a message separator.
  void qp_release_blank() {
    if (!qp_blank_held_) return;
    qp_blank_held_ = false;
    if (qp_blank_ == ' ' && qp_len_ == 4 && std::memcmp(qp_line_.data(), "From", 4) == 0) {
      qp_escape(qp_blank_);
    } else {
      qp_plain(qp_blank_);
    }
  }

  void qp_byte(uint8_t c) {
    if (qp_after_cr_) {
      qp_after_cr_ = false;
      if (c == '\n') return;  // CR LF: one line end
    }
    if (c == '\r' || c == '\n') {
      // A blank at the end of a line would be lost in transport: it goes escaped.
      if (qp_blank_held_) {
        qp_blank_held_ = false;
        qp_escape(qp_blank_);
      }
      qp_end_line();
      qp_after_cr_ = c == '\r';
      return;
    }
    qp_release_blank();
    if (is_blank(c)) {
      qp_blank_held_ = true;
      qp_blank_ = c;
    } else if (c >= 0x20 && c <= 0x7E && c != '=') {
      qp_plain(c);
    } else {
      qp_escape(c);
    }
  }

  void qp_finish() {
    if (qp_blank_held_) {
      qp_blank_held_ = false;
      qp_escape(qp_blank_);
    }
    emit(reinterpret_cast<const uint8_t*>(qp_line_.data()), qp_len_);
    qp_len_ = 0;
  }

  std::unique_ptr<Fifo> in_;   // binary data waiting to be encoded
  std::unique_ptr<Fifo> out_;  // encoded output the tail has not taken yet
  std::deque<Marker> markers_;
  uint64_t produced_ = 0;  // bytes moved out of the batch so far
  uint64_t sent_ = 0;      // bytes the tail has accepted so far
  int32_t error_ = 0;      // a tail error met while encoding, reported by the operation

  int level_;
  int mode_;
  unsigned lines_per_part_;
  unsigned lines_in_part_ = 0;
  uint32_t part_ = 1;
  uint32_t total_;  // 0 while unknown
  uint32_t crc_ = kCrc24Init;
  bool part_open_ = false;
  bool ended_ = false;
  ScopeDepth depth_;

  const char* type_word_ = nullptr;
  std::string comment_;
  std::string charset_;
  std::array<char, 32> message_id_{};
  bool has_message_id_ = false;

  std::array<uint8_t, kLineBytes> raw_{};
  size_t raw_fill_ = 0;

  LineState line_state_ = kLineStart;
  std::array<uint8_t, 5> held_{};
  size_t held_count_ = 0;

  std::array<char, kQpMax + 4> qp_line_{};
  size_t qp_len_ = 0;
  size_t qp_last_unit_ = 0;
  bool qp_blank_held_ = false;
  uint8_t qp_blank_ = 0;
  bool qp_after_cr_ = false;

  size_t batch_len_ = 0;
  std::array<uint8_t, kBatch> batch_;
};

/// Sends a fixed text ahead of everything else that passes through it: the multipart
/// header in front of the signed text part, which the signing pipeline must not see.
class LeadIn final : public HoldingFilter {
 public:
  explicit LeadIn(std::string text) : HoldingFilter(kMagicCopy, "Copy Module"), text_(std::move(text)) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = send();
    if (error != 0 || pos_ < text_.size()) return 0;
    return tail_->write(bytes, error);
  }
  int32_t sizeAdvise(uint64_t bytes) override {
    int32_t e = drain_held();
    return e != 0 ? e : tail_->sizeAdvise(bytes);
  }

 private:
  int32_t send() {
    if (!tail_) return kNoTail;
    if (pos_ == text_.size()) return 0;
    int32_t e = 0;
    pos_ += write_all(*tail_, {reinterpret_cast<const uint8_t*>(text_.data()) + pos_, text_.size() - pos_}, e);
    return e;
  }
  int32_t drain_held() override {
    return drain_fully([this] { return send(); }, [this] { return text_.size() - pos_; });
  }

  std::string text_;
  size_t pos_ = 0;
};

/// Creates the writer, or nullptr; `configure` runs on it before it is installed.
template <typename Configure>
PipeSlot install_writer(PipeSlot slot, const Env* env, int level, const FifoDesc* fifo,
                        RandomSource* random, unsigned lines_per_part, int mode, Configure&& configure) {
  if (slot == nullptr || !ArmorWriter::valid_mode(mode)) return nullptr;
  try {
    auto writer = std::make_unique<ArmorWriter>(env, level, fifo_desc_or_default(fifo), lines_per_part, mode);
    if (random != nullptr) writer->set_message_id(*random);
    configure(*writer);
    ArmorWriter* raw = writer.get();
    raw->tail_slot()->swap(*slot);
    *slot = std::move(writer);
    return raw->tail_slot();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

/// The multipart/signed header of RFC 2015 section 5, up to the first boundary.
std::string mime_signed_header(std::span<const uint8_t> hashes) {
  std::string micalg;
  for (uint8_t number : hashes) {
    const HashDesc* h = hash_by_number(number);
    if (h == nullptr) continue;
    micalg += " micalg=pgp-";
    for (const char* p = h->name; *p != '\0'; ++p) {
      micalg += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    }
    micalg += ';';
  }
  if (micalg.empty()) micalg = " micalg=pgp-md5";
  std::string header =
      "Mime-Version: 1.0\n"
      "Content-Type: multipart/signed; boundary=\"=--\";\n"
      "  protocol=\"application/pgp-signature\";";
  header += micalg;
  header += "\n\n";
  header += kBoundary;
  return header;
}

bool write_text(PipeModule& module, std::string_view text) {
  int32_t e = 0;
  size_t n = write_all(module, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, e);
  return e == 0 && n == text.size();
}

}  // namespace

PipeSlot create_armor_writer(PipeSlot slot, const Env* env, int compatibility_level,
                             const FifoDesc* fifo, RandomSource* random, unsigned lines_per_part,
                             int mode, std::span<const uint8_t> hashes) {
  return install_writer(slot, env, compatibility_level, fifo, random, lines_per_part, mode,
                        [&](ArmorWriter& w) {
                          if (mode == kArmorClearSigned) w.start_clear_signed(hashes);
                        });
}

PipeSlot create_armor_output(PipeSlot slot, const Env* env, const FifoDesc* fifo,
                             RandomSource* random, int compatibility_level, int kind) {
  int32_t lines = env_get_int(env, ENV_ARMORLINES);
  unsigned lines_per_part = lines > 0 ? static_cast<unsigned>(lines) : 0;
  int mode;
  switch (kind) {
    case 0:
      mode = kArmorAuto;
      if (env_get_int(env, ENV_OWL_MIME) != 0) {
        mode = kArmorMimeEncrypted;
        random = nullptr;
      }
      break;
    case 1:
      mode = kArmorSignature;
      break;
    case 2:
      mode = kArmorMessage;
      break;
    default:
      return nullptr;
  }
  return create_armor_writer(slot, env, compatibility_level, fifo, random, lines_per_part, mode);
}

PipeSlot create_clearsigned_output(std::unique_ptr<PipeModule>& text_head,
                                   std::unique_ptr<PipeModule>& signature_head, const Env* env,
                                   const FifoDesc* fifo, int compatibility_level,
                                   std::span<const uint8_t> hashes) {
  if (text_head || signature_head) return nullptr;
  std::unique_ptr<PipeModule> text;
  PipeSlot output = create_join(&text, fifo);
  if (output == nullptr) return nullptr;
  std::unique_ptr<PipeModule> signature = join_append(*text);
  // The line end that separates the text from the signature armor; RFC 2440 section 7
  // leaves it out of the signed text.
  if (!signature || !write_text(*signature, "\n")) return nullptr;
  if (create_armor_writer(&text, env, compatibility_level, fifo, nullptr, 0, kArmorClearSigned, hashes) == nullptr) {
    return nullptr;
  }
  if (install_writer(&signature, env, compatibility_level, fifo, nullptr, 0, kArmorSignature,
                     [&](ArmorWriter& w) { w.set_charset(env_get_string(env, ENV_CHARSET)); }) == nullptr) {
    return nullptr;
  }
  text_head = std::move(text);
  signature_head = std::move(signature);
  return output;
}

PipeSlot create_mime_signed_output(PipeSlot slot, std::unique_ptr<PipeModule>& signature_head,
                                   const Env* env, const FifoDesc* fifo, int compatibility_level,
                                   std::span<const uint8_t> hashes) {
  if (slot == nullptr || !*slot || signature_head) return nullptr;
  std::unique_ptr<PipeModule> text;
  PipeSlot output = create_join(&text, fifo);
  if (output == nullptr) return nullptr;
  PipeModule* first_input = text.get();
  std::unique_ptr<PipeModule> signature = join_append(*first_input);
  if (!signature || !write_text(*signature, kMimeSignatureLead)) return nullptr;
  try {
    if (install_filter<LeadIn>(&text, mime_signed_header(hashes)) == nullptr) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (create_split(&text) == nullptr) return nullptr;
  PipeSlot signing = split_add_output(*text);
  if (signing == nullptr) return nullptr;
  if (create_armor_writer(&text, env, compatibility_level, fifo, nullptr, 0, kArmorMimeText) == nullptr) {
    return nullptr;
  }
  if (create_armor_writer(&signature, env, compatibility_level, fifo, nullptr, 0, kArmorMimeSignature) == nullptr) {
    return nullptr;
  }
  // Nothing can fail from here on: the signing pipeline moves behind the split.
  *signing = std::move(*slot);
  *slot = std::move(text);
  signature_head = std::move(signature);
  return output;
}

}  // namespace owl

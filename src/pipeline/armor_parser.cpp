#include "pipeline/armor_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "pipeline/annotation.h"
#include "pipeline/annotation_reader.h"
#include "pipeline/clearsig_verify.h"
#include "pipeline/crc24.h"
#include "pipeline/forward_module.h"
#include "pipeline/message_parser.h"
#include "pipeline/radix64.h"

namespace owl {

namespace {

constexpr std::string_view kHeaderPrefix = "-----BEGIN PGP ";
constexpr std::string_view kSignedMessage = "SIGNED MESSAGE-----";
constexpr std::string_view kSignatureLine = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view kTailPrefix = "-----END PGP ";
constexpr size_t kMaxBodyLine = 76;     // characters of a body line, at most (RFC 4880 section 6.3)
constexpr size_t kMaxLineBytes = 57;    // decoded bytes of a body line, at most
constexpr size_t kMaxMessageId = 255;
constexpr size_t kMaxCommandPayload = 4096;
constexpr unsigned kMaxPart = 999;

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(static_cast<uint8_t>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lines of armor may carry key material: every copy of one lives in wiping storage.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/// Removes everything between "<" and ">" (HTML tags), the brackets included.
SecureString strip_tags(std::string_view s) {
  SecureString out;
  out.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

/// Reads a decimal number of 1 to 3 digits at s[pos]; advances pos. -1 when none.
int read_number(std::string_view s, size_t& pos) {
  size_t start = pos;
  int v = 0;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < 3) v = v * 10 + (s[pos++] - '0');
  if (pos == start || (pos < s.size() && is_digit(s[pos]))) return -1;
  return v;
}

/// The packet-data test: an old-format header byte that starts a marker packet, a
/// one-pass signature or a packet of a message tag.
bool is_packet_data(std::span<const uint8_t> line) {
  if (line.empty() || line[0] < 0x80 || line[0] > 0xBF) return false;
  unsigned tag = (line[0] >> 2) & 0x0F;
  if (tag == 10 && (line[0] & 3) == 0 && line.size() >= 2 && line[1] == 3) return true;
  switch (tag) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 11: case 14:
      return true;
    case 4:
      // A one-pass signature with its one-byte length, as an uncompressed signed message
      // starts (0x90 starts no text: a C1 control, a UTF-8 continuation byte).
      return line[0] == 0x90;
    default:
      return false;
  }
}

struct PartRecord {
  unsigned number = 0;
  std::unique_ptr<Fifo> held;  // decoded bytes waiting for the parts in front of this one
  bool finished = false;
};

struct MessageRecord {
  std::string id;
  unsigned count = 0;  // 0 while unknown
  uint32_t number = 0;
  bool opened = false;
  bool clear_signed = false;
  // The message's chain: a message parser whose output goes to the armor parser's tail.
  // It receives the parts in part-number order; a part's bytes are held until every part
  // in front of it has been delivered and the message is open.
  std::unique_ptr<PipeModule> head;
  std::vector<PartRecord> parts;  // parts[i].number == i + 1
  size_t delivered = 0;           // parts delivered whole, in order
  std::unique_ptr<ClearsignVerifier> verifier;
};

enum class State {
  kSeek,         // looking for a block
  kHeaders,      // armor header lines
  kBody,         // radix-64 lines
  kTrailer,      // the line after the checksum
  kClearHeaders, // header lines of clear-signed text
  kClearText,    // clear-signed text lines
  kBinary,       // raw packet data to the end
};

class ArmorParser final : public FilterModule {
 public:
  ArmorParser(const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks, UiContext* ctx)
      : FilterModule(kMagicArmorParse, "Ascii Armor Parser Module"),
        env_(env),
        fifo_desc_(fifo),
        callbacks_(callbacks),
        ctx_(ctx) {
    const FifoDesc& desc = fifo_desc_or_default(fifo);
    held_text_ = desc.create();
    commands_ = desc.create();
    if (!held_text_ || !commands_) throw std::bad_alloc();
  }

  ~ArmorParser() override {
    messages_.clear();
    tail_.reset();
    secure_wipe(std::span<uint8_t>(line_.data(), line_.size()));
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = tail_ ? consume(bytes) : kNoTail;
    return error == 0 ? bytes.size() : 0;
  }

  int32_t flush() override {
    if (!tail_) return kNoTail;
    return tail_->flush();
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    if (!tail_) return kNoTail;
    switch (type) {
      case ANN_ARMOR_QUERY_CREATED:
        return static_cast<int32_t>(created_);
      case ANN_ARMOR_QUERY_HELD:
        return static_cast<int32_t>(messages_.size());
      case ANN_ARMOR_QUERY_OPENED:
        for (auto& m : messages_)
          if (m->opened) return static_cast<int32_t>(m->number);
        return 0;
      case ANN_ARMOR_QUERY_PARTCOUNT: {
        MessageRecord* m = data.size() >= 4 ? by_number(read_u32(data.data())) : nullptr;
        return m != nullptr ? static_cast<int32_t>(m->count) : 0;
      }
      case ANN_ARMOR_QUERY_PART:
        return query_part(data);
      default:
        break;
    }
    int32_t e = 0;
    if (ann_is_end(type) && pending_end_ != 0 && upstream_.depth() == pending_depth_ && pending_depth_ > 0) {
      e = send_pending_end();
      if (e != 0) return e;
    }
    e = send(origin, type, data);
    if (e == 0) upstream_.count(type);
    return e;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (!tail_) return kNoTail;
    if (bytes != 0) return 0;
    int32_t e = end_of_input();
    if (e != 0) return e;
    if (upstream_.open()) return 0;
    if (!messages_.empty()) return OWLERR_PARSEASC_INCOMPLETE;
    e = send_pending_end();
    if (e != 0) return e;
    return tail_->sizeAdvise(0);
  }

 private:
  static uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // ---- lines ----------------------------------------------------------------------------------

  /// Cuts the input into lines at LF, CR or CR LF, or after kArmorLineMax bytes.
  int32_t consume(std::span<const uint8_t> in) {
    size_t pos = 0;
    while (pos < in.size()) {
      if (state_ == State::kBinary) {
        int32_t e = binary(in.subspan(pos));
        return e;
      }
      if (cr_pending_) {
        // A CR ended the last write: a LF now belongs to the same line end.
        cr_pending_ = false;
        if (in[pos] == '\n') {
          line_[line_len_++] = '\n';
          ++pos;
        }
        int32_t e = line_done(true);
        if (e != 0) return e;
        continue;
      }
      const uint8_t* start = in.data() + pos;
      size_t avail = std::min(kArmorLineMax - line_len_, in.size() - pos);
      size_t n = 0;
      while (n < avail && start[n] != '\n' && start[n] != '\r') ++n;
      std::memcpy(line_.data() + line_len_, start, n);
      line_len_ += n;
      pos += n;
      if (pos == in.size()) return 0;  // a full line waits for the next byte: it may end it
      if (in[pos] == '\n' || in[pos] == '\r') {
        uint8_t c = in[pos++];
        line_[line_len_++] = c;
        if (c == '\r') {
          if (pos == in.size()) {
            cr_pending_ = true;
            return 0;
          }
          if (in[pos] == '\n') line_[line_len_++] = in[pos++];
        }
        int32_t e = line_done(true);
        if (e != 0) return e;
      } else {
        // kArmorLineMax bytes and no line end: the line goes on in another piece.
        int32_t e = line_done(false);
        if (e != 0) return e;
      }
    }
    return 0;
  }

  /// A line is complete (ended: it has its line end; otherwise it was cut).
  int32_t line_done(bool ended) {
    std::span<const uint8_t> raw(line_.data(), line_len_);
    bool continued = piece_continues_;
    piece_continues_ = !ended;
    int32_t e = replay();
    if (e == 0) e = line(raw, continued);
    line_len_ = 0;
    return e;
  }

  int32_t end_of_input() {
    int32_t e = 0;
    if (cr_pending_) {
      cr_pending_ = false;
      e = line_done(true);
    } else if (line_len_ > 0) {
      e = line_done(true);
    }
    if (e != 0) return e;
    switch (state_) {
      case State::kHeaders:
      case State::kBody:
      case State::kTrailer:
        e = finish_part(part_msg_, part_no_);
        state_ = State::kSeek;
        break;
      case State::kClearHeaders:
        e = clear_headers_as_text();
        break;
      case State::kClearText:
        e = clear_text_end_without_signature();
        break;
      case State::kBinary:
        e = finish_part(part_msg_, part_no_);
        if (e == 0) e = send(this, ANN_BINARY_END, {});
        state_ = State::kSeek;
        break;
      case State::kSeek:
        break;
    }
    if (e == 0) e = replay();
    return e;
  }

  // ---- one line ---------------------------------------------------------------------------------

  int32_t line(std::span<const uint8_t> raw, bool continued) {
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    // Double-spaced input: the line end directly after each line ended by LF is
    // swallowed (so an empty line comes as two), until a line comes where that empty
    // line should be.
    if (double_spaced_ && swallow_next_) {
      swallow_next_ = false;
      if (trim_right(text).empty() && !continued) return 0;
      double_spaced_ = false;
    }
    if (double_spaced_ && !raw.empty() && raw.back() == '\n') swallow_next_ = true;

    switch (state_) {
      case State::kSeek:
        return seek_line(raw, text, continued);
      case State::kHeaders:
        return header_line(raw, text);
      case State::kBody:
        return body_line(raw, text);
      case State::kTrailer: {
        // The tail line after the checksum. Any other line (a tail line lost in a mail)
        // is looked at afresh once the part is finished: it may begin the next block.
        state_ = State::kSeek;
        bool tail = !continued && armor_view(text).substr(0, kTailPrefix.size()) == kTailPrefix;
        int32_t e = finish_part(part_msg_, part_no_);
        if (e != 0 || tail) return e;
        return seek_line(raw, text, continued);
      }
      case State::kClearHeaders:
        return clear_header_line(raw, text);
      case State::kClearText:
        return clear_text_line(raw, text, continued);
      case State::kBinary:
        return 0;
    }
    return 0;
  }

  /// The view of a line that armor lines are compared with: without HTML tags when the
  /// block's header line carried them, without trailing white space.
  std::string_view armor_view(std::string_view text) {
    std::string_view t = trim_right(text);
    if (!html_) return t;
    view_ = strip_tags(t);
    return view_;
  }

  int32_t seek_line(std::span<const uint8_t> raw, std::string_view text, bool continued) {
    if (!continued && text.size() > kHeaderPrefix.size()) {
      bool tagged = text.find('<') != std::string_view::npos;
      SecureString view = tagged ? strip_tags(trim_right(text)) : SecureString(trim_right(text));
      if (view.size() > kHeaderPrefix.size() && view.compare(0, kHeaderPrefix.size(), kHeaderPrefix) == 0) {
        int32_t handled = armor_header_line(raw, view, tagged);
        if (handled != 1) return handled;
      }
    }
    if (pending_end_ == 0 && !seen_text_ && !continued && is_packet_data(raw)) {
      return start_binary(raw);
    }
    return text_line(raw);
  }

  /// Examines an armor header line. Returns 1 when it is not one (the line is text), 0
  /// when a block begins, or an error.
  int32_t armor_header_line(std::span<const uint8_t> raw, std::string_view view, bool tagged) {
    std::string_view rest = view.substr(kHeaderPrefix.size());
    if (rest == kSignedMessage) return start_clear_signed(raw, tagged);
    size_t pos = 0;
    while (pos < rest.size() && (is_alpha(rest[pos]) || is_digit(rest[pos]) || rest[pos] == ' ')) ++pos;
    unsigned part = 1;
    unsigned count = 1;
    std::string_view tail = rest.substr(pos);
    if (tail.substr(0, 7) == ", PART ") {
      size_t p = 7;
      int n = read_number(tail, p);
      if (n < 0) return 1;
      part = static_cast<unsigned>(n);
      count = 0;
      if (p < tail.size() && tail[p] == '/') {
        ++p;
        int c = read_number(tail, p);
        if (c < 2) return 1;
        count = static_cast<unsigned>(c);
      }
      tail = tail.substr(p);
    }
    if (tail != "-----" || part == 0 || part > kMaxPart || (count != 0 && part > count)) return 1;
    if (messages_.size() >= kMaxHeldMessages) return 1;
    int32_t e = send_pending_end();
    if (e != 0) return e;
    html_ = tagged;
    block_part_ = part;
    block_count_ = count;
    message_id_.clear();
    headers_started_ = false;
    gap_pending_ = false;
    state_ = State::kHeaders;
    return 0;
  }

  // ---- armored blocks -------------------------------------------------------------------------

  int32_t header_line(std::span<const uint8_t> raw, std::string_view text) {
    std::string_view view = armor_view(text);
    if (!headers_started_) {
      headers_started_ = true;
      if (view.empty()) {
        // An empty line right after the armor header line: a block without header lines,
        // or double-spaced input. The next line tells.
        gap_pending_ = true;
        return 0;
      }
    }
    if (gap_pending_) {
      gap_pending_ = false;
      if (!view.empty() && !valid_header(view)) {
        // A body line right after the empty line: no header lines, single-spaced.
        int32_t e = begin_body();
        if (e != 0) return e;
        return body_line(raw, text);
      }
      // Another empty line, or a header line after the empty one: every line is
      // followed by an empty one, from this line on.
      double_spaced_ = true;
      swallow_next_ = !raw.empty() && raw.back() == '\n';
    }
    if (view.empty()) return begin_body();
    if (!valid_header(view)) return send(this, ANN_ARMOR_BADHEADER, raw);
    if (view.compare(0, 11, "MessageID: ") == 0) message_id_ = std::string(view.substr(11, kMaxMessageId));
    return 0;
  }

  /// "Name: value": a letter, up to 63 letters, digits or "-", a colon and a blank.
  static bool valid_header(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    size_t i = 1;
    while (i < s.size() && i < 64 && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '-')) ++i;
    return i + 1 < s.size() + 1 && i < s.size() && s[i] == ':' && i + 1 < s.size() && s[i + 1] == ' ';
  }

  int32_t begin_body() {
    MessageRecord* m = clear_block_ ? by_number(clear_msg_) : find_message(message_id_, block_count_, block_part_);
    clear_block_ = false;
    if (m == nullptr) return OWLERR_NOMEM;
    int32_t e = ensure_part(*m, block_part_);
    if (e != 0) return e;
    part_msg_ = m->number;
    part_no_ = block_part_;
    crc_ = kCrc24Init;
    short_seen_ = false;
    first_line_chars_ = 0;
    state_ = State::kBody;
    if (block_part_ == 1 && !m->opened) return open_message(*m);
    if (block_part_ != 1) return part_annotation(*m, block_part_);
    return 0;
  }

  int32_t part_annotation(MessageRecord& m, unsigned part) {
    std::vector<uint8_t> data(8 + m.id.size());
    uint32_t p = part, c = m.count;
    std::memcpy(data.data(), &p, 4);
    std::memcpy(data.data() + 4, &c, 4);
    std::memcpy(data.data() + 8, m.id.data(), m.id.size());
    return send_for(m.number, ANN_ARMOR_PART, data);
  }

  int32_t body_line(std::span<const uint8_t> raw, std::string_view text) {
    std::string_view view = armor_view(text);
    // Quoted-printable mail turns "=" into "=3D" (a checksum line of five characters is
    // taken as it stands).
    if (view.size() != 5 && view.find("=3D") != std::string_view::npos) {
      SecureString unquoted;
      for (size_t i = 0; i < view.size(); ++i) {
        unquoted.push_back(view[i]);
        if (view.compare(i, 3, "=3D") == 0) i += 2;
      }
      unquoted_ = std::move(unquoted);
      view = unquoted_;
    }
    if (!view.empty() && view[0] == '=') return checksum_line(raw, view);
    if (view.substr(0, kTailPrefix.size()) == kTailPrefix) {
      // The armor tail line without a checksum line before it (RFC 9580 section 6.2
      // makes the checksum optional): the block is read as it stands.
      state_ = State::kSeek;
      return finish_part(part_msg_, part_no_);
    }
    if (view.size() > kMaxBodyLine) return abandon(ANN_ARMOR_LONGLINE, raw);
    if (short_seen_) return abandon(ANN_ARMOR_AFTERSHORT, raw);
    std::string_view chars = view;
    SecureArray<uint8_t, kMaxLineBytes> decoded;
    long n = radix64_decode(std::span<const char>(chars.data(), chars.size()), decoded.begin());
    if (n < 1 || n > static_cast<long>(kMaxLineBytes)) return abandon(ANN_ARMOR_BADLINE, raw);
    // Lines are of one length (the writer's choice, up to 76 characters) but the last:
    // a shorter line, or one with padding, ends the data.
    if (first_line_chars_ == 0) first_line_chars_ = chars.size();
    if (chars.size() < first_line_chars_ || chars.back() == '=') short_seen_ = true;
    std::span<const uint8_t> bytes(decoded.begin(), static_cast<size_t>(n));
    crc_ = crc24_update(crc_, bytes);
    return write_part(bytes);
  }

  int32_t checksum_line(std::span<const uint8_t> raw, std::string_view view) {
    std::array<uint8_t, 3> sum{};
    if (view.size() != 5 || radix64_decode(std::span<const char>(view.data() + 1, 4), sum.data()) != 3)
      return abandon(ANN_ARMOR_BADCRCLINE, raw);
    uint32_t stored = (uint32_t{sum[0]} << 16) | (uint32_t{sum[1]} << 8) | sum[2];
    if (stored != (crc_ & 0xFFFFFF)) return abandon(ANN_ARMOR_CRCMISMATCH, raw);
    state_ = State::kTrailer;
    return 0;
  }

  /// A damaged line: announce it, end the part as it stands, look for the next block.
  int32_t abandon(int type, std::span<const uint8_t> raw) {
    uint32_t msg = part_msg_;
    unsigned part = part_no_;
    state_ = State::kSeek;
    int32_t e = send_for(msg, type, raw);
    if (e == 0) e = finish_part(msg, part);
    return e;
  }

  int32_t write_part(std::span<const uint8_t> bytes) {
    MessageRecord* m = by_number(part_msg_);
    if (m == nullptr || part_no_ == 0 || part_no_ > m->parts.size()) return 0;
    PartRecord& p = m->parts[part_no_ - 1];
    if (m->verifier) {
      int32_t e = m->verifier->signature(bytes);
      if (e != 0) return e;
    }
    if (m->opened && m->delivered == part_no_ - 1) return to_chain(*m, bytes);
    if (!p.held) return 0;  // a part delivered already takes nothing more
    return p.held->write(bytes) == bytes.size() ? 0 : OWLERR_NOMEM;
  }

  static int32_t to_chain(MessageRecord& m, std::span<const uint8_t> bytes) {
    int32_t e = 0;
    size_t n = write_all(*m.head, bytes, e);
    if (e == 0 && n < bytes.size()) e = OWLERR_GENERIC;
    return e;
  }

  // ---- raw packet data ----------------------------------------------------------------------

  int32_t start_binary(std::span<const uint8_t> raw) {
    int32_t e = send(this, ANN_BINARY_BEGIN, {});
    if (e != 0) return e;
    MessageRecord* m = new_message("", 1);
    if (m == nullptr) return OWLERR_NOMEM;
    e = ensure_part(*m, 1);
    if (e != 0) return e;
    part_msg_ = m->number;
    part_no_ = 1;
    state_ = State::kBinary;
    e = open_message(*m);
    if (e == 0) e = write_part(raw);
    return e;
  }

  int32_t binary(std::span<const uint8_t> bytes) { return write_part(bytes); }

  // ---- messages and parts -------------------------------------------------------------------

  MessageRecord* by_number(uint32_t number) {
    for (auto& m : messages_)
      if (m->number == number) return m.get();
    return nullptr;
  }

  /// The record a block belongs to: by id, or an anonymous one with a fitting part count
  /// (an unknown count fits any) that lacks this part; else a new one.
  MessageRecord* find_message(const std::string& id, unsigned count, unsigned part) {
    for (auto& m : messages_) {
      if (m->clear_signed) continue;
      // A part that was read already (or delivered) cannot arrive again: such a block
      // begins a message of its own, as does one whose count disagrees.
      bool counts_agree = m->count == count || m->count == 0 || count == 0;
      bool part_open = part > m->parts.size() || (!m->parts[part - 1].finished && m->delivered < part);
      bool in_count = m->count == 0 || part <= m->count;
      bool fits = false;
      if (!id.empty()) {
        fits = m->id == id && counts_agree && part_open && in_count && !(part == 1 && m->opened);
      } else if (count != 1 && m->id.empty()) {
        fits = counts_agree && part_open && in_count && !(part == 1 && m->opened);
      }
      if (!fits) continue;
      if (m->count == 0 && count != 0) m->count = count;
      return m.get();
    }
    return new_message(id, count);
  }

  MessageRecord* new_message(const std::string& id, unsigned count) {
    try {
      auto m = std::make_unique<MessageRecord>();
      m->id = id;
      m->count = count;
      m->number = ++created_;
      // The tail hears of the end of data once, from this module, not after each message.
      if (create_forward(&m->head, tail_.get(), false) == nullptr) return nullptr;
      if (create_message_parser(&m->head, env_) == nullptr) return nullptr;
      messages_.push_back(std::move(m));
      return messages_.back().get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  /// Creates the part records up to `part`.
  int32_t ensure_part(MessageRecord& m, unsigned part) {
    try {
      while (m.parts.size() < part) {
        PartRecord p;
        p.number = static_cast<unsigned>(m.parts.size() + 1);
        p.held = fifo_desc_or_default(fifo_desc_).create();
        if (!p.held) return OWLERR_NOMEM;
        m.parts.push_back(std::move(p));
      }
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    return 0;
  }

  /// Opens a message downstream, or queues the opening while another one is open.
  int32_t open_message(MessageRecord& m) {
    if (open_ != 0 && open_ != m.number) return queue_command(1, m.number, nullptr, 0, {});
    int32_t e = send_direct(this, ANN_ARMOR_BEGIN, {});
    if (e != 0) return e;
    m.opened = true;
    open_ = m.number;
    return deliver(m);
  }

  int32_t finish_part(uint32_t number, unsigned part) {
    MessageRecord* m = by_number(number);
    if (m == nullptr || part == 0 || part > m->parts.size()) return 0;
    m->parts[part - 1].finished = true;
    if (!m->opened) return 0;
    return deliver(*m);
  }

  /// Delivers the finished parts in order; ends the message after its last part.
  int32_t deliver(MessageRecord& m) {
    while (m.delivered < m.parts.size()) {
      PartRecord& p = m.parts[m.delivered];
      SecureArray<uint8_t, 4096> chunk;
      while (p.held->size() > 0) {
        size_t n = p.held->read(chunk.data);
        int32_t e = to_chain(m, std::span<const uint8_t>(chunk.begin(), n));
        if (e != 0) return e;
      }
      if (!p.finished) return 0;  // the part being read: its bytes now go straight on
      p.held.reset();
      ++m.delivered;
    }
    // The count is known only with the last part at some levels: wait while it is not.
    bool complete = m.count != 0 ? m.delivered >= m.count : false;
    if (m.count == 1 && m.delivered == m.parts.size()) complete = true;
    if (!complete) return 0;
    return end_message(m);
  }

  int32_t end_message(MessageRecord& m) {
    uint32_t number = m.number;
    // The parser sees the end of its input and closes its scopes before ANN_ARMOR_END.
    int32_t advised = m.head->sizeAdvise(0);
    if (advised != 0) return advised;
    std::unique_ptr<ClearsignVerifier> verifier = std::move(m.verifier);
    auto it = std::find_if(messages_.begin(), messages_.end(), [&](auto& r) { return r.get() == &m; });
    std::unique_ptr<MessageRecord> record = std::move(*it);
    messages_.erase(it);
    int32_t e = 0;
    record.reset();
    if (verifier) e = verifier->finish();
    if (open_ == number) open_ = 0;
    int32_t e2 = send_direct(this, ANN_ARMOR_END, {});
    return e != 0 ? e : e2;
  }

  int32_t query_part(std::span<const uint8_t> data) {
    if (data.size() < 8) return 0;
    MessageRecord* m = by_number(read_u32(data.data()));
    if (m == nullptr) return 0;
    uint32_t part = read_u32(data.data() + 4);
    if (part == 0) return 1;
    if (part <= m->delivered) return 1;
    if (part <= m->parts.size() && m->parts[part - 1].finished) return 1;
    return 2;
  }

  // ---- text, annotations and the queue -------------------------------------------------------

  int32_t text_line(std::span<const uint8_t> raw) {
    if (pending_end_ == 0) {
      int32_t e = send(this, ANN_TEXT_BEGIN, {});
      if (e != 0) return e;
      pending_end_ = ANN_TEXT_END;
      pending_depth_ = upstream_.depth();
    }
    seen_text_ = true;
    return pass_text(raw);
  }

  int32_t send_pending_end() {
    if (pending_end_ == 0) return 0;
    int type = pending_end_;
    pending_end_ = 0;
    return send(this, type, {});
  }

  int32_t pass_text(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    if (open_ != 0) {
      if (held_text_->write(bytes) != bytes.size()) return OWLERR_NOMEM;
      held_since_command_ += bytes.size();
      return 0;
    }
    int32_t e = 0;
    size_t n = write_all(*tail_, bytes, e);
    if (e == 0 && n < bytes.size()) e = OWLERR_GENERIC;
    return e;
  }

  /// Sends an annotation, or queues it while a message is open downstream.
  int32_t send(PipeModule* origin, int type, std::span<const uint8_t> data) {
    if (open_ != 0) return queue_command(2, 0, origin, type, data);
    return send_direct(origin, type, data);
  }

  /// An annotation about message `number`: direct when that message is the open one.
  int32_t send_for(uint32_t number, int type, std::span<const uint8_t> data) {
    if (open_ != 0 && open_ == number) return send_direct(this, type, data);
    return send(this, type, data);
  }

  int32_t send_direct(PipeModule* origin, int type, std::span<const uint8_t> data) {
    return tail_->annotate(origin, type, data);
  }

  /// Command record: held-text bytes before it (4), kind (1), payload length (4),
  /// payload (kind 1: message number; kind 2: origin, type, data length, data).
  int32_t queue_command(uint8_t kind, uint32_t number, PipeModule* origin, int type, std::span<const uint8_t> data) {
    SecureBytes record;
    try {
      uint32_t held = static_cast<uint32_t>(held_since_command_);
      size_t payload = kind == 1 ? 4 : sizeof(origin) + 4 + 4 + data.size();
      if (payload > kMaxCommandPayload) return OWLERR_CMD_TOOBIG;
      uint32_t length = static_cast<uint32_t>(payload);
      record.resize(9 + payload);
      uint8_t* p = record.data();
      std::memcpy(p, &held, 4);
      p[4] = kind;
      std::memcpy(p + 5, &length, 4);
      p += 9;
      if (kind == 1) {
        std::memcpy(p, &number, 4);
      } else {
        int32_t t = type;
        uint32_t n = static_cast<uint32_t>(data.size());
        std::memcpy(p, &origin, sizeof(origin));
        std::memcpy(p + sizeof(origin), &t, 4);
        std::memcpy(p + sizeof(origin) + 4, &n, 4);
        if (!data.empty()) std::memcpy(p + sizeof(origin) + 8, data.data(), data.size());
      }
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    if (commands_->write(record) != record.size()) return OWLERR_NOMEM;
    held_since_command_ = 0;
    return 0;
  }

  /// While no message is open: the held text and the queued commands, in order.
  int32_t replay() {
    while (open_ == 0 && (commands_->size() > 0 || held_text_->size() > 0)) {
      if (commands_->size() == 0) {
        // Text after the last command.
        held_since_command_ = 0;
        return move_text(held_text_->size());
      }
      std::array<uint8_t, 9> head;
      if (commands_->read(head) != head.size()) return OWLERR_FIFO_READ;
      uint32_t held, length;
      std::memcpy(&held, head.data(), 4);
      std::memcpy(&length, head.data() + 5, 4);
      if (length > kMaxCommandPayload) return OWLERR_FIFO_READ;
      SecureBytes payload(length);
      if (commands_->read(payload) != length) return OWLERR_FIFO_READ;
      int32_t e = move_text(held);
      if (e != 0) return e;
      if (head[4] == 1) {
        uint32_t number;
        std::memcpy(&number, payload.data(), 4);
        MessageRecord* m = by_number(number);
        if (m != nullptr) e = open_message(*m);
      } else {
        PipeModule* origin;
        int32_t type;
        uint32_t n;
        if (length < sizeof(origin) + 8) return OWLERR_FIFO_READ;
        std::memcpy(&origin, payload.data(), sizeof(origin));
        std::memcpy(&type, payload.data() + sizeof(origin), 4);
        std::memcpy(&n, payload.data() + sizeof(origin) + 4, 4);
        if (n != length - sizeof(origin) - 8) return OWLERR_FIFO_READ;
        e = send_direct(origin, type, std::span<const uint8_t>(payload).subspan(sizeof(origin) + 8, n));
      }
      if (e != 0) return e;
    }
    return 0;
  }

  int32_t move_text(size_t count) {
    SecureArray<uint8_t, 4096> chunk;
    while (count > 0) {
      size_t n = held_text_->read(std::span<uint8_t>(chunk.begin(), std::min<size_t>(count, 4096)));
      if (n == 0) return OWLERR_FIFO_READ;
      count -= n;
      int32_t e = 0;
      size_t w = write_all(*tail_, std::span<const uint8_t>(chunk.begin(), n), e);
      if (e == 0 && w < n) e = OWLERR_GENERIC;
      if (e != 0) return e;
    }
    return 0;
  }

  // ---- clear-signed text ---------------------------------------------------------------------

  int32_t start_clear_signed(std::span<const uint8_t> raw, bool tagged) {
    int32_t e = send_pending_end();
    if (e != 0) return e;
    html_ = tagged;
    try {
      clear_held_.assign(raw.begin(), raw.end());
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    hashes_.clear();
    hash_line_seen_ = false;
    state_ = State::kClearHeaders;
    return 0;
  }

  int32_t clear_header_line(std::span<const uint8_t> raw, std::string_view text) {
    std::string_view view = armor_view(text);
    if (view.empty()) return begin_clear_text();
    try {
      clear_held_.insert(clear_held_.end(), raw.begin(), raw.end());
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    if (hash_line_seen_ || view.compare(0, 6, "Hash: ") != 0) return clear_headers_as_text();
    hash_line_seen_ = true;
    std::string_view names = view.substr(6);
    while (!names.empty()) {
      size_t comma = names.find(',');
      std::string_view name = names.substr(0, comma);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (const HashDesc* d = hash_by_name(name); d != nullptr && hashes_.size() < 255) hashes_.push_back(d->number);
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
    return 0;
  }

  /// Not clear-signed after all: everything read so far is text.
  int32_t clear_headers_as_text() {
    state_ = State::kSeek;
    SecureBytes held = std::move(clear_held_);
    clear_held_.clear();
    if (held.empty()) return 0;
    return text_line(held);
  }

  int32_t begin_clear_text() {
    clear_held_.clear();
    if (messages_.size() >= kMaxHeldMessages) return OWLERR_NOMEM;
    MessageRecord* m = new_message("", 1);
    if (m == nullptr) return OWLERR_NOMEM;
    m->clear_signed = true;
    int32_t e = ensure_part(*m, 1);
    if (e != 0) return e;
    clear_msg_ = m->number;
    e = send(this, ANN_CLEARSIGNED_BEGIN, {});
    if (e != 0) return e;
    // While the text is read the message is open downstream: its text comes before
    // anything else.
    std::unique_ptr<ClearsignVerifier> verifier;
    e = ClearsignVerifier::create(env_, fifo_desc_, callbacks_, ctx_, hashes_, verifier);
    if (e != 0) return e;
    m->verifier = std::move(verifier);
    pending_line_end_.clear();
    state_ = State::kClearText;
    return 0;
  }

  int32_t clear_text_line(std::span<const uint8_t> raw, std::string_view text, bool continued) {
    MessageRecord* m = by_number(clear_msg_);
    if (m == nullptr || !m->verifier) {
      state_ = State::kSeek;
      return 0;
    }
    if (!continued && armor_view(text) == kSignatureLine) {
      // The signature block: part 1 of the same message. The last line end before it is
      // not part of the text.
      pending_line_end_.clear();
      int32_t e = m->verifier->end_text();
      if (e == 0) e = send(this, ANN_CLEARSIGNED_END, {});
      if (e != 0) return e;
      html_ = false;
      block_part_ = 1;
      block_count_ = 1;
      message_id_.clear();
      headers_started_ = false;
      gap_pending_ = false;
      state_ = State::kHeaders;
      clear_block_ = true;
      return 0;
    }
    std::span<const uint8_t> content = raw;
    if (!continued && content.size() >= 2 && content[0] == '-' && content[1] == ' ') content = content.subspan(2);
    size_t end = content.size();
    while (end > 0 && (content[end - 1] == '\n' || content[end - 1] == '\r')) --end;
    int32_t e = m->verifier->text(pending_line_end_);
    if (e == 0) e = pass_text(pending_line_end_);
    if (e == 0) e = m->verifier->text(content.first(end));
    if (e == 0) e = pass_text(content.first(end));
    if (e != 0) return e;
    pending_line_end_.assign(content.begin() + static_cast<std::ptrdiff_t>(end), content.end());
    return 0;
  }

  /// Input ended inside clear-signed text: the text is passed on, nothing is verified.
  int32_t clear_text_end_without_signature() {
    state_ = State::kSeek;
    MessageRecord* m = by_number(clear_msg_);
    if (m == nullptr) return 0;
    int32_t e = m->verifier ? m->verifier->end_text() : 0;
    if (e == 0) e = send(this, ANN_CLEARSIGNED_END, {});
    if (e != 0) return e;
    m->verifier.reset();
    auto it = std::find_if(messages_.begin(), messages_.end(), [&](auto& r) { return r.get() == m; });
    messages_.erase(it);
    return 0;
  }

  const Env* env_;
  const FifoDesc* fifo_desc_;
  const UiCallbacks* callbacks_;
  UiContext* ctx_;

  // the line being read
  std::array<uint8_t, kArmorLineMax + 2> line_{};
  size_t line_len_ = 0;
  bool cr_pending_ = false;
  bool piece_continues_ = false;
  bool double_spaced_ = false;
  bool swallow_next_ = false;

  State state_ = State::kSeek;
  int pending_end_ = 0;
  int pending_depth_ = 0;
  ScopeDepth upstream_;
  bool seen_text_ = false;

  // the block being read
  SecureString view_;      // a line without its HTML tags
  SecureString unquoted_;  // a body line with quoted-printable "=3D" undone
  bool html_ = false;
  bool headers_started_ = false;
  unsigned block_part_ = 0;
  unsigned block_count_ = 0;
  std::string message_id_;
  uint32_t part_msg_ = 0;
  unsigned part_no_ = 0;
  uint32_t crc_ = kCrc24Init;
  bool short_seen_ = false;
  size_t first_line_chars_ = 0;  // of the block's first body line
  bool gap_pending_ = false;     // an empty line came right after the armor header line

  // clear-signed text
  SecureBytes clear_held_;
  std::vector<uint8_t> hashes_;
  bool hash_line_seen_ = false;
  uint32_t clear_msg_ = 0;
  bool clear_block_ = false;
  SecureBytes pending_line_end_;

  // messages
  std::vector<std::unique_ptr<MessageRecord>> messages_;
  uint32_t created_ = 0;
  uint32_t open_ = 0;  // number of the message open downstream, or 0

  // queueing while a message is open
  std::unique_ptr<Fifo> held_text_;
  std::unique_ptr<Fifo> commands_;
  size_t held_since_command_ = 0;
};

}  // namespace

PipeSlot create_armor_parser(PipeSlot slot, const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks,
                             UiContext* ctx) {
  if (env == nullptr) return nullptr;
  return install_filter<ArmorParser>(slot, env, fifo, callbacks, ctx);
}

PipeSlot create_armor_reader(PipeSlot slot, const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks,
                             UiContext* ctx) {
  if (slot == nullptr || *slot != nullptr || env == nullptr || callbacks == nullptr) return nullptr;
  std::unique_ptr<PipeModule> head;
  PipeSlot out = create_annotation_reader(&head, env, callbacks, ctx);
  if (out == nullptr) return nullptr;
  if (create_armor_parser(&head, env, fifo, callbacks, ctx) == nullptr) return nullptr;
  *slot = std::move(head);
  return out;
}

}  // namespace owl

#include "pipeline/message_parser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "env/charmap.h"
#include "env/env.h"
#include "env/secure_mem.h"
#include "pipeline/annotation.h"
#include "pipeline/charmap_option.h"
#include "pipeline/cipher_module.h"
#include "pipeline/mdc_module.h"
#include "pipeline/file_header.h"
#include "pipeline/forward_module.h"
#include "pipeline/hash_module.h"
#include "pipeline/inflate.h"
#include "pipeline/packet_framer.h"
#include "pipeline/packet_list.h"
#include "pipeline/text_filter.h"

namespace owl {

namespace {

constexpr size_t kFirstBytes = 256;         // bytes of an uninterpreted packet announced
constexpr size_t kMaxKeptSessionKeys = 1u << 20;  // raw session-key packets kept for COMMIT_PASS
constexpr size_t kEncryptedPrefix = 10;  // without integrity protection: 64-bit blocks only
// Integrity-protected data (tag 18): the version byte, then a prefix of the cipher's block
// size + 2 bytes (at most 18).
constexpr size_t kProtectedFields = 1 + kMaxCipherBlockSize + 2;
constexpr uint8_t kProtectedVersion = 1;

bool is_key_tag(unsigned tag, bool new_format) {
  switch (tag) {
    case 5: case 6: case 7: case 12: case 13: case 14:
      return true;
    case 16:
      return new_format;
    default:
      return false;
  }
}

// The routing behind the framing: what each packet is, which scope it opens or
// continues, the commands of the module behind, and the signed data sent through the
// Hash modules.
class MessageParser final : public FilterModule, private FrameEvents {
 public:
  MessageParser(const Env* env, int nesting)
      : FilterModule(kMagicMessageParser, "OWL Message Parser"), env_(env), nesting_(nesting) {}
  ~MessageParser() override {
    chain_.reset();
    hash_list_destroy(sig_.hashes);
    secure_wipe(std::span<uint8_t>(raw_.data(), raw_.size()));
    secure_wipe(std::span<uint8_t>(esk_raw_.data(), esk_raw_.size()));
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = tail_ ? framer_.run(bytes) : kNoTail;
    return error == 0 ? bytes.size() : 0;
  }

  int32_t flush() override {
    if (!tail_) return kNoTail;
    int32_t e = framer_.run({});
    if (e != 0) return e;
    if (chain_) {
      e = chain_->flush();
      if (e != 0) return e;
    }
    return tail_->flush();
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    if (!tail_) return kNoTail;
    if (type >= COMMIT_SKIP && type <= COMMIT_NEST && awaiting_command_) return take_command(type, data);
    if (type == ANN_HASH_REQUEST) return hash_request(origin, data);
    int32_t e = framer_.run({});
    if (e != 0) return e;
    return tail_->annotate(origin, type, data);
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (!tail_) return kNoTail;
    if (bytes != 0) {
      framer_.advise_size(bytes);
      return 0;
    }
    if (ended_) return 0;
    framer_.set_eof();
    int32_t e = framer_.run({});
    if (e != 0) return e;
    e = finish_input();
    if (e != 0) return e;
    ended_ = true;
    return tail_->sizeAdvise(0);
  }

 private:
  using State = PacketFramer::State;
  enum class Kind { kSessionKey, kEncrypted, kLiteral, kCompressed, kSignature, kKey, kOther, kNonPacket, kSignedInner };
  enum class Phase { kCollect, kRoute, kSkip };
  // How the data after a document signature is routed.
  // The signature routing: after a document signature the data it covers goes through
  // the Hash modules. Its states: kNone; kLiteral, the literal packet that follows; kOnePass,
  // the packets of one-pass scopes up to their trailing signatures; kAll, the rest of the
  // input, taken unframed. decide_after_signature enters them, end_signed leaves them.
  struct SignatureRouting {
    enum class State { kNone, kLiteral, kOnePass, kAll };
    State state = State::kNone;
    bool lookahead_one_pass = false;
    int onepass_count = 0;
    int onepass_nesting = 0;
    bool detached_onepass = false;
    bool hashing = false;
    bool want_scope_close = false;
    bool signed_inner = false;
    bool inner_literal = false;  // the signed packet is literal data: only its data is hashed
    size_t literal_fields_left = 0;
    size_t literal_header_seen = 0;
    HashList hashes;

    /// Whether a packet of that tag beginning now is data under the signature.
    bool is_signed_data(unsigned tag) const {
      switch (state) {
        case State::kNone:
          return false;
        case State::kLiteral:
          return true;
        case State::kOnePass:
          return !(tag == 2 && onepass_nesting == 0);  // but for the trailing signature
        case State::kAll:
          return false;  // the rest of the input was taken unframed (takes_rest)
      }
      return false;
    }
  };
  using Signed = SignatureRouting::State;

  // ---- framing events ----------------------------------------------------------------

  bool takes_rest() override {
    if (sig_.state != Signed::kAll) return false;
    kind_ = Kind::kSignedInner;
    phase_ = Phase::kRoute;
    return true;
  }

  int32_t non_packet_begins() override { return start_non_packet(); }

  int32_t packet_begins(std::span<const uint8_t> header) override {
    try {
      raw_.assign(header.begin(), header.end());
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    tag_ = framer_.tag();
    new_format_ = framer_.new_format();
    return start_packet();
  }

  int32_t body(std::span<const uint8_t> bytes) override { return packet_body(bytes); }

  int32_t length_field(std::span<const uint8_t> field) override {
    int32_t e = route_length_field(field);
    if (e == 0) partial_ = true;
    return e;
  }

  int32_t packet_ends() override { return packet_done(); }

  int32_t after_signature(int next) override { return decide_after_signature(next); }

  // ---- packets ----------------------------------------------------------------------

  int32_t start_packet() {
    body_.clear();
    phase_ = Phase::kCollect;
    need_ = 0;
    route_raw_ = false;
    held_ = false;
    partial_ = framer_.more_pieces();
    if (sig_.is_signed_data(tag_)) return start_signed_inner();
    if (scope_ == ANN_KEYDATA_BEGIN) {
      // Inside a run of key material, user attributes (RFC 4880 section 5.12, new-format
      // tag 17) belong to the key as user IDs do, and the certifications after them too.
      if (is_key_tag(tag_, new_format_) || tag_ == 2 || (tag_ == 17 && new_format_)) {
        kind_ = Kind::kKey;
        return apply_key_command();
      }
      int32_t e = close_scope();
      if (e != 0) return e;
    }
    if (scope_ == ANN_ENCRYPTED_BEGIN && tag_ != 1 && tag_ != 3 && tag_ != 9 && tag_ != 18) {
      // Session keys with nothing to open: the orphaned scope.
      kind_ = Kind::kOther;
      int32_t e = announce(ANN_ESK_ORPHAN, {});
      if (e != 0) return e;
      return commit(COMMIT_SKIP);
    }
    switch (tag_) {
      case 1:
      case 3:
        kind_ = Kind::kSessionKey;
        need_ = kMaxHeldPacket;
        return 0;
      case 9:
        kind_ = Kind::kEncrypted;
        protected_ = false;
        need_ = kEncryptedPrefix;
        return 0;
      case 18:
        kind_ = Kind::kEncrypted;
        protected_ = true;
        need_ = kProtectedFields;
        return 0;
      case 10:
      case 11:
        kind_ = Kind::kLiteral;
        need_ = 2;
        return 0;
      case 8:
        kind_ = Kind::kCompressed;
        need_ = 1;
        return 0;
      case 2:
      case 4:
        kind_ = Kind::kSignature;
        need_ = kMaxHeldPacket;
        return 0;
      default:
        break;
    }
    if (is_key_tag(tag_, new_format_)) {
      if (scope_ != 0) return OWLERR_WRONG_SCOPE;
      kind_ = Kind::kKey;
      return open_key_scope();
    }
    kind_ = Kind::kOther;
    need_ = raw_.size() < kFirstBytes ? kFirstBytes - raw_.size() : 0;
    if (need_ == 0) return collected();
    return 0;
  }

  /// Body bytes of the current packet.
  int32_t packet_body(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      switch (phase_) {
        case Phase::kSkip:
          return 0;
        case Phase::kRoute:
          return route(bytes);
        case Phase::kCollect: {
          size_t take = std::min(bytes.size(), need_ - std::min(need_, body_.size()));
          if (kind_ == Kind::kSessionKey || kind_ == Kind::kSignature) {
            if (body_.size() + bytes.size() > kMaxHeldPacket) {
              return too_long(bytes);
            }
            take = bytes.size();
          }
          try {
            body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            if (kind_ != Kind::kSessionKey && kind_ != Kind::kSignature)
              raw_.insert(raw_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
          } catch (const std::bad_alloc&) {
            return OWLERR_NOMEM;
          }
          bytes = bytes.subspan(take);
          if (kind_ == Kind::kSessionKey || kind_ == Kind::kSignature) return 0;  // held to the end
          if (body_.size() >= need_) {
            int32_t e = collected();
            if (e != 0) return e;
          }
          break;
        }
      }
    }
    return 0;
  }

  /// A held packet outgrew the buffer: announce what is held and skip the rest.
  int32_t too_long(std::span<const uint8_t>) {
    int32_t e = announce(kind_ == Kind::kSessionKey ? ANN_ESK_TOO_LONG : ANN_SIG_TOO_LONG, body_);
    body_.clear();
    phase_ = Phase::kSkip;
    return e;
  }

  /// A length field between partial body pieces.
  int32_t route_length_field(std::span<const uint8_t> field) {
    if (phase_ == Phase::kRoute && route_raw_) return emit(field);
    if (sig_.signed_inner && phase_ == Phase::kRoute) return direct(field);
    if (phase_ == Phase::kCollect && kind_ != Kind::kSessionKey && kind_ != Kind::kSignature) {
      try {
        raw_.insert(raw_.end(), field.begin(), field.end());
      } catch (const std::bad_alloc&) {
        return OWLERR_NOMEM;
      }
    }
    return 0;
  }

  /// The fixed fields of the packet are in body_ (or the packet ended first).
  int32_t collected() {
    switch (kind_) {
      case Kind::kLiteral: {
        if (need_ == 2) {
          if (tag_ == 10 && body_[0] == 0x50) {
            phase_ = Phase::kSkip;  // marker packet
            return 0;
          }
          need_ = 2 + size_t{body_[1]} + 4;
          if (body_.size() < need_) return 0;
        }
        return literal_fields();
      }
      case Kind::kEncrypted: {
        int32_t e = 0;
        if (scope_ == 0) {
          e = open_scope(ANN_ENCRYPTED_BEGIN, {});
          if (e == 0) e = announce(ANN_ESK_PASSPHRASE, {});
          if (e != 0) return e;
        }
        // Which kind of encrypted data the session key is asked for.
        const uint8_t kind = static_cast<uint8_t>(tag_);
        int32_t a = announce(ANN_ENCRYPTED_DATA, std::span<const uint8_t>(&kind, 1));
        if (a != 0) return a;
        return commit(COMMIT_PASS);
      }
      case Kind::kCompressed: {
        int32_t e = open_scope(ANN_COMPRESSED_BEGIN, std::span<const uint8_t>(body_.data(), 1));
        if (e != 0) return e;
        return commit(COMMIT_NEST);
      }
      case Kind::kOther: {
        std::span<const uint8_t> first(raw_.data(), std::min(raw_.size(), kFirstBytes));
        int32_t e = open_scope(ANN_PACKET_BEGIN, first);
        if (e != 0) return e;
        return commit(COMMIT_SKIP);
      }
      case Kind::kNonPacket: {
        std::span<const uint8_t> first(raw_.data(), std::min(raw_.size(), kFirstBytes));
        int32_t e = open_scope(ANN_NONPACKET_BEGIN, first);
        if (e != 0) return e;
        return commit(COMMIT_SKIP);
      }
      default:
        return 0;
    }
  }

  int32_t literal_fields() {
    mode_ = body_[0];
    size_t name_length = body_[1];
    int32_t e = open_scope(ANN_LITERAL_BEGIN, {});
    if (e == 0) e = announce(ANN_LITERAL_MODE, std::span<const uint8_t>(body_.data(), 1));
    if (e == 0) e = announce(ANN_LITERAL_NAME, std::span<const uint8_t>(body_.data() + 2, name_length));
    if (e == 0) e = announce(ANN_LITERAL_TIME, std::span<const uint8_t>(body_.data() + 2 + name_length, 4));
    if (e != 0) return e;
    return commit(COMMIT_OPEN);
  }

  /// The packet's body has ended.
  int32_t packet_done() {
    int32_t e = 0;
    if (phase_ == Phase::kCollect) e = collect_at_end();
    if (e == 0) e = end_packet();
    return e;
  }

  /// The packet ended while its fields were still being collected.
  int32_t collect_at_end() {
    switch (kind_) {
      case Kind::kSessionKey:
        return session_key_packet();
      case Kind::kSignature:
        return signature_packet();
      case Kind::kOther:
      case Kind::kNonPacket:
        return collected();
      case Kind::kLiteral:
        if (tag_ == 10 && body_.size() >= 1 && body_[0] == 0x50) {
          phase_ = Phase::kSkip;
          return 0;
        }
        [[fallthrough]];
      default:
        phase_ = Phase::kSkip;
        return announce(ANN_SHORT_PACKET, {});
    }
  }

  int32_t session_key_packet() {
    int32_t e = 0;
    if (scope_ == 0) e = open_scope(ANN_ENCRYPTED_BEGIN, {});
    if (e == 0) e = announce(tag_ == 1 ? ANN_ESK_PUBKEY : ANN_ESK_PASSPHRASE, body_);
    if (e != 0) return e;
    if (esk_raw_.size() + raw_.size() + body_.size() <= kMaxKeptSessionKeys) {
      try {
        esk_raw_.insert(esk_raw_.end(), raw_.begin(), raw_.end());
        esk_raw_.insert(esk_raw_.end(), body_.begin(), body_.end());
      } catch (const std::bad_alloc&) {
        return OWLERR_NOMEM;
      }
    }
    phase_ = Phase::kSkip;
    return 0;
  }

  /// A whole signature packet (tag 2 or 4) is in body_.
  int32_t signature_packet() {
    phase_ = Phase::kSkip;
    held_ = true;
    int32_t check = signature_packet_check(body_);
    bool one_pass = tag_ == 4;
    if (tag_ == 2 && sig_.onepass_count > 0) {
      // The trailing signature of a one-pass scope.
      int32_t e = announce(ANN_SIG_TRAILING, body_);
      if (e != 0) return e;
      --sig_.onepass_count;
      if (sig_.onepass_count == 0) {
        if (sig_.detached_onepass) {
          sig_.detached_onepass = false;
          e = commit(COMMIT_SKIP);
          if (e != 0) return e;
        }
        end_signed();
      }
      return 0;
    }
    if (check >= 0 && !one_pass && ((check >> 8) & 0xF0) != 0) {
      // Key certifications and revocations are key material.
      if (scope_ != 0 && scope_ != ANN_KEYDATA_BEGIN) return OWLERR_WRONG_SCOPE;
      kind_ = Kind::kKey;
      int32_t e = scope_ == ANN_KEYDATA_BEGIN ? apply_key_command() : open_key_scope();
      if (e != 0) return e;
      return phase_ == Phase::kRoute ? emit_held() : 0;
    }
    if (check < 0 || (one_pass && body_.size() != kOnePassBodySize)) {
      // Not a signature we can use: announce it as an uninterpreted packet.
      kind_ = Kind::kOther;
      SecureBytes first(raw_);
      size_t room = kFirstBytes - std::min(kFirstBytes, first.size());
      first.insert(first.end(), body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(std::min(room, body_.size())));
      int32_t e = open_scope(ANN_PACKET_BEGIN, first);
      if (e != 0) return e;
      e = commit(COMMIT_SKIP);
      if (e != 0) return e;
      if (phase_ == Phase::kRoute) return emit_held();
      return 0;
    }
    if (scope_ == ANN_KEYDATA_BEGIN) {
      int32_t e = close_scope();
      if (e != 0) return e;
    }
    if (scope_ != 0 && scope_ != ANN_SIGNED_BEGIN) return OWLERR_WRONG_SCOPE;
    if (one_pass) ++sig_.onepass_count;
    // The rest depends on what follows: look at the next byte.
    sig_.lookahead_one_pass = one_pass;
    framer_.look_ahead();
    return 0;
  }

  /// After a document signature: `next` is the byte that follows, or -1 at end of input.
  int32_t decide_after_signature(int next) {
    framer_.restart();
    int32_t e = 0;
    bool packet = next >= 0x80;
    bool literal = false;
    bool signature = false;
    if (packet) {
      uint8_t b = static_cast<uint8_t>(next);
      unsigned tag = (b & 0xC0) == 0xC0 ? (b & 0x3F) : ((b >> 2) & 0x0F);
      literal = tag == 11 || tag == 10;
      signature = tag == 2 || tag == 4;
    }
    if (!packet) {
      if (scope_ == 0) e = open_scope(ANN_SIGNED_BEGIN, {});
      if (e == 0 && !sig_.lookahead_one_pass) e = announce(ANN_SIG_DETACHED, {});
      if (e == 0) e = announce(ANN_SIG_LEADING, body_);
      if (e != 0) return e;
      if (sig_.lookahead_one_pass) {
        // A one-pass packet with nothing behind it.
        return end_packet_state();
      }
      e = commit(COMMIT_SKIP);
      if (e == 0) e = close_scope();
      if (e != 0) return e;
      return end_packet_state();
    }
    if (scope_ == 0) e = open_scope(ANN_SIGNED_BEGIN, {});
    if (e == 0) e = announce(ANN_SIG_LEADING, body_);
    if (e != 0) return e;
    if (literal && sig_.onepass_count == 0) {
      e = commit(COMMIT_NEST);
      if (e != 0) return e;
      if (!sig_.hashing) return unhashed_signature();
      sig_.state = Signed::kLiteral;
      return end_packet_state();
    }
    if (sig_.onepass_count > 0) {
      bool nested_flag = sig_.lookahead_one_pass && body_.size() == kOnePassBodySize && body_[12] != 0;
      if (!nested_flag && sig_.lookahead_one_pass) return end_packet_state();
      if (signature) {
        sig_.detached_onepass = true;
        e = announce(ANN_SIG_DETACHED, {});
        if (e != 0) return e;
        return end_packet_state();
      }
      e = commit(COMMIT_NEST);
      if (e != 0) return e;
      if (!sig_.hashing) return unhashed_signature();
      sig_.state = Signed::kOnePass;
      sig_.onepass_nesting = 0;
      return end_packet_state();
    }
    e = commit(COMMIT_NEST);
    if (e != 0) return e;
    if (!sig_.hashing) return unhashed_signature();
    sig_.state = Signed::kAll;
    return end_packet_state();
  }

  /// No hash list came with the command: nothing can be verified, so the signature
  /// scope closes here and the packets after it are parsed as they come.
  int32_t unhashed_signature() {
    sig_.onepass_count = 0;
    sig_.detached_onepass = false;
    int32_t e = close_scope();
    if (e != 0) return e;
    return end_packet_state();
  }

  /// End of a signature packet whose scope stays open.
  int32_t end_packet_state() {
    body_.clear();
    raw_.clear();
    framer_.restart();
    return 0;
  }

  // ---- signed data ----------------------------------------------------------------------

  /// A packet inside signed data: its bytes go through the Hash modules (and for the
  /// literal after a signature, only its data does).
  int32_t start_signed_inner() {
    kind_ = Kind::kSignedInner;
    sig_.signed_inner = true;
    phase_ = Phase::kRoute;
    sig_.inner_literal = sig_.state == Signed::kLiteral || (tag_ == 11 && sig_.onepass_nesting == 0);
    if (sig_.state == Signed::kOnePass && !sig_.inner_literal) {
      if (tag_ == 4) ++sig_.onepass_nesting;
      else if (tag_ == 2 && sig_.onepass_nesting > 0) --sig_.onepass_nesting;
      route_raw_ = true;
      return emit(raw_);
    }
    // A literal's header, fields and length fields go to the parser behind the hashes
    // directly; only its data is hashed (RFC 2440 section 5.2.4).
    sig_.literal_fields_left = 2;
    sig_.literal_header_seen = 0;
    return direct(raw_);
  }

  int32_t route_signed_literal(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (sig_.literal_fields_left > 0) {
        size_t n = std::min(bytes.size(), sig_.literal_fields_left);
        for (size_t i = 0; i < n; ++i) {
          if (sig_.literal_header_seen == 1) sig_.literal_fields_left += size_t{bytes[i]} + 4;
          ++sig_.literal_header_seen;
        }
        int32_t e = direct(bytes.first(n));
        if (e != 0) return e;
        sig_.literal_fields_left -= n;
        bytes = bytes.subspan(n);
        continue;
      }
      return emit(bytes);
    }
    return 0;
  }

  void end_signed() {
    sig_.state = Signed::kNone;
    sig_.want_scope_close = true;
  }

  // ---- routing ----------------------------------------------------------------------------

  int32_t route(std::span<const uint8_t> bytes) {
    if (kind_ == Kind::kSignedInner && sig_.inner_literal) return route_signed_literal(bytes);
    return emit(bytes);
  }

  /// Writes downstream: into the inserted chain when there is one, else to the tail.
  int32_t emit(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    PipeModule& to = chain_ ? *chain_ : *tail_;
    int32_t e = 0;
    size_t n = write_all(to, bytes, e);
    if (e == 0 && n < bytes.size()) e = OWLERR_GENERIC;
    return e;
  }

  /// Writes to the module behind the Hash modules (the nested parser).
  int32_t direct(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    PipeModule& to = direct_ != nullptr ? *direct_ : (chain_ ? *chain_ : *tail_);
    int32_t e = 0;
    size_t n = write_all(to, bytes, e);
    if (e == 0 && n < bytes.size()) e = OWLERR_GENERIC;
    return e;
  }

  /// Writes the header and the held body of the current packet downstream.
  /// A packet that came in partial pieces gets one header of its whole length.
  int32_t emit_held() {
    int32_t e = 0;
    if (partial_) {
      uint32_t n = static_cast<uint32_t>(body_.size());
      const uint8_t header[6] = {static_cast<uint8_t>(0xC0 | tag_), 0xFF, static_cast<uint8_t>(n >> 24),
                                 static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      e = emit(header);
    } else {
      e = emit(raw_);
    }
    if (e == 0) e = emit(body_);
    return e;
  }

  // ---- scopes and commands ----------------------------------------------------------------

  int32_t announce(int type, std::span<const uint8_t> data) { return tail_->annotate(this, type, data); }

  int32_t open_scope(int type, std::span<const uint8_t> data) {
    int32_t e = announce(type, data);
    if (e == 0) scope_ = type;
    return e;
  }

  int32_t close_scope() {
    if (scope_ == 0) return 0;
    int type = scope_ + 1;
    scope_ = 0;
    int32_t e = announce(type, {});
    hash_list_destroy(sig_.hashes);
    sig_.hashing = false;
    return e;
  }

  int32_t open_key_scope() {
    int32_t e = 0;
    if (scope_ != ANN_KEYDATA_BEGIN) e = open_scope(ANN_KEYDATA_BEGIN, {});
    if (e != 0) return e;
    e = commit(COMMIT_OPEN);
    if (e != 0) return e;
    key_command_ = command_;
    return 0;
  }

  /// A further packet of a key-material run is handled as the first one was.
  int32_t apply_key_command() {
    if (key_command_ == COMMIT_SKIP) {
      phase_ = Phase::kSkip;
      return 0;
    }
    phase_ = Phase::kRoute;
    route_raw_ = true;
    return held_ ? 0 : emit(raw_);
  }

  /// Sends ANN_COMMIT, takes the command the reader answers with (or the default) and
  /// sets up the routing for it.
  int32_t commit(int default_command) {
    awaiting_command_ = true;
    command_ = 0;
    int32_t e = announce(ANN_COMMIT, {});
    awaiting_command_ = false;
    if (e == 0) {
      int command = command_ != 0 ? command_ : default_command;
      e = apply_command(command, command_ != 0 ? std::span<const uint8_t>(command_data_) : std::span<const uint8_t>());
    }
    secure_wipe(std::span<uint8_t>(command_data_.data(), command_data_.size()));
    command_data_.clear();
    pending_cfb_.reset();
    return e;
  }

  /// A command sent in answer to ANN_COMMIT: kept and applied once the annotation
  /// returns. A session key for encrypted data is checked at once, so that the sender
  /// learns of a wrong key while the parser still waits.
  int32_t take_command(int type, std::span<const uint8_t> data) {
    if (kind_ == Kind::kEncrypted && (type == COMMIT_OPEN || type == COMMIT_NEST)) {
      int32_t e = check_session_key(data);
      if (e != 0) return e;
    }
    try {
      command_data_.assign(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    command_ = type;
    awaiting_command_ = false;
    return 0;
  }

  int32_t apply_command(int command, std::span<const uint8_t> data) {
    bool nest = command == COMMIT_NEST;
    if (nest && nesting_ + 1 >= kMaxParserNesting) {
      nest = false;
      command = COMMIT_OPEN;
    }
    if (kind_ == Kind::kNonPacket && (command == COMMIT_OPEN || command == COMMIT_NEST)) command = COMMIT_PASS;
    int32_t e = 0;
    switch (command) {
      case COMMIT_SKIP:
        phase_ = Phase::kSkip;
        break;
      case COMMIT_PASS:
        e = start_pass();
        break;
      case COMMIT_OPEN:
      case COMMIT_NEST:
        e = start_open(command, nest, data);
        break;
      default:
        return OWLERR_CB_INVALID;
    }
    if (e == 0) command_ = command;
    return e;
  }

  int32_t start_pass() {
    int32_t e = reset_chain();
    if (e != 0) return e;
    if (kind_ != Kind::kKey && scope_ != ANN_KEYDATA_BEGIN) {
      if (create_file_header(&chain_) == nullptr) return OWLERR_NOMEM;
    }
    phase_ = Phase::kRoute;
    route_raw_ = true;
    if (kind_ == Kind::kEncrypted) {
      e = emit(esk_raw_);
      clear_session_keys();
      if (e != 0) return e;
    }
    return held_ ? 0 : emit(raw_);
  }

  /// Makes the chain end: a Forward to the tail that keeps end-of-data advice back.
  int32_t reset_chain() {
    chain_.reset();
    direct_ = nullptr;
    if (create_forward(&chain_, tail_.get(), false) == nullptr) return OWLERR_NOMEM;
    return 0;
  }

  /// Inserts the nested parser (nest) or a File Header Module (open) behind the decoding
  /// modules still to come.
  int32_t insert_inner(bool nest, bool file_header) {
    if (nest) {
      try {
        auto parser = std::make_unique<MessageParser>(env_, nesting_ + 1);
        MessageParser* raw = parser.get();
        raw->tail_slot()->swap(chain_);
        chain_ = std::move(parser);
      } catch (const std::bad_alloc&) {
        return OWLERR_NOMEM;
      }
    } else if (file_header) {
      if (create_file_header(&chain_) == nullptr) return OWLERR_NOMEM;
    }
    direct_ = chain_.get();
    return 0;
  }

  int32_t start_open(int command, bool nest, std::span<const uint8_t> data) {
    (void)command;
    switch (kind_) {
      case Kind::kLiteral: {
        int32_t e = reset_chain();
        if (e != 0) return e;
        if (nest && mode_ == 0x74) {
          if (create_text_filter(&chain_, env_charmap(env_, ENV_CHARMAP_IN), false, kLineEndCRLF) == nullptr)
            return OWLERR_NOMEM;
        }
        phase_ = Phase::kRoute;
        size_t fields = 2 + size_t{body_[1]} + 4;
        return emit(std::span<const uint8_t>(body_).subspan(fields));
      }
      case Kind::kKey:
      case Kind::kOther: {
        chain_.reset();
        direct_ = nullptr;
        phase_ = Phase::kRoute;
        route_raw_ = true;
        return held_ ? 0 : emit(raw_);  // a held packet goes out after the command
      }
      case Kind::kEncrypted:
        return open_encrypted(nest, data);
      case Kind::kCompressed: {
        // ZIP (1, raw deflate) and ZLIB (2, RFC 1950); no other algorithm is built in.
        const uint8_t algorithm = body_[0];
        if (algorithm != 1 && algorithm != 2) return OWLERR_FILEIO_BADPKT;
        int32_t e = reset_chain();
        if (e == 0) e = insert_inner(nest, true);
        if (e != 0) return e;
        if ((algorithm == 1 ? create_inflate(&chain_) : create_zlib_inflate(&chain_)) == nullptr) return OWLERR_NOMEM;
        phase_ = Phase::kRoute;
        return emit(std::span<const uint8_t>(body_).subspan(1));
      }
      case Kind::kSignature: {
        if (data.empty()) return 0;  // nothing to hash: the command is ignored
        HashList list;
        int32_t count = hash_list_create(data, &list);
        if (count < 0) return count;
        int32_t e = reset_chain();
        if (e == 0) e = insert_inner(nest, true);
        if (e != 0) return e;
        hash_list_destroy(sig_.hashes);
        sig_.hashes = std::move(list);
        if (create_hash_chain(&chain_, std::span<HashContext>(sig_.hashes)) == nullptr) {
          hash_list_destroy(sig_.hashes);
          return OWLERR_NOMEM;
        }
        sig_.hashing = true;
        return 0;
      }
      default:
        return OWLERR_CB_INVALID;
    }
  }

  /// Keys a CFB context with `key` (cipher byte, key bytes) and checks the repeated
  /// bytes of the encrypted-data prefix (RFC 4880 section 5.7: block size + 2 bytes);
  /// keeps the context for open_encrypted. Data without integrity protection takes only
  /// the 64-bit-block ciphers and is resynchronized after the prefix; integrity-protected
  /// data (section 5.13) runs on in plain CFB.
  int32_t check_session_key(std::span<const uint8_t> key) {
    pending_cfb_.reset();
    if (key.empty()) return OWLERR_BAD_KEYLEN;
    const CipherDesc* desc = cipher_by_number(key[0]);
    if (desc == nullptr) return OWLERR_BAD_CIPHERNUM;
    if (key.size() != size_t{desc->key_size} + 1) return OWLERR_BAD_KEYLEN;
    const size_t block = desc->block_size;
    if (!protected_ && block != 8) return OWLERR_NEEDS_MDC;
    const size_t offset = protected_ ? 1 : 0;
    if (protected_ && body_[0] != kProtectedVersion) return OWLERR_SEIPD_VERSION;
    if (body_.size() < offset + block + 2) return OWLERR_CANNOT_DECRYPT;
    std::unique_ptr<CfbContext> cfb = CfbContext::create(desc);
    if (!cfb) return OWLERR_NOMEM;
    cfb->init(key.subspan(1), {});
    std::memcpy(prefix_.data.data(), body_.data() + offset, block + 2);
    cfb->decrypt(prefix_.data.data(), prefix_.data.data(), block + 2);
    const bool same = prefix_.data[block] == prefix_.data[block - 2] && prefix_.data[block + 1] == prefix_.data[block - 1];
    if (!same) {
      secure_wipe(prefix_.span());
      return OWLERR_CANNOT_DECRYPT;
    }
    if (!protected_) cfb->resync();
    prefix_length_ = block + 2;
    pending_cfb_ = std::move(cfb);
    return 0;
  }

  int32_t open_encrypted(bool nest, std::span<const uint8_t> key) {
    if (!pending_cfb_) {
      int32_t e = check_session_key(key);
      if (e != 0) return e;
    }
    std::unique_ptr<CfbContext> cfb = std::move(pending_cfb_);
    int32_t e = reset_chain();
    if (e == 0) e = insert_inner(nest, true);
    if (e != 0) return e;
    if (protected_ && create_mdc_check(&chain_, std::span<const uint8_t>(prefix_.data.data(), prefix_length_)) == nullptr)
      return OWLERR_NOMEM;
    secure_wipe(prefix_.span());
    if (create_cipher_decryption(&chain_, std::move(cfb), env_) == nullptr) return OWLERR_NOMEM;
    clear_session_keys();
    phase_ = Phase::kRoute;
    return emit(std::span<const uint8_t>(body_).subspan((protected_ ? 1 : 0) + prefix_length_));
  }

  void clear_session_keys() {
    secure_wipe(std::span<uint8_t>(esk_raw_.data(), esk_raw_.size()));
    esk_raw_.clear();
  }

  int32_t hash_request(PipeModule* origin, std::span<const uint8_t> data) {
    if (data.empty()) return OWLERR_BAD_HASHNUM;
    HashContext* running = hash_list_find(sig_.hashes, hash_by_number(data[0]));
    if (running == nullptr) return OWLERR_BAD_HASHNUM;
    HashContext clone(*running);
    clone.update(data.subspan(1));
    std::span<const uint8_t> digest = clone.final();
    return tail_->annotate(origin, ANN_HASH_RESULT, digest);
  }

  // ---- ends ---------------------------------------------------------------------------------

  /// Starts non-packet data: it runs to the end of the input.
  int32_t start_non_packet() {
    if (scope_ != 0) {
      int32_t e = close_scope();
      if (e != 0) return e;
    }
    kind_ = Kind::kNonPacket;
    phase_ = Phase::kCollect;
    need_ = kFirstBytes;
    raw_.clear();
    body_.clear();
    return 0;
  }

  /// End of a packet: the inserted chain ends; the scope closes unless the data after a
  /// signature continues it.
  int32_t end_packet() {
    int32_t e = 0;
    bool signed_inner = kind_ == Kind::kSignedInner;
    sig_.signed_inner = false;
    if (signed_inner) {
      if (sig_.state == Signed::kLiteral) end_signed();
    } else if (chain_ && !sig_.hashing) {
      e = chain_->sizeAdvise(0);
      chain_.reset();
      direct_ = nullptr;
      if (e != 0) return e;
    }
    bool keep_scope = scope_ == ANN_KEYDATA_BEGIN || kind_ == Kind::kSessionKey || sig_.onepass_count > 0 ||
                      sig_.state != Signed::kNone || (sig_.hashing && !sig_.want_scope_close);
    if (kind_ == Kind::kSignature && framer_.state() == State::kLookahead) return 0;
    if (sig_.want_scope_close || !keep_scope) {
      sig_.want_scope_close = false;
      if (chain_) {
        e = chain_->sizeAdvise(0);
        chain_.reset();
        direct_ = nullptr;
        if (e != 0) return e;
      }
      e = close_scope();
      if (e != 0) return e;
    }
    body_.clear();
    raw_.clear();
    framer_.restart();
    return 0;
  }

  /// End of input: the packet in progress and every open scope end.
  int32_t finish_input() {
    int32_t e = 0;
    switch (framer_.state()) {
      case State::kLookahead:
        e = decide_after_signature(-1);
        break;
      case State::kNonPacket:
      case State::kRest:
        if (phase_ == Phase::kCollect) e = collected();
        if (e == 0) e = end_packet();
        break;
      case State::kBody:
        if (framer_.open_ended() && !framer_.more_pieces() && phase_ != Phase::kCollect) {
          e = end_packet();
          break;
        }
        if (framer_.open_ended() && phase_ == Phase::kCollect) {
          e = packet_done();
          break;
        }
        [[fallthrough]];
      case State::kLength:
        e = announce(scope_ != 0 ? ANN_EOF_IN_SCOPE : ANN_EOF_IN_PACKET, {});
        if (e == 0) {
          phase_ = phase_ == Phase::kCollect ? Phase::kSkip : phase_;
          e = end_packet();
        }
        break;
      case State::kHeader:
        if (framer_.in_header()) e = announce(scope_ != 0 ? ANN_EOF_IN_SCOPE : ANN_EOF_IN_PACKET, {});
        break;
      default:
        break;
    }
    if (e != 0) return e;
    framer_.end();
    sig_.state = Signed::kNone;
    sig_.onepass_count = 0;
    if (chain_) {
      e = chain_->sizeAdvise(0);
      chain_.reset();
      direct_ = nullptr;
      if (e != 0) return e;
    }
    return close_scope();
  }

  const Env* env_;
  int nesting_;

  PacketFramer framer_{*this};
  Kind kind_ = Kind::kOther;
  Phase phase_ = Phase::kCollect;

  // the header read last (copied from the framer when the packet begins)
  bool new_format_ = false;
  unsigned tag_ = 0;
  bool ended_ = false;

  // the packet in progress
  SecureBytes raw_;   // header, length fields and collected fields
  SecureBytes body_;  // collected body bytes
  size_t need_ = 0;
  bool route_raw_ = false;
  bool held_ = false;     // body_ holds the whole body (signatures, session keys)
  bool partial_ = false;  // the body came in partial pieces
  uint8_t mode_ = 0;
  SecureBytes esk_raw_;  // raw session-key packets for a COMMIT_PASS

  // scopes and commands
  int scope_ = 0;
  int key_command_ = COMMIT_OPEN;
  bool awaiting_command_ = false;
  int command_ = 0;
  SecureBytes command_data_;
  std::unique_ptr<CfbContext> pending_cfb_;
  bool protected_ = false;  // the encrypted data is integrity-protected (tag 18)
  SecureArray<uint8_t, kMaxCipherBlockSize + 2> prefix_;  // its decrypted prefix, for the MDC
  size_t prefix_length_ = 0;

  SignatureRouting sig_;

  // inserted modules: chain_ ends in a Forward to tail_; direct_ is the module behind the
  // Hash modules (or null)
  std::unique_ptr<PipeModule> chain_;
  PipeModule* direct_ = nullptr;
};

}  // namespace

PipeSlot create_message_parser(PipeSlot slot, const Env* env) {
  if (env == nullptr) return nullptr;
  return install_filter<MessageParser>(slot, env, 0);
}

}  // namespace owl

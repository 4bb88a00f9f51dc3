/*
 * Builds the sender's side of an encrypted message as stages of a pipeline.
 * create_encrypted_message writes the session-key packets straight to the module in the slot and
 * then puts the encrypting stage in front of it; the literal and compression stages produce the
 * packets that go inside. The stage builders assemble their chain in a local pointer and swap it
 * into the slot only when every part exists, so a failure leaves the slot's module in place. The
 * tail slot they return holds what the slot held before.
 */
#include "pipeline/message_encrypt.h"

#include <algorithm>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/cipher.h"
#include "crypto/pubkey.h"
#include "crypto/random_source.h"
#include "env/errors.h"
#include "pipeline/add_header.h"
#include "pipeline/cipher_module.h"
#include "pipeline/compressed_packet.h"
#include "pipeline/deflate.h"
#include "pipeline/literal_packet.h"
#include "pipeline/mdc_module.h"
#include "pipeline/session_key.h"

namespace owl {

namespace {

// Tags 1 and 3 go out whole through write_packet; 8 and 18 head a stream and go through
// create_add_header.
constexpr uint8_t kTagPublicKeySession = 1;
constexpr uint8_t kTagSymmetricSession = 3;
constexpr uint8_t kTagCompressed = 8;
constexpr uint8_t kTagProtected = 18;
constexpr uint8_t kProtectedVersion = 1;
constexpr int kNewFormatLevel = 4;
constexpr int kDeflateLevel = 6;
constexpr uint8_t kCompressZlib = 2;

/// A whole packet in the older format (RFC 4880 section 4.2.1), which session-key
/// packets take (tags below 16) and by which readers know a message from text.
int32_t write_packet(PipeModule& out, uint8_t tag, std::span<const uint8_t> body) {
  SecureBytes p;
  try {
    p.reserve(5 + body.size());
    const size_t n = body.size();
    // Length types 0, 1 and 2 stand for 1, 2 and 4 length bytes. A 300-byte body with tag 1 gets
    // type 1: the header byte is 0x80 | 4 | 1 = 0x85, followed by 01 2C.
    const int length_type = n < 256 ? 0 : n < 65536 ? 1 : 2;
    p.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | length_type));
    for (int k = (1 << length_type) - 1; k >= 0; --k) p.push_back(static_cast<uint8_t>(n >> (8 * k)));
    p.insert(p.end(), body.begin(), body.end());
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  int32_t e = 0;
  const size_t n = write_all(out, p, e);
  if (e == 0 && n < p.size()) e = OWLERR_GENERIC;
  return e;
}

// ---- the ZLIB framing of RFC 1950 around the deflate data -------------------------------

constexpr uint32_t kMagicZlib = 0x21B0F4A3;

/// Behind the Deflation Module: hands the deflate data on and, at its end, the Adler-32
/// of the uncompressed bytes that the Adler Count in front of the deflater summed.
class ZlibTrailer final : public FilterModule {
 public:
  ZlibTrailer() : FilterModule(kMagicZlib, "ZLIB Trailer Module") {}
  // The two running Adler-32 sums, starting at 1 and 0 as RFC 1950 sets them. AdlerCount updates
  // them on each write, so an empty stream ends with the trailer 00 00 00 01.
  uint32_t a = 1, b = 0;

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    return tail_->write(bytes, error);
  }
  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }
  int32_t sizeAdvise(uint64_t bytes) override {
    if (!tail_) return kNoTail;
    // The size is not passed on, as it would leave out the four trailer bytes.
    if (bytes != 0) return 0;
    if (!ended_) {
      ended_ = true;
      // The end enters the chain at AdlerCount, after the last write, so the sums are complete
      // here. For the single byte 0x61 both are 98, which gives the trailer 00 62 00 62.
      const uint32_t sum = (b << 16) | a;
      const uint8_t trailer[4] = {static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                                  static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
      int32_t e = 0;
      const size_t n = write_all(*tail_, trailer, e);
      if (e == 0 && n < sizeof trailer) e = OWLERR_GENERIC;
      if (e != 0) return e;
    }
    return tail_->sizeAdvise(0);
  }

 private:
  bool ended_ = false;
};

/// In front of the Deflation Module: sums what passes into the trailer's Adler-32.
class AdlerCount final : public FilterModule {
 public:
  explicit AdlerCount(ZlibTrailer* trailer) : FilterModule(kMagicZlib, "Adler Count Module"), trailer_(trailer) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    // Only the bytes the tail took are summed. The caller offers the rest again, and counting them
    // now would add them twice and spoil the checksum.
    const size_t n = std::min(tail_->write(bytes, error), bytes.size());
    uint32_t a = trailer_->a, b = trailer_->b;
    for (size_t i = 0; i < n;) {
      // 5552 bytes keep the sums below 2^32 before the reduction (RFC 1950 section 9).
      const size_t run = std::min<size_t>(n - i, 5552);
      for (size_t k = 0; k < run; ++k) {
        a += bytes[i + k];
        b += a;
      }
      a %= 65521;
      b %= 65521;
      i += run;
    }
    trailer_->a = a;
    trailer_->b = b;
    return n;
  }
  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }
  int32_t sizeAdvise(uint64_t bytes) override { return tail_ ? tail_->sizeAdvise(bytes) : kNoTail; }

 private:
  // Not owned. The pointer stays good while the chain is swapped between slots, because that moves
  // the owning pointers and not the module.
  ZlibTrailer* trailer_;  // further down the same chain
};

// The chain is built from its end: packet header, trailer, deflater, count, each put in front of
// the one before. Data then runs through them in the opposite order. In kFirst, 0x789C is 30876 =
// 31 * 996, the multiple of 31 that RFC 1950 asks of these two bytes.
PipeSlot create_zlib_packet(PipeSlot slot) {
  // Algorithm 2, then CMF 78 (deflate, 32 KiB window) and FLG 9C (default level, check bits).
  static constexpr uint8_t kFirst[3] = {kCompressZlib, 0x78, 0x9C};
  std::unique_ptr<PipeModule> chain;
  PipeSlot tail = create_add_header(&chain, kNewFormatLevel, nullptr, kTagCompressed, 0, kFirst);
  if (tail == nullptr) return nullptr;
  ZlibTrailer* trailer = nullptr;
  try {
    auto t = std::make_unique<ZlibTrailer>();
    trailer = t.get();
    // Puts the header module behind the trailer and leaves chain empty to take the trailer. The
    // slot that tail points to lies inside the header module, so it stays valid.
    t->tail_slot()->swap(chain);
    chain = std::move(t);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (create_deflate(&chain, kDeflateLevel) == nullptr) return nullptr;
  if (install_filter<AdlerCount>(&chain, trailer) == nullptr) return nullptr;
  tail->swap(*slot);
  slot->swap(chain);
  return tail;
}

}  // namespace

// The order of steps is fixed by the format: session-key packets first, then the encrypted packet.
// The former go out at once, so a failure after the first of them leaves the slot unchanged but
// has already written bytes to its module.
PipeSlot create_encrypted_message(PipeSlot slot, const EncryptRequest& request, int32_t* error) {
  int32_t scratch = 0;
  int32_t& e = error != nullptr ? *error : scratch;
  // Set ahead of the argument checks, so that their plain returns report it.
  e = OWLERR_BADPARAM;
  if (slot == nullptr || *slot == nullptr || request.random == nullptr) return nullptr;
  if (request.recipients.empty() && request.passphrase.empty()) return nullptr;
  const CipherDesc& cipher = request.cipher != nullptr ? *request.cipher : kAes256Desc;
  const size_t block = cipher.block_size;
  // The block size bounds the prefix arrays below, which are sized for kMaxCipherBlockSize.
  if (cipher_by_number(cipher.number) == nullptr || block < 8 || block > kMaxCipherBlockSize) return nullptr;
  RandomSource& random = *request.random;
  PipeModule& out = **slot;

  // The session key: the pass phrase's own key when it is the only way in, else random.
  SecureArray<uint8_t, 1 + kMaxCipherKeySize> session;
  // The cipher's number followed by the key itself: 33 bytes for a 32-byte key.
  std::span<uint8_t> key = std::span<uint8_t>(session.begin(), 1 + cipher.key_size);
  SecureBytes body;
  if (request.recipients.empty()) {
    // The empty key argument means that no separate session key is wrapped. The key is then
    // derived from the finished packet by the same call the reading side uses, so both ends arrive
    // at the same one.
    e = passphrase_session_packet(request.env, request.passphrase, cipher, {}, request.s2k_count, random, body);
    if (e != 0) return nullptr;
    SessionKeyEntry entry;
    entry.type = kEskPassphrase;
    try {
      entry.body.assign(body.begin(), body.end());
    } catch (const std::bad_alloc&) {
      e = OWLERR_NOMEM;
      return nullptr;
    }
    const int32_t n = session_key_from_passphrase(entry, request.env, request.passphrase, key);
    if (n < 0 || static_cast<size_t>(n) != key.size()) {
      e = n < 0 ? n : OWLERR_GENERIC;
      return nullptr;
    }
    if ((e = write_packet(out, kTagSymmetricSession, body)) != 0) return nullptr;
  } else {
    // One random key serves the whole message: each recipient's packet, and the pass phrase's if
    // there is one, wraps this same key.
    key[0] = cipher.number;
    random.get_accounted(key.subspan(1));
    for (const EncryptRecipient& r : request.recipients) {
      if (r.key == nullptr) return nullptr;
      e = public_key_session_packet(*r.key, r.fingerprint, key, random, body);
      if (e == 0) e = write_packet(out, kTagPublicKeySession, body);
      if (e != 0) return nullptr;
    }
    if (!request.passphrase.empty()) {
      e = passphrase_session_packet(request.env, request.passphrase, cipher, key, request.s2k_count, random, body);
      if (e == 0) e = write_packet(out, kTagSymmetricSession, body);
      if (e != 0) return nullptr;
    }
  }

  // The prefix (RFC 4880 section 5.13): block size random bytes and a copy of the last
  // two, encrypted with the data in one CFB stream from a zero register.
  std::unique_ptr<CfbContext> cfb = CfbContext::create(&cipher);
  if (!cfb) {
    e = OWLERR_NOMEM;
    return nullptr;
  }
  cfb->init(key.subspan(1), {});
  // The context has been set up with the key by now. key is a view of session, so it must not be
  // used below this line.
  secure_wipe(session.span());
  SecureArray<uint8_t, kMaxCipherBlockSize + 2> prefix;
  random.get_accounted(std::span<uint8_t>(prefix.begin(), block));
  // With a 16-byte block, bytes 16 and 17 repeat bytes 14 and 15.
  prefix[block] = prefix[block - 2];
  prefix[block + 1] = prefix[block - 1];
  SecureArray<uint8_t, 1 + kMaxCipherBlockSize + 2> first;
  first[0] = kProtectedVersion;
  // This has to come before the context is moved into the cipher stage, which carries on the same
  // CFB stream with the data. The encrypted prefix goes out as the start of the packet body, while
  // the stage gets the plain one.
  cfb->encrypt(prefix.begin(), first.begin() + 1, block + 2);

  // Stands for the failures of the two creation calls below.
  e = OWLERR_NOMEM;
  std::unique_ptr<PipeModule> chain;
  PipeSlot tail = create_add_header(&chain, kNewFormatLevel, nullptr, kTagProtected, 0,
                                    std::span<const uint8_t>(first.begin(), block + 3));
  if (tail == nullptr) return nullptr;
  if (create_protected_cipher_stage(&chain, std::move(cfb), std::span<const uint8_t>(prefix.begin(), block + 2),
                                    request.env) == nullptr)
    return nullptr;
  tail->swap(*slot);
  slot->swap(chain);
  e = 0;
  return tail;
}

PipeSlot create_literal_stage(PipeSlot slot, uint8_t mode, std::string_view name, uint32_t time, uint8_t compression,
                              int32_t* error) {
  int32_t scratch = 0;
  int32_t& e = error != nullptr ? *error : scratch;
  e = OWLERR_BADPARAM;
  // Unlike in create_encrypted_message, *slot may be empty, since nothing is written here; the
  // returned tail slot is then empty as well.
  if (slot == nullptr || (compression != 0 && compression != kCompressDeflate && compression != kCompressZlib))
    return nullptr;
  e = OWLERR_NOMEM;
  std::vector<uint8_t> fields;
  try {
    // The length field is a single byte, so a longer name is cut to 255 bytes.
    const std::string_view cut = name.substr(0, 255);
    fields.push_back(mode);
    fields.push_back(static_cast<uint8_t>(cut.size()));
    fields.insert(fields.end(), cut.begin(), cut.end());
    for (int shift = 24; shift >= 0; shift -= 8) fields.push_back(static_cast<uint8_t>(time >> shift));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::unique_ptr<PipeModule> chain;
  PipeSlot tail = nullptr;
  if (compression == kCompressDeflate) {
    tail = create_compressed_packet(&chain, kNewFormatLevel, nullptr, kCompressDeflate, kDeflateLevel);
  } else if (compression == kCompressZlib) {
    tail = create_zlib_packet(&chain);
  }
  if (compression != 0 && tail == nullptr) return nullptr;
  // The literal packet in front of the compression (or alone).
  std::unique_ptr<PipeModule> literal;
  // The fields come to at most 1 + 1 + 255 + 4 = 261 bytes, far below the limit of a piece, so
  // their size is never the cause of a refusal.
  PipeSlot literal_tail = create_literal_packet(&literal, fields);
  if (literal_tail == nullptr) return nullptr;
  if (compression == 0) {
    literal_tail->swap(*slot);
    slot->swap(literal);
    e = 0;
    return literal_tail;
  }
  // literal -> compression -> old slot contents
  literal_tail->swap(chain);
  // chain now empty; literal's tail is the compression head, whose tail slot is `tail`.
  tail->swap(*slot);
  // The old contents must have left the slot before this swap. In the opposite order the tail
  // would receive the head of its own chain.
  slot->swap(literal);
  e = 0;
  return tail;
}

PipeSlot create_compression_stage(PipeSlot slot, uint8_t compression, int32_t* error) {
  int32_t scratch = 0;
  int32_t& e = error != nullptr ? *error : scratch;
  e = OWLERR_BADPARAM;
  // Zero is refused here, as without compression there would be no stage to add;
  // create_literal_stage accepts it.
  if (slot == nullptr || (compression != kCompressDeflate && compression != kCompressZlib)) return nullptr;
  e = OWLERR_NOMEM;
  std::unique_ptr<PipeModule> chain;
  PipeSlot tail = compression == kCompressDeflate
                      ? create_compressed_packet(&chain, kNewFormatLevel, nullptr, kCompressDeflate, kDeflateLevel)
                      : create_zlib_packet(&chain);
  if (tail == nullptr) return nullptr;
  // The old contents move behind the new chain first, then the chain takes their place in the
  // slot.
  tail->swap(*slot);
  slot->swap(chain);
  e = 0;
  return tail;
}

}  // namespace owl

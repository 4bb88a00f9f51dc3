/*
 * Runs two chains side by side: one digests the message text, the other parses the signature block
 * and collects its packets. If digests can be set up from the given hashes, text goes straight
 * into the hash chain; otherwise it waits in the fifo until finish() has seen which algorithms the
 * signatures name. finish() closes the parser first, then the hash chain, and only then completes
 * a digest for each signature and passes it to the callback. All text must have been delivered by
 * then.
 */
#include "pipeline/clearsig_verify.h"

#include <algorithm>
#include <array>
#include <new>

#include "env/charmap.h"
#include "env/env.h"
#include "env/errors.h"
#include "pipeline/annotation.h"
#include "pipeline/charmap_option.h"
#include "pipeline/dev_null.h"
#include "pipeline/hash_module.h"
#include "pipeline/message_parser.h"
#include "pipeline/text_filter.h"

namespace owl {

namespace {

constexpr int32_t kMsgAddSig = 1053;
constexpr int32_t kMsgCannotHash = 1054;
constexpr int32_t kMsgUnknownHash = 1055;
constexpr int32_t kMsgNoDevNull = 1550;
constexpr int32_t kMsgCloneFailed = 1601;

// Turns a short write without an error into OWLERR_GENERIC, so callers need to test only the
// return value.
int32_t write_fully(PipeModule& m, std::span<const uint8_t> bytes) {
  int32_t e = 0;
  size_t n = write_all(m, bytes, e);
  if (e == 0 && n < bytes.size()) e = OWLERR_GENERIC;
  return e;
}

}  // namespace

/// The signature side: the end of the signature block's parser. Collects the signature
/// packets it announces; refuses bytes and annotations a signature block cannot carry.
class ClearsignVerifier::SigHead final : public PipeModule {
 public:
  explicit SigHead(ClearsignVerifier* owner)
      : PipeModule(kMagicSigHead, "Signature Verification Annotation Reader (sighead)"), owner_(owner) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = bytes.empty() ? 0 : OWLERR_VRFYSIG_WRITE;
    return 0;
  }
  int32_t flush() override { return 0; }
  int32_t annotate(PipeModule*, int type, std::span<const uint8_t> data) override {
    switch (type) {
      case ANN_SIG_LEADING:
      case ANN_SIG_TRAILING: {
        int32_t check = signature_packet_check(data);
        int32_t e = check < 0 ? check : owner_->signatures_.add(signature_entry_type(data, check), data);
        // A packet that fails the check or cannot be stored is reported, yet the annotation
        // succeeds, so the parser goes on to the signatures after it.
        if (e < 0) owner_->report(e, kMsgAddSig);
        return 0;
      }
      case ANN_COMMIT: case ANN_SIGNED_BEGIN: case ANN_SIGNED_END: case ANN_SIG_DETACHED:
      case ANN_TEXT_BEGIN: case ANN_TEXT_END: case ANN_ARMOR_BEGIN: case ANN_ARMOR_END:
      case ANN_BINARY_BEGIN: case ANN_BINARY_END: case ANN_FILEREAD_BEGIN: case ANN_FILEREAD_END:
        return 0;
      default:
        return OWLERR_VRFYSIG_BADANN;
    }
  }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  ClearsignVerifier* owner_;
};

int32_t ClearsignVerifier::create(const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks, UiContext* ctx,
                                  std::span<const uint8_t> hashes, std::unique_ptr<ClearsignVerifier>& out) {
  try {
    std::unique_ptr<ClearsignVerifier> v(new ClearsignVerifier());
    v->env_ = env;
    v->callbacks_ = callbacks;
    v->ctx_ = ctx;
    v->held_ = fifo_desc_or_default(fifo).create();
    if (!v->held_) return OWLERR_NOMEM;
    v->sig_head_ = std::make_unique<SigHead>(v.get());
    // The parser is put into the slot that held the collector, so sig_head_ now takes raw bytes
    // and the collector gets what the parser announces.
    if (create_message_parser(&v->sig_head_, env) == nullptr) return OWLERR_NOMEM;
    if (!hashes.empty()) {
      int32_t made = hash_list_create(hashes, &v->contexts_);
      if (made < 0) return made;
      // When no context could be made, text_head_ stays null and the text is held, just as if no
      // hashes had been given.
      if (made > 0) {
        int32_t e = v->make_hash_chain(true);
        if (e != 0) return e;
      }
    }
    out = std::move(v);
    return 0;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

ClearsignVerifier::~ClearsignVerifier() {
  // The chains go before the contexts because the Hash modules were built over contexts_.
  text_head_.reset();
  sig_head_.reset();
  hash_list_destroy(contexts_);
}

// Builds the chain from its end: every call puts its module in front of the earlier ones. Text
// thus meets the last filter created first, then the one with the outgoing map and CR LF, then the
// Hash modules and the Dev Null.
int32_t ClearsignVerifier::make_hash_chain(bool as_text) {
  if (create_dev_null(&text_head_) == nullptr) {
    report(OWLERR_NOMEM, kMsgNoDevNull);
    return OWLERR_NOMEM;
  }
  if (create_hash_chain(&text_head_, std::span<HashContext>(contexts_)) == nullptr) return OWLERR_NOMEM;
  if (as_text) {
    if (create_text_filter(&text_head_, env_charmap(env_, ENV_CHARMAP_OUT), false, kLineEndCRLF) == nullptr)
      return OWLERR_NOMEM;
    if (create_text_filter(&text_head_, charmap_noconv(), true, kLineEndAsIs) == nullptr) return OWLERR_NOMEM;
  }
  return 0;
}

int32_t ClearsignVerifier::text(std::span<const uint8_t> bytes) {
  if (bytes.empty() || text_ended_) return 0;
  if (text_head_) return write_fully(*text_head_, bytes);
  return held_->write(bytes) == bytes.size() ? 0 : OWLERR_NOMEM;
}

int32_t ClearsignVerifier::end_text() {
  text_ended_ = true;
  return 0;
}

int32_t ClearsignVerifier::signature(std::span<const uint8_t> bytes) {
  if (finished_ || !sig_head_) return 0;
  return write_fully(*sig_head_, bytes);
}

int32_t ClearsignVerifier::finish() {
  if (finished_) return 0;
  // Set before any work, so a second call returns 0 and later signature bytes are ignored, even if
  // this call fails.
  finished_ = true;
  int32_t e = sig_head_->sizeAdvise(0);
  sig_head_.reset();
  if (e != 0) return e;
  if (signatures_.empty()) return 0;
  if (!text_head_) {
    // No Hash header: digests for the algorithms the signatures name.
    std::vector<uint8_t> numbers;
    for (size_t i = 0; i < signatures_.size(); ++i) {
      const PacketListEntry* s = signatures_.at(i);
      uint8_t h = signature_hash_algorithm(std::span<const uint8_t>(s->body.data(), s->body.size()));
      // Signatures naming algorithms 2, 8 and 2 give the list 2, 8, so the text is hashed once for
      // each algorithm.
      if (std::find(numbers.begin(), numbers.end(), h) == numbers.end()) numbers.push_back(h);
    }
    int32_t made = hash_list_create(numbers, &contexts_);
    if (made < 0) return made;
    if (made == 0) {
      report(OWLERR_CANNOT_HASH, kMsgCannotHash);
      return OWLERR_CANNOT_HASH;
    }
    // The class sits above the low byte of the entry type: 0x0102 gives 1 and hashes as text,
    // 0x0002 gives 0 and hashes the bytes as held.
    e = make_hash_chain((signatures_.at(0)->type >> 8) != 0);
    if (e != 0) return e;
    std::array<uint8_t, 4096> chunk;
    while (held_->size() > 0) {
      size_t n = held_->read(chunk);
      e = write_fully(*text_head_, std::span<const uint8_t>(chunk.data(), n));
      if (e != 0) return e;
    }
  }
  e = text_head_->sizeAdvise(0);
  // The contexts belong to the verifier, not to the modules, so the digests outlive the chain.
  text_head_.reset();
  if (e != 0) return e;
  int32_t result = 0;
  for (size_t i = 0; i < signatures_.size(); ++i) {
    const PacketListEntry* s = signatures_.at(i);
    std::span<const uint8_t> body(s->body.data(), s->body.size());
    // A list fixed by the given hashes may lack the algorithm that a signature names.
    HashContext* running = hash_list_find(contexts_, hash_by_number(signature_hash_algorithm(body)));
    if (running == nullptr) {
      report(OWLERR_BAD_HASHNUM, kMsgUnknownHash);
      continue;
    }
    try {
      // Signatures with the same algorithm share one running digest, and each adds its own hashed
      // fields, so the work is done on a copy.
      HashContext clone(*running);
      std::vector<uint8_t> extra;
      if (signature_hashed_material(body, extra) == 0) clone.update(extra);
      if (callbacks_ != nullptr && callbacks_->check_signature != nullptr) {
        int32_t r = callbacks_->check_signature(ctx_, s, clone.final());
        // The first failure becomes the result, but the remaining signatures still go to the
        // callback.
        if (r != 0 && result == 0) result = r;
      }
    } catch (const std::bad_alloc&) {
      report(OWLERR_NOMEM, kMsgCloneFailed);
      if (result == 0) result = OWLERR_NOMEM;
    }
  }
  hash_list_destroy(contexts_);
  signatures_.clear();
  return result;
}

void ClearsignVerifier::report(int32_t level, int32_t message) {
  if (callbacks_ != nullptr && callbacks_->report != nullptr) callbacks_->report(ctx_, level, message, {});
}

}  // namespace owl

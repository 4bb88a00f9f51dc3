/*
 * Takes the bytes and annotations that a message parser sends down the pipeline and turns them
 * into calls to the front end's callbacks. An annotation first updates the stack of open scopes,
 * is then shown to observe, and is acted on last. Session-key packets gather in one list and
 * signatures in a list per scope depth, until a decision or the end of a signed scope uses them.
 * Commands and digest requests go back to the parser through its own annotate, which may call this
 * module again before returning. Output is opened by the first bytes and closed when its scope
 * ends or on size advice 0.
 */
#include "pipeline/annotation_reader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "env/charmap.h"
#include "env/env.h"
#include "env/secure_mem.h"
#include "pipeline/annotation.h"
#include "pipeline/charmap_option.h"
#include "pipeline/dev_null.h"
#include "pipeline/hash_module.h"
#include "pipeline/packet_list.h"
#include "pipeline/text_filter.h"

namespace owl {

namespace {

// Library messages the reader reports.
constexpr int32_t kMsgHashRequestFailed = 1051;
constexpr int32_t kMsgHashListFailed = 1052;
constexpr int32_t kMsgAddSig = 1053;
constexpr int32_t kMsgCannotHash = 1054;
constexpr int32_t kMsgUnknownHash = 1055;
constexpr int32_t kMsgNoSignatures = 1056;
constexpr int32_t kMsgUnbalancedScope = 1150;
constexpr int32_t kMsgCommitInvalid = 1250;
constexpr int32_t kMsgSessionKey = 1300;
constexpr int32_t kMsgAddEsk = 1301;
constexpr int32_t kMsgSeparateCheck = 1350;
constexpr int32_t kMsgSeparateSignature = 1351;
constexpr int32_t kMsgAnnotateError = 1400;
constexpr int32_t kMsgCloneFailed = 1601;

// Times decide is asked again after a command the parser refused.
constexpr int kMaxDecideRetries = 8;
constexpr size_t kMinSessionKeyBuffer = 33;  // cipher byte and the longest key (AES-256)

// The range test works because the four commands are numbered without gaps, 0x0102 to 0x0105.
bool is_command(int32_t value) { return value >= COMMIT_SKIP && value <= COMMIT_NEST; }

// Environment, callbacks and context are kept as plain pointers, so they must outlive the module.
// Callbacks may be null one by one: most are then skipped, but without open_output a write of data
// fails with OWLERR_CB_INVALID.
class AnnotationReader final : public FilterModule {
 public:
  AnnotationReader(const Env* env, const UiCallbacks* callbacks, UiContext* ctx)
      : FilterModule(kMagicAnnotationReader, "Simple Annotation Reader"), env_(env), cb_(callbacks), ctx_(ctx) {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    // An empty write returns before the output is opened, so a scope without data creates no
    // output.
    if (bytes.empty()) return 0;
    if (need_output_) {
      error = open_output();
      if (error != 0) return 0;
    }
    // The callback may report success and still leave the slot empty.
    if (!tail_) {
      error = OWLERR_CB_INVALID;
      return 0;
    }
    return tail_->write(bytes, error);
  }

  int32_t flush() override { return tail_ ? tail_->flush() : 0; }

  int32_t sizeAdvise(uint64_t bytes) override {
    if (bytes != 0) return 0;
    return close_output();
  }

  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    // The scope is tracked before observe can end the handling with a nonzero result, so the stack
    // stays in step with the parser even then.
    track_scope(type);
    if (cb_->observe != nullptr) {
      int32_t r = cb_->observe(ctx_, origin, type, data.data(), data.size());
      if (r != 0) return r;
    }
    int32_t e = handle(origin, type, data);
    if (e != 0) return e;
    // An output opened at depth 2 closes when an end brings the depth to 1. One opened at depth 0
    // can't fall below that and waits for sizeAdvise(0).
    if (ann_is_end(type) && !need_output_ && depth_ < out_depth_) return close_output();
    return 0;
  }

 private:
  // ---- scopes -------------------------------------------------------------------------------

  void track_scope(int type) {
    if (ann_is_begin(type)) {
      if (depth_ >= kMaxReaderScopes) {
        ++overflow_;
        report(OWLERR_UNBALANCED_SCOPE, kMsgUnbalancedScope);
        return;
      }
      // The scope at depth d has its type in stack_[d - 1] but its signatures in lists_[d], since
      // lists_[0] serves data outside scopes. Clearing drops what an earlier scope of the same
      // depth left.
      stack_[depth_++] = type;
      lists_[depth_].clear();
      detached_[depth_] = false;
      // The mode 0x74 set by the clearsigned annotations survives an armor begin that follows;
      // other begins replace it.
      if (!(type == ANN_ARMOR_BEGIN && mode_ == 0x74)) mode_ = type;
    } else if (ann_is_end(type)) {
      if (overflow_ > 0) {
        --overflow_;
        return;
      }
      // An end is its begin plus one, as 0x0301 closes 0x0300. An end that doesn't match the
      // innermost scope is reported and leaves the stack as it was.
      if (depth_ == 0 || stack_[depth_ - 1] + 1 != type) {
        report(OWLERR_UNBALANCED_SCOPE, kMsgUnbalancedScope);
        return;
      }
      --depth_;
      // request_hashes runs after depth_ has dropped, so it finds the signatures through closed_:
      // when depth 2 closes, depth_ is 1 and closed_ is 2.
      closed_ = depth_ + 1;
      if (depth_ > 0) mode_ = stack_[depth_ - 1];
    }
  }

  int top() const { return depth_ > 0 ? stack_[depth_ - 1] : 0; }

  // ---- annotations --------------------------------------------------------------------------

  int32_t handle(PipeModule* origin, int type, std::span<const uint8_t> data) {
    switch (type) {
      case ANN_COMMIT:
        return commit(origin);
      case ANN_LITERAL_MODE:
        // Replaces the scope type that track_scope stored, so open_output receives the packet's
        // own mode byte.
        if (!data.empty()) mode_ = data[0];
        return 0;
      case ANN_LITERAL_NAME:
        try {
          name_.assign(data.begin(), data.end());
          has_name_ = true;
        } catch (const std::bad_alloc&) {
          return OWLERR_NOMEM;
        }
        return 0;
      case ANN_ESK_PASSPHRASE:
      case ANN_ESK_PUBKEY: {
        // The numbers are the OpenPGP packet types: 1 for a public-key and 3 for a passphrase
        // session-key packet. A bad packet is reported and left out, and the message goes on.
        int32_t t = session_key_packet_check(env_, type == ANN_ESK_PUBKEY ? 1 : 3, data);
        int32_t e = t < 0 ? t : esks_.add(static_cast<uint32_t>(t), data);
        if (e < 0) report(e, kMsgAddEsk);
        return 0;
      }
      case ANN_SIG_LEADING: {
        int32_t check = signature_packet_check(data);
        int32_t e = check < 0 ? check : lists_[depth_].add(signature_entry_type(data, check), data);
        if (e < 0) report(e, kMsgAddSig);
        return 0;
      }
      case ANN_SIG_TRAILING: {
        int32_t e = trailing_signature(data);
        if (e < 0) report(e, kMsgAddSig);
        return 0;
      }
      case ANN_SIG_DETACHED:
        detached_[depth_] = true;
        return 0;
      case ANN_SIGNED_END:
        return request_hashes(origin);
      case ANN_HASH_RESULT:
        // Outside request_hashes checking_ is null and a digest is ignored, as it could not be
        // matched to a signature.
        if (checking_ != nullptr && cb_->check_signature != nullptr) return cb_->check_signature(ctx_, checking_, data);
        return 0;
      case ANN_CLEARSIGNED_BEGIN:
      case ANN_CLEARSIGNED_END:
        mode_ = 0x74;
        return 0;
      default:
        return 0;
    }
  }

  /// The trailing signature of a one-pass scope replaces the one-pass entry of the same
  /// class, algorithms and key ID. Version 2, 3 (five bytes of hashed material) and 4.
  int32_t trailing_signature(std::span<const uint8_t> body) {
    int32_t check = signature_packet_check(body);
    if (check < 0) return check;
    bool v3 = (body[0] == 2 || body[0] == 3) && body.size() > 1 && body[1] == 5;
    bool v4 = body[0] == 4;
    if (body.size() == kOnePassBodySize || !(v3 || v4)) return OWLERR_SIG_BADTYPE;
    uint32_t type = signature_entry_type(body, check);
    uint8_t hash = signature_hash_algorithm(body);
    std::array<uint8_t, 8> id{};
    bool has_id = signature_key_id(body, id);
    PacketList& list = lists_[depth_];
    for (size_t i = 0; i < list.size(); ++i) {
      PacketListEntry* entry = list.at(i);
      std::span<const uint8_t> old(entry->body.data(), entry->body.size());
      // One-pass entries are told by their body size. An entry already replaced no longer has it,
      // so a second signature with the same values takes the next open entry.
      if (old.size() != kOnePassBodySize || entry->type != type || signature_hash_algorithm(old) != hash) continue;
      std::array<uint8_t, 8> old_id{};
      // The key IDs can rule out an entry when both sides have one; if either lacks it, class and
      // algorithm decide.
      if (has_id && signature_key_id(old, old_id) && old_id != id) continue;
      try {
        entry->body.assign(body.begin(), body.end());
      } catch (const std::bad_alloc&) {
        return OWLERR_NOMEM;
      }
      return 0;
    }
    return OWLERR_SIG_BADTYPE;
  }

  /// The signed scope has closed: ask the parser for each signature's digest.
  int32_t request_hashes(PipeModule* origin) {
    PacketList& list = lists_[std::min(closed_, kMaxReaderScopes)];
    for (size_t i = 0; i < list.size(); ++i) {
      PacketListEntry* entry = list.at(i);
      std::span<const uint8_t> body(entry->body.data(), entry->body.size());
      std::vector<uint8_t> request;
      int32_t e = 0;
      try {
        request.push_back(signature_hash_algorithm(body));
        e = signature_hashed_material(body, request);
      } catch (const std::bad_alloc&) {
        e = OWLERR_NOMEM;
      }
      if (e == 0 && origin != nullptr) {
        // The parser has to answer with ANN_HASH_RESULT before this call returns, because handle()
        // learns from checking_ which signature the digest belongs to. A failure is reported and
        // the loop goes on to the next signature.
        checking_ = entry;
        e = origin->annotate(this, ANN_HASH_REQUEST, request);
        checking_ = nullptr;
      }
      if (e != 0) report(e, kMsgHashRequestFailed);
    }
    list.clear();
    return 0;
  }

  // ---- decisions ----------------------------------------------------------------------------

  int32_t commit(PipeModule* origin) {
    // Decide is asked again just when the parser refuses a plain command. An invalid command ends
    // the decision at once, and the encrypted and signed cases below return their first result.
    if (cb_->decide == nullptr || origin == nullptr) return 0;
    for (int attempt = 0; attempt < kMaxDecideRetries; ++attempt) {
      int32_t command = cb_->decide(ctx_, top());
      if (!is_command(command)) {
        report(OWLERR_COMMIT_INVALID, kMsgCommitInvalid, command);
        return 0;
      }
      if (command == COMMIT_OPEN || command == COMMIT_NEST) {
        if (top() == ANN_ENCRYPTED_BEGIN) {
          int32_t e = find_session_key(origin, command);
          if (e != 0) report(e, kMsgSessionKey);
          return e;
        }
        if (top() == ANN_SIGNED_BEGIN) {
          // The data of a detached signature is not in this stream, so it is hashed by a separate
          // chain and the parser gets no command.
          if (detached_[depth_]) {
            int32_t e = separate_check();
            if (e != 0) report(e, kMsgSeparateCheck);
            return e;
          }
          int32_t e = send_hash_list(origin, command);
          if (e != 0) report(e, kMsgHashListFailed);
          return e;
        }
      }
      int32_t e = origin->annotate(this, command, {});
      if (e == 0) return 0;
      report(e, kMsgAnnotateError);
    }
    return 0;
  }

  /// The distinct hash algorithms of the signatures of the current depth, in order.
  std::vector<uint8_t> hash_algorithms() {
    std::vector<uint8_t> out;
    PacketList& list = lists_[depth_];
    for (size_t i = 0; i < list.size(); ++i) {
      const PacketListEntry* entry = list.at(i);
      uint8_t h = signature_hash_algorithm(std::span<const uint8_t>(entry->body.data(), entry->body.size()));
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    return out;
  }

  int32_t send_hash_list(PipeModule* origin, int32_t command) {
    try {
      std::vector<uint8_t> list = hash_algorithms();
      // The command carries the algorithm numbers as its data, so the parser learns which digests
      // are wanted before request_hashes asks for them.
      return origin->annotate(this, command, list);
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
  }

  struct TryKeyArg {
    AnnotationReader* reader;
    PipeModule* parser;
    int32_t command;
  };

  // Offers one candidate key to the parser as the data of the command, and hands the parser's
  // answer back to the callback. The argument lives on the stack of find_session_key, so this must
  // not be called after decrypt_session_key returns.
  static int32_t try_key(void* arg, std::span<const uint8_t> key) {
    auto* t = static_cast<TryKeyArg*>(arg);
    return t->parser->annotate(t->reader, t->command, key);
  }

  int32_t find_session_key(PipeModule* origin, int32_t command) {
    size_t needed = 0;
    for (size_t i = 0; i < esks_.size(); ++i) {
      const PacketListEntry* entry = esks_.at(i);
      size_t length = entry->body.size();
      size_t n = 0;
      if (entry->type >= 0x100) {
        n = length >= 10 && length <= 34 ? kMinSessionKeyBuffer : (length > 10 ? length - 10 : 0);
      } else {
        n = std::max(length > 3 ? length - 3 : 0, kMinSessionKeyBuffer);
      }
      // One buffer serves all entries, so the largest need counts. With no entries it stays 0, the
      // callback is not asked and the result is OWLERR_ESK_NODECRYPT.
      needed = std::max(needed, n);
    }
    int32_t result = OWLERR_ESK_NODECRYPT;
    if (needed > 0 && cb_->decrypt_session_key != nullptr) {
      try {
        SecureBytes key(needed);
        size_t key_length = needed;
        TryKeyArg arg{this, origin, command};
        int32_t r = cb_->decrypt_session_key(ctx_, esks_.first(), key.data(), &key_length, try_key, &arg);
        // On 0 no command is sent here, since try_key has the task of passing it on with the key.
        // Skip and pass go to the parser without a key; another positive value is turned into
        // OWLERR_CB_INVALID.
        if (r == 0) {
          result = 0;
        } else if (r == COMMIT_SKIP || r == COMMIT_PASS) {
          result = origin->annotate(this, r, {});
        } else {
          result = r < 0 ? r : OWLERR_CB_INVALID;
        }
      } catch (const std::bad_alloc&) {
        result = OWLERR_NOMEM;
      }
    }
    // Emptied whatever the outcome, so that the next encrypted scope doesn't try these packets.
    esks_.clear();
    return result;
  }

  /// A detached signature: hash the data the front end supplies and check each signature.
  int32_t separate_check() {
    report(1, kMsgSeparateSignature);
    PacketList& list = lists_[depth_];
    int32_t result = 0;
    if (list.empty()) {
      report(OWLERR_SIG_ERROR, kMsgNoSignatures);
      return OWLERR_SIG_ERROR;
    }
    try {
      std::vector<uint8_t> numbers = hash_algorithms();
      HashList contexts;
      int32_t made = hash_list_create(numbers, &contexts);
      if (made < 0) return made;
      if (made == 0) {
        report(OWLERR_CANNOT_HASH, kMsgCannotHash);
        list.clear();
        return OWLERR_CANNOT_HASH;
      }
      std::unique_ptr<PipeModule> head;
      // The chain is built from its end: the sink first, the hash modules before it, and the text
      // filter, if needed, in front, so that the digests cover the converted text.
      if (create_dev_null(&head) == nullptr) return OWLERR_NOMEM;
      if (create_hash_chain(&head, std::span<HashContext>(contexts)) == nullptr) return OWLERR_NOMEM;
      const PacketListEntry* first = list.at(0);
      // The first signature decides for all of them: a type of 0x0101 shifts to 1 and adds the
      // filter, 0x0001 shifts to 0 and does not.
      if ((first->type >> 8) != 0) {
        if (create_text_filter(&head, env_charmap(env_, ENV_CHARMAP_OUT), false, kLineEndCRLF) == nullptr)
          return OWLERR_NOMEM;
      }
      if (cb_->request_input != nullptr) {
        result = cb_->request_input(ctx_, head.get());
        if (result == 0) result = head->sizeAdvise(0);
      }
      // The hash modules work on contexts through a span, so they go before the contexts are read
      // and destroyed.
      head.reset();
      if (result == 0) {
        for (size_t i = 0; i < list.size() && result == 0; ++i) {
          const PacketListEntry* entry = list.at(i);
          std::span<const uint8_t> body(entry->body.data(), entry->body.size());
          HashContext* running = hash_list_find(contexts, hash_by_number(signature_hash_algorithm(body)));
          if (running == nullptr) {
            report(OWLERR_BAD_HASHNUM, kMsgUnknownHash);
            continue;
          }
          // Several signatures may share an algorithm, yet each adds its own hashed material.
          // Finishing a clone leaves the running digest usable for the next one.
          HashContext clone(*running);
          std::vector<uint8_t> extra;
          if (signature_hashed_material(body, extra) == 0) clone.update(extra);
          if (cb_->check_signature != nullptr) result = cb_->check_signature(ctx_, entry, clone.final());
        }
      }
      hash_list_destroy(contexts);
    } catch (const std::bad_alloc&) {
      report(OWLERR_NOMEM, kMsgCloneFailed);
      result = OWLERR_NOMEM;
    }
    list.clear();
    return result;
  }

  // ---- output -------------------------------------------------------------------------------

  int32_t open_output() {
    if (cb_->open_output == nullptr) return OWLERR_CB_INVALID;
    tail_.reset();
    try {
      // The stored name has no terminator, so a string is made for the callback; its pointer is
      // good only during the call.
      std::string name(name_.begin(), name_.end());
      int32_t e = cb_->open_output(ctx_, &tail_, mode_, has_name_ ? name.c_str() : nullptr);
      if (e != 0) return e;
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    // Set only after success: while need_output_ stays true, the next write tries to open the
    // output again.
    out_depth_ = depth_;
    need_output_ = false;
    return 0;
  }

  // Both the end of a scope and sizeAdvise(0) lead here, so a second call does nothing. The tail
  // is told of the end before it is destroyed, and name and mode are reset so the next output
  // doesn't inherit them.
  int32_t close_output() {
    if (need_output_) return 0;
    int32_t e = tail_ ? tail_->sizeAdvise(0) : 0;
    tail_.reset();
    name_.clear();
    has_name_ = false;
    mode_ = -1;
    need_output_ = true;
    return e;
  }

  void report(int32_t level, int32_t message) {
    if (cb_->report != nullptr) cb_->report(ctx_, level, message, {});
  }
  void report(int32_t level, int32_t message, int32_t value) {
    if (cb_->report == nullptr) return;
    // The descriptor is a local, so the callback must not keep the span.
    ArgDescriptor arg = ArgDescriptor::signed_int(value);
    cb_->report(ctx_, level, message, std::span<const ArgDescriptor>(&arg, 1));
  }

  const Env* env_;
  const UiCallbacks* cb_;
  UiContext* ctx_;

  std::array<int, kMaxReaderScopes> stack_{};
  int depth_ = 0;
  int overflow_ = 0;   // begins beyond the stack, absorbed by their ends
  int closed_ = 0;     // depth of the scope the last end closed
  int out_depth_ = 0;  // depth at which the current output was opened
  // What open_output is told about the data: the type of the innermost scope, a literal packet's
  // mode byte, 0x74 for clearsigned text, or -1 when nothing is known.
  int32_t mode_ = -1;
  std::vector<uint8_t> name_;
  bool has_name_ = false;
  bool need_output_ = true;

  PacketList esks_;
  std::array<PacketList, kMaxReaderScopes + 1> lists_;  // signatures per depth
  std::array<bool, kMaxReaderScopes + 1> detached_{};
  const PacketListEntry* checking_ = nullptr;
};

}  // namespace

PipeSlot create_annotation_reader(PipeSlot slot, const Env* env, const UiCallbacks* callbacks, UiContext* ctx) {
  // The slot must exist and be empty, because the reader ends the chain and takes its further
  // output from the open_output callback.
  if (slot == nullptr || *slot != nullptr || callbacks == nullptr) return nullptr;
  (void)env;
  return install_filter<AnnotationReader>(slot, env, callbacks, ctx);
}

}  // namespace owl

// Verification of clear-signed text (RFC 2440 section 7): the text of the message is
// hashed as signed text is (trailing blanks removed, lines ended by CR LF, the
// outgoing character map applied, no line end after the last line), the signature block
// is parsed for its signature packets, and each signature's digest (over the text and
// the signature's hashed fields) goes to the check_signature callback.
//
// With the algorithms of a "Hash:" header the text is hashed as it arrives; without one
// it is held until the signatures name their algorithms (and converted as text only when
// the first signature's class is not 0).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/hash.h"
#include "env/ui_callbacks.h"
#include "pipeline/fifo.h"
#include "pipeline/packet_list.h"
#include "pipeline/pipe_module.h"

namespace owl {

struct Env;

class ClearsignVerifier {
 public:
  /// A verifier for `hashes` (the "Hash:" header's algorithm numbers; may be empty).
  /// Returns 0 or OWLERR_NOMEM (message 1550 reported when the Dev Null cannot be made).
  [[nodiscard]] static int32_t create(const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks,
                                      UiContext* ctx, std::span<const uint8_t> hashes,
                                      std::unique_ptr<ClearsignVerifier>& out);
  ~ClearsignVerifier();

  /// Text of the message, dash escapes removed, with its line ends except the last.
  [[nodiscard]] int32_t text(std::span<const uint8_t> bytes);
  /// The text has ended.
  [[nodiscard]] int32_t end_text();
  /// Bytes of the signature block (packets).
  [[nodiscard]] int32_t signature(std::span<const uint8_t> bytes);
  /// The signature block has ended: checks every signature through check_signature.
  /// OWLERR_CANNOT_HASH (message 1054) when no digest can be made for them; a signature
  /// of an unknown digest is reported with message 1055 and passed over.
  [[nodiscard]] int32_t finish();

  /// The signatures collected from the block (for tests and callers).
  const PacketList& signatures() const { return signatures_; }

 private:
  ClearsignVerifier() = default;
  class SigHead;

  int32_t make_hash_chain(bool as_text);
  void report(int32_t level, int32_t message);

  const Env* env_ = nullptr;
  const UiCallbacks* callbacks_ = nullptr;
  UiContext* ctx_ = nullptr;
  HashList contexts_;
  std::unique_ptr<PipeModule> text_head_;  // text filters, Hash modules, Dev Null
  std::unique_ptr<Fifo> held_;             // text held until the signatures are known
  std::unique_ptr<PipeModule> sig_head_;   // message parser in front of the collector
  PacketList signatures_;
  bool text_ended_ = false;
  bool finished_ = false;
};

}  // namespace owl

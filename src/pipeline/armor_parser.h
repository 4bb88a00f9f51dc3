// The Ascii Armor Parser Module: reads arbitrary input (mail, a key file, raw packets)
// and finds in it the armored blocks of RFC 2440 section 6, clear-signed messages
// (RFC 2440 section 7) and raw packet data.
//
// Each armored message gets its own chain: a Join of its parts (in part-number order,
// whatever the order of arrival) in front of a message parser (message_parser.h) whose
// output goes to this module's tail. Around it the tail sees:
//   ANN_TEXT_BEGIN, text lines with their own line ends, ANN_TEXT_END   (text outside armor)
//   ANN_ARMOR_BEGIN, the message parser's annotations and bytes, ANN_ARMOR_END
//   ANN_BINARY_BEGIN, ANN_ARMOR_BEGIN ... ANN_ARMOR_END, ANN_BINARY_END
//                                  (input whose first line passes the packet-data test)
//   ANN_CLEARSIGNED_BEGIN, the text, ANN_CLEARSIGNED_END, then the signature block's
//                                  message (the text is also hashed and the signatures
//                                  checked through the callbacks' check_signature)
// While a message is open downstream nothing else comes between its annotations: text
// and annotations that arrive meanwhile are queued and follow its ANN_ARMOR_END.
//
// Damaged armor is reported, never failed: ANN_ARMOR_BADHEADER (reading goes on),
// ANN_ARMOR_BADLINE, ANN_ARMOR_LONGLINE, ANN_ARMOR_AFTERSHORT, ANN_ARMOR_BADCRCLINE and
// ANN_ARMOR_CRCMISMATCH (the block ends at that line as it stands); the data of each is
// the offending line. A later part of a multi-part message announces ANN_ARMOR_PART
// (part number and part count, 4 bytes each in machine order, then the message id).
//
// write() accepts everything; errors of the tail or of a message's chain are returned.
// sizeAdvise(n > 0) is ignored; sizeAdvise(0) ends the input: the last line is read, a
// block still open ends as it stands, and unless upstream scopes are still open the
// result is OWLERR_PARSEASC_INCOMPLETE when parts of a message never arrived, else the
// tail is advised 0. Queries ANN_ARMOR_QUERY_* are answered by the return value.
#pragma once

#include "env/ui_callbacks.h"
#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

struct Env;

/// Longest line the parser handles at once; longer lines are read in pieces.
inline constexpr size_t kArmorLineMax = 255;
/// Most messages held at once waiting for parts; a block of a further message is text.
inline constexpr size_t kMaxHeldMessages = 64;

/// Creates an armor parser in `slot` (the module there becomes its tail). `env`,
/// `callbacks` and `ctx` are not owned and must outlive the parser; callbacks serve the
/// verification of clear-signed text and may be null (no verification). `fifo` may be
/// null (byte fifo). Returns the tail slot, or nullptr (slot unchanged).
PipeSlot create_armor_parser(PipeSlot slot, const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks,
                             UiContext* ctx);

/// An armor parser followed by a Simple Annotation Reader (annotation_reader.h) with the
/// same callbacks: the way keys are read from a file or a buffer. `slot` must be empty.
/// Returns the reader's output slot (outputs are attached there by open_output), or
/// nullptr (slot unchanged).
PipeSlot create_armor_reader(PipeSlot slot, const Env* env, const FifoDesc* fifo, const UiCallbacks* callbacks,
                             UiContext* ctx);

}  // namespace owl

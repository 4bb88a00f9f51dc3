// Inflation Module: decompresses a raw deflate stream (RFC 1951) on its way to the tail.
//
// write() hands the decoded bytes to the tail straight from the inflater's window and
// returns the count of input bytes the inflater consumed. The first error of the data
// (kInflateBadData, kInflateTrailing; see inflater.h) stops the module: that write and
// every later one report it, after the bytes decoded before it have gone to the tail.
//
// sizeAdvise(0) outside any annotation scope ends the stream: it returns the inflater's
// error, or kInflateTruncated when the final block has not ended; otherwise the rest of
// the output goes to the tail and the tail is advised 0. Other advice is not passed on:
// it counts compressed bytes, and the tail receives the decompressed ones. Inside a scope
// an advice of 0 is passed on after the pending output.
//
// flush() and annotate() pass on after all decoded output has gone to the tail; annotate
// keeps the scope depth.
#pragma once

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates an Inflation Module in `slot`; returns its tail slot or nullptr.
PipeSlot create_inflate(PipeSlot slot);

/// The same for deflate data in the RFC 1950 framing (compression algorithm 2, ZLIB):
/// the two header bytes are checked (method 8, a window of at most 32 KiB, the check
/// bits, no preset dictionary), and the Adler-32 after the data must be that of the
/// output. A bad header or checksum is kInflateBadData, a missing or short trailer
/// kInflateTruncated, bytes after it kInflateTrailing.
PipeSlot create_zlib_inflate(PipeSlot slot);

}  // namespace owl

// Deflation Module: compresses the stream on its way to the tail into raw deflate data
// (RFC 1951), through the deflater of deflater.h at a level from 1 (fastest) to 9 (best).
//
// write() takes every byte offered, compresses, and sends the compressed bytes collected
// in the module's fifo to the tail; what the tail does not take stays in the fifo and goes
// first next time. Errors of the tail are reported through the error out-parameter.
// flush() sends what the fifo holds and flushes the tail; it does not end a block.
// annotate() sends the fifo, forwards the annotation and keeps the scope depth.
// sizeAdvise(): advice other than 0 is ignored (the compressed size is unknown); 0 with
// no scope open ends the stream once (final block), sends everything and advises the
// tail 0. Inside a scope an advice of 0 is passed on after the fifo. A write after the
// end of the stream takes nothing and fails with OWLERR_SIZEADVISE.
//
// The deflater's state is large; only one Deflation Module may exist at a time.
#pragma once

#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a Deflation Module in `slot` compressing at `level` (1 to 9) into a fifo of
/// kind `fifo` (the byte fifo when null). Returns its tail slot, or nullptr (the slot
/// unchanged) when the level is out of range, another Deflation Module exists, or memory
/// runs out.
PipeSlot create_deflate(PipeSlot slot, int level, const FifoDesc* fifo = nullptr);

}  // namespace owl

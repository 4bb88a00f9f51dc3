// Split: copies one stream to one or two outputs.
//
// Every output receives every byte exactly once, in order, even when one of them fails or
// holds back: bytes that output 2 still owes are kept in a holding buffer and delivered
// before any new data, flush, annotation or advice. Annotations go to output 1 only; size
// advice goes to output 2 as well while no scope is open. A flush or an advice waits until
// output 2 has every held byte; output 2 taking nothing kMaxStalls times in a row fails it
// with OWLERR_GENERIC (nothing is passed on then).
#pragma once

#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a split in `slot`; the module there becomes its first output. Returns the slot
/// of output 1, or nullptr.
PipeSlot create_split(PipeSlot slot);

/// Adds the second output to `split`; returns its (empty) slot, or nullptr when `split` is
/// not a split or already has two outputs.
PipeSlot split_add_output(PipeModule& split);

}  // namespace owl

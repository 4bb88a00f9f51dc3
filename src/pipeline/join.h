// Join: concatenates several input streams into one output, in the order in which the
// inputs were created.
//
// Each input has its own fifo, a promised size, and active, ended and torn-down flags.
// The first input is active from the start: what it is given goes straight to the output.
// The others store what they are given until every input in front of them has ended
// (sizeAdvise 0) and been drained. The output is advised the sum of the promised sizes as
// soon as every input has one, and end of data once every input has ended and drained.
// Only ANN_BINARY_* and ANN_FILEREAD_* annotations are accepted (and consumed); any other
// fails with OWLERR_JOIN_BADANN.
//
// Ownership: every input is owned by the stage that feeds it. The output and the fifos are
// kept until the last input has been torn down; then the output is torn down.
#pragma once

#include <memory>

#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Creates a join whose first input takes the place of the module in `slot` (that module
/// becomes the join's output). Returns the output slot, or nullptr. `fifo` may be null
/// (byte fifo).
PipeSlot create_join(PipeSlot slot, const FifoDesc* fifo);

/// Creates a further input of the join that `input` (any input of it) belongs to, to be
/// concatenated after its last input. The caller stores it where the stage that feeds it
/// can own it (usually that stage's tail slot). Returns nullptr when `input` is not a join
/// input or memory runs out.
std::unique_ptr<PipeModule> join_append(PipeModule& input);

}  // namespace owl

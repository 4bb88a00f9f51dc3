// Pipeline files: a write-only OwlFile whose bytes go into a pipeline.
#pragma once

#include <memory>

#include "pipeline/owl_file.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Opens a write-only file object that writes into the pipeline headed by `head` and
/// owns it. Closing advises the pipeline end of data (an error is latched and returned,
/// and the object kept) and then tears it down. read, seek and reopen_for_read latch
/// OWLERR_FILE_BADOP; tell is 0; eof is false; size is -1. Returns nullptr when head is
/// null or memory runs out (the pipeline is torn down then).
std::unique_ptr<OwlFile> open_pipeline_file(std::unique_ptr<PipeModule> head);

}  // namespace owl

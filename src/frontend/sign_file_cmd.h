// owls: signs files as signed messages (one-pass signature, literal data, signature;
// compressed unless `compress` is off), detached signatures, or clear-signed text.
#pragma once

#include <cstdint>

#include "env/env.h"
#include "frontend/tool_start.h"

namespace owl {

class KeySet;

/// Runs owls over args. 0 when every file was signed; the first failure's code otherwise
/// (the other files are still signed).
int32_t sign_files(const ToolArgs& args, Env* env, KeySet* keys);

}  // namespace owl

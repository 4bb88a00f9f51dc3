// owlv: checks the signatures of signed messages, clear-signed text and detached
// signatures, and writes the signed content out.
#pragma once

#include <cstdint>

#include "env/env.h"
#include "env/ui_callbacks.h"
#include "frontend/tool_start.h"

namespace owl {

class KeySet;

/// owlv's exit statuses (also in README.md and owlv(1)).
enum VerifyStatus : int32_t {
  kVerifyGood = 0,         // every signature found is good
  kVerifyBad = 1,          // a signature is bad (the signed content was changed)
  kVerifyNoKey = 2,        // a signer's public key is not on the keyring
  kVerifyDamaged = 3,      // the message is damaged (cut short, bad packets or armor)
  kVerifyNothing = 4,      // nothing signed was found
  kVerifyEncrypted = 5,    // encrypted data, which owlv does not decrypt yet
  kVerifyNoData = 6,       // the signed data of a detached signature cannot be read
};

/// Runs owlv over args (the files: the message or signature, then the data file). The
/// result is a VerifyStatus or a negative error code (an input or output file that
/// cannot be opened, read or written).
int32_t verify_files(const ToolArgs& args, Env* env, KeySet* keys, const UiCallbacks& base, UiContext& ui);

}  // namespace owl

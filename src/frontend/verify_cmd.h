// owlv: decrypts encrypted messages, checks the signatures of signed messages,
// clear-signed text and detached signatures, and writes the content out.
#pragma once

#include <cstdint>

#include "env/env.h"
#include "env/ui_callbacks.h"
#include "frontend/tool_start.h"

namespace owl {

class KeySet;

/// owlv's exit statuses (also in README.md and owlv(1)).
// Statuses that no error code of the suite ends with (256 + code).
enum VerifyStatus : int32_t {
  kVerifyGood = 0,         // every signature found is good
  kVerifyNoData = 28,      // the signed file of a detached signature cannot be read
  kVerifyBad = 30,         // a signature is bad (what it signs was changed), or its key revoked
  kVerifyNoKey = 31,       // a signer's public key is not on the keyring
  kVerifyDamaged = 32,     // the message is damaged (cut short, bad packets or armor)
  kVerifyNothing = 33,     // nothing signed was found
  kVerifyNoSecKey = 34,        // encrypted to keys whose secret is not here, no pass phrase opens it
  kVerifyBadPassPhrase = 35,   // the pass phrase of the key or of the message was wrong (three times)
  kVerifyUnknownCipher = 36,   // a cipher, algorithm or session-key form owlv does not know or refuses
  kVerifyUnprotected = 37,     // decrypted, but the data has no modification detection code (tag 9)
};

/// Runs owlv over args (the files: the message or signature, then the data file). The
/// result is a VerifyStatus or a negative error code (an input or output file that
/// cannot be opened, read or written); OWLERR_INTERRUPTED when an interrupt or termination
/// stopped it (the output given up; the caller leaves through check_interrupt).
int32_t verify_files(const ToolArgs& args, Env* env, KeySet* keys, const UiCallbacks& base, UiContext& ui);

}  // namespace owl

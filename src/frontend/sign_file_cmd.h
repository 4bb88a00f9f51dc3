// owls: signs files as signed messages (one-pass signature, literal data, signature;
// compressed unless `compress` is off), detached signatures, or clear-signed text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "env/env.h"
#include "frontend/tool_start.h"

namespace owl {

class DocumentSigner;
class KeyHandle;
class KeySet;

/// Runs owls over args. 0 when every file was signed; the first failure's code otherwise
/// (the other files are still signed); OWLERR_INTERRUPTED when an interrupt or termination
/// stopped it (the output given up; the caller leaves through check_interrupt once the
/// signer's key is wiped).
int32_t sign_files(const ToolArgs& args, Env* env, KeySet* keys);

/// The key that signs files: the one -u names (the selection dialogue when several
/// match), else myname or the single key with a secret that can sign. nullptr after
/// KEY_NOT_FOUND or NO_DEFAULT_PRIVATE_KEY when there is none.
KeyHandle* file_signing_key(const ToolArgs& args, KeySet* keys);
/// Whether the secret of key is protected by a pass phrase.
bool signing_key_needs_phrase(KeyHandle* key);
/// Unlocks what signs for key (its signing subkey when it has one) into signer, asking
/// its pass phrase up to three times, and says "tool: signing with key ID ..." on
/// standard error. 0, or the failure after its report (OWLERR_KEYDB_BADPASSPHRASE, ...).
int32_t unlock_file_signer(KeyHandle* key, const Env* env, const char* tool, DocumentSigner& signer);

/// Whether key is revoked or expired, so that it signs nothing; when it is, says so,
/// naming the key, as `tool`.
bool refuse_dead_signer(KeyHandle* key, const char* tool);

/// A whole packet with an old-format header (RFC 4880 section 4.2.1): what starts a
/// message must pass the packet-data test of readers, which new-format headers do not.
std::vector<uint8_t> old_format_packet(uint8_t tag, std::span<const uint8_t> body);

}  // namespace owl

// The Simple Annotation Reader: the standard module behind a message parser. It keeps
// the stack of open scopes, answers the parser's decision points (ANN_COMMIT) through the
// front end's callbacks (env/ui_callbacks.h), collects session-key and signature packets,
// opens one output per scope and checks signatures.
//
// Callbacks, as the reader uses them:
//   report(ctx, level, message, args): problems and notes; level is an error code or 1.
//   decide(ctx, scope type): the command for a decision point (COMMIT_SKIP, _PASS, _OPEN,
//     _NEST). A value that is not a command is reported (1250, OWLERR_COMMIT_INVALID) and
//     nothing is sent, so the parser applies its default.
//   open_output(ctx, slot, mode, name): called before the first bytes of each output; it
//     attaches the chain that receives them in the slot (the reader then owns it). mode is
//     the innermost scope type (ANN_KEYDATA_BEGIN for key material) or the literal mode
//     byte; name is the literal packet's name or null. The output is advised end of data
//     (and torn down at the next open) when the scope it was opened in closes.
//   request_input(ctx, head): feeds the signed data of a detached signature into head.
//   check_signature(ctx, entry, digest): one signature and the digest of what it covers.
//   decrypt_session_key(ctx, list, key, key length, try_key, arg): finds the session key;
//     try_key offers a candidate to the parser and returns 0 when it opened the data.
//   observe(ctx, origin, type, data, length): sees every annotation first; a nonzero
//     result is returned at once. May be null.
//
// Scopes nest at most kMaxReaderScopes deep; a deeper begin is reported as an unbalanced
// scope (1150) and its end is absorbed. An end that does not match the innermost begin is
// reported the same way and pops nothing.
//
// Reading keys: a key file (binary packets or armor inside text) through the armor
// parser and this reader (create_armor_reader in armor_parser.h) delivers each run of key
// packets, unchanged, to an output opened with mode ANN_KEYDATA_BEGIN, provided decide
// answers COMMIT_OPEN, COMMIT_NEST or COMMIT_PASS for that scope.
#pragma once

#include <cstdint>

#include "env/ui_callbacks.h"
#include "pipeline/pipe_module.h"

namespace owl {

struct Env;

/// Deepest scope stack the reader keeps.
inline constexpr int kMaxReaderScopes = 50;

/// Creates a Simple Annotation Reader in the empty `slot` (it is an end of the parser's
/// chain). `callbacks` and `ctx` are not owned and must outlive the reader; `env` is not
/// owned. Returns the slot of the reader's output (empty; outputs are attached there
/// through open_output), or nullptr when a parameter is missing or memory runs out.
PipeSlot create_annotation_reader(PipeSlot slot, const Env* env, const UiCallbacks* callbacks, UiContext* ctx);

}  // namespace owl

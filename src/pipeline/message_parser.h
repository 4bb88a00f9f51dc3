// The OWL Message Parser: reads a packet stream (RFC 1991 and RFC 2440 section 4.2
// framing) and tells the module behind it by annotations (annotation.h) what it finds.
//
// Framing: old-format headers (0x80..0xBF; length types 0, 1, 2, and 3 running to the end
// of the input) and new-format headers (0xC0..0xFF; one-, two- and five-byte lengths, and
// partial body lengths 224..254, RFC 2440 section 4.2.2). A byte below 0x80 where a
// header is expected starts non-packet data, which runs to the end of the input. The
// framing is a state machine of its own (packet_framer.h); the parser routes what it
// finds.
//
// Scopes and decision points, by tag:
//   1, 3         session keys: ANN_ENCRYPTED_BEGIN (if no scope is open), ANN_ESK_PUBKEY
//                or ANN_ESK_PASSPHRASE with the body; the raw packet is kept for a later
//                COMMIT_PASS and the next packet follows in the same scope.
//   9            encrypted data: [ANN_ENCRYPTED_BEGIN, ANN_ESK_PASSPHRASE without data],
//                ANN_ENCRYPTED_DATA (the tag byte), ANN_COMMIT (default COMMIT_PASS). COMMIT_OPEN/NEST carry the session key
//                (cipher byte, key); a key whose prefix check fails is refused with
//                OWLERR_CANNOT_DECRYPT and the parser keeps waiting for a command.
//                Only 64-bit-block ciphers open it (an AES key: OWLERR_NEEDS_MDC).
//   18           integrity-protected data (RFC 4880 section 5.13): as 9, with the version
//                byte 1 (else OWLERR_SEIPD_VERSION) and a prefix of the cipher's block
//                size + 2 bytes, in CFB without resynchronisation; the modification
//                detection code at its end is checked (mdc_module.h) before the inner
//                data is ended: OWLERR_MDC_MISMATCH or OWLERR_MDC_MISSING otherwise.
//   11 (and 10 when not a marker)  literal: ANN_LITERAL_BEGIN, _MODE, _NAME, _TIME,
//                ANN_COMMIT (default COMMIT_OPEN).
//   8            compressed: ANN_COMPRESSED_BEGIN (algorithm byte), ANN_COMMIT (default
//                COMMIT_NEST); algorithm 1 is inflated (RFC 1951).
//   2, 4         signatures: certifications (class 0x10 and above) are key material;
//                document signatures open ANN_SIGNED_BEGIN, announce ANN_SIG_LEADING /
//                ANN_SIG_TRAILING / ANN_SIG_DETACHED, and route the signed data through
//                Hash Modules for the hash list the reader sends with its command.
//   5, 6, 7, 12, 13, 14, new-format 16   key material: one ANN_KEYDATA_BEGIN over a run
//                of such packets (signatures included), one ANN_COMMIT at its start
//                (default COMMIT_OPEN); the packets go downstream as they are.
//   other tags   ANN_PACKET_BEGIN with the first bytes (at most 256), ANN_COMMIT
//                (default COMMIT_SKIP).
// The module behind the parser answers ANN_COMMIT by sending a command (COMMIT_SKIP,
// _PASS, _OPEN, _NEST) back to the annotation's origin during its handling of ANN_COMMIT;
// without an answer the default applies. ANN_HASH_REQUEST (algorithm byte, extra bytes)
// is answered downstream with ANN_HASH_RESULT from a clone of the running digest.
//
// Bounds: session-key and signature packets are held whole up to kMaxHeldPacket body
// bytes (a larger one is announced with ANN_ESK_TOO_LONG / ANN_SIG_TOO_LONG and skipped);
// nothing else is allocated from an announced length. Parsers nest (compressed or
// encrypted data inside one another) at most kMaxParserNesting deep; a deeper
// COMMIT_NEST acts as COMMIT_OPEN, so the inner bytes go on undecoded.
//
// write() accepts everything it looks at; errors of the tail or of a command applied by
// default are returned. sizeAdvise(n > 0) limits an open-ended length to n; sizeAdvise(0)
// ends the input: a packet cut short is announced (ANN_EOF_IN_SCOPE inside a scope, else
// ANN_EOF_IN_PACKET), every scope is closed and the tail is advised 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/pipe_module.h"

namespace owl {

struct Env;

/// Largest session-key or signature packet body the parser holds (as large as the
/// keyring reader keeps signatures).
inline constexpr size_t kMaxHeldPacket = 65536;
/// Deepest nesting of parsers inside parsers.
inline constexpr int kMaxParserNesting = 8;

/// Creates a message parser in `slot`; returns its tail slot, or nullptr (slot
/// unchanged) without a slot or an environment or when memory runs out. `env` is not
/// owned and must outlive the parser.
PipeSlot create_message_parser(PipeSlot slot, const Env* env);

}  // namespace owl

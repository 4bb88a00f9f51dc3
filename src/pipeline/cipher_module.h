// The Cipher Encryption and Cipher Decryption modules: CFB encryption (crypto/cfb.h) of
// the stream passing through, as the encrypted-data packet of RFC 2440 section 5.7 holds
// it.
//
// Both modules work through a 16384-byte buffer: a write first hands on what the buffer
// still holds, then transforms at most 16384 bytes at a time and hands them on, until the
// input is used up or the tail holds back (the count accepted says how far it got).
// Flushes, annotations and size advice go on after the buffer has been handed on; the
// size does not change. The buffer and the CFB context are wiped at teardown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/cfb.h"
#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

struct Env;

/// A progress callback that a tool may keep in the Env's block option 3007 (the bytes of
/// this record, see set_cipher_progress): called with the size of every chunk before it
/// is transformed; a negative result stops the module with OWLERR_INTERRUPTED.
struct CipherProgress {
  int32_t (*callback)(void* arg, size_t bytes);
  void* arg;
};

/// Stores `progress` in `env` (block 3007); a null callback clears it. Returns 0 or the
/// Env's error.
[[nodiscard]] int32_t set_cipher_progress(Env* env, const CipherProgress& progress);

/// Creates a Cipher Decryption Module in `slot` over `cfb` (owned; already keyed and
/// positioned after the encrypted-data prefix). Returns its tail slot, or nullptr (slot
/// unchanged, the context released) for a null slot or context or a lack of memory.
PipeSlot create_cipher_decryption(PipeSlot slot, std::unique_ptr<CfbContext> cfb, const Env* env);

/// Creates a Cipher Encryption Module alone in `slot` over `cfb` (owned; keyed and
/// positioned, e.g. after an integrity-protected prefix it encrypted): what passes is
/// encrypted in CFB without resynchronisation. Returns its tail slot, or nullptr (slot
/// unchanged, the context released).
PipeSlot create_cipher_stage(PipeSlot slot, std::unique_ptr<CfbContext> cfb, const Env* env);

/// Creates a Cipher Encryption Module alone in `slot` as create_cipher_stage does, that
/// also writes the modification detection code of integrity-protected data (RFC 4880
/// section 5.14) behind the plaintext: its SHA-1 runs over `prefix` (the prefix in the
/// clear, block size + 2 bytes), every byte that passes and D3 14; at sizeAdvise(0) the
/// 22-byte packet is encrypted and handed on before the tail is told of the end, and size
/// advice of more data is handed on 22 bytes larger. What passes is hashed and encrypted
/// in one pass where the processor allows. Returns its tail slot, or nullptr (slot
/// unchanged, the context released).
PipeSlot create_protected_cipher_stage(PipeSlot slot, std::unique_ptr<CfbContext> cfb,
                                      std::span<const uint8_t> prefix, const Env* env);

/// Creates a Cipher Encryption Module over `cfb` (owned; keyed, with a zero register) and
/// behind it an Add Header module for an encrypted-data packet (type 9, length type 0).
/// The packet starts with the 10-byte prefix of RFC 2440 section 5.7: the 8 `random`
/// bytes and a copy of their last two, encrypted, after which the context is
/// resynchronized. Returns the Add Header's tail slot, or nullptr (slot unchanged, the
/// context released).
PipeSlot create_cipher_encryption(PipeSlot slot, int compatibility_level, const FifoDesc* fifo,
                                  std::unique_ptr<CfbContext> cfb, std::span<const uint8_t, 8> random,
                                  const Env* env);

}  // namespace owl

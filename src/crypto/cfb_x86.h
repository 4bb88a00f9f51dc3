// CFB over AES with the AES instructions, whole blocks at a time with the round keys held
// in registers; and the encryption that runs the SHA-1 of the same plaintext beside it (the
// detection code of RFC 4880 section 5.14), so that the SHA rounds fill the wait on each
// AES round of the feedback chain. Internal to crypto/ (used by CfbContext).
//
// Every kernel takes the schedule of a context keyed by an AES descriptor, `prev` and `reg`
// as CfbContext keeps them (the register before its last encryption, and the register),
// 16 bytes each, updated on return; `in` and `out` may be the same buffer.
// CT: no kernel branches on or indexes memory by key or data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cipher.h"

namespace owl::detail {

struct CfbKernels {
  /// `blocks` 16-byte blocks.
  void (*encrypt)(const void* schedule, uint8_t* prev, uint8_t* reg, const uint8_t* in, uint8_t* out,
                  size_t blocks) noexcept;
  void (*decrypt)(const void* schedule, uint8_t* prev, uint8_t* reg, const uint8_t* in, uint8_t* out,
                  size_t blocks) noexcept;
  /// Encrypts `pieces` 64-byte pieces and runs the plaintext through the SHA-1 chaining
  /// value `chain` (5 words, as sha1_compress keeps it). Null without the SHA instructions.
  void (*encrypt_sha1)(const void* schedule, uint8_t* prev, uint8_t* reg, uint32_t* chain, const uint8_t* in,
                       uint8_t* out, size_t pieces) noexcept;
};

/// The kernels for a context keyed by `desc`, or null when `desc` is not one of the
/// registered AES descriptors (the portable ones included) or the processor lacks AES-NI.
const CfbKernels* cfb_kernels(const CipherDesc& desc) noexcept;

}  // namespace owl::detail

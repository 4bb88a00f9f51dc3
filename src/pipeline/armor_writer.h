// The ASCII Armor Write Module: turns a binary packet stream into the printable armor of
// RFC 2440 section 6 (radix-64 lines of 64 characters with a CRC-24 checksum line),
// optionally split into numbered parts; in other modes it writes the dash-escaped text of
// a clear-signed message (RFC 2440 section 7) and the parts of RFC 2015 MIME messages.
//
// Armor output, for each part:
//   [ANN_ARMORPART_BEGIN to the tail, data: the part number, 4 bytes in machine order]
//   -----BEGIN PGP <type>[, PART nn[/tt]]-----
//   Version: OWL 5.0i
//   [MessageID: <32 characters>]  [Comment: <comment option>]  [Charset: <charset>]
//   <empty line>
//   <radix-64 lines of 48 input bytes each; only the last line of the data is shorter>
//   =<checksum: radix-64 of the three CRC-24 bytes of this part's data>
//   -----END PGP <type>[, PART nn[/tt]]-----
//   [ANN_ARMORPART_END to the tail]
// Every line ends in a single line feed. The part markers and the ", PART" suffix appear
// only when the output has more than one part (or the count is not yet known). With the
// part count known ("/tt" always at compatibility level 3 and below; at level 4 and above
// the count is written only on the last part, as earlier parts may go out before the end
// of the data is seen). Nothing at all is written for empty input.
//
// The type word is "SIGNATURE" (mode 20), "MESSAGE" (modes 21 and 50), or for modes 0 and
// 40 "PUBLIC KEY BLOCK" when the first data byte is the header of a public-key packet
// (tag 6) and "MESSAGE" otherwise.
//
// Streaming: write() accepts every byte offered. Output the tail has not accepted stays
// queued in order (annotations included) and goes first at the next operation; errors of
// the tail are returned unchanged. sizeAdvise(n > 0) fixes the part count (it is never
// forwarded); sizeAdvise(0) outside open scopes finishes the output, drains it and
// advises the tail 0. flush() drains what is encoded and flushes the tail; data short of
// a full line stays. annotate() only counts scope depth (returns 0); the writer sends no
// annotations but its part markers (origin: the writer).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pipeline/fifo.h"
#include "pipeline/pipe_module.h"

namespace owl {

struct Env;
class RandomSource;

/// Writer modes.
enum ArmorMode : int {
  kArmorAuto = 0,            // armor, type word from the data
  kArmorClearSigned = 10,    // clear-signed text: header, [Hash line], empty line, text
  kArmorSignature = 20,      // armor of type "SIGNATURE"
  kArmorMessage = 21,        // armor of type "MESSAGE"
  kArmorMimeText = 30,       // MIME text part: part header, quoted-printable text
  kArmorMimeEncrypted = 40,  // RFC 2015 multipart/encrypted preamble, armor, closing boundary
  kArmorMimeSignature = 50,  // armor of type "MESSAGE", closing boundary
};

/// Creates an armor writer in `slot`; returns its tail slot, or nullptr (slot unchanged)
/// for a null slot, an unknown mode or a lack of memory.
///   env: read for the `comment` option (may be null: no comment).
///   compatibility_level: 3 and below number every part "nn/tt" and hold all data until
///     the size is known; above, parts go out as soon as they are full.
///   fifo: the fifo kind for held data (null: the byte fifo).
///   random: when not null, supplies 24 bytes for the MessageID header (drawn once, here).
///   lines_per_part: 0 for a single part; ignored (single part) in modes 10, 30, 40, 50.
///   hashes: hash algorithm numbers; mode 10 names them in its "Hash:" line, which is left
///     out when the list is empty, is MD5 alone, or names no known hash.
PipeSlot create_armor_writer(PipeSlot slot, const Env* env, int compatibility_level,
                             const FifoDesc* fifo, RandomSource* random, unsigned lines_per_part,
                             int mode, std::span<const uint8_t> hashes = {});

/// Armor output for files and mail. kind 0: mode 0 (or mode 40 without a message id when
/// the `owl_mime` option is set); kind 1: mode 20; kind 2: mode 21; any other kind gives
/// nullptr. Lines per part come from the `armorlines` option. Key extraction uses kind 0,
/// compatibility level 3 and no random generator.
PipeSlot create_armor_output(PipeSlot slot, const Env* env, const FifoDesc* fifo,
                             RandomSource* random, int compatibility_level, int kind);

/// Clear-signed output: stores in `text_head` a mode-10 writer for the text and in
/// `signature_head` a mode-20 writer for the signature packets (with a "Charset:" header
/// from the `charset` option), both feeding one Join, text first, with a single line end
/// between the text and the signature armor. Returns the join's (empty) output slot, or
/// nullptr when either head is not empty or memory runs out (nothing is kept then).
/// Each head is owned by the caller; the output goes when both have been torn down.
PipeSlot create_clearsigned_output(std::unique_ptr<PipeModule>& text_head,
                                   std::unique_ptr<PipeModule>& signature_head, const Env* env,
                                   const FifoDesc* fifo, int compatibility_level,
                                   std::span<const uint8_t> hashes);

/// RFC 2015 multipart/signed output. `slot` must hold the signing pipeline: it is replaced
/// by the text input (a mode-30 writer) whose quoted-printable body part goes both to the
/// signing pipeline and to the output; `signature_head` (which must be empty) receives the
/// signature input (a mode-50 writer). The output reads: the multipart/signed header with
/// one micalg per listed hash, the text part, a boundary, the signature part and the
/// closing boundary. Returns the output slot (empty), or nullptr with `slot` unchanged.
PipeSlot create_mime_signed_output(PipeSlot slot, std::unique_ptr<PipeModule>& signature_head,
                                   const Env* env, const FifoDesc* fifo, int compatibility_level,
                                   std::span<const uint8_t> hashes);

}  // namespace owl

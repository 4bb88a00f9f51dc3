// Text Filter: converts line endings, strips trailing blanks and maps characters.
//
// Per input byte: a line feed directly after a carriage return that was turned into a
// line end is dropped (the pair is one line end); with a line-end mode other than
// kLineEndAsIs a CR or LF becomes the mode's line end and held blanks are discarded; with
// kLineEndAsIs a CR or LF discards held blanks and is mapped like any other byte; with
// stripping on, blanks (0x20, not tabs) are held; any other byte first releases the held
// blanks as blanks, then is written as map[byte]. Blanks still held at the end of the
// data are dropped.
//
// Flushes, annotations and size advice pass on only after every converted byte has gone
// to the tail, so they never overtake data; a tail that takes nothing kMaxStalls times in
// a row fails them with OWLERR_GENERIC (nothing is passed on then).
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/pipe_module.h"

namespace owl {

// Line-end modes: bit 2 writes CR, bit 1 writes LF.
inline constexpr int kLineEndAsIs = 0;
inline constexpr int kLineEndLF = 1;
inline constexpr int kLineEndCR = 2;
inline constexpr int kLineEndCRLF = 3;

/// Creates a Text Filter in `slot` with a copy of `map`. Returns its tail slot or nullptr.
PipeSlot create_text_filter(PipeSlot slot, std::span<const uint8_t, 256> map, bool strip_blanks,
                            int line_end_mode);

}  // namespace owl

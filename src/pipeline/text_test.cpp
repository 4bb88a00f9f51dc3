#include "pipeline/text_test.h"

#include <array>
#include <cstddef>

namespace owl {

namespace {

constexpr uint8_t kAny = 0xFF;  // a pattern byte that matches any byte

// Only the first `length` pattern bytes are compared; the zeros that fill up a shorter pattern are
// not part of the signature.
struct KnownType {
  std::array<uint8_t, 7> pattern;
  size_t length;
  FileTypeInfo info;
};

// The specific LHArc methods come before the wildcard row.
constexpr KnownType kKnownTypes[] = {
    {{0x1A, 0x0B}, 2, {"PAK", ".pak"}},
    {{0x1F, 0x8B}, 2, {"gzip", ".gz"}},
    {{0x1F, 0x9D}, 2, {"compressed", ".Z"}},
    {{0xEA, 0x60}, 2, {"Arj", ".arj"}},
    {{0x1A, 0x48, 0x50, 0x25}, 4, {"Hyper", ".hyp"}},
    {{0x47, 0x49, 0x46, 0x38}, 4, {"GIF", ".gif"}},
    {{0x48, 0x50, 0x41, 0x4B}, 4, {"Hpack", ".hpk"}},
    {{0x50, 0x4B, 0x03, 0x04}, 4, {"Zip", ".zip"}},
    {{0x5A, 0x4F, 0x4F, 0x20}, 4, {"Zoo", ".zoo"}},
    {{kAny, kAny, 0x2D, 0x6C, 0x68, 0x30, 0x2D}, 7, {"LHArc", ".lzh"}},  // -lh0-
    {{kAny, kAny, 0x2D, 0x6C, 0x68, 0x31, 0x2D}, 7, {"LHArc", ".lzh"}},  // -lh1-
    {{kAny, kAny, 0x2D, 0x6C, 0x68, 0x32, 0x2D}, 7, {"LHArc", ".lzh"}},  // -lh2-
    {{kAny, kAny, 0x2D, 0x6C, 0x68, 0x33, 0x2D}, 7, {"LHArc", ".lzh"}},  // -lh3-
    {{kAny, kAny, 0x2D, 0x6C, 0x68, kAny, 0x2D}, 7, {"LHArc", ".lha"}},  // other -lh?-
};

constexpr FileTypeInfo kOwlData = {"OWL", ".owl"};

// The first matching row wins, so "-lh1-" at offset 2 gives .lzh although the wildcard row matches
// it too. Data shorter than a pattern rules out that row only.
const FileTypeInfo* find_known_type(std::span<const uint8_t> data) {
  for (const KnownType& type : kKnownTypes) {
    if (data.size() < type.length) continue;
    bool match = true;
    for (size_t i = 0; i < type.length && match; ++i) {
      match = type.pattern[i] == kAny || type.pattern[i] == data[i];
    }
    if (match) return &type.info;
  }
  return nullptr;
}

}  // namespace

bool looks_binary(std::span<const uint8_t> data, std::string_view language) {
  if (data.empty()) return true;
  if (find_known_type(data) != nullptr) return true;
  size_t high = 0;
  for (uint8_t b : data) {
    // One such byte decides; the control bytes that pass are 7 to 13 and 26.
    if (b < 7 || (b >= 14 && b <= 25) || (b >= 27 && b <= 31)) return true;
    if (b & 0x80) ++high;
  }
  if (language == "ru") return false;
  // Multiplying avoids the rounding of a division: of 100 bytes, 25 high ones still count as text
  // and 26 as binary.
  return high * 4 > data.size();  // more than a quarter
}

bool is_packet_data(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  uint8_t header = data[0];
  if ((header & 0xC0) != 0x80) return false;  // old-format header bytes only
  int tag = (header >> 2) & 0x0F;
  switch (tag) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 11: case 14:
      return true;
    case 4:
      // A one-pass signature with its one-byte length, as an uncompressed signed message
      // starts (0x90 starts no text: a C1 control, a UTF-8 continuation byte).
      return header == 0x90;
    case 10: {
      // A marker packet: tag 10 with a body of 3 bytes, in any of the length forms.
      size_t body;
      switch (header & 3) {
        case 0:
          if (data.size() < 2) return false;
          body = data[1];
          break;
        case 1:
          if (data.size() < 3) return false;
          body = (size_t{data[1]} << 8) | data[2];
          break;
        case 2:
          if (data.size() < 5) return false;
          body = (size_t{data[1]} << 24) | (size_t{data[2]} << 16) | (size_t{data[3]} << 8) | data[4];
          break;
        default:
          return false;
      }
      return body == 3;
    }
    default:
      return false;
  }
}

const FileTypeInfo* find_file_type(std::span<const uint8_t> data) {
  // The table goes first because the LHArc rows accept any first two bytes, which may also look
  // like a packet header.
  if (const FileTypeInfo* known = find_known_type(data)) return known;
  return is_packet_data(data) ? &kOwlData : nullptr;
}

}  // namespace owl

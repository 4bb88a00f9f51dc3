// Test helpers for the armor parser and message parser: armoring with the armor writer,
// and reading key files through the armor parser and the annotation reader the way key
// import does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "env/ui_callbacks.h"
#include "pipeline/pipeline_util.h"

namespace owl::test {

/// The bytes of tests/data/pipeline/<name>.
std::vector<uint8_t> pipeline_data(const std::string& name);

/// `data` armored by the armor writer (mode 0, no random generator).
std::string armor_of(std::span<const uint8_t> data, unsigned lines_per_part = 0, int level = 3);

/// The armored parts of `text` (each from its "-----BEGIN" line through its "-----END" line
/// and line end).
std::vector<std::string> armor_parts(const std::string& text);

/// What reading through the armor parser and the annotation reader gave.
struct ReadResult {
  int32_t status = 0;                          // of the final sizeAdvise(0), or the first error
  std::vector<std::vector<uint8_t>> outputs;   // bytes of each output opened
  std::vector<int32_t> modes;                  // the mode of each output
  std::vector<std::pair<int32_t, int32_t>> reports;  // (level, message) of every report
  std::vector<std::string> annotations;        // "0x1200" ... every annotation the reader saw
  std::vector<std::vector<uint8_t>> digests;   // of every check_signature call
  std::vector<std::vector<uint8_t>> signatures;  // body of every check_signature call

  /// All outputs of mode ANN_KEYDATA_BEGIN, concatenated.
  std::vector<uint8_t> key_data() const;
};

/// Reads `input` in pieces of `chunk` bytes. decide answers `command` for every scope.
ReadResult read_through_armor(std::span<const uint8_t> input, size_t chunk = SIZE_MAX, int32_t command = 0x0104);

/// Annotations recorded by a Sink ("ann 0x1200" ...), without the "ann " prefix.
std::vector<std::string> annotation_types(const SinkLog& log);

}  // namespace owl::test

// Reading known-answer vector files (tests/data/...) and hex helpers for the crypto tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace owl::test {

/// Bytes of a hex string (whitespace ignored). Fails the current test on bad digits.
std::vector<uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const uint8_t> bytes);

/// The records of a vector file: one per line, fields separated by '|'; blank lines and
/// lines starting with '#' are skipped.
std::vector<std::vector<std::string>> read_vector_file(const std::string& path);

#ifdef OWL_TEST_DATA_DIR
/// A path under tests/data (the macro is defined for test programs only).
inline std::string test_data_path(std::string_view relative) {
  return std::string(OWL_TEST_DATA_DIR) + "/" + std::string(relative);
}
#endif

/// Deterministic pseudo-random bytes for differential tests.
std::vector<uint8_t> test_bytes(size_t n, uint32_t seed);

}  // namespace owl::test

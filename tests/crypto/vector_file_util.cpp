/*
 * Turns hex text and '|'-separated vector files into data for the crypto tests, and makes
 * repeatable filler bytes. Bad input is reported through ADD_FAILURE, which fails the running test
 * without stopping it, so callers still get what was read so far.
 */
#include "crypto/vector_file_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace owl::test {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Holds a high digit until its partner arrives; -1 means none is waiting. Blanks may therefore
  // fall even inside a byte.
  int pending = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else if (ch == ' ' || ch == '\t') {
      continue;
    } else {
      ADD_FAILURE() << "bad hex digit in '" << hex << "'";
      return out;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) ADD_FAILURE() << "odd number of hex digits in '" << hex << "'";
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::vector<std::vector<std::string>> read_vector_file(const std::string& path) {
  std::vector<std::vector<std::string>> records;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return records;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t bar = line.find('|', start);
      // For the last field bar is npos, and substr clamps the huge length to the end of the line.
      // A trailing '|' gives an empty last field.
      fields.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    records.push_back(std::move(fields));
  }
  return records;
}

std::vector<uint8_t> test_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

}  // namespace owl::test

// Test helpers for the compression modules: corpora, zlib as the reference codec (raw
// deflate, no header), and runs of our modules with the input offered in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace owl::test {

/// Uniformly random bytes (incompressible).
std::vector<uint8_t> random_corpus(size_t length, uint32_t seed);
/// Lines of English-like words: compresses like prose.
std::vector<uint8_t> text_corpus(size_t length, uint32_t seed);
/// Long runs of a byte, short repeated patterns and copies from far back, mixed.
std::vector<uint8_t> repetitive_corpus(size_t length, uint32_t seed);

/// zlib's raw deflate of `data` at `level`.
std::vector<uint8_t> zlib_deflate(std::span<const uint8_t> data, int level);
/// zlib's raw inflate of `data`; nullopt when zlib refuses it or it is incomplete.
std::optional<std::vector<uint8_t>> zlib_inflate(std::span<const uint8_t> data);

/// What an Inflation Module gave.
struct InflateRun {
  std::vector<uint8_t> out;
  int32_t write_error = 0;  // the first error a write reported
  int32_t end_status = 0;   // what sizeAdvise(0) returned (not called after a write error)
};
/// Feeds `data` to an Inflation Module in pieces of `piece` bytes, into a tail that takes
/// at most `tail_max` bytes per write, then ends the stream.
InflateRun run_inflate(std::span<const uint8_t> data, size_t piece = SIZE_MAX, size_t tail_max = SIZE_MAX);
/// The same through the module for the RFC 1950 framing (zlib = true).
InflateRun run_inflate(std::span<const uint8_t> data, size_t piece, size_t tail_max, bool zlib);

/// Compresses `data` through a Deflation Module at `level`, offered in pieces.
std::vector<uint8_t> run_deflate(std::span<const uint8_t> data, int level, size_t piece = SIZE_MAX);

/// Walks the symbols of a raw deflate stream with a plain bit-by-bit decoder of its own
/// and returns the longest distance used, or nullopt when the stream is not valid.
std::optional<size_t> max_distance(std::span<const uint8_t> stream);

}  // namespace owl::test

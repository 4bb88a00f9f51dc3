// Test helpers for pipelines: a recording end module whose behaviour can be scripted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pipeline/pipe_module.h"

namespace owl::test {

/// What a RecordingSink saw, kept outside the module so that it survives teardown.
struct SinkLog {
  std::vector<uint8_t> bytes;
  std::vector<std::string> events;  // "ann 0x1400", "advise 10", "flush", "teardown"
  std::vector<PipeModule*> origins;
  std::vector<std::vector<uint8_t>> ann_data;
  bool torn_down = false;

  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  /// The events that start with `prefix`, in order.
  std::vector<std::string> events_with(const std::string& prefix) const;
};

/// The scripted behaviour of a RecordingSink; may be changed while the sink is in use.
struct SinkScript {
  size_t max_per_write = SIZE_MAX;  // accept at most this many bytes per call
  size_t fail_at = SIZE_MAX;        // accept bytes up to this total, then fail
  int32_t error = -1;               // the error returned when failing
  int32_t error_on_write = 0;       // when not 0, reported by every write beside what it took
  int32_t advise_error = 0;         // returned by sizeAdvise when not 0
  int32_t annotate_result = 0;      // returned by annotate
};

class RecordingSink final : public PipeModule {
 public:
  RecordingSink(std::shared_ptr<SinkLog> log, std::shared_ptr<SinkScript> script)
      : PipeModule(0x7E577E57, "Recording sink"), log_(std::move(log)), script_(std::move(script)) {}
  ~RecordingSink() override;

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override;
  int32_t flush() override;
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override;
  int32_t sizeAdvise(uint64_t bytes) override;

 private:
  std::shared_ptr<SinkLog> log_;
  std::shared_ptr<SinkScript> script_;
};

/// A sink installed in a slot, with handles on its log and script.
struct Sink {
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::shared_ptr<SinkScript> script = std::make_shared<SinkScript>();
  RecordingSink* module = nullptr;

  /// Creates the module in the (empty) slot.
  void install(PipeSlot slot);
};

/// Bytes 0, 1, 2, ... (mod 251) of the given length: easy to check for order and loss.
std::vector<uint8_t> pattern(size_t length, size_t offset = 0);

/// A span over the bytes of a text (valid as long as the text).
inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
/// A span over the bytes of a string literal, without its terminating zero. Literals live
/// for the whole run, so the span may be kept.
template <size_t N>
std::span<const uint8_t> bytes_of(const char (&literal)[N]) {
  return {reinterpret_cast<const uint8_t*>(literal), N - 1};
}

}  // namespace owl::test

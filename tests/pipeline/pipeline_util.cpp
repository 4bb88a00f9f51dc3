/*
 * Implements the recording sink that ends a test pipeline, and the byte pattern used as test data.
 * The sink looks up its limits and results in the shared script at each call and notes what
 * happened in the shared log. A test can thus change the behaviour between calls and read the log
 * after teardown.
 */
#include "pipeline/pipeline_util.h"

#include <algorithm>
#include <cstdio>

namespace owl::test {

std::vector<std::string> SinkLog::events_with(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

RecordingSink::~RecordingSink() {
  log_->torn_down = true;
  log_->events.push_back("teardown");
}

size_t RecordingSink::write(std::span<const uint8_t> bytes, int32_t& error) {
  error = 0;
  size_t n = std::min(bytes.size(), script_->max_per_write);
  size_t total = log_->bytes.size();
  // The limit is on the total over all writes: with 13 bytes logged and a limit of 15, a write of
  // 4 takes 2 and fails. Reaching the limit exactly is no failure, and a total already beyond it
  // takes 0 instead of wrapping below zero.
  if (script_->fail_at != SIZE_MAX && total + n > script_->fail_at) {
    n = script_->fail_at > total ? script_->fail_at - total : 0;
    error = script_->error;
  } else if (script_->error_on_write != 0) {
    error = script_->error_on_write;
  }
  log_->bytes.insert(log_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

int32_t RecordingSink::flush() {
  log_->events.push_back("flush");
  return 0;
}

int32_t RecordingSink::annotate(PipeModule* origin, int type, std::span<const uint8_t> data) {
  char text[32];
  std::snprintf(text, sizeof text, "ann 0x%04x", static_cast<unsigned>(type));
  log_->events.push_back(text);
  log_->origins.push_back(origin);
  log_->ann_data.emplace_back(data.begin(), data.end());
  return script_->annotate_result;
}

int32_t RecordingSink::sizeAdvise(uint64_t bytes) {
  log_->events.push_back("advise " + std::to_string(bytes));
  return script_->advise_error;
}

void Sink::install(PipeSlot slot) {
  auto m = std::make_unique<RecordingSink>(log, script);
  // The plain pointer is taken before ownership moves into the slot; it dangles once the pipeline
  // is torn down.
  module = m.get();
  *slot = std::move(m);
}

std::vector<uint8_t> pattern(size_t length, size_t offset) {
  std::vector<uint8_t> out(length);
  // 251 does not divide a power of two, so losing a 256-byte block shifts the following values by
  // 5 and shows up.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((i + offset) % 251);
  return out;
}

}  // namespace owl::test
